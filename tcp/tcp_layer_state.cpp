// The TCP layer's state.
#include "tcp/tcp_layer_state.h"

namespace tessary {

tcp_layer_state tcp_layer;

}  // namespace tessary
