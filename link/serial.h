// Serial port driver and the terminal commands.
#pragma once
#include <cstdint>

namespace tessary {

// The last rate accepted by the baud command; 0 means not set.
extern uint16_t baud_rate;

int16_t cmd_attach(int argc, char** argv);
int16_t cmd_baud(int argc, char** argv);
int16_t cmd_modem(int argc, char** argv);
int16_t cmd_play(int argc, char** argv);

}  // namespace tessary
