// The FTP record, its data upcalls and control-line assembly.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/alloc.h"
#include "core/shown_text.h"
#include "core/wipe.h"
#include "ftp/ftp.h"
#include "ftp/ftp_client_state.h"
#include "ftp/ftpd_guard.h"
#include "ftp/ftpd_listing.h"
#include "platform/droot.h"
#include "services/session.h"
#include "tcp/tcp.h"

namespace tessary {

ftp* ftp_create(uint16_t line_size) {
  auto* f = static_cast<ftp*>(calloc(1, sizeof(ftp)));
  if (!f) return nullptr;
  if (line_size != 0) {
    f->line = static_cast<char*>(malloc(line_size));
    if (!f->line) {
      ftp_release(f);
      return nullptr;
    }
  }
  f->state = command_state;
  f->type = ascii_type;
  return f;
}

void ftp_buffer_writes(ftp* f) {
  if (!f->fp || f->fp == stdout || f->write_buffer) return;
  // Only from outside the heap's reserve: a transfer does without it.
  auto* b = static_cast<char*>(malloc_low(ftp_write_buffer_size));
  if (b && std::setvbuf(f->fp, b, _IOFBF, ftp_write_buffer_size) != 0) {
    free(b);
    b = nullptr;
  }
  f->write_buffer = b;
}

bool ftp_close_file(ftp* f) {
  bool ok = true;
  // A write that failed at any time (also in a flush along the way) leaves
  // the file incomplete, even when the close itself goes well.
  if (f->fp && f->fp != stdout) {
    ok = !std::ferror(f->fp);
    ok = std::fclose(f->fp) == 0 && ok;
  }
  f->fp = nullptr;
  int err = errno;  // the close's, for the caller's reply
  // The stream is closed, so its buffer is free to go.
  free(f->write_buffer);
  f->write_buffer = nullptr;
  if (f->staged) {
    dos_staged_undo(f->staged);
    f->staged = nullptr;
  }
  errno = err;
  ftpd_listing_close(f->listing);
  f->listing = nullptr;
  return ok;
}

void ftp_release(ftp* f) {
  if (!f) return;
  ftpd_call_end(f);
  ftp_close_file(f);
  if (f->data) tcp_delete(f->data);
  f->data = nullptr;
  free(f->username);
  for (char*& p : f->path) {
    free(p);
    p = nullptr;
  }
  if (f->line) secure_wipe(f->line, ftp_line_size);  // it may have held a password
  free(f->line);
  free(f->cd);
  pktbuf_free_chain(f->pending);
  ftpc_state_release(f->client);
  if (f->session) session_free(f->session);
  free(f);
}

bool ftp_line_byte(ftp* f, uint8_t byte, uint16_t line_size) {
  constexpr uint8_t cr_waits = 0x80;  // in line_flags, beside the faults
  if (byte == '\n') {
    f->line[f->line_len] = '\0';
    f->line_len = 0;
    f->line_fault = static_cast<uint8_t>(f->line_flags & ~cr_waits);
    f->line_flags = 0;
    return true;
  }
  if (f->line_flags & cr_waits) f->line_flags = static_cast<uint8_t>((f->line_flags & ~cr_waits) | line_bare_cr);
  if (byte == '\r') {
    f->line_flags |= cr_waits;
    return false;
  }
  if (byte == '\0') f->line_flags |= line_nul;
  if (f->line_len < line_size - 1)
    f->line[f->line_len++] = static_cast<char>(byte);
  else
    f->line_flags |= line_cut;
  return false;
}

void ftp_data_on_recv(tcb* t, uint16_t count) {
  auto* f = static_cast<ftp*>(t->user_data);
  if (!f || f->state != receiving_state) {
    tcp_close(t);
    return;
  }
  pktbuf* bp = nullptr;
  if (tcp_recv(t, &bp, count) <= 0) return;
  bool failed = false;
  for (; bp; bp = pktbuf_free(bp)) {
    if (!f->fp || failed) continue;
    if (f->fp == stdout) {
      // A listing shown on the screen: the server's bytes, its lines' LF
      // and TAB apart, show as text, never as controls.
      // In ASCII type its CRs are dropped, as for a file.
      const auto* text = reinterpret_cast<const char*>(bp->data);
      for (uint16_t at = 0, end; at < bp->cnt; at = end) {
        end = at;
        while (end < bp->cnt && (text[end] != '\r' || f->type != ascii_type)) ++end;
        shown_write(text + at, end - at, "\r\n\t");
        if (end < bp->cnt) ++end;
      }
    } else if (f->type == ascii_type) {
      for (uint16_t i = 0; i < bp->cnt; ++i)
        if (bp->data[i] != '\r' && std::putc(bp->data[i], f->fp) == EOF) failed = true;
    } else if (bp->cnt && std::fwrite(bp->data, 1, bp->cnt, f->fp) != bp->cnt) {
      failed = true;
    }
  }
  // A write error (a full disk) ends the transfer in both types: the file
  // is closed and the connection ended locally, which the owner sees as a
  // reset.
  if (f->fp && f->fp != stdout && (failed || std::ferror(f->fp))) {
    f->write_error = 1;
    ftp_close_file(f);
    tcb_force_close(t, close_reset);
  }
}

void ftp_data_on_sent(tcb* t, int16_t room) {
  auto* f = static_cast<ftp*>(t->user_data);
  if (!f || f->state != sending_state) {
    tcp_close(t);
    return;
  }
  if (f->listing) {
    ftpd_listing_send(f, t, room);
    return;
  }
  if (!f->fp || room <= 0) return;  // the end was reached already, or no room
  // Read no more than the connection takes now, so that nothing read from
  // the file is refused and lost.
  std::size_t want = std::min<std::size_t>(static_cast<std::size_t>(room), tcp_send_space(t));
  if (want == 0) return;
  pktbuf* bp = pktbuf_alloc(want);
  if (!bp) return;
  bool at_end = false;
  if (f->type == image_type) {
    std::size_t n = std::fread(bp->data, 1, want, f->fp);
    bp->cnt = static_cast<uint16_t>(n);
    at_end = n < want;
  } else {
    while (bp->cnt + 1u < want) {
      int c = std::getc(f->fp);
      if (c == EOF || c == 26) {
        at_end = true;
        break;
      }
      if (c == '\n') bp->data[bp->cnt++] = '\r';
      bp->data[bp->cnt++] = static_cast<uint8_t>(c);
    }
  }
  ftp_send_piece(f, t, bp, at_end);
}

bool ftp_send_piece(ftp* f, tcb* t, pktbuf* bp, bool at_end) {
  if (bp->cnt == 0) {
    pktbuf_free(bp);
  } else if (tcp_send(t, bp) < 0) {
    // Refused all the same (the connection is ending): the file cannot go
    // whole, so the transfer ends as a broken one and is never reported
    // complete.
    ftp_close_file(f);
    tcb_force_close(t, close_reset);
    return false;
  }
  if (at_end) {
    ftp_close_file(f);
    tcp_close(t);
    return false;
  }
  return true;
}

}  // namespace tessary
