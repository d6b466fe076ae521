// Password guessing held back. Every refused PASS is logged with the
// caller's address and counted against that address; the address's calls
// that are not logged in, and the call that was refused, then read no
// command until a wait has passed: 1 s after the first failure, doubling
// with each further one up to 16 s. The reply to the refused PASS goes at
// once; commands behind it, pipelined guesses included, wait their turn in
// TCP, and the call's timer takes them up when the wait is over (the call
// refused last a tick after the others, so that they take turns). An
// address with no failure for ten minutes is forgotten. The table of
// addresses has a fixed size; a new address takes the place of the one
// whose last failure is oldest.
#pragma once
#include <cstdint>

namespace tessary {

struct ftp;

constexpr int ftpd_guess_slots = 64;
constexpr uint32_t ftpd_guess_first_ms = 1000;
constexpr uint32_t ftpd_guess_cap_ms = 16000;
constexpr uint32_t ftpd_guess_forget_ms = 600000;

// A PASS was refused (the reply is sent): logged, counted, and the call
// waits.
void ftpd_guess_failed(ftp* f);
// A PASS was accepted: the call itself no longer waits for its address.
void ftpd_guess_passed(ftp* f);
// True when the call must not read commands now; its timer then runs
// ftpd_on_recv again when the wait is over.
bool ftpd_guess_wait(ftp* f);
// The call's timer stops (the end of the call).
void ftpd_guess_end(ftp* f);
// Forgets every address (tests, fuzzing).
void ftpd_guess_forget_all();

}  // namespace tessary
