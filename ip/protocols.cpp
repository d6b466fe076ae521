// The table of protocols above IP.
#include "ip/protocols.h"

#include <array>

namespace tessary {

namespace {

// Maps a protocol number to its input and error handlers in a small fixed table. A row counts as
// used only while accept is set, so zeroed rows never match, not even for protocol 0.
struct protocol_row {
  uint8_t protocol;
  ip_handler accept;  // null: a free row
  ip_error_handler error;
};

std::array<protocol_row, ip_max_protocols> protocols{};

protocol_row* find(uint8_t protocol) {
  for (auto& row : protocols)
    if (row.accept && row.protocol == protocol) return &row;
  return nullptr;
}

}  // namespace

bool ip_register_protocol(uint8_t protocol, ip_handler accept, ip_error_handler error) {
  // Looking for an existing row first keeps one row per protocol and lets handlers be replaced
  // when the table is full.
  protocol_row* row = find(protocol);
  if (!row)
    for (auto& free_row : protocols)
      if (!free_row.accept) {
        row = &free_row;
        break;
      }
  // A null accept is refused, since storing it would mark the row free.
  if (!row || !accept) return false;
  *row = protocol_row{protocol, accept, error};
  return true;
}

ip_handler ip_protocol_handler(uint8_t protocol) {
  const protocol_row* row = find(protocol);
  return row ? row->accept : nullptr;
}

ip_error_handler ip_protocol_error_handler(uint8_t protocol) {
  const protocol_row* row = find(protocol);
  return row ? row->error : nullptr;
}

}  // namespace tessary
