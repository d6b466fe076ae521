// The stub resolver's lookups: the names to try, the tries over UDP, the
// fall-back to TCP, and the end of a lookup.
#include "tcp/resolver.h"

#include <cstdio>
#include <cstring>

#include "core/alloc.h"
#include "ip/icmp.h"
#include "ip/ip.h"
#include "ip/ip_state.h"
#include "platform/clock.h"
#include "platform/random.h"
#include "tcp/guard.h"
#include "tcp/resolver_cache.h"
#include "tcp/tcp.h"
#include "tcp/tcp_layer_state.h"

namespace tessary {

namespace {

constexpr uint16_t first_port = 1025;
uint32_t lookup_serial = 0;  // tells a lookup from a later one in the same memory

uint16_t random16() {
  uint16_t v = 0;
  if (system_random(&v, sizeof v) != 0) {
    // No system source: the clock is all there is.
    v = static_cast<uint16_t>(ms_count() * 40503u);
  }
  return v;
}

unsigned count_lookups() {
  unsigned n = 0;
  for (resolver_lookup* l = tcp_layer.resolver.lookups; l; l = l->next) ++n;
  return n;
}

bool has_dot(const char* s) {
  std::size_t n = std::strlen(s);
  if (n > 0 && s[n - 1] == '.') --n;
  return std::memchr(s, '.', n) != nullptr;
}

// The i-th name of the lookup's list into out; false past its end. A name
// ending in a dot is only itself; without a search domain the list is the
// name; with one, a name without a dot is tried in the domain first.
bool candidate_name(const char* asked, unsigned i, char* out) {
  std::size_t n = std::strlen(asked);
  bool absolute = n > 0 && asked[n - 1] == '.';
  bool search = !absolute && tcp_layer.resolver.settings.domain[0] != '\0';
  unsigned count = search ? 2 : 1;
  if (i >= count) return false;
  bool in_domain = search && (has_dot(asked) ? i == 1 : i == 0);
  int w = in_domain ? std::snprintf(out, dns_name_text, "%s.%s", asked, tcp_layer.resolver.settings.domain)
                    : std::snprintf(out, dns_name_text, "%s", asked);
  if (w < 0 || static_cast<unsigned>(w) >= dns_name_text) out[0] = '\0';
  return true;
}

void stop_try(resolver_lookup* l) {
  timer_stop(&l->timer);
  udp_unbind(&l->port);
  l->port.port = 0;
}

// Ends the exchange over TCP, if one is open. A server that has taken the
// call is sent a reset, so that its end does not wait for a close that
// never comes.
void drop_stream(resolver_lookup* l) {
  if (tcb* t = l->stream) {
    l->stream = nullptr;
    t->user_data = nullptr;
    if (t->state == tcps_closed) {
      tcp_delete(t);
    } else {
      if (t->state != tcps_syn_sent) tcp_send_reset(t);
      tcp_reset(t);
    }
  }
  pktbuf_free_chain(l->stream_data);
  l->stream_data = nullptr;
}

// The server the lookup is asking now.
ipaddr asked_server(const resolver_lookup* l) { return tcp_layer.resolver.settings.servers[l->server]; }

void unlink(resolver_lookup* l) {
  for (resolver_lookup** link = &tcp_layer.resolver.lookups; *link; link = &(*link)->next)
    if (*link == l) {
      *link = l->next;
      return;
    }
}

// Ends the lookup: its done is called with the result, then it is freed.
void finish(resolver_lookup* l, name_result r) {
  stop_try(l);
  drop_stream(l);
  unlink(l);
  r.name = l->asked;
  name_done done = l->done;
  void* arg = l->arg;
  // The texts live in the record: done sees them before it goes.
  done(arg, r);
  free(l);
}

void finish_status(resolver_lookup* l, uint8_t status) {
  name_result r{};
  r.status = status;
  if (status != name_unknown && status != name_given_up) ++tcp_layer.resolver.counters.failures;
  finish(l, r);
}

void send_try(resolver_lookup* l);
void next_candidate(resolver_lookup* l);

// The name now in the question is in the cache: the lookup ends with it.
bool answer_from_cache(resolver_lookup* l, uint8_t source) {
  const resolver_cache_entry* e = resolver_cache_find(l->name);
  if (!e) return false;
  name_result r{};
  r.status = name_found;
  r.source = source;
  r.address = e->address;
  r.ttl = resolver_cache_left(*e);
  r.canonical = e->canonical ? e->canonical : l->name;
  if (l->aliases) resolver_cache_put(l->candidate, r.canonical, r.address, r.ttl < l->ttl ? r.ttl : l->ttl);
  finish(l, r);
  return true;
}

// Asks the name now in the question afresh: from the first server.
void ask(resolver_lookup* l) {
  l->server = 0;
  l->round = 0;
  l->failed_servers = 0;
  send_try(l);
}

void next_candidate(resolver_lookup* l) {
  for (;;) {
    if (!candidate_name(l->asked, l->next_candidate, l->candidate)) {
      finish_status(l, name_unknown);
      return;
    }
    ++l->next_candidate;
    if (!dns_name_valid(l->candidate)) continue;
    std::strcpy(l->name, l->candidate);
    l->aliases = 0;
    l->ttl = dns_max_ttl;
    if (answer_from_cache(l, name_from_cache)) return;
    ask(l);
    return;
  }
}

// The try is over without an answer (a timeout, a failure or an ICMP
// error): the next server, or the next round, or the end.
void next_server(resolver_lookup* l, bool failed) {
  stop_try(l);
  drop_stream(l);
  if (failed) ++l->failed_servers;
  if (++l->server >= tcp_layer.resolver.settings.server_count) {
    l->server = 0;
    // Every server failed outright: asking again will not help.
    if (l->failed_servers >= tcp_layer.resolver.settings.server_count) {
      finish_status(l, name_failed);
      return;
    }
    l->failed_servers = 0;
    if (++l->round >= resolver_rounds) {
      finish_status(l, name_no_answer);
      return;
    }
  }
  send_try(l);
}

void try_expired(void* arg) {
  auto* l = static_cast<resolver_lookup*>(arg);
  ++tcp_layer.resolver.counters.timeouts;
  next_server(l, false);
}

// What a reply said, from UDP or TCP.
void take_reply(resolver_lookup* l, const dns_reply& reply) {
  ++tcp_layer.resolver.counters.answers;
  switch (reply.result) {
    case dns_answer: {
      name_result r{};
      r.status = name_found;
      r.source = name_from_server;
      r.address = reply.address;
      r.server = asked_server(l);
      r.ttl = reply.ttl < l->ttl ? reply.ttl : l->ttl;
      r.canonical = reply.target;
      resolver_cache_put(l->candidate, reply.target, r.address, r.ttl);
      finish(l, r);
      return;
    }
    case dns_alias:
      // The server gave the chain only up to a name it does not hold: ask
      // for that name, within the bound on the whole chain.
      stop_try(l);
      drop_stream(l);
      l->aliases = static_cast<uint8_t>(l->aliases + reply.aliases);
      if (reply.ttl < l->ttl) l->ttl = reply.ttl;
      if (l->aliases > dns_max_aliases || !dns_name_valid(reply.target)) {
        finish_status(l, name_failed);
        return;
      }
      std::strcpy(l->name, reply.target);
      if (answer_from_cache(l, name_from_cache)) return;
      ask(l);
      return;
    case dns_no_name:
    case dns_no_data:
      stop_try(l);
      drop_stream(l);
      next_candidate(l);
      return;
    case dns_alias_loop:
      finish_status(l, name_failed);
      return;
    default:  // a server failure or a reply that makes no sense
      next_server(l, true);
      return;
  }
}

// --- TCP, after a truncated reply -------------------------------------------

void stream_recv(tcb* t, uint16_t) {
  auto* l = static_cast<resolver_lookup*>(t->user_data);
  pktbuf* chain = nullptr;
  if (tcp_recv(t, &chain, 0) <= 0) {
    pktbuf_free_chain(chain);
    return;
  }
  if (!l) {
    pktbuf_free_chain(chain);
    return;
  }
  // Inside TCP's upcall the connection is let go of gracefully, never reset.
  auto give_up_stream = [l, t] {
    l->stream = nullptr;
    t->user_data = nullptr;
    tcp_close(t);
    next_server(l, true);
  };
  pktbuf_append(&l->stream_data, chain);
  uint16_t have = pktbuf_len(l->stream_data);
  if (have < 2) return;
  uint8_t prefix[2];
  pktbuf* peek = pktbuf_copy(l->stream_data, 2);
  if (!peek) return;
  pktbuf_pull(&peek, prefix, 2);
  pktbuf_free_chain(peek);
  uint16_t want = get_be16(prefix);
  if (want > resolver_stream_max || want < dns_header_size) {
    give_up_stream();
    return;
  }
  if (have < 2u + want) return;
  auto* msg = static_cast<uint8_t*>(malloc(want));
  if (!msg) {
    give_up_stream();
    return;
  }
  pktbuf* data = l->stream_data;
  l->stream_data = nullptr;
  pktbuf_pull(&data, prefix, 2);
  pktbuf_pull(&data, msg, want);
  pktbuf_free_chain(data);
  dns_reply reply{};
  dns_reply_parse(msg, want, l->id, l->name, reply);
  free(msg);
  if (reply.result == dns_mismatch || reply.result == dns_truncated) {
    // Over TCP the reply must answer in full.
    ++tcp_layer.resolver.counters.ignored;
    give_up_stream();
    return;
  }
  // The exchange is done: close it gracefully, it no longer belongs here.
  l->stream = nullptr;
  t->user_data = nullptr;
  tcp_close(t);
  take_reply(l, reply);
}

void stream_state(tcb* t, tcp_state, tcp_state new_state) {
  auto* l = static_cast<resolver_lookup*>(t->user_data);
  if (new_state == tcps_close_wait) tcp_close(t);
  if (new_state != tcps_closed) return;
  if (l) {
    // Closed before the reply was whole.
    l->stream = nullptr;
    t->user_data = nullptr;
    tcp_delete(t);
    next_server(l, true);
    return;
  }
  tcp_delete(t);
}

void stream_expired(void* arg) {
  auto* l = static_cast<resolver_lookup*>(arg);
  ++tcp_layer.resolver.counters.timeouts;
  next_server(l, false);
}

void start_stream(resolver_lookup* l) {
  stop_try(l);
  uint8_t msg[2 + dns_header_size + dns_max_name + 4];
  uint16_t n = dns_query_build(msg + 2, sizeof msg - 2, l->id, l->name);
  store_be16(msg, n);
  socket local{ip_layer.local_address, static_cast<uint16_t>(first_port + random16() % (65536u - first_port))};
  socket remote{asked_server(l), dns_port};
  tcb* t = tcp_open(&local, &remote, tcp_active, 0, stream_recv, nullptr, stream_state, 0, l);
  pktbuf* bp = n ? pktbuf_from_data(msg, static_cast<uint16_t>(n + 2)) : nullptr;
  if (!t || !bp) {
    pktbuf_free_chain(bp);
    if (t) {
      t->user_data = nullptr;
      tcp_reset(t);
    }
    next_server(l, true);
    return;
  }
  l->stream = t;
  ++tcp_layer.resolver.counters.streams;
  if (tcp_send(t, bp) < 0) {
    // The query could not be queued on the new call (still in SYN_SENT):
    // this server is given up as failed.
    l->stream = nullptr;
    t->user_data = nullptr;
    tcp_reset(t);
    next_server(l, true);
    return;
  }
  l->timer.start = resolver_stream_ticks;
  l->timer.func = stream_expired;
  l->timer.arg = l;
  timer_start(&l->timer);
}

// --- UDP --------------------------------------------------------------------

void port_recv(void* arg, const socket& from, ipaddr, pktbuf* data, uint16_t length) {
  auto* l = static_cast<resolver_lookup*>(arg);
  // Only the server asked, from its name service port.
  if (from.address != asked_server(l) || from.port != dns_port) {
    ++tcp_layer.resolver.counters.ignored;
    pktbuf_free_chain(data);
    return;
  }
  auto* msg = static_cast<uint8_t*>(malloc(length ? length : 1));
  if (!msg) {
    pktbuf_free_chain(data);
    return;
  }
  uint16_t n = pktbuf_pull(&data, msg, length);
  pktbuf_free_chain(data);
  dns_reply reply{};
  dns_reply_parse(msg, n, l->id, l->name, reply);
  free(msg);
  if (reply.result == dns_mismatch || reply.result == dns_malformed) {
    // Not the answer to this try: the try goes on waiting for the real one.
    ++tcp_layer.resolver.counters.ignored;
    return;
  }
  if (reply.result == dns_truncated) {
    start_stream(l);
    return;
  }
  take_reply(l, reply);
}

void port_error(void* arg, const socket& remote, uint8_t type, uint8_t) {
  auto* l = static_cast<resolver_lookup*>(arg);
  if (type != icmp_dest_unreach || remote.address != asked_server(l) || remote.port != dns_port) return;
  next_server(l, true);
}

void send_try(resolver_lookup* l) {
  stop_try(l);
  l->id = random16();
  uint8_t msg[dns_header_size + dns_max_name + 4];
  uint16_t n = dns_query_build(msg, sizeof msg, l->id, l->name);
  if (n == 0) {
    finish_status(l, name_unknown);
    return;
  }
  // A fresh random port for every try; a few draws find a free one.
  l->port = udp_port{nullptr, 0, port_recv, port_error, l};
  for (int draw = 0; draw < 16 && l->port.port == 0; ++draw) {
    l->port.port = static_cast<uint16_t>(first_port + random16() % (65536u - first_port));
    if (udp_bind(&l->port) != 0) l->port.port = 0;
  }
  l->timer.start = resolver_try_ticks;
  l->timer.func = try_expired;
  l->timer.arg = l;
  timer_start(&l->timer);
  if (l->port.port == 0) return;  // the timer moves it on
  pktbuf* bp = pktbuf_from_data(msg, n);
  if (!bp) return;
  ++tcp_layer.resolver.counters.queries;
  udp_send(socket{ip_layer.local_address, l->port.port}, socket{asked_server(l), dns_port}, bp);
}

// --- the name service handed to core ---------------------------------------

bool service_start(const char* name, name_done done, void* arg) {
  name_result r{};
  r.name = name;
  if (tcp_layer.resolver.settings.server_count == 0 || !name || std::strlen(name) >= dns_name_text ||
      count_lookups() >= static_cast<unsigned>(resolver_lookups_max)) {
    r.status = count_lookups() >= static_cast<unsigned>(resolver_lookups_max) ? name_failed : name_unknown;
    done(arg, r);
    return false;
  }
  auto* l = static_cast<resolver_lookup*>(calloc(1, sizeof(resolver_lookup)));
  if (!l) {
    r.status = name_failed;
    done(arg, r);
    return false;
  }
  l->done = done;
  l->arg = arg;
  std::strcpy(l->asked, name);
  l->serial = ++lookup_serial;
  l->next = tcp_layer.resolver.lookups;
  tcp_layer.resolver.lookups = l;
  // A name in the cache is answered before the call returns.
  const uint32_t serial = l->serial;
  next_candidate(l);
  for (resolver_lookup* w = tcp_layer.resolver.lookups; w; w = w->next)
    if (w->serial == serial) return true;
  return false;
}

unsigned service_waiting() { return count_lookups(); }

void service_give_up() {
  while (tcp_layer.resolver.lookups) finish_status(tcp_layer.resolver.lookups, name_given_up);
}

const name_service resolver_service = {service_start, service_waiting, service_give_up};

}  // namespace

void resolver_install() { name_service_install(&resolver_service); }

void resolver_reset() {
  while (tcp_layer.resolver.lookups) {
    resolver_lookup* l = tcp_layer.resolver.lookups;
    stop_try(l);
    drop_stream(l);
    tcp_layer.resolver.lookups = l->next;
    free(l);
  }
  resolver_cache_clear();
}

}  // namespace tessary
