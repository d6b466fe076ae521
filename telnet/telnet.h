// The Telnet client and server.
#pragma once
#include <cstdint>

namespace tessary {

int16_t cmd_telnet(int argc, char** argv);
int16_t telnet_start(int argc, char** argv);
int16_t telnet_stop(int argc, char** argv);

}  // namespace tessary
