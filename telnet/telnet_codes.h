// Telnet command and option codes as they travel on the wire.
#pragma once
#include <cstdint>

namespace tessary {

constexpr uint8_t tel_iac = 255;
constexpr uint8_t tel_dont = 254;
constexpr uint8_t tel_do = 253;
constexpr uint8_t tel_wont = 252;
constexpr uint8_t tel_will = 251;

constexpr uint8_t opt_binary = 0;  // TRANSMIT-BINARY
constexpr uint8_t opt_echo = 1;    // ECHO
constexpr uint8_t opt_sga = 3;     // SUPPRESS-GO-AHEAD

// The option tables cover options 0 to 5; higher numbers are outside them.
constexpr int telnet_nopts = 6;

}  // namespace tessary
