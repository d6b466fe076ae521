// The layer over the multitasker's register calls and message calls.
// The dv_ names stand for that multitasker's interface; on Linux every call
// is answered by the stand-in in dv_standin.h, in the process itself.
//
// Register calls put values in the processor registers and issue an
// interrupt; the caller reads the results from `dv_regs`. Message calls
// (interrupt 15h, AH = 12h) take their parameters from the stack and leave
// their results there: every one of them passes through `dv_block`.
#pragma once
#include <array>
#include <cstdint>
#include <string_view>

#include "dv_machine.h"

namespace tessary::lzhmail {

// The parameter block of the message calls: 11 signed 32-bit slots.
//   slot 0: message number x 256 + object selector; only its low 16 bits
//     go to BX (BH = message, BL = object).
//   slots 1 to 10: the ten doublewords that go onto the stack before the
//     call and are read back after it; slot 1 is the doubleword at the top
//     of the stack (lowest address), slot 2 the next, each low word first.
// The block keeps its contents between calls: a slot that the caller does
// not set holds what the previous call left in it.
constexpr std::size_t dv_slots = 11;
extern std::array<std::int32_t, dv_slots> dv_block;

// The registers as the last call left them.
extern dv_registers dv_regs;

// Register call codes for dv_call.
constexpr int dv_presence = -1;          // presence and version: the version comes back in BX
constexpr int dv_required = 0x110B;      // required version: BX holds the version word
constexpr int dv_video = -2;             // video call

// Binds the layer to the machine it runs on (the stand-in, or a test's).
void dv_attach(const dv_machine& machine);

// A software interrupt on the attached machine with `dv_regs`.
void pc_interrupt(std::uint8_t vector);

// Runs a command line through the machine's command interpreter and waits
// for it: 0 when the interpreter ran, -1 with errno set when it could not
// be started (also when no machine is attached).
int pc_command(std::string_view line);

// The three register calls; see the codes above. After dv_presence, BX is
// the version word (high byte major, low byte minor), 0 when the
// multitasker is absent; a returned 0002h is given back as 0200h.
void dv_call(int code);

// Sets slot 0 to object + 256 x message and performs the message call:
// slots 1 to 10 go onto the stack (slot 1 on top), interrupt 15h runs with
// AH = 12h and BX = the low word of slot 0 (AL is left as it was), the 40
// bytes at the top of the stack afterwards come back into slots 1 to 10,
// and the stack is put back as it was.
void dv_message(int message, int object);

// A text parameter: the text's length and a far pointer to its first byte.
// The text must stay in place until the call that passes it returns.
struct dv_text {
  std::int32_t length;
  std::int32_t address;
};
dv_text string_address(std::string_view text);

// Exchanges the high and low bytes of a 16-bit value.
constexpr std::uint16_t byte_swap(std::uint16_t w) { return make_word(lo_byte(w), hi_byte(w)); }

}  // namespace tessary::lzhmail
