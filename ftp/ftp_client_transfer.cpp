// A client transfer from its command to its end.
//
// With passive mode on, the client asks for the data connection with EPSV;
// a server that refuses it is asked with PASV, and one that refuses that
// too is offered PORT, as with passive mode off. Only "not recognised"
// (500) and "not implemented" (502), or a positive answer that names no
// port, count as a refusal: whichever was refused is not tried again in
// the session. Another 5xx (vsftpd's "550 Permission denied." where
// passive mode is off) moves this transfer to the next way only; 530
// (not logged in) and a 4xx end this transfer. The next transfer asks
// where the session stands. The transfer's command waits for the passive
// answer, which is the final reply owed after every reply owed when EPSV
// or PASV went out.
#include "ftp/ftp_client_transfer.h"

#include <cstdio>
#include <cstring>

#include "core/pktbuf.h"
#include "ftp/ftp.h"
#include "ftp/ftp_client.h"
#include "ftp/ftp_client_batch.h"
#include "ftp/ftp_client_local.h"
#include "ftp/ftp_client_progress.h"
#include "ftp/ftp_client_reply.h"
#include "ftp/ftp_client_state.h"
#include "ip/ip.h"
#include "ip/ip_state.h"
#include "platform/droot.h"
#include "services/services_state.h"
#include "services/session.h"
#include "tcp/close_line.h"
#include "tcp/tcp.h"
#include "tcp/tcp_layer_state.h"
#include "tcp/urgent.h"

