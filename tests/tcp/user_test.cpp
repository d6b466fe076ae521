// The user calls: open, send, receive, close, delete and the small ones,
// with the errors they leave behind; the TCB table's buckets.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/core_state.h"
#include "tcp/tcp_layer_state.h"
#include "tests/tcp/tcp_fixture.h"

namespace tessary::test {
namespace {

// An open is refused when a TCB for the same local and remote pair exists, and the table is left
// as it was.
TEST_F(TcpTest, open_twice_while_established_fails_with_error_1) {
  tcb* t = drive_to(tcps_established);
  ASSERT_TRUE(t);
  tcp_layer.last_error = 0;
  socket local{our_addr, our_port}, remote{peer_addr, peer_port};
  EXPECT_EQ(tcp_open(&local, &remote, tcp_active, 0, nullptr, nullptr, nullptr, 0, nullptr), nullptr);
  EXPECT_EQ(tcp_layer.last_error, tcp_err_exists);
  EXPECT_EQ(count_tcbs(), 1);
  // An active open needs a local socket. last_error still holds tcp_err_exists from the call
  // above, so the new value shows that this call set its own.
  EXPECT_EQ(tcp_open(nullptr, &remote, tcp_active, 0, nullptr, nullptr, nullptr, 0, nullptr), nullptr);
  EXPECT_EQ(tcp_layer.last_error, tcp_err_invalid);
}

// A second open on a listening socket returns the same TCB with the new call's settings laid over
// the old ones: the user pointer is replaced, the window goes from 100 to the default, and the
// mode change from tcp_passive to tcp_server leaves clone_on_syn set.
TEST_F(TcpTest, open_listener_again_reuses_it) {
  tcb* l = open_listener(tcp_passive, 100);
  socket local{our_addr, our_port};
  int marker = 0;
  tcb* again = tcp_open(&local, nullptr, tcp_server, 0, nullptr, nullptr, note_state, 0, &marker);
  EXPECT_EQ(again, l);
  EXPECT_EQ(count_tcbs(), 1);
  EXPECT_EQ(l->user_data, &marker);
  EXPECT_EQ(l->rcv_wnd, 2048) << "window 0 is the layer's default";
  EXPECT_TRUE(l->flags & clone_on_syn);
  EXPECT_EQ(l->state, tcps_listen);
}

TEST_F(TcpTest, open_active_counts_conout_and_sends_syn) {
  uint16_t conout = tcp_layer.counters.conout;
  tcb* t = open_active(300);
  ASSERT_TRUE(t);
  EXPECT_EQ(tcp_layer.counters.conout - conout, 1);
  EXPECT_EQ(t->state, tcps_syn_sent);
  EXPECT_TRUE(t->flags & active_open);
  // The SYN takes one sequence number and is counted in snd_count like a byte of data, so with
  // nothing queued the count is 1 and snd_nxt stands at iss + 1.
  EXPECT_EQ(t->snd_count, 1);
  EXPECT_EQ(t->snd_nxt.raw, t->iss.raw + 1);
  // No round trip has been measured yet, so these are the starting values; ssthresh begins at the
  // largest value 16 bits hold.
  EXPECT_EQ(t->srtt, 5000u);
  EXPECT_EQ(t->ssthresh, 65535);
  ASSERT_EQ(captured.size(), 1u);
  EXPECT_EQ(captured[0].h.wnd, 300);
}

// A passive open that names its remote socket sends nothing by itself. The first tcp_send turns it
// into an active open, and the data waits in the queue until the handshake is done.
TEST_F(TcpTest, listen_send_opens_actively_with_data_behind_syn) {
  socket local{our_addr, our_port}, remote{peer_addr, peer_port};
  tcb* t = tcp_open(&local, &remote, tcp_passive, 0, note_recv, note_sent, note_state, 0, nullptr);
  ASSERT_TRUE(t);
  EXPECT_TRUE(captured.empty());
  EXPECT_EQ(tcp_send(t, chain_of("queued")), 6);
  EXPECT_EQ(t->state, tcps_syn_sent);
  EXPECT_TRUE(t->flags & active_open);
  // Six bytes of data and one for the SYN make 7, while tcp_send above reports just the caller's
  // 6.
  EXPECT_EQ(t->snd_count, 7);
  ASSERT_EQ(captured.size(), 1u);
  EXPECT_EQ(captured[0].h.flags, tcp_syn) << "only the SYN until it is acknowledged";
  EXPECT_TRUE(captured[0].data.empty());
  // This TCB was opened here and not through drive_to, so the fixture's our_iss is set by hand
  // before in() builds an acknowledgement from it. The ACK of iss + 1 covers the SYN alone and
  // releases the queued data.
  our_iss = t->iss.raw;
  captured.clear();
  in({.flags = tcp_syn | tcp_ack, .seq = peer_iss, .ack = our_iss + 1});
  EXPECT_EQ(t->state, tcps_established);
  ASSERT_EQ(captured.size(), 1u);
  EXPECT_EQ(captured[0].data, "queued");
  EXPECT_EQ(captured[0].h.seq.raw, our_iss + 1);
}

// One row for each state: what tcp_send returns for three bytes, and the error it leaves. The
// error is compared only when the result is negative.
struct send_case {
  tcp_state state;
  int32_t result;
  uint16_t error;
};

class SendByStateTest : public TcpTest, public ::testing::WithParamInterface<send_case> {};

TEST_P(SendByStateTest, queues_or_refuses) {
  const send_case& c = GetParam();
  tcb* t = drive_to(c.state);
  ASSERT_TRUE(t);
  // The count need not start at 0: in SYN sent the unacknowledged SYN already makes it 1, so a
  // send of three bytes takes it to 4. The test therefore compares with the value before the call.
  uint16_t before = t->snd_count;
  tcp_layer.last_error = 0;
  EXPECT_EQ(tcp_send(t, chain_of("abc")), c.result);
  if (c.result < 0) {
    EXPECT_EQ(tcp_layer.last_error, c.error);
    EXPECT_EQ(t->snd_count, before);
  } else {
    EXPECT_EQ(t->snd_count, before + 3);
  }
}

// A send is taken from SYN sent up to close wait, where our side is still open, and refused with
// tcp_err_closing once our own close has been asked for. Listen is left out because a send there
// starts an active open, which has its own test above.
INSTANTIATE_TEST_SUITE_P(Tcp, SendByStateTest,
                         ::testing::Values(send_case{tcps_closed, -1, tcp_err_not_connected},
                                           send_case{tcps_syn_sent, 3, 0}, send_case{tcps_syn_received, 3, 0},
                                           send_case{tcps_established, 3, 0}, send_case{tcps_close_wait, 3, 0},
                                           send_case{tcps_fin_wait_1, -1, tcp_err_closing},
                                           send_case{tcps_fin_wait_2, -1, tcp_err_closing},
                                           send_case{tcps_closing, -1, tcp_err_closing},
                                           send_case{tcps_last_ack, -1, tcp_err_closing},
                                           send_case{tcps_time_wait, -1, tcp_err_closing}),
                         [](const auto& info) { return state_label(info.param.state); });

TEST_F(TcpTest, send_with_null_tcb_or_chain_fails_with_error_7) {
  tcp_layer.last_error = 0;
  EXPECT_EQ(tcp_send(nullptr, chain_of("x")), -1);
  EXPECT_EQ(tcp_layer.last_error, tcp_err_invalid);
  tcb* t = drive_to(tcps_established);
  tcp_layer.last_error = 0;
  EXPECT_EQ(tcp_send(t, nullptr), -1);
  EXPECT_EQ(tcp_layer.last_error, tcp_err_invalid);
  // pktbuf_alloc gives capacity, not content: cnt stays 0 until the caller sets it. An empty chain
  // is therefore no error and returns 0, unlike a null chain, which returns -1.
  EXPECT_EQ(tcp_send(t, pktbuf_alloc(10)), 0) << "an empty chain queues nothing";
  EXPECT_EQ(t->snd_count, 0);
}

TEST_F(TcpTest, send_past_the_16_bit_queue_is_refused) {
  tcb* t = drive_to(tcps_established, 0);  // nothing leaves: the peer's window is shut
  ASSERT_TRUE(t);
  pktbuf* big = pktbuf_alloc(60000);
  ASSERT_TRUE(big);
  // The test fills in cnt itself, since the buffer's bytes do not matter here, just how many are
  // counted.
  big->cnt = 60000;
  EXPECT_EQ(tcp_send(t, big), 60000);
  // 60000 + 5535 is 65535, one more than the 65534 bytes the next test queues with success. The
  // FIN also takes a place in the 16-bit snd_count, so data may not use up the last one.
  pktbuf* more = pktbuf_alloc(5535);
  ASSERT_TRUE(more);
  more->cnt = 5535;
  tcp_layer.last_error = 0;
  EXPECT_EQ(tcp_send(t, more), -1);
  EXPECT_EQ(tcp_layer.last_error, tcp_err_no_memory);
  EXPECT_EQ(t->snd_count, 60000);
  // A chain longer than 65535 bytes in all is refused too, never wrapped.
  pktbuf* a = pktbuf_alloc(40000);
  pktbuf* b = pktbuf_alloc(40000);
  ASSERT_TRUE(a && b);
  a->cnt = b->cnt = 40000;
  a->next = b;
  // A second connection is needed because t already holds 60000 bytes and would refuse the chain
  // for that reason alone. With just a SYN counted on u, the refusal must come from the chain's
  // own total of 80000, which cut to 16 bits would look like 14464.
  tcb* u = nullptr;
  {
    socket local{our_addr, 2000}, remote{peer_addr, 2001};
    u = tcp_open(&local, &remote, tcp_active, 0, nullptr, nullptr, nullptr, 0, nullptr);
    ASSERT_TRUE(u);
  }
  EXPECT_EQ(tcp_send(u, a), -1);
  EXPECT_EQ(u->snd_count, 1);
  EXPECT_EQ(tcp_send(t, chain_of("x")), 1) << "up to the limit still goes";
  ASSERT_EQ(tcp_close(t), 0);
  // 60000 bytes, the one just sent and the FIN that tcp_close adds make 60002.
  EXPECT_EQ(t->snd_count, 60002);
}

// The room on_sent offers never passes what tcp_send takes, at every window
// the tcp command accepts, and a chunk of exactly that room is queued.
TEST_F(TcpTest, send_room_follows_the_window_and_is_always_accepted) {
  // The expected room is the window, taken as at most 65534, less what is queued, and then held to
  // the int16_t maximum of 32767. So 65535 with 40000 queued gives 65534 - 40000 = 25534, 32768
  // with an empty queue gives 32767, and 2048 with 3000 queued gives -952.
  struct room_case {
    uint16_t window;
    uint16_t queued;
    int16_t room;
  };
  const room_case cases[] = {
      {2048, 0, 2048},      {2048, 2000, 48},      {2048, 3000, -952},  {16384, 100, 16284},
      {32767, 0, 32767},    {32768, 0, 32767},     {65534, 40000, 25534}, {65535, 40000, 25534},
      {65535, 65534, 0},    {65535, 32767, 32767}, {65535, 32768, 32766}, {1, 0, 1},
  };
  for (const room_case& c : cases) {
    SCOPED_TRACE(testing::Message() << "window " << c.window << " queued " << c.queued);
    // The window is set before drive_to opens the connection, which takes it from the layer's
    // defaults; the 0 passed to drive_to is the peer's window, not ours.
    tcp_layer.defaults.window = c.window;
    tcb* t = drive_to(tcps_established, 0);  // the peer's window is shut: nothing leaves
    ASSERT_TRUE(t);
    if (c.queued) {
      pktbuf* bp = pktbuf_alloc(c.queued);
      ASSERT_TRUE(bp);
      bp->cnt = c.queued;
      ASSERT_EQ(tcp_send(t, bp), c.queued);
    }
    EXPECT_EQ(tcb_send_room(t), c.room);
    // The space is measured against the queue's limit and not the window. With a window of 2048
    // and 3000 queued the room is -952, yet the space is 65534 - 3000 = 62534.
    EXPECT_EQ(tcp_send_space(t), tcp_send_queue_max - c.queued);
    // A room of zero or less means nothing to send. The check also keeps a negative value such as
    // -952 out of the cast to size_t, where it would become a huge request.
    if (c.room > 0) {
      pktbuf* bp = pktbuf_alloc(static_cast<std::size_t>(c.room));
      ASSERT_TRUE(bp);
      bp->cnt = static_cast<uint16_t>(c.room);
      EXPECT_EQ(tcp_send(t, bp), c.room) << "the room offered is queued whole";
    }
    tcp_delete(t);
  }
  tcb* t = drive_to(tcps_fin_wait_1, 0);
  ASSERT_TRUE(t);
  EXPECT_EQ(tcp_send_space(t), 0u) << "a closing connection takes nothing";
  EXPECT_EQ(tcp_send_space(nullptr), 0u);
}

// What receive returns with nothing queued.
struct recv_case {
  tcp_state state;
  int32_t result;
};

class RecvByStateTest : public TcpTest, public ::testing::WithParamInterface<recv_case> {};

TEST_P(RecvByStateTest, empty_queue_waits_or_ends) {
  const recv_case& c = GetParam();
  tcb* t = drive_to(c.state);
  ASSERT_TRUE(t);
  // The pointer starts as a non-null value that is no pktbuf, so the check for null below passes
  // only if tcp_recv writes the result even when it has no data to give.
  pktbuf* bp = reinterpret_cast<pktbuf*>(this);  // must be overwritten
  tcp_layer.last_error = 0;
  // With nothing queued, 0 means that no more data will come and -1 with tcp_err_would_block means
  // that some still may.
  EXPECT_EQ(tcp_recv(t, &bp, 0), c.result);
  EXPECT_EQ(bp, nullptr);
  EXPECT_EQ(tcp_layer.last_error, c.result < 0 ? tcp_err_would_block : 0);
}

// The states that return 0 are closed and those reached after the peer's FIN. In FIN wait 1 and 2
// only our side has closed, so the peer may go on sending and the caller is told to wait.
INSTANTIATE_TEST_SUITE_P(Tcp, RecvByStateTest,
                         ::testing::Values(recv_case{tcps_listen, -1}, recv_case{tcps_syn_sent, -1},
                                           recv_case{tcps_syn_received, -1}, recv_case{tcps_established, -1},
                                           recv_case{tcps_fin_wait_1, -1}, recv_case{tcps_fin_wait_2, -1},
                                           recv_case{tcps_closed, 0}, recv_case{tcps_close_wait, 0},
                                           recv_case{tcps_closing, 0}, recv_case{tcps_last_ack, 0},
                                           recv_case{tcps_time_wait, 0}),
                         [](const auto& info) { return state_label(info.param.state); });

TEST_F(TcpTest, recv_part_of_the_queue_then_the_rest) {
  tcb* t = drive_to(tcps_established);
  ASSERT_TRUE(t);
  in({.seq = peer_nxt, .ack = our_iss + 1, .data = "0123456789"});
  in({.seq = peer_nxt + 10, .ack = our_iss + 1, .data = "abcdef"});
  pktbuf* bp = nullptr;
  // Twelve bytes take all of the first segment and two from the second. The comparison below reads
  // them through bp->data alone, so they must lie together in one buffer.
  EXPECT_EQ(tcp_recv(t, &bp, 12), 12);
  ASSERT_TRUE(bp);
  EXPECT_EQ(pktbuf_len(bp), 12);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bp->data), 12), "0123456789ab");
  pktbuf_free_chain(bp);
  EXPECT_EQ(t->rcv_count, 4);
  // Unread data narrows the window: the four bytes left of sixteen leave 2048 - 4 = 2044 open.
  EXPECT_EQ(t->rcv_wnd, 2048 - 4);
  EXPECT_EQ(take_all(t), "cdef");
  EXPECT_EQ(tcp_recv(nullptr, &bp, 0), -1);
  EXPECT_EQ(tcp_layer.last_error, tcp_err_invalid);
  EXPECT_EQ(tcp_recv(t, nullptr, 0), -1);
}

