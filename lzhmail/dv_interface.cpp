// Register and message calls to the multitasker.
#include "dv_interface.h"

#include <cerrno>

#include "far_pointer.h"

namespace tessary::lzhmail {

std::array<std::int32_t, dv_slots> dv_block{};
dv_registers dv_regs;

namespace {

const dv_machine* machine = nullptr;
// The stack the message calls build their 40 bytes on. Nothing lies below
// what they push: a handler that pops more than it was given reads zeros.
dv_stack stack;

constexpr std::uint8_t int_video = 0x10;
constexpr std::uint8_t int_multitasker = 0x15;
constexpr std::uint8_t int_dos = 0x21;

}  // namespace

void dv_attach(const dv_machine& m) { machine = &m; }

void pc_interrupt(std::uint8_t vector) {
  if (machine && machine->interrupt) machine->interrupt(vector, dv_regs, stack);
}

int pc_command(std::string_view line) {
  if (!machine || !machine->command) {
    errno = ENOSYS;
    return -1;
  }
  return machine->command(line);
}

void dv_call(int code) {
  switch (code) {
    case dv_presence:
      // DOS set-date with an impossible date: the multitasker answers with
      // its version in BX and leaves BX at 0 when it is not there.
      dv_regs.ax = 0x2B01;
      dv_regs.bx = 0x0000;
      dv_regs.cx = 0x4445;  // 'DE'
      dv_regs.dx = 0x5351;  // 'SQ'
      pc_interrupt(int_dos);
      if (dv_regs.bx == 0x0002) dv_regs.bx = 0x0200;
      break;
    case dv_required:
      dv_regs.ax = 0x110B;
      pc_interrupt(int_multitasker);
      if (dv_regs.ax == 0x0002) {
        // This answer asks for the version with its bytes the other way
        // round: swap, ask once more, and swap what comes back.
        dv_regs.bx = byte_swap(dv_regs.bx);
        dv_regs.ax = 0x110B;
        pc_interrupt(int_multitasker);
        dv_regs.bx = byte_swap(dv_regs.bx);
      }
      break;
    case dv_video:
      dv_regs.ax = 0xFE00;
      pc_interrupt(int_video);
      break;
    default:
      break;
  }
}

void dv_message(int message, int object) {
  dv_block[0] = object + 256 * message;
  std::size_t saved = stack.sp;
  for (std::size_t slot = dv_slots - 1; slot >= 1; --slot) stack.push(dv_block[slot]);
  dv_regs.ax = make_word(0x12, lo_byte(dv_regs.ax));
  dv_regs.bx = static_cast<std::uint16_t>(static_cast<std::uint32_t>(dv_block[0]) & 0xFFFF);
  pc_interrupt(int_multitasker);
  for (std::size_t slot = 1; slot < dv_slots; ++slot) dv_block[slot] = stack.peek(slot - 1);
  stack.sp = saved;
}

dv_text string_address(std::string_view text) {
  return dv_text{static_cast<std::int32_t>(text.size()), far_address(text.data(), text.size())};
}

}  // namespace tessary::lzhmail