namespace tessary {
namespace {

// Telnet's IAC, IP (interrupt process) and DM (data mark).
constexpr uint8_t telnet_iac = 255, telnet_ip = 244, telnet_dm = 242;

// Sends the transfer's command now that its data connection is arranged.
void send_command(ftp* f) {
  ftpc_state* c = f->client;
  c->setup = setup_none;
  c->command_ahead = c->replies_due;
  ftpc_send(f, "%s", c->command);
}

// Offers a data port with PORT and listens there (active mode).
void offer_port(ftp* f) {
  if (f->state == receiving_state)
    ftpc_data_listen(f, ftpc_data_on_recv, nullptr, ftpc_data_on_state);
  else
    ftpc_data_listen(f, nullptr, ftpc_data_on_sent, ftpc_data_on_state);
  send_command(f);
}

// Asks for a passive data connection the way the session has not yet seen
// refused.
void ask_passive(ftp* f) {
  ftpc_state* c = f->client;
  if (c->try_method == data_port) {
    offer_port(f);
    return;
  }
  c->replies_ahead = c->replies_due;
  c->setup = setup_waiting;
  ftpc_send(f, c->try_method == data_epsv ? "EPSV\r\n" : "PASV\r\n", nullptr);
}

// Calls the server's passive port. The address is always the control
// connection's peer, whatever a PASV reply names: a reply naming another
// host would send the data, and this host's calls, to a third party.
void call_data_port(ftp* f, uint16_t port) {
  socket local{ip_layer.local_address, local_port_take()};
  socket remote{f->control->conn.remote.address, port};
  if (f->data) f->data->user_data = nullptr;  // a last transfer's, still closing
  if (f->state == receiving_state)
    f->data = tcp_open(&local, &remote, tcp_active, 0, ftpc_data_on_recv, nullptr, ftpc_data_on_state, 0, f);
  else
    f->data = tcp_open(&local, &remote, tcp_active, 0, nullptr, ftpc_data_on_sent, ftpc_data_on_state, 0, f);
  if (!f->data) {
    std::printf("Can't open the data connection: %s\n", tcp_open_error_text(tcp_layer.last_error));
    ftpc_end_transfer(f, shown(f));
    return;
  }
  send_command(f);
}

// Data bytes a connection has delivered to the client: what was received
// less what still waits, less the SYN, less the FIN once it has come.
uint32_t bytes_taken(const tcb* t) {
  uint32_t n = t->rcv_nxt - t->irs - t->rcv_count;
  n = n ? n - 1 : 0;
  switch (t->state) {
    case tcps_close_wait:
    case tcps_last_ack:
    case tcps_closing:
    case tcps_time_wait:
      n = n ? n - 1 : 0;
      break;
    case tcps_closed:
    case tcps_listen:
    case tcps_syn_sent:
    case tcps_syn_received:
    case tcps_established:
    case tcps_fin_wait_1:
    case tcps_fin_wait_2:
      break;
  }
  return n;
}

// Data bytes the server has acknowledged, less the SYN and a FIN.
uint32_t bytes_acked(const tcb* t) {
  uint32_t n = t->snd_una - t->iss;
  n = n ? n - 1 : 0;
  if ((t->state == tcps_fin_wait_2 || t->state == tcps_time_wait) && n) --n;
  return n;
}

}  // namespace

ftp* current_ftp() {
  if (!services_layer.current || services_layer.current->type != sess_ftp) return nullptr;
  return static_cast<ftp*>(services_layer.current->cb);
}

ftp* transfer_ftp() {
  ftp* f = current_ftp();
  if (!f) std::printf("Not an FTP session!\n");
  return f;
}

bool shown(const ftp* f) { return f && current_ftp() == f; }

bool transferring(const ftp* f) { return f->state == sending_state || f->state == receiving_state; }

bool ftpc_local_path(const ftp* f, const char* name, char* out, std::size_t size) {
  const char* dir = f->client ? f->client->local_dir : "";
  const char* bare = dos_drop_drive(name);
  int n = (*dir == '\0' || bare != name || *name == '/' || *name == '\\')
              ? std::snprintf(out, size, "%s", name)
              : std::snprintf(out, size, "%s/%s", dir, name);
  return n >= 0 && static_cast<std::size_t>(n) < size;
}

bool ftpc_open_local(ftp* f, const char* name, const char* mode, const char* how) {
  ftpc_receive_discard(f);
  ftp_close_file(f);
  if (!name) {
    f->fp = stdout;
    return true;
  }
  char path[ftpc_path_max];
  f->fp = ftpc_local_path(f, name, path, sizeof path) ? dos_fopen_regular(path, mode) : nullptr;
  if (!f->fp) std::printf("Can't %s %s\n", how, name);
  return f->fp != nullptr;
}

void ftpc_owe_reply(ftp* f) {
  if (f->client && f->client->replies_due < 0xffff) ++f->client->replies_due;
}

int16_t ftpc_start_transfer(ftp* f, uint8_t state, const char* format, const char* arg) {
  ftpc_state* c = f->client;
  f->write_error = 0;
  f->state = state;
  int n = std::snprintf(c->command, sizeof c->command, format, arg ? arg : "");
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof c->command) {
    std::printf("Name too long\n");
    ftpc_end_transfer(f, false);
    return 1;
  }
  // A remote name with a line end of its own would be a second command.
  if (arg && std::strpbrk(arg, "\r\n")) {
    std::printf("Name refused: it holds a CR or LF\n");
    ftpc_end_transfer(f, false);
    return 1;
  }
  c->command_ahead = 0;
  c->command_ok = 0;
  c->data_ended = 0;
  c->data_bytes = 0;
  c->progress.running = 0;
  c->progress.drawn = 0;
  // The last transfer's connection may still be closing (LAST_ACK after a
  // get, TIME_WAIT after a put): it no longer belongs to the record, so
  // that its end is not taken for this transfer's, and it deletes itself
  // when it is closed.
  if (f->data) {
    f->data->user_data = nullptr;
    f->data = nullptr;
  }
  c->try_method = c->data_method;
  if (c->passive)
    ask_passive(f);
  else
    offer_port(f);
  return 0;
}