TEST_F(TcpTest, closed_data_can_still_be_read_after_reset) {
  tcb* t = drive_to(tcps_established);
  ASSERT_TRUE(t);
  in({.seq = peer_nxt, .ack = our_iss + 1, .data = "last words"});
  // in() does not move peer_nxt, so the reset carries the number just past the ten bytes of data.
  // The data stays readable after the connection is closed, and when it is gone tcp_recv returns 0
  // as the end of data.
  in({.flags = tcp_rst, .seq = peer_nxt + 10});
  EXPECT_EQ(t->state, tcps_closed);
  EXPECT_EQ(take_all(t), "last words");
  pktbuf* bp = nullptr;
  EXPECT_EQ(tcp_recv(t, &bp, 0), 0);
}

// Listen and SYN sent go straight to closed, while states with a peer that must be told move on to
// FIN wait 1 or last ACK. A repeated close fails and changes no state; on a TCB already closed it
// returns -1 but leaves last_error alone.
TEST_F(TcpTest, close_by_state) {
  struct {
    tcp_state state;
    int result;
    tcp_state to;
    uint16_t error;
  } cases[] = {
      {tcps_listen, 0, tcps_closed, 0},          {tcps_syn_sent, 0, tcps_closed, 0},
      {tcps_syn_received, 0, tcps_fin_wait_1, 0}, {tcps_established, 0, tcps_fin_wait_1, 0},
      {tcps_close_wait, 0, tcps_last_ack, 0},     {tcps_fin_wait_1, -1, tcps_fin_wait_1, tcp_err_closing},
      {tcps_fin_wait_2, -1, tcps_fin_wait_2, tcp_err_closing}, {tcps_closing, -1, tcps_closing, tcp_err_closing},
      {tcps_last_ack, -1, tcps_last_ack, tcp_err_closing},     {tcps_time_wait, -1, tcps_time_wait, tcp_err_closing},
      {tcps_closed, -1, tcps_closed, 0},
  };
  for (auto& c : cases) {
    tcb* t = drive_to(c.state);
    ASSERT_TRUE(t);
    // drive_to causes state changes of its own, which are dropped here so that the close's single
    // event can be counted.
    events.clear();
    tcp_layer.last_error = 0;
    EXPECT_EQ(tcp_close(t), c.result) << tcp_state_name(c.state);
    EXPECT_EQ(t->state, c.to) << tcp_state_name(c.state);
    EXPECT_EQ(tcp_layer.last_error, c.error) << tcp_state_name(c.state);
    // A TCB that was already closed makes no transition, so there is no event to check for that
    // row. In an event, a is the old state and b the new one.
    if (c.to == tcps_closed && c.state != tcps_closed) {
      EXPECT_EQ(t->close_reason, close_normal);
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].a, tcp_state_index(c.state));
      EXPECT_EQ(events[0].b, tcp_state_index(tcps_closed));
    }
    tcp_delete(t);
  }
  EXPECT_EQ(tcp_close(nullptr), -1);
  EXPECT_EQ(tcp_layer.last_error, tcp_err_invalid);
}

