// The mail-driven compressor runner: start-up, the ready-object loop and
// the mailbox calls.
#include "lzhmail.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "dv_interface.h"
#include "far_pointer.h"

namespace tessary::lzhmail {
namespace {

constexpr std::uint8_t int_video = 0x10;

void bios_cursor_home() {
  // Row 1, column 1 counted from 1: the top left corner, BIOS row 0,
  // column 0 of page 0; then the normal cursor shape, lines 6 to 7.
  dv_regs.ax = 0x0200;
  dv_regs.bx = 0x0000;
  dv_regs.dx = 0x0000;
  pc_interrupt(int_video);
  dv_regs.ax = 0x0100;
  dv_regs.cx = 0x0607;
  pc_interrupt(int_video);
}

void bios_teletype(char ch) {
  dv_regs.ax = make_word(0x0E, static_cast<std::uint8_t>(ch));
  dv_regs.bx = 0x0000;  // page 0, colour 0
  pc_interrupt(int_video);
}

}  // namespace

void tty_print(std::string_view text) {
  for (char ch : text)
    if (ch != '\a') bios_teletype(ch);
  bios_teletype('\r');
  bios_teletype('\n');
}

void restart_idle_timer(const lzhmail_handles& h) {
  dv_block[1] = h.timer;
  dv_block[2] = idle_time;
  dv_message(msg_addto, obj_on_stack);
}

void name_mailbox() {
  dv_text name = string_address(mailbox_name);
  dv_block[1] = name.length;
  dv_block[2] = name.address;
  dv_message(msg_setname, obj_mailbox);
}

bool read_mail(const lzhmail_handles& h, std::string& text) {
  dv_block[1] = h.mailbox;
  dv_message(msg_read, obj_on_stack);
  std::int32_t n = dv_block[1];
  text.clear();
  if (n <= 0) return true;
  if (n > max_message) {
    std::fprintf(stderr, "lzhmail: a message of %ld bytes came in; messages are at most %ld bytes\n",
                 static_cast<long>(n), static_cast<long>(max_message));
    return false;
  }
  const char* bytes = far_bytes(dv_block[2], static_cast<std::size_t>(n));
  if (!bytes) {
    std::fprintf(stderr, "lzhmail: the message at %04X:%04X cannot be read\n", far_segment(dv_block[2]),
                 far_offset(dv_block[2]));
    return false;
  }
  text.assign(bytes, static_cast<std::size_t>(n));
  return true;
}

void send_reply(std::string_view text) {
  // Slots 1 to 10 as the previous call left them: the mailbox gives back
  // the sender of the message last read in slot 1.
  dv_message(msg_addr, obj_mailbox);
  dv_text reply = string_address(text);
  dv_block[2] = reply.length;
  dv_block[3] = reply.address;
  dv_message(msg_write, obj_mail_to);
}

int lzhmail_run() {
  dv_call(dv_presence);
  std::uint16_t version = dv_regs.bx;
  if (version == 0) {
    tty_print("No DESQview!");
    return 1;
  }
  if (static_cast<std::int16_t>(version) < static_cast<std::int16_t>(min_version)) {
    tty_print("Must run DESQview version 2.26 or higher");
    return 1;
  }
  dv_regs.bx = min_version;
  dv_call(dv_required);
  dv_call(dv_video);
  dv_block[1] = 32;
  dv_message(msg_open, obj_window);
  bios_cursor_home();

  lzhmail_handles h;
  dv_message(msg_handle, obj_window);
  h.window = dv_block[1];
  dv_message(msg_handle, obj_mailbox);
  h.mailbox = dv_block[1];
  dv_message(msg_handle, obj_queue);
  h.queue = dv_block[1];
  dv_message(msg_open, obj_on_stack);  // slot 1 still holds the queue's handle
  dv_message(msg_new, obj_timer);
  h.timer = dv_block[1];
  restart_idle_timer(h);
  name_mailbox();

  std::string line;
  std::string text;
  for (;;) {
    dv_block[1] = h.queue;
    dv_message(msg_read, obj_on_stack);
    std::int32_t ready = dv_block[1];
    if (ready == h.mailbox) {
      if (!read_mail(h, text)) return 1;
      line.assign(command_prefix);
      line += text;
      if (pc_command(line) < 0) {
        std::fprintf(stderr, "lzhmail: cannot start the command interpreter: %s\n", std::strerror(errno));
        return 1;
      }
      tty_print(text);
      send_reply(reply_text);
      restart_idle_timer(h);
    } else if (ready == h.timer) {
      return 0;
    } else {
      // Input from some other object: read it and drop it.
      dv_message(msg_read, obj_on_stack);
    }
  }
}

}  // namespace tessary::lzhmail