void ftpc_passive_answer(ftp* f) {
  ftpc_state* c = f->client;
  uint16_t port = 0;
  ipaddr named = 0;
  if (c->try_method == data_epsv && ftpc_parse_epsv(f->line, &port)) {
    call_data_port(f, port);
    return;
  }
  if (c->try_method == data_pasv && ftpc_parse_pasv(f->line, &named, &port)) {
    call_data_port(f, port);
    return;
  }
  const uint16_t code = ftpc_reply_code(f->line);
  if (code == 530 || (code >= 400 && code < 500)) {
    // Not logged in, or for now (421, 425): this transfer ends, and the
    // next asks the same way.
    ftpc_end_transfer(f, shown(f));
    ftpc_batch_next(f);
    return;
  }
  // The next way for this transfer; for the session too where the server
  // does not know this one, or answered it with no port to call.
  const uint8_t next = c->try_method == data_epsv ? data_pasv : data_port;
  if (code < 300 || code == 500 || code == 502) c->data_method = next;
  c->try_method = next;
  ask_passive(f);
}

void ftpc_end_transfer(ftp* f, bool say) {
  uint8_t was = f->state;
  f->state = command_state;
  if (f->client) {
    f->client->setup = setup_none;
    ftpc_progress_stop(f);
  }
  ftp_close_file(f);
  ftpc_receive_discard(f);
  if (was == sending_state) {
    if (f->data) tcp_close(f->data);
    if (say) std::printf("Put aborted\n");
  } else if (was == receiving_state) {
    if (tcb* d = f->data) {
      f->data = nullptr;
      tcp_delete(d);
    }
    if (say) std::printf("Get aborted\n");
  }
  std::fflush(stdout);
}

void ftpc_user_abort(ftp* f) {
  ftpc_state* c = f->client;
  const uint8_t batch = c ? c->batch : uint8_t{batch_none};
  ftpc_batch_cancel(f);
  if (c && transferring(f)) {
    if (c->setup == setup_waiting) {
      // The command never went out: only the passive answer is owed.
      c->swallow = c->replies_due;
    } else {
      // RFC 959's abort: the Telnet interrupt, the synch (a data mark
      // sent urgent), then ABOR.
      static const uint8_t abort_bytes[] = {telnet_iac, telnet_ip, telnet_iac, telnet_dm,
                                            'A',        'B',       'O',        'R', '\r', '\n'};
      if (pktbuf* bp = pktbuf_from_data(abort_bytes, sizeof abort_bytes)) {
        if (tcp_send_urgent(f->control, bp, 3) >= 0) ftpc_owe_reply(f);
      } else {
        std::printf("No space!!\n");
      }
      c->swallow = c->replies_due;
    }
  }
  if (transferring(f)) {
    ftpc_end_transfer(f, true);
  } else if (batch != batch_none) {
    // Between two transfers of a batch: the batch is what ends.
    std::printf(batch == batch_put ? "Put aborted\n" : "Get aborted\n");
  }
  std::fflush(stdout);
}

void ftpc_data_on_recv(tcb* t, uint16_t count) {
  auto* f = static_cast<ftp*>(t->user_data);
  if (f && f->client && f->client->batch == batch_names && f->state == receiving_state) {
    ftpc_batch_names_arrive(f, t, count);
    return;
  }
  // Data on the data connection: the transfer has started, whatever the
  // control connection has shown so far.
  if (f && f->state == receiving_state && t->rcv_count && !ftpc_receive_begin(f)) {
    // Ends as a write error does: the connection is reset here, and its
    // close ends the transfer.
    f->write_error = 1;
    tcb_force_close(t, close_reset);
    return;
  }
  ftp_data_on_recv(t, count);
  if (f && tcb_valid(t) && t->user_data == f && f->data == t && transferring(f)) ftpc_progress_bytes(f, bytes_taken(t));
}

void ftpc_data_on_sent(tcb* t, int16_t room) {
  auto* f = static_cast<ftp*>(t->user_data);
  ftp_data_on_sent(t, room);
  if (f && tcb_valid(t) && t->user_data == f && f->data == t && transferring(f)) ftpc_progress_bytes(f, bytes_acked(t));
}

}  // namespace tessary
