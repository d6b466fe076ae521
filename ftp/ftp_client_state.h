// The client's own part of an FTP record: its modes (passive, hash marks),
// the local directory, the count of replies the server still owes, the
// passive set-up of the transfer under way with the command it waits to
// send, the transfer's progress, and the names still to go in an mget or
// mput. Allocated with the session's record; released with it.
#pragma once
#include <cstdint>

#include "core/addr.h"

namespace tessary {

struct ftp;

// How the next data connection is asked for, in the order tried while
// passive mode is on; a server that does not know one (500, 502) is not
// asked it again in that session.
enum : uint8_t { data_epsv = 0, data_pasv = 1, data_port = 2 };

// Where a transfer's data connection stands.
enum : uint8_t {
  setup_none = 0,     // no transfer, or its command has gone out
  setup_waiting = 1,  // EPSV or PASV sent; the transfer's command waits for the answer
};

// Kinds of batch.
enum : uint8_t { batch_none = 0, batch_names = 1, batch_get = 2, batch_put = 3 };

constexpr uint16_t ftpc_local_dir_max = 200;
constexpr uint16_t ftpc_command_max = 300;
// A local name, as the drive root sees it: the local directory and a name.
constexpr uint16_t ftpc_local_name_max = 260;
constexpr uint16_t ftpc_path_max = ftpc_local_dir_max + ftpc_local_name_max;
// The names an mget may collect from one NLST (bytes, NULs included).
constexpr uint16_t ftpc_batch_max = 8192;

struct ftpc_progress {
  uint32_t start_ms;  // the data connection was established (valid when running)
  uint32_t last_draw_ms;
  uint32_t bytes;     // data bytes so far
  uint32_t total;     // bytes expected, 0 when unknown
  uint32_t hashes;    // hash marks printed in this transfer
  uint8_t running;    // the data connection is established
  uint8_t drawn;      // the status line is on the screen now
};

struct ftpc_state {
  uint8_t passive;        // ask for passive data connections (on at start)
  uint8_t hash;           // a mark per 1024 bytes
  uint8_t data_method;    // data_epsv, data_pasv or data_port: where asking starts
  uint8_t try_method;     // the way the transfer under way asks now
  uint8_t setup;          // setup_none or setup_waiting
  uint8_t multi_line;     // inside a multi-line reply
  char multi_code[4];     // its code
  uint16_t replies_due;   // final replies owed for commands sent
  uint16_t replies_ahead; // of those, owed before the EPSV or PASV answer
  uint16_t swallow;       // final replies of an aborted transfer still to hide
  char command[ftpc_command_max];  // the transfer's command, waiting for passive set-up
  char local_dir[ftpc_local_dir_max];  // lcd: relative to the drive root, "" for the root
  char size_name[ftpc_command_max];    // the file the last SIZE asked about
  uint32_t size_known;                 // its size, from the 213 reply (0: none)
  ftpc_progress progress;
  // The local file a receiving transfer replaces at its end (none: the
  // screen, or nothing), and the temporary file that receives it until
  // then (none until the transfer starts).
  char target[ftpc_path_max];
  char temp[ftpc_path_max];
  uint16_t command_ahead;  // final replies owed before the transfer command's own
  uint8_t command_ok;      // the server answered the transfer command with 2xx
  uint8_t data_ended;      // a get's data connection brought its FIN
  uint32_t data_bytes;     // the bytes it brought
  uint8_t cut_line;        // a typed line filled the editor's buffer: its rest is refused too
  // The batch under way: names NUL-separated in names[0..names_len), the
  // next at names_at.
  uint8_t batch;
  char* names;
  uint16_t names_len;
  uint16_t names_at;
  uint8_t names_full;  // names did not all fit
};

ftpc_state* ftpc_state_create();
void ftpc_state_release(ftpc_state* c);

}  // namespace tessary
