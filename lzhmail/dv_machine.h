// The machine lzhmail runs on, as the program sees it: processor registers,
// a stack of 16-bit words, software interrupts, and the command interpreter.
//
// lzhmail reaches the multitasker, the BIOS and DOS only through this table
// (dv_: named after that multitasker; the registers are a plain record).
// On Linux the multitasker stand-in (dv_standin.h) fills it; the tests fill
// it with a recording machine.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tessary::lzhmail {

// The registers the calls use. A call changes only the registers it names;
// the others keep what the previous call left in them.
struct dv_registers {
  std::uint16_t ax = 0;
  std::uint16_t bx = 0;
  std::uint16_t cx = 0;
  std::uint16_t dx = 0;
};

constexpr std::uint8_t hi_byte(std::uint16_t w) { return static_cast<std::uint8_t>(w >> 8); }
constexpr std::uint8_t lo_byte(std::uint16_t w) { return static_cast<std::uint8_t>(w & 0xFF); }
constexpr std::uint16_t make_word(std::uint8_t hi, std::uint8_t lo) {
  return static_cast<std::uint16_t>((hi << 8) | lo);
}

// The processor stack: 16-bit words, growing down from the end of `word`.
// `sp` is the index of the word at the top (the lowest address in use).
// A doubleword lies low word first: its low word at the lower address.
// Pushes past the start and reads past the end are refused (a push is
// dropped, a read gives 0), so a misbehaving handler cannot overrun it.
struct dv_stack {
  static constexpr std::size_t words = 256;
  std::array<std::uint16_t, words> word{};
  std::size_t sp = words;

  std::uint16_t word_at(std::size_t index) const { return index < words ? word[index] : 0; }

  // The doubleword `n` doublewords below the top (0 = the top one).
  std::int32_t peek(std::size_t n) const {
    std::size_t at = sp + 2 * n;
    auto low = static_cast<std::uint32_t>(word_at(at));
    auto high = static_cast<std::uint32_t>(word_at(at + 1));
    return static_cast<std::int32_t>(high << 16 | low);
  }

  void push(std::int32_t value) {
    if (sp < 2) return;
    auto v = static_cast<std::uint32_t>(value);
    sp -= 2;
    word[sp] = static_cast<std::uint16_t>(v & 0xFFFF);
    word[sp + 1] = static_cast<std::uint16_t>(v >> 16);
  }

  std::int32_t pop() {
    std::int32_t v = peek(0);
    if (sp + 2 <= words) sp += 2;
    return v;
  }
};

// The operations the machine offers.
//   interrupt: a software interrupt with the given vector (10h video BIOS,
//     15h multitasker, 21h DOS); it reads and changes the registers, and the
//     multitasker's message call (15h with AH = 12h) also works on the stack.
//   command: the command interpreter runs one command line and returns when
//     the command has ended: 0 when the interpreter ran (whatever the command
//     did), -1 with errno set when the interpreter itself could not be started.
struct dv_machine {
  void (*interrupt)(std::uint8_t vector, dv_registers& regs, dv_stack& stack);
  int (*command)(std::string_view line);
};

// Message numbers of the multitasker's message call, and the selectors of
// the object a message is sent to.
constexpr int msg_handle = 0x00;
constexpr int msg_new = 0x01;
constexpr int msg_addr = 0x03;
constexpr int msg_read = 0x04;
constexpr int msg_write = 0x05;
constexpr int msg_addto = 0x0A;
constexpr int msg_open = 0x0C;
constexpr int msg_setname = 0x11;

constexpr int obj_on_stack = 0x00;   // the handle in slot 1
constexpr int obj_window = 0x01;     // the program's window
constexpr int obj_mail_to = 0x02;    // the task whose handle is in slot 1
constexpr int obj_mailbox = 0x03;    // the program's mailbox
constexpr int obj_queue = 0x07;      // the program's object queue
constexpr int obj_timer = 0x0B;      // a new timer

}  // namespace tessary::lzhmail