TEST_F(TcpTest, delete_from_on_state_at_close_is_safe) {
  // A user that deletes its TCB as soon as it hears of the close, from
  // inside each kind of closing segment.
  static tcb* deleted;
  auto deleter = [](tcb* t, tcp_state, tcp_state n) {
    if (n == tcps_closed) {
      deleted = t;
      tcp_delete(t);
    }
  };
  // ack_off is added to our_iss. In last ACK, 2 covers our SYN and our FIN; in SYN sent, 1 covers
  // the SYN, which a reset must acknowledge to be accepted. The first row does not set the ACK
  // flag.
  struct {
    tcp_state state;
    uint8_t flags;
    uint32_t ack_off;
  } cases[] = {
      {tcps_established, tcp_rst, 0},
      {tcps_last_ack, tcp_ack, 2},
      {tcps_syn_sent, tcp_rst | tcp_ack, 1},
  };
  for (auto& c : cases) {
    tcb* t = drive_to(c.state);
    ASSERT_TRUE(t);
    t->on_state = deleter;
    deleted = nullptr;
    in({.flags = c.flags, .seq = c.state == tcps_syn_sent ? 0 : peer_nxt, .ack = our_iss + c.ack_off});
    // t has been deleted by now, so the pointer is compared but not followed.
    EXPECT_EQ(deleted, t);
    EXPECT_EQ(count_tcbs(), 0);
  }
  // Here the close comes from the timer and not from a segment, so the TCB is deleted inside the
  // tick that ends the time-wait period.
  tcb* t = drive_to(tcps_time_wait);
  t->on_state = deleter;
  for (uint32_t i = 0; i < tcp_time_wait_ticks; i++) tick();
  EXPECT_EQ(deleted, t);
  EXPECT_EQ(count_tcbs(), 0);
}

