// The IP layer's state.
#include "ip/ip_state.h"

namespace tessary {

ip_state ip_layer;

}  // namespace tessary
