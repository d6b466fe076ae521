// The ping command: one-shot echo requests and hosts pinged at an interval.
#include "ip/ping.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/alloc.h"
#include "core/name_lookup.h"
#include "ip/ip.h"
#include "ip/ip_state.h"
#include "ip/ping_wait.h"

namespace tessary {

namespace {

unsigned bucket_of(ipaddr a) { return ((a >> 16) ^ (a & 0xFFFF)) % ping_buckets; }

ping_entry* ping_find(ipaddr target) {
  for (ping_entry* e = ip_layer.ping.table[bucket_of(target)]; e; e = e->next)
    if (e->target == target) return e;
  return nullptr;
}

}  // namespace

int ping_send(ipaddr target, uint16_t tracked) {
  ++ip_layer.icmp.out_count[icmp_echo];
  icmp_header header{};
  header.type = icmp_echo;
  header.echo_id = tracked;
  header.echo_seq = ip_layer.ping.clock;
  pktbuf* message = icmp_header_put(header, nullptr);
  if (!message) return 0;
  return ip_transmit(ip_layer.local_address, target, ip_proto_icmp, 0, 0, message, 8, 0, 0);
}

void ping_reply(ipaddr source, ipaddr, const icmp_header& header) {
  uint16_t rtt = static_cast<uint16_t>(ip_layer.ping.clock - header.echo_seq);
  ping_entry* e = ping_find(source);
  if (e && header.echo_id == 1) {
    e->total_rtt += rtt;
    ++e->received;
    return;
  }
  if (header.echo_id == 0) ping_wait_answered(source, header.echo_seq);
  std::printf("%s: echo reply id %u seq %u, %lu ms\n", addr_format(source), unsigned{header.echo_id},
              unsigned{header.echo_seq}, static_cast<unsigned long>(uint32_t{rtt} * ms_per_tick));
  std::fflush(stdout);
}

void ping_error(ipaddr target, ipaddr reporter, uint8_t type, uint8_t code, const icmp_header& echo) {
  if (echo.type != icmp_echo || echo.echo_id != 0) return;
  if (!ping_wait_answered(target, echo.echo_seq)) return;  // not a request still waiting
  std::printf("%s: ", addr_format(target));
  const char* name = type == icmp_dest_unreach ? icmp_unreach_name(code) : icmp_exceed_name(code);
  const char* what = type == icmp_dest_unreach ? "unreachable" : "time exceeded";
  if (name)
    std::printf("%s %s", name, what);
  else
    std::printf("code %u %s", unsigned{code}, what);
  std::printf(" (from %s)\n", addr_format(reporter));
  std::fflush(stdout);
}

ping_entry* ping_add(ipaddr target) {
  auto* e = static_cast<ping_entry*>(calloc(1, sizeof(ping_entry)));
  if (!e) return nullptr;
  e->target = target;
  ping_entry*& head = ip_layer.ping.table[bucket_of(target)];
  e->next = head;
  if (head) head->prev = e;
  head = e;
  return e;
}

void ping_remove(ping_entry* entry) {
  timer_stop(&entry->timer);
  if (entry->prev)
    entry->prev->next = entry->next;
  else
    ip_layer.ping.table[bucket_of(entry->target)] = entry->next;
  if (entry->next) entry->next->prev = entry->prev;
  free(entry);
}

void ping_tick(void* arg) {
  auto* e = static_cast<ping_entry*>(arg);
  ++e->sent;
  ping_send(e->target, 1);
  // Starting the timer again from its own handler is what makes the ping repeat.
  timer_start(&e->timer);
}

namespace {

int16_t ping_result = 0;  // of the last ping whose host came at once

int16_t ping_host(const char* name, ipaddr target, const char* interval_text) {
  ping_entry* e = ping_find(target);
  if (!interval_text) {
    // Told "No reply from" the target when no reply comes in time.
    ping_wait_start(target, ip_layer.ping.clock);
    ping_send(target, 0);
    return 0;
  }
  char* end = nullptr;
  long interval = std::strtol(interval_text, &end, 10);
  // The duration in ticks, and in milliseconds for the listing, must fit
  // 32 bits: at most 49 days.
  if (end == interval_text || *end || interval < 0 || interval > 49L * 86400) {
    std::printf("Bad interval %s\n", interval_text);
    return 1;
  }
  if (!e) {
    e = ping_add(target);
    if (!e) {
      std::printf("No memory for %s\n", name);
      return 1;
    }
  }
  e->target = target;
  e->timer.start = static_cast<uint32_t>(static_cast<double>(interval) * 1000.0 / ms_per_tick);
  e->timer.func = ping_tick;
  e->timer.arg = e;
  timer_start(&e->timer);
  ++e->sent;
  ping_send(target, 1);
  return 0;
}

void ping_named(void* arg, const name_result& r) {
  auto* interval_text = static_cast<char*>(arg);
  if (r.status != name_found || r.address == 0) {
    name_report_failure(r, "Host %s unknown\n");
    ping_result = 1;
  } else {
    ping_result = ping_host(r.name, r.address, interval_text);
  }
  // The copy made by cmd_ping ends here, on success and failure alike.
  free(interval_text);
  std::fflush(stdout);
}

}  // namespace

int16_t cmd_ping(int argc, char** argv) {
  if (argc < 2) {
    std::printf("Host                Sent    Rcvd   %%   Avg RTT  Interval\n");
    for (ping_entry* head : ip_layer.ping.table)
      for (ping_entry* e = head; e; e = e->next) {
        // Every entry this command makes has sent at least one request; an
        // entry with none shows 0 rather than dividing by zero.
        uint32_t percent = e->sent ? e->received * 100 / e->sent : 0;
        uint32_t avg = e->received ? e->total_rtt * ms_per_tick / e->received : 0;
        uint32_t interval = (e->timer.start * ms_per_tick + 500) / 1000;
        std::printf("%-16s", addr_format(e->target));
        std::printf("%8lu%8lu", static_cast<unsigned long>(e->sent), static_cast<unsigned long>(e->received));
        std::printf("%4lu%10lu%10lu\n", static_cast<unsigned long>(percent), static_cast<unsigned long>(avg),
                    static_cast<unsigned long>(interval));
      }
    return 0;
  }
  if (std::strcmp(argv[1], "clear") == 0) {
    for (ping_entry*& head : ip_layer.ping.table)
      while (head) ping_remove(head);
    return 0;
  }
  // The interval's text waits with the name for the host's address.
  char* interval_text = nullptr;
  if (argc >= 3) {
    interval_text = str_dup(argv[2]);
    if (!interval_text) {
      std::printf("No memory for %s\n", argv[1]);
      return 1;
    }
  }
  if (name_lookup(argv[1], ping_named, interval_text)) return 0;
  return ping_result;
}

}  // namespace tessary
