// Fragment reassembly.
#include "ip/reasm.h"

#include "core/alloc.h"
#include "ip/ip_state.h"
#include "wire/ip_wire.h"

namespace tessary {

namespace {

void expire(void* arg) { reasm_free(static_cast<reasm_entry*>(arg)); }

void run_unlink(reasm_entry* entry, frag_entry* run) {
  if (run->prev)
    run->prev->next = run->next;
  else
    entry->fragments = run->next;
  if (run->next) run->next->prev = run->prev;
  run->next = run->prev = nullptr;
}

// What a record of n bytes takes from the heap, its header included.
uint32_t block_cost(std::size_t n) {
  return static_cast<uint32_t>(((n ? n : 1) + mem_unit - 1) / mem_unit * mem_unit + mem_unit);
}

// What a chain's segments take from the heap as they were allocated.
uint32_t chain_cost(const pktbuf* bp) {
  uint32_t cost = 0;
  for (; bp; bp = bp->next) cost += block_cost(sizeof(pktbuf) + bp->size);
  return cost;
}

void charge(reasm_entry* entry, uint32_t cost) {
  entry->cost += cost;
  ip_layer.reasm.bytes += cost;
}

// Makes room for cost more bytes by dropping the oldest datagrams other
// than keep (new entries go to the head, so the oldest is at the tail).
// False when even that leaves too little.
bool make_room(const reasm_entry* keep, uint32_t cost) {
  if (cost > ip_layer.reasm.max_bytes) return false;
  while (ip_layer.reasm.bytes + cost > ip_layer.reasm.max_bytes) {
    reasm_entry* oldest = nullptr;
    for (reasm_entry* e = ip_layer.reasm.list; e; e = e->next)
      if (e != keep) oldest = e;
    if (!oldest) return false;
    reasm_free(oldest);
    ++ip_layer.reasm.evicted;
  }
  return true;
}

}  // namespace

reasm_entry* reasm_find(const ip_header& header) {
  for (reasm_entry* e = ip_layer.reasm.list; e; e = e->next)
    if (e->source == header.source && e->dest == header.dest && e->protocol == header.protocol &&
        e->id == header.id)
      return e;
  return nullptr;
}

reasm_entry* reasm_create(const ip_header& header) {
  // Fragments are held at low priority: never from the heap's reserve.
  if (!make_room(nullptr, block_cost(sizeof(reasm_entry)))) return nullptr;
  auto* e = static_cast<reasm_entry*>(calloc_low(1, sizeof(reasm_entry)));
  if (!e) return nullptr;
  charge(e, block_cost(sizeof(reasm_entry)));
  e->source = header.source;
  e->dest = header.dest;
  e->id = header.id;
  e->protocol = header.protocol;
  e->timer.start = reasm_ticks;
  e->timer.func = expire;
  e->timer.arg = e;
  e->next = ip_layer.reasm.list;
  if (ip_layer.reasm.list) ip_layer.reasm.list->prev = e;
  ip_layer.reasm.list = e;
  return e;
}

void reasm_free(reasm_entry* entry) {
  if (!entry) return;
  timer_stop(&entry->timer);
  if (entry->prev)
    entry->prev->next = entry->next;
  else
    ip_layer.reasm.list = entry->next;
  if (entry->next) entry->next->prev = entry->prev;
  ip_layer.reasm.bytes = entry->cost < ip_layer.reasm.bytes ? ip_layer.reasm.bytes - entry->cost : 0;
  while (frag_entry* run = entry->fragments) {
    entry->fragments = run->next;
    frag_free(run);
  }
  free(entry);
}

frag_entry* frag_create(uint16_t offset, uint16_t last, pktbuf* chain) {
  auto* f = static_cast<frag_entry*>(calloc_low(1, sizeof(frag_entry)));
  if (!f) {
    pktbuf_free_chain(chain);
    return nullptr;
  }
  f->data = chain;
  f->offset = offset;
  f->last = last;
  return f;
}

void frag_free(frag_entry* fragment) {
  if (!fragment) return;
  pktbuf_free_chain(fragment->data);
  free(fragment);
}

pktbuf* reasm_fragment(ip_header& header, pktbuf* chain) {
  uint16_t hlen = static_cast<uint16_t>(ip_wire::min_header + header.optlen);
  uint32_t offset = uint32_t{static_cast<uint16_t>(header.flags_offset & ip_offset_mask)} * 8;
  uint32_t last = offset + pktbuf_len(chain);
  bool mf = header.flags_offset & ip_flag_mf;

  reasm_entry* entry = reasm_find(header);
  if (offset == 0 && !mf) {
    if (entry) reasm_free(entry);
    return chain;
  }
  // No datagram reaches past 65535 bytes with its header: such a fragment
  // is bad and would wrap the 16-bit offsets.
  if (last > 0xFFFFu - hlen) {
    pktbuf_free_chain(chain);
    return nullptr;
  }
  if (!entry) entry = reasm_create(header);
  if (!entry) {
    ++ip_layer.reasm.refused;
    pktbuf_free_chain(chain);
    return nullptr;
  }
  timer_stop(&entry->timer);
  timer_start(&entry->timer);
  if (!mf) entry->length = static_cast<uint16_t>(last);

  if (chain && last > offset) {
    // The fragment's buffers and a run record are charged up front (what
    // overlaps is trimmed later, so the charge may run high, never low).
    // A heap already down to its reserve takes no more fragments.
    uint32_t cost = chain_cost(chain) + block_cost(sizeof(frag_entry));
    if (heap_in_reserve() || !make_room(entry, cost)) {
      ++ip_layer.reasm.refused;
      pktbuf_free_chain(chain);
      return nullptr;
    }
    frag_entry* prev_run = nullptr;
    frag_entry* next_run = entry->fragments;
    while (next_run && next_run->offset <= offset) {
      prev_run = next_run;
      next_run = next_run->next;
    }
    if (prev_run && prev_run->last > offset) {
      if (prev_run->last >= last) {  // nothing new: a duplicate
        pktbuf_free_chain(chain);
        return nullptr;
      }
      pktbuf_pull(&chain, nullptr, static_cast<uint16_t>(prev_run->last - offset));
      offset = prev_run->last;
    }
    charge(entry, cost);
    while (next_run && next_run->offset < last) {
      if (next_run->last > last) {
        pktbuf_pull(&next_run->data, nullptr, static_cast<uint16_t>(last - next_run->offset));
        next_run->offset = static_cast<uint16_t>(last);
        break;
      }
      frag_entry* gone = next_run;
      next_run = next_run->next;
      run_unlink(entry, gone);
      frag_free(gone);
    }
    bool touches_prev = prev_run && prev_run->last == offset;
    bool touches_next = next_run && next_run->offset == last;
    if (touches_prev && touches_next) {
      pktbuf_append(&prev_run->data, chain);
      pktbuf_append(&prev_run->data, next_run->data);
      next_run->data = nullptr;
      prev_run->last = next_run->last;
      run_unlink(entry, next_run);
      frag_free(next_run);
    } else if (touches_prev) {
      pktbuf_append(&prev_run->data, chain);
      prev_run->last = static_cast<uint16_t>(last);
    } else if (touches_next) {
      pktbuf_append(&chain, next_run->data);
      next_run->data = chain;
      next_run->offset = static_cast<uint16_t>(offset);
    } else {
      frag_entry* run = frag_create(static_cast<uint16_t>(offset), static_cast<uint16_t>(last), chain);
      if (!run) {
        entry->cost -= cost;
        ip_layer.reasm.bytes -= cost;
        return nullptr;
      }
      run->prev = prev_run;
      run->next = next_run;
      if (next_run) next_run->prev = run;
      if (prev_run)
        prev_run->next = run;
      else
        entry->fragments = run;
    }
  } else {
    pktbuf_free_chain(chain);  // a fragment without data only refreshes the entry
  }

  frag_entry* first = entry->fragments;
  // Complete when one run covers the data from 0 exactly to the known length.
  if (entry->length != 0 && first && first->offset == 0 && !first->next && first->last == entry->length) {
    if (uint32_t{entry->length} + hlen > 0xFFFFu) {
      // The fragments announced more data than fits a datagram with this
      // header: its total length cannot be told to the protocol.
      reasm_free(entry);
      return nullptr;
    }
    pktbuf* data = first->data;
    first->data = nullptr;
    header.length = static_cast<uint16_t>(header.optlen + entry->length + ip_wire::min_header);
    reasm_free(entry);
    return data;
  }
  return nullptr;
}

}  // namespace tessary
