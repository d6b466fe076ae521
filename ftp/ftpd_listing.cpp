// The FTP server's listings, sent as room opens.
#include "ftp/ftpd_listing.h"

#include <algorithm>
#include <cstring>

#include "core/alloc.h"
#include "core/pktbuf.h"
#include "ftp/ftp.h"
#include "ftp/ftpd_facts.h"
#include "ftp/ftpd_reply.h"
#include "platform/clock.h"
#include "tcp/tcb.h"
#include "tcp/tcp.h"

namespace tessary {

namespace {

// A send that ran out of budget goes on: the connection is offered its
// room again.
void send_again(void* arg) {
  auto* l = static_cast<ftpd_listing*>(arg);
  ftp* f = l->call;
  if (f->data && f->listing == l) ftpd_listing_send(f, f->data, tcb_send_room(f->data));
}

ftpd_listing* new_listing(ftp* f) {
  auto* l = static_cast<ftpd_listing*>(calloc(1, sizeof(ftpd_listing)));
  if (!l) return nullptr;
  l->call = f;
  l->again.func = send_again;
  l->again.arg = l;
  l->again.start = 1;
  return l;
}

// The next MLSD line into held; false when there is none now (the end,
// or no budget left).
bool next_fact_line(ftpd_listing* l, unsigned& budget) {
  while (l->have_next) {
    if (budget == 0) return false;
    --budget;
    dos_dirent e = l->next;
    l->have_next = dos_find_next(l->search, l->next);
    if (e.name[0] == '.' || std::strpbrk(e.name, "\r\n")) continue;
    if (l->have_users && e.id.dev == l->users.dev && e.id.ino == l->users.ino) continue;
    bool is_dir = (e.attrib & dos_attr_dir) != 0;
    dos_file_info info{is_dir, !is_dir, e.full_size, e.mtime};
    char line[dir_piece_max - 2];
    if (!ftpd_fact_line(line, sizeof line, info, e.name)) continue;
    int n = std::snprintf(l->held, sizeof l->held, "%s\r\n", line);
    l->held_len = static_cast<uint16_t>(n);
    l->held_at = 0;
    return true;
  }
  return false;
}

// The next piece into held; false when there is none now.
bool next_piece(ftpd_listing* l, unsigned& budget) {
  if (!l->dir) return next_fact_line(l, budget);
  if (!dir_listing_next(l->dir, l->held, budget)) return false;
  l->held_len = static_cast<uint16_t>(std::strlen(l->held));
  l->held_at = 0;
  return true;
}

bool at_end(const ftpd_listing* l) {
  if (l->held_at < l->held_len) return false;
  return l->dir ? dir_listing_done(l->dir) : !l->have_next;
}

}  // namespace

ftpd_listing* ftpd_listing_open(ftp* f, const char* path, int format, const char* prefix) {
  ftpd_listing* l = new_listing(f);
  if (!l) return nullptr;
  l->dir = dir_listing_open(path, format, true, prefix);
  if (!l->dir) {
    free(l);
    return nullptr;
  }
  return l;
}

ftpd_listing* ftpd_listing_open_mlsd(ftp* f, const char* dir) {
  bool is_dir = false;
  if (!dos_stat(dir, is_dir) || !is_dir) return nullptr;
  std::size_t dir_len = std::strlen(dir);
  auto* pattern = static_cast<char*>(malloc(dir_len + 8));
  if (!pattern) return nullptr;
  std::snprintf(pattern, dir_len + 8, "%s%s*", dir, dir_len && dir[dir_len - 1] == '\\' ? "" : "\\");
  ftpd_listing* l = new_listing(f);
  if (l) {
    l->have_users = ftpd_users_file(l->users);
    l->search = dos_find_first(pattern, dos_attr_hidden | dos_attr_system | dos_attr_dir, l->next);
    l->have_next = l->search != nullptr;
  }
  free(pattern);
  return l;
}

void ftpd_listing_close(ftpd_listing* l) {
  if (!l) return;
  timer_stop(&l->again);
  dir_listing_close(l->dir);
  dos_find_close(l->search);
  free(l);
}

void ftpd_listing_send(ftp* f, tcb* t, int16_t room) {
  ftpd_listing* l = f->listing;
  if (!l || room <= 0) return;
  std::size_t want = std::min<std::size_t>(static_cast<std::size_t>(room), tcp_send_space(t));
  want = std::min(want, pktbuf_max_size());
  if (want == 0) return;
  pktbuf* bp = pktbuf_alloc(want);
  if (!bp) return;
  // The entries are read in slices; a send stops at its budget or its
  // time, whichever comes first, and goes on at the next tick.
  constexpr unsigned slice = 64;
  unsigned slices = ftpd_listing_budget / slice, budget = slice;
  const uint32_t began = ms_count();
  while (bp->cnt < want) {
    if (l->held_at == l->held_len && !next_piece(l, budget)) {
      if (budget > 0 || --slices == 0 || ms_count() - began >= ftpd_listing_ms) break;
      budget = slice;
      continue;
    }
    std::size_t n = std::min<std::size_t>(l->held_len - l->held_at, want - bp->cnt);
    std::memcpy(bp->data + bp->cnt, l->held + l->held_at, n);
    bp->cnt = static_cast<uint16_t>(bp->cnt + n);
    l->held_at = static_cast<uint16_t>(l->held_at + n);
  }
  if (ftp_send_piece(f, t, bp, at_end(l)) && budget == 0)
    timer_start(&l->again);  // room is left that this send could not fill
}

}  // namespace tessary
