// The services' state record.
#include "services/services_state.h"

namespace tessary {

services_state services_layer;

}  // namespace tessary
