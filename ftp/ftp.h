// The FTP client and server commands.
#pragma once
#include <cstdint>

namespace tessary {

int16_t cmd_ftp(int argc, char** argv);
int16_t ftpd_start(int argc, char** argv);
int16_t ftpd_stop(int argc, char** argv);

}  // namespace tessary
