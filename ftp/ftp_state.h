// The FTP layer's mutable state as one record: the server's listener, its
// caps, its calls and where its passive ports turn, and what the client
// keeps between transfers.
#pragma once
#include <cstdint>

#include "ftp/ftpd_guard.h"

namespace tessary {

struct ftp;
struct tcb;

struct ftp_state {
  // The server.
  tcb* listener = nullptr;  // none while stopped
  ftpd_limits limit{32, 16, 60, 300, 50000, 100};
  ftp* calls = nullptr;  // every call with a record, newest first, linked through next_call
  // Where the next passive listener's port is looked for, as an offset into
  // the range: the range is used in turn, so that a port just given up is
  // the last to be offered again.
  uint16_t pasv_cursor = 0;
  // The client.
  uint16_t temp_count = 0;  // temporary local names are tried from this count on
  int drawn_width = 0;      // the width of the status line last drawn, to blank it out
};

extern ftp_state ftp_layer;

}  // namespace tessary
