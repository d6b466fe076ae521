// What a running transfer shows of itself: hash marks when asked for, else
// one status line redrawn in place (bytes, of how many, rate, time left) at
// most four times a second; and after the completion line a line with the
// bytes, the seconds and the rate. Only for the session that is shown and
// only on a terminal: never into a record file, a pipe or a log.
#pragma once
#include <cstdint>

namespace tessary {

struct ftp;

constexpr uint32_t ftpc_redraw_ms = 250;
constexpr uint32_t ftpc_hash_bytes = 1024;

// The data connection is established: the clock starts.
void ftpc_progress_start(ftp* f);
// The data bytes moved so far.
void ftpc_progress_bytes(ftp* f, uint32_t bytes);
// Takes the status line (or a run of hash marks) off the screen line, so
// that other text starts at the left; nothing when none is there.
void ftpc_progress_clear(ftp* f);
// After the completion line: the figures of the whole transfer.
void ftpc_progress_report(ftp* f, uint32_t bytes);
// The transfer is over (completed or not): nothing more is drawn for it.
void ftpc_progress_stop(ftp* f);

}  // namespace tessary