TEST_F(TcpTest, delete_frees_queues_held_segments_and_stops_timers) {
  tcb* t = drive_to(tcps_established);
  ASSERT_TRUE(t);
  in({.seq = peer_nxt, .ack = our_iss + 1, .data = "queued"});
  // The first segment ends at peer_nxt + 6, so this one leaves a gap and is held apart from the
  // receive queue. The TCB then owns data of each kind when it is deleted.
  in({.seq = peer_nxt + 100, .ack = our_iss + 1, .data = "held"});
  ASSERT_EQ(tcp_send(t, chain_of("unsent data")), 11);
  ASSERT_TRUE(t->rto.running);
  EXPECT_EQ(tcp_delete(t), 0);
  EXPECT_EQ(count_tcbs(), 0);
  // Timers carry the TCB as their argument. One left in the list would run on freed memory, so the
  // test searches for the old address without following it.
  for (net_timer* n = core_layer.timers.list; n; n = n->next) EXPECT_NE(n->arg, static_cast<void*>(t));
  EXPECT_EQ(tcp_delete(nullptr), -1);
  EXPECT_EQ(tcp_layer.last_error, tcp_err_invalid);
}

// A peer that offers an MSS of 1 gets segments of the floor's size, and
// what a sender queues for it (a window of bytes, handed over a byte, a
// few or many at a time, none of it acknowledged) holds the arena within
// three windows; every byte goes out once, in order, and all is given back
// once the peer acknowledges it.
TEST_F(TcpTest, established_peer_offering_mss_1_holds_the_queue_within_three_windows) {
  struct {
    uint16_t window;
    uint16_t chunk;  // bytes per tcp_send
  } cases[] = {{2048, 1}, {2048, 3}, {2048, 100}, {2048, 512}, {8192, 1}, {8192, 700}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "window " << c.window << ", chunk " << c.chunk);
    const std::size_t free_before = heap_free_total();
    tcb* t = open_active(c.window);
    ASSERT_TRUE(t);
    in({.flags = tcp_syn | tcp_ack, .seq = peer_iss, .ack = our_iss + 1, .wnd = c.window, .mss = 1});
    ASSERT_EQ(t->state, tcps_established);
    EXPECT_EQ(t->mss, tcp_mss_min) << "the offer is raised to the floor";
    peer_nxt = peer_iss + 1;
    const std::size_t free_open = heap_free_total();
    std::string sent;
    // The loop ends when the room is smaller than a chunk: with 2048 and 100, twenty sends queue
    // 2000 bytes and the room of 48 stops it. The count of 70000 is just a bound in case the room
    // fails to shrink.
    for (int i = 0; i < 70000 && tcb_send_room(t) >= c.chunk; i++) {
      // The letter changes with each piece, so lost or swapped pieces show up when the text is
      // compared.
      std::string piece(c.chunk, static_cast<char>('a' + i % 26));
      ASSERT_EQ(tcp_send(t, chain_of(piece)), c.chunk);
      sent += piece;
    }
    EXPECT_GE(sent.size(), std::size_t{c.window} - c.chunk);
    // What is held counts buffer overhead as well as data. For a window of 2048 the limit is 6144
    // bytes, even when the data came one byte at a time.
    const std::size_t held = free_open - heap_free_total();
    EXPECT_LE(held, 3u * c.window) << "bytes queued " << t->snd_count;
    // The peer takes each segment as it comes: all of it, once, in order.
    std::string got;
    for (int step = 0; step < 10000 && got.size() < sent.size(); step++) {
      // The captured list is taken over first, because in() below provokes new segments that
      // belong to the next step. A moved-from vector has no promised content, so it is cleared.
      std::vector<sent_segment> out = std::move(captured);
      captured.clear();
      for (const sent_segment& s : out) {
        EXPECT_LE(s.data.size(), tcp_mss_min);
        // Just the segment that continues the text is taken; repeated ones are passed over, and
        // the acknowledgement below covers all that has been taken so far.
        if (s.h.seq.raw == our_iss + 1 + got.size()) got += s.data;
      }
      in({.seq = peer_nxt, .ack = our_iss + 1 + static_cast<uint32_t>(got.size()), .wnd = c.window});
      // When nothing was sent in the last step, time has to pass for the timers to act.
      if (out.empty()) tick();
    }
    EXPECT_EQ(got, sent);
    EXPECT_EQ(t->snd_count, 0);
    EXPECT_EQ(heap_free_total(), free_open) << "the queue is given back";
    tcp_delete(t);
    captured.clear();
    EXPECT_EQ(heap_free_total(), free_before);
  }
}

