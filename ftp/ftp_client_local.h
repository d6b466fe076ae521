// The local file of a transfer that writes one (get, recv, each file of an
// mget, a listing into a file). Nothing on the disk changes until the
// transfer really starts (a 1xx reply, or data on the data connection):
// then a temporary file is made in the target's own directory, and only a
// transfer that ended well (its data connection closed after all its
// bytes, and the server's 2xx for the command) is renamed over the
// target. Any other end removes the temporary file, so an existing file
// stays byte for byte as it was.
#pragma once
#include <cstddef>
#include <cstdint>

namespace tessary {

struct ftp;

// A local name as typed: false, with a message, when it holds a CR or LF
// or does not fit a local path (the line's NULs are refused before words
// are split).
bool ftpc_local_name_ok(const char* name);
// Names the target of the next receiving transfer, inside the local
// directory; the disk is not touched. False with "Can't write %s" when the
// target cannot be written: its directory is missing, or it is an existing
// directory, device or read-only file.
bool ftpc_receive_into(ftp* f, const char* name);
// The transfer has started: makes the temporary file and opens it as the
// record's fp (once; later calls do nothing). False when it cannot be
// made, after "Can't write %s".
bool ftpc_receive_begin(ftp* f);
// True while a target is named for the transfer under way.
bool ftpc_receiving_file(const ftp* f);
// The transfer ended well: closes the file and renames it over the
// target. False, with the temporary file removed, when a write failed or
// the rename did.
bool ftpc_receive_commit(ftp* f);
// Any other end: closes and removes the temporary file; the target stays.
void ftpc_receive_discard(ftp* f);

}  // namespace tessary
