// The FTP server's data connections, active and passive.
#include "ftp/ftpd_data.h"

#include <cstdio>
#include <cstring>

#include "core/timer.h"
#include "ftp/ftp.h"
#include "ftp/ftp_state.h"
#include "ftp/ftpd.h"
#include "ftp/ftpd_guard.h"
#include "ftp/ftpd_reply.h"
#include "ip/ip.h"
#include "ip/ip_state.h"
#include "services/log.h"
#include "services/server_guard.h"
#include "tcp/guard.h"
#include "tcp/tcb.h"
#include "tcp/tcp.h"

namespace tessary {

namespace {

void detach(ftp* f, tcb* t) {
  if (!t) return;
  t->user_data = nullptr;
  if (f->data == t) f->data = nullptr;
}

// A transfer that cannot have its data connection: back to commands.
void no_data(ftp* f, const char* text) {
  ftp_close_file(f);
  f->state = command_state;
  ftpd_reply(f, "%s", text);
}

void close_listener(ftp* f) {
  timer_stop(&f->pasv_timer);
  tcb* l = f->pasv;
  f->pasv = nullptr;
  if (!l) return;
  // It reaches CLOSED at once and, without its record, deletes itself.
  l->user_data = nullptr;
  tcp_close(l);
}

void pasv_expired(void* arg) {
  auto* f = static_cast<ftp*>(arg);
  if (!f->pasv) return;
  log_event(f->control, "passive port %u not called in %u s; closed", static_cast<unsigned>(f->pasv->conn.local.port),
            static_cast<unsigned>(ftpd_pasv_wait_s));
  close_listener(f);
  f->passive = 0;
  if (f->state != command_state && !f->data) {
    no_data(f, "425 No data connection was made; transfer not started\r\n");
    ftpd_call_active(f, ftpd_logged_in(f));
    if (f->pending || f->control->rcv_count) ftpd_on_recv(f->control, f->control->rcv_count);
  }
}

// The passive listener and the calls it clones. A clone is judged as it
// arrives: from the caller's own address it becomes the data connection
// and the listener goes; from anywhere else it is dropped unanswered.
void pasv_on_state(tcb* t, tcp_state old_state, tcp_state new_state) {
  auto* f = static_cast<ftp*>(t->user_data);
  if (new_state == tcps_closed) {
    if (f && f->pasv == t) {
      timer_stop(&f->pasv_timer);
      f->pasv = nullptr;
    }
    tcp_delete(t);
    return;
  }
  if (old_state != tcps_listen || new_state != tcps_syn_received) {
    if (new_state == tcps_close_wait) tcp_close(t);
    return;
  }
  if (!f || !f->control || f->pasv == nullptr) {
    tcp_reset(t);
    return;
  }
  if (t->conn.remote.address != f->control->conn.remote.address) {
    char from[24];
    std::snprintf(from, sizeof from, "%s", addr_format(t->conn.remote.address));
    log_event(f->control, "data call from %s:%u to passive port %u refused: not the caller's address", from,
              static_cast<unsigned>(t->conn.remote.port), static_cast<unsigned>(t->conn.local.port));
    tcp_reset(t);
    return;
  }
  t->on_state = ftpd_data_on_state;
  t->on_recv = ftpd_data_on_recv;
  t->on_sent = ftpd_data_on_sent;
  t->flags &= static_cast<uint8_t>(~clone_on_syn);
  // A caller's data port that never reads is reset like its call would be.
  tcp_guard_stuck(t, true);
  if (f->data) detach(f, f->data);  // an earlier transfer's, finishing
  f->data = t;
  close_listener(f);
}

// Opens a passive listener; false (nothing replied) when none can be had.
bool open_listener(ftp* f) {
  ftpd_passive_end(f);
  uint16_t low = ftp_layer.limit.pasv_low, count = ftp_layer.limit.pasv_ports;
  if (count == 0) return false;
  ipaddr here = f->control->conn.local.address;
  for (uint32_t i = 0; i < count; ++i) {
    auto port = static_cast<uint16_t>(low + (ftp_layer.pasv_cursor + i) % count);
    socket local{here, port};
    if (tcb_find(sockpair{local, {0, 0}})) continue;  // another call's listener
    tcb* l = tcp_open(&local, nullptr, tcp_server, 0, nullptr, nullptr, pasv_on_state, f->control->tos, f);
    if (!l) return false;
    ftp_layer.pasv_cursor = static_cast<uint16_t>((ftp_layer.pasv_cursor + i + 1) % count);
    f->pasv = l;
    f->passive = 1;
    f->pasv_timer.func = pasv_expired;
    f->pasv_timer.arg = f;
    f->pasv_timer.start = server_seconds_to_ticks(ftpd_pasv_wait_s);
    timer_start(&f->pasv_timer);
    return true;
  }
  return false;
}

// A decimal number of at most five digits up to the delimiter; advances
// past the delimiter.
bool eprt_number(const char*& p, char delim, uint32_t max, uint32_t& out) {
  uint32_t v = 0;
  int digits = 0;
  while (*p >= '0' && *p <= '9') {
    if (++digits > 5) return false;
    v = v * 10 + static_cast<uint32_t>(*p++ - '0');
  }
  if (digits == 0 || v > max || *p != delim) return false;
  ++p;
  out = v;
  return true;
}

// Room a send upcall may use now.
int16_t send_room(const tcb* t) { return tcb_send_room(t); }

}  // namespace

int ftpd_eprt(socket& s, const char* text) {
  if (!text || *text < 33 || *text > 126) return -1;
  char d = *text;
  const char* p = text + 1;
  uint32_t proto = 0;
  if (!eprt_number(p, d, 65535, proto)) return -1;
  if (proto != 1) return -2;
  uint32_t a = 0;
  for (int i = 0; i < 4; ++i) {
    uint32_t part = 0;
    if (!eprt_number(p, i < 3 ? '.' : d, 255, part)) return -1;
    a = a << 8 | part;
  }
  uint32_t port = 0;
  if (!eprt_number(p, d, 65535, port) || *p != '\0') return -1;
  s.address = a;
  s.port = static_cast<uint16_t>(port);
  return 0;
}

const char* ftpd_data_port_refusal(const ftp* f, const socket& s) {
  if (s.address != f->control->conn.remote.address) return "504 Data go only to your own address\r\n";
  if (s.port < 1024) return "504 Data port below 1024 refused\r\n";
  return nullptr;
}

// The address a PORT or EPRT named, once it is the caller's own: it ends
// any passive listener and is used by the next transfer.
static void take_data_port(ftp* f, const socket& s, const char* okay) {
  if (const char* refusal = ftpd_data_port_refusal(f, s)) {
    ftpd_reply(f, "%s", refusal);
    return;
  }
  ftpd_passive_end(f);
  f->port = s;
  ftpd_reply(f, "%s", okay);
}

void ftpd_do_port(ftp* f, const char* arg) {
  if (f->epsv_all) {
    ftpd_reply(f, "500 PORT not taken after EPSV ALL\r\n");
    return;
  }
  socket s{};
  if (ftpd_port(s, arg) != 0) {
    ftpd_reply(f, "501 Bad port syntax\r\n");
    return;
  }
  take_data_port(f, s, "200 Port command okay\r\n");
}

void ftpd_do_eprt(ftp* f, const char* arg) {
  if (f->epsv_all) {
    ftpd_reply(f, "500 EPRT not taken after EPSV ALL\r\n");
    return;
  }
  socket s{};
  int r = ftpd_eprt(s, arg);
  if (r == -2) {
    ftpd_reply(f, "522 Network protocol not supported, use (1)\r\n");
    return;
  }
  if (r != 0) {
    ftpd_reply(f, "501 Bad EPRT syntax\r\n");
    return;
  }
  take_data_port(f, s, "200 EPRT command okay\r\n");
}

void ftpd_do_pasv(ftp* f, const char*) {
  if (f->epsv_all) {
    ftpd_reply(f, "500 PASV not taken after EPSV ALL\r\n");
    return;
  }
  if (!open_listener(f)) {
    ftpd_reply(f, "425 No passive port free\r\n");
    return;
  }
  ipaddr a = f->pasv->conn.local.address;
  uint16_t p = f->pasv->conn.local.port;
  ftpd_reply(f, "227 Entering Passive Mode (%u,%u,%u,%u,%u,%u)\r\n", static_cast<unsigned>(a >> 24),
             static_cast<unsigned>((a >> 16) & 0xff), static_cast<unsigned>((a >> 8) & 0xff),
             static_cast<unsigned>(a & 0xff), static_cast<unsigned>(p >> 8), static_cast<unsigned>(p & 0xff));
}

void ftpd_do_epsv(ftp* f, const char* arg) {
  if (std::strcmp(arg, "all") == 0) {
    f->epsv_all = 1;
    ftpd_reply(f, "200 EPSV ALL accepted\r\n");
    return;
  }
  if (arg[0] && std::strcmp(arg, "1") != 0) {
    ftpd_reply(f, "522 Network protocol not supported, use (1)\r\n");
    return;
  }
  if (!open_listener(f)) {
    ftpd_reply(f, "425 No passive port free\r\n");
    return;
  }
  ftpd_reply(f, "229 Entering Extended Passive Mode (|||%u|)\r\n", static_cast<unsigned>(f->pasv->conn.local.port));
}

void ftpd_passive_end(ftp* f) {
  close_listener(f);
  f->passive = 0;
  // A passive connection made for a transfer that never came.
  if (f->data && f->state == command_state && f->data->on_state == ftpd_data_on_state &&
      f->data->on_sent == ftpd_data_on_sent) {
    tcb* d = f->data;
    detach(f, d);
    tcp_close(d);
  }
}

void ftpd_open_data(ftp* f) {
  bool receiving = f->state == receiving_state;
  if (f->passive) {
    f->passive = 0;
    tcb* d = f->data;
    if (!d) {
      if (!f->pasv) no_data(f, "425 No data connection was made; transfer not started\r\n");
      return;  // the call is awaited: the upcalls start the transfer
    }
    if (receiving) {
      if (d->rcv_count) ftpd_data_on_recv(d, 0);
      if (tcb_valid(d) && d->user_data == f && d->state == tcps_close_wait)
        ftpd_data_on_state(d, tcps_established, tcps_close_wait);
    } else if (d->state == tcps_established || d->state == tcps_close_wait) {
      ftpd_data_on_sent(d, send_room(d));
    }
    return;
  }
  if (f->epsv_all) {
    no_data(f, "425 Use EPSV first\r\n");
    return;
  }
  if (f->data) detach(f, f->data);  // an earlier transfer's, finishing
  socket local{ip_layer.local_address, 20};
  socket remote = f->port;
  tcb* t = tcp_open(&local, &remote, tcp_active, 0, receiving ? ftp_data_on_recv : nullptr,
                    receiving ? nullptr : ftp_data_on_sent, ftpd_data_on_state, f->control->tos, f);
  // A caller's data port that never reads is reset like its call would be.
  tcp_guard_stuck(t, true);
  // A connection that ended while it was being opened has been answered
  // for already (425) and is gone.
  if (f->state == command_state) return;
  if (!t) {
    no_data(f, "425 Can't open data connection\r\n");
    return;
  }
  f->data = t;
}

void ftpd_data_on_recv(tcb* t, uint16_t count) {
  auto* f = static_cast<ftp*>(t->user_data);
  // Data that come before the STOR wait in TCP for it.
  if (f && f->state != receiving_state) return;
  ftp_data_on_recv(t, count);
}

void ftpd_data_on_sent(tcb* t, int16_t room) {
  auto* f = static_cast<ftp*>(t->user_data);
  // A connection made before its RETR, LIST or NLST waits for it.
  if (f && f->state != sending_state) return;
  ftp_data_on_sent(t, room);
}

uint16_t ftpd_pasv_next_port() {
  return ftp_layer.limit.pasv_ports ? static_cast<uint16_t>(ftp_layer.limit.pasv_low + ftp_layer.pasv_cursor % ftp_layer.limit.pasv_ports) : 0;
}

}  // namespace tessary
