// The FTP server's listings (LIST, NLST, MLSD), sent as the data
// connection's send room opens: the record keeps a cursor over the
// directory and the piece of text not yet sent, so that each send reads
// only the entries its room takes (and at most ftpd_listing_budget of
// them), whatever the directory's size. Lines end in CR LF in either type.
//
// LIST and NLST come sorted (files/dir_listing.h gathers the entries in
// steps first); MLSD in the order of the directory, with the facts of
// ftp/ftpd_facts.h, and without dot files, the users file (by whatever
// name) and names that a line cannot hold (CR, LF).
#pragma once
#include <cstdint>

#include "core/timer.h"
#include "files/dir_listing.h"
#include "platform/droot.h"

namespace tessary {

struct ftp;
struct tcb;

// The directory entries one send may read, and the milliseconds it may
// spend reading them (counted in slices of 64 entries). A send that
// reaches either with room left goes on at the next tick, so that no pass
// of the main loop waits long behind a listing.
constexpr unsigned ftpd_listing_budget = 1024;
constexpr uint32_t ftpd_listing_ms = 10;

struct ftpd_listing {
  ftp* call;
  dir_listing* dir;       // LIST, NLST
  dos_search* search;     // MLSD
  dos_dirent next;        // MLSD: the search's entry not yet taken
  bool have_next;
  bool have_users;
  dos_file_id users;      // MLSD: the users file, left out
  char held[dir_piece_max];  // the piece being sent
  uint16_t held_len;
  uint16_t held_at;       // bytes of it already sent
  net_timer again;        // the next step of a send that ran out of budget
};

// A listing of LIST (format 1) or NLST (0) of the path; none without memory.
// NLST puts prefix (when not none) before each name.
ftpd_listing* ftpd_listing_open(ftp* f, const char* path, int format, const char* prefix = nullptr);
// The MLSD listing of a directory; none when it cannot be read.
ftpd_listing* ftpd_listing_open_mlsd(ftp* f, const char* dir);
void ftpd_listing_close(ftpd_listing* l);

// Sends the call's listing into its data connection t as far as room
// goes; at the listing's end the listing is closed and so is t.
void ftpd_listing_send(ftp* f, tcb* t, int16_t room);

}  // namespace tessary