TEST_F(TcpTest, send_text_formats_into_one_segment) {
  tcb* t = drive_to(tcps_established);
  ASSERT_TRUE(t);
  captured.clear();
  EXPECT_EQ(tcp_send_text(t, "%d %s\r\n", 220, "ready"), 11);
  ASSERT_EQ(captured.size(), 1u);
  EXPECT_EQ(captured[0].data, "220 ready\r\n");
  std::string long_text(300, 'x');
  tcp_layer.last_error = 0;
  // The formatted text is too long for tcp_send_text, which then refuses it whole; snd_count stays
  // at the 11 bytes of the first call, still unacknowledged.
  EXPECT_EQ(tcp_send_text(t, "%s", long_text.c_str()), -1) << "nothing cut short is sent";
  EXPECT_EQ(tcp_layer.last_error, tcp_err_invalid);
  EXPECT_EQ(t->snd_count, 11);
  // A null TCB gives 0 here, unlike tcp_send, which returns -1.
  EXPECT_EQ(tcp_send_text(nullptr, "x"), 0);
}

TEST_F(TcpTest, valid_kick_and_reset_on_table_members_only) {
  tcb* t = drive_to(tcps_established);
  ASSERT_TRUE(t);
  // A TCB is valid by being in the table, not by its contents, so this zeroed one on the stack is
  // refused.
  tcb fake{};
  EXPECT_EQ(tcb_valid(t), 1);
  EXPECT_EQ(tcb_valid(&fake), 0);
  EXPECT_EQ(tcb_valid(nullptr), 0);
  EXPECT_EQ(tcp_kick(&fake), -1);
  EXPECT_EQ(tcp_kick(t), 0);
  // A kick raises the backoff as a timeout would, but is left out of the timeout counter.
  EXPECT_EQ(t->backoff, 1);
  EXPECT_EQ(tcp_layer.counters.timeouts, 0u) << "a kick is no timeout";
  captured.clear();
  tcp_reset(t);
  EXPECT_EQ(t->state, tcps_closed);
  EXPECT_EQ(t->close_reason, close_reset);
  EXPECT_TRUE(captured.empty()) << "a local reset sends nothing";
  EXPECT_EQ(tcb_valid(t), 1) << "a closed TCB stays until it is deleted";
}

