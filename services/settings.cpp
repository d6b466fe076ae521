// The shell's settings, as the echo, eol and hostname commands leave them.
#include "services/settings.h"

namespace tessary {

int16_t echo_refuse = 0;
int16_t eol_unix = 0;
char hostname[64] = "";

}  // namespace tessary
