// The Telnet layer's state record.
#include "telnet/telnet_state.h"

namespace tessary {

telnet_state telnet_layer;

}  // namespace tessary