TEST_F(TcpTest, kick_backoff_stops_at_255) {
  tcb* t = drive_to(tcps_established);
  ASSERT_TRUE(t);
  // Starting at 254, the first kick reaches the 8-bit limit and the second must leave it there.
  t->backoff = 254;
  tcp_kick(t);
  tcp_kick(t);
  EXPECT_EQ(t->backoff, 255) << "not wrapped back to a factor of 1";
  EXPECT_EQ(tcp_rto_ms(t), tcp_rto_max_ms);
}

TEST_F(TcpTest, iss_comes_from_the_counter_and_a_hash_of_the_sockets) {
  sockpair a = pair_of(1025, 23), b = pair_of(1026, 23);
  tcp_layer.iss_counter = 1000;
  // The counter steps before it is used: 1000 becomes 251000, and the offset of the socket pair is
  // added to that. The next call gives 501000 plus the same offset.
  uint32_t first = tcp_iss_next(a);
  EXPECT_EQ(tcp_layer.iss_counter, 1000u + 250000u);
  EXPECT_EQ(first, tcp_layer.iss_counter + tcp_iss_offset(a));
  uint32_t second = tcp_iss_next(a);
  EXPECT_EQ(second - first, 250000u) << "the same sockets step with the counter";
  EXPECT_NE(tcp_iss_offset(a), tcp_iss_offset(b));
  EXPECT_EQ(tcp_iss_offset(a), tcp_iss_offset(a));
  // Every run draws its own secret at start-up, so the same sockets get
  // other numbers in the next run (a 2^-32 chance of the same one).
  uint32_t before = tcp_iss_offset(a);
  tcp_iss_init();
  EXPECT_NE(tcp_iss_offset(a), before);
}

