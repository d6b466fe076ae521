// The client's own part of an FTP record.
#include "ftp/ftp_client_state.h"

#include "core/alloc.h"
#include "platform/droot.h"

namespace tessary {

ftpc_state* ftpc_state_create() {
  auto* c = static_cast<ftpc_state*>(calloc(1, sizeof(ftpc_state)));
  if (!c) return nullptr;
  c->passive = 1;
  c->data_method = data_epsv;
  return c;
}

void ftpc_state_release(ftpc_state* c) {
  if (!c) return;
  free(c->names);
  // A transfer cut short by the session's end: the target stays as it was.
  if (c->temp[0]) dos_remove(c->temp);
  free(c);
}

}  // namespace tessary
