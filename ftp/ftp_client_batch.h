// mget and mput: the names a wildcard stands for (the server's NLST for
// mget, the drive root's listing for mput), then one transfer after the
// other, the next when the last has ended and the server has answered it.
#pragma once
#include <cstdint>

namespace tessary {

struct ftp;
struct tcb;

int16_t ftpc_mget(int argc, char** argv);
int16_t ftpc_mput(int argc, char** argv);

// The names an mget's NLST brings: kept, not written anywhere.
void ftpc_batch_names_arrive(ftp* f, tcb* t, uint16_t count);
// Starts the next transfer of the batch when the session is free for it
// (no transfer, no reply owed); ends the batch after the last name.
void ftpc_batch_next(ftp* f);
// Forgets the rest of the batch (abort).
void ftpc_batch_cancel(ftp* f);
bool ftpc_batch_running(const ftp* f);

}  // namespace tessary