// Takes every byte the arena has left.
std::vector<void*> hoard_arena() {
  std::vector<void*> hoard;
  // Each size is asked for until malloc fails. The large blocks take most of the arena in few
  // calls, and the requests for one byte use up the remains. The caller must free each pointer
  // returned.
  for (std::size_t size : {std::size_t{60000}, std::size_t{4000}, std::size_t{200}, std::size_t{1}})
    while (void* p = malloc(size)) hoard.push_back(p);
  return hoard;
}

// The suite setup runs once, before its first test, so memory has already run out and been given
// back when a fixture is built.
class TcpOutOfMemoryTest : public TcpTest {
 protected:
  // The first time memory runs out the arena's last bytes join the free
  // list; that happens before the tests take their count.
  static void SetUpTestSuite() {
    for (void* p : hoard_arena()) free(p);
  }
};

TEST_F(TcpOutOfMemoryTest, established_send_out_of_memory_is_retried_on_the_timeout) {
  tcb* t = drive_to(tcps_established);
  ASSERT_TRUE(t);
  // The chain is built before the arena is filled, since it needs memory itself.
  pktbuf* data = chain_of("kept for later");
  ASSERT_TRUE(data);
  std::vector<void*> hoard = hoard_arena();
  uint16_t fails = core_layer.heap.malloc_fails;
  captured.clear();
  // The send succeeds, because the data is queued even though no segment can be built for it. The
  // rise in malloc_fails shows that sending was tried.
  EXPECT_EQ(tcp_send(t, data), 14);
  EXPECT_TRUE(captured.empty());
  EXPECT_GT(core_layer.heap.malloc_fails, fails);
  EXPECT_TRUE(t->rto.running) << "the timeout comes back for the data";
  // Memory must be back before time moves on, so that the retry can build its segment. It uses the
  // first sequence number after the SYN, as the failed attempt would have.
  for (void* p : hoard) free(p);
  ASSERT_GT(ticks_to_next_segment(), 0);
  ASSERT_EQ(captured.size(), 1u);
  EXPECT_EQ(captured[0].data, "kept for later");
  EXPECT_EQ(captured[0].h.seq.raw, our_iss + 1);
}

