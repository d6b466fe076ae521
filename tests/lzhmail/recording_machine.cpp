/*
 * Plays DOS, the BIOS and the multitasker for lzhmail and logs what it is asked. An interrupt is
 * sorted by vector and AH; the multitasker's messages go on to a second switch, which takes
 * parameters from the caller's stack and pushes results there, fed from the script queues. Calls
 * arrive through plain functions with no object argument, so they find the recorder through one
 * file-level pointer. It must be attached before the first call and must outlive the last one; a
 * later attach takes over.
 */
#include "recording_machine.h"

#include <cstdio>

#include "dv_interface.h"
#include "far_pointer.h"

namespace tessary::lzhmail::test {
namespace {

recording_machine* current = nullptr;
// The texts the mailbox hands out stay here, named as far pointers once.
char mail_buffer[40000];

std::string hex4(unsigned v) {
  char b[8];
  std::snprintf(b, sizeof b, "%04X", v & 0xFFFF);
  return b;
}

// The length is tested before the address is resolved, so length 0 gives a pair of quotes whatever
// the address. Real text starts with a quote and failures with "<", which is how message tells a
// reply from a bad pointer.
std::string text_at(std::int32_t length, std::int32_t address) {
  if (length < 0) return "<bad length>";
  if (length == 0) return "\"\"";
  const char* p = far_bytes(address, static_cast<std::size_t>(length));
  if (!p) return "<bad address>";
  std::string quoted(1, '"');
  quoted.append(p, static_cast<std::size_t>(length)).push_back('"');
  return quoted;
}

void note(const std::string& line) {
  // Teletype output comes one byte per call: "tty A" followed by "tty B" becomes "tty AB". Any
  // other call in between starts a new line, so the order of calls stays visible.
  if (!current->calls.empty() && current->calls.back().rfind("tty ", 0) == 0 && line.rfind("tty ", 0) == 0) {
    current->calls.back() += line.substr(4);
    return;
  }
  current->calls.push_back(line);
}

void message(std::uint16_t bx, dv_stack& st) {
  recording_machine& m = *current;
  std::string line = "msg " + hex4(bx);
  // Peeks without popping, so a case must build its log line before it pops. Slot 0 is the top of
  // the stack.
  auto arg = [&](std::size_t i) { return std::string(1, ' ').append(std::to_string(st.peek(i))); };
  switch (bx) {
    case 0x0C01:  // open the window: one parameter
      note(line + arg(0));
      st.pop();
      break;
    case 0x0001: note(line); st.push(window_h); break;
    case 0x0003: note(line); st.push(mailbox_h); break;
    case 0x0007: note(line); st.push(queue_h); break;
    case 0x010B: note(line); st.push(timer_h); break;
    case 0x0C00:  // open the object whose handle is on the stack
      note(line + arg(0));
      st.pop();
      break;
    case 0x0A00:  // start a timer: handle, time
      note(line + arg(0) + arg(1));
      st.pop();
      st.pop();
      break;
    case 0x1103: {  // name the mailbox: length, far pointer
      note(line + arg(0) + " " + text_at(st.peek(0), st.peek(1)));
      st.pop();
      st.pop();
      break;
    }
    case 0x0303:  // the sender of the last message: slots 1 and 2 as read_mail left them
      note(line + arg(0) + (st.peek(1) == far_address(mail_buffer, sizeof mail_buffer) ? " @mail" : arg(1)));
      // Nothing is popped: the handle goes on top of the length and pointer, which stay for the
      // caller.
      st.push(sender_h);
      break;
    case 0x0502: {  // write to the sender: handle, length, far pointer
      std::string text = text_at(st.peek(1), st.peek(2));
      note(line + arg(0) + arg(1) + " " + text);
      if (st.peek(0) == sender_h && text.size() >= 2 && text.front() == '"')
        m.replies.push_back(text.substr(1, text.size() - 2));
      st.pop();
      st.pop();
      st.pop();
      break;
    }
    case 0x0400: {  // read from the object whose handle is on the stack
      std::int32_t h = st.pop();
      note(line + " " + std::to_string(h));
      if (h == queue_h) {
        // An empty script answers with the timer, so a loop reading the queue still gets a valid
        // handle.
        std::int32_t r = timer_h;
        if (!m.ready.empty()) {
          r = m.ready.front();
          m.ready.pop_front();
        }
        st.push(r);
      } else if (h == mailbox_h) {
        std::string t;
        if (!m.mail.empty()) {
          t = m.mail.front();
          m.mail.pop_front();
        }
        std::size_t n = t.size() < sizeof mail_buffer ? t.size() : sizeof mail_buffer;
        // No NUL is added and older bytes stay: "ab" after "wxyz" leaves "abyz", with length 2
        // pushed unless mail_length overrides it.
        t.copy(mail_buffer, n);
        st.push(far_address(mail_buffer, sizeof mail_buffer));
        st.push(m.mail_length ? *m.mail_length : static_cast<std::int32_t>(n));
      } else {
        st.push(0);
      }
      break;
    }
    default:
      note(line);
      break;
  }
}

void interrupt(std::uint8_t vector, dv_registers& r, dv_stack& st) {
  recording_machine& m = *current;
  if (vector == 0x21) {
    note("dos " + hex4(r.ax) + " bx=" + hex4(r.bx) + " cx=" + hex4(r.cx) + " dx=" + hex4(r.dx));
    // Set after the note, so the log shows the BX the caller passed, not the answer.
    if (r.ax == 0x2B01) r.bx = m.version;
  } else if (vector == 0x15 && (r.ax >> 8) == 0x12) {
    message(r.bx, st);
  } else if (vector == 0x15) {
    note("dv " + hex4(r.ax) + " bx=" + hex4(r.bx));
  } else if (vector == 0x10 && (r.ax >> 8) == 0x0E) {
    char c = static_cast<char>(r.ax & 0xFF);
    m.screen += c;
    note("tty " + std::string(1, c));
  } else if (vector == 0x10 && r.ax == 0xFE00) {
    note("video FE00");
  } else if (vector == 0x10) {
    note("bios " + hex4(r.ax) + " bx=" + hex4(r.bx) + " cx=" + hex4(r.cx) + " dx=" + hex4(r.dx));
  } else {
    note("int " + hex4(vector));
  }
}

int command(std::string_view line) {
  note("cmd " + std::string(line));
  return current->command_result;
}

const dv_machine machine{interrupt, command};

}  // namespace

void recording_machine::attach() {
  current = this;
  // Clears only the shared dv state; the recorder's own script and log are kept.
  dv_block.fill(0);
  dv_regs = dv_registers{};
  dv_attach(machine);
}

}  // namespace tessary::lzhmail::test
