// The FTP layer's state record.
#include "ftp/ftp_state.h"

namespace tessary {

ftp_state ftp_layer;

}  // namespace tessary