TEST(TcpPortName, known_ports_and_numbers) {
  EXPECT_STREQ(tcp_port_name(7), "echo");
  EXPECT_STREQ(tcp_port_name(9), "discard");
  EXPECT_STREQ(tcp_port_name(20), "ftp_data");
  EXPECT_STREQ(tcp_port_name(21), "ftp");
  EXPECT_STREQ(tcp_port_name(23), "telnet");
  EXPECT_STREQ(tcp_port_name(25), "smtp");
  EXPECT_STREQ(tcp_port_name(79), "finger");
  const char* a = tcp_port_name(100);
  // This text must be checked before the next call: an unnamed port is written as digits into a
  // shared buffer, so asking for 65535 changes what a points to.
  EXPECT_STREQ(a, "100");
  const char* b = tcp_port_name(65535);
  EXPECT_EQ(a, b) << "one static buffer";
  EXPECT_STREQ(b, "65535");
}

TEST_F(TcpTest, table_pairs_that_hash_alike_share_a_bucket) {
  sockpair first = pair_of(our_port, 5000);
  sockpair second = first;
  // second starts as a copy of first, so their buckets match at once; p == 5001 forces the first
  // pass, which sets the port to 5001. After that the loop tries 5002, 5003 and so on until the
  // buckets agree again.
  for (uint16_t p = 5001; tcb_bucket(second) != tcb_bucket(first) || p == 5001; p++) second.remote.port = p;
  ASSERT_EQ(tcb_bucket(first), tcb_bucket(second));
  ASSERT_NE(first.remote.port, second.remote.port);
  // The bucket is the XOR of the address halves and ports, modulo 19.
  uint16_t h = static_cast<uint16_t>((our_addr >> 16) ^ (our_addr & 0xFFFF) ^ our_port ^ (peer_addr >> 16) ^
                                     (peer_addr & 0xFFFF) ^ 5000);
  EXPECT_EQ(tcb_bucket(first), h % 19);
  tcb* a = tcb_create(first);
  tcb* b = tcb_create(second);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(tcp_layer.tcb_table[tcb_bucket(first)], b) << "new TCBs go to the head";
  EXPECT_EQ(b->next, a);
  EXPECT_EQ(tcb_create(first), a) << "an existing pair is found, not made again";
  EXPECT_EQ(tcb_find(first), a);
  EXPECT_EQ(tcb_find(second), b);
  // b is the head of the chain, so removing it must make a the head and clear its prev link.
  tcp_delete(b);
  EXPECT_EQ(tcb_find(first), a);
  EXPECT_EQ(tcb_find(second), nullptr);
  EXPECT_EQ(a->prev, nullptr);
  EXPECT_EQ(tcp_layer.tcb_table[tcb_bucket(first)], a);
}

}  // namespace
}  // namespace tessary::test
