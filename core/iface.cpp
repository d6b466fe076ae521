// The list of attached interfaces.
#include "core/iface.h"

namespace tessary {

slip_port* iface_list = nullptr;

}  // namespace tessary
