// The program's own consistency checks. A check function returns null when
// what it looks at is sound, and otherwise the text of what is wrong;
// TESSARY_CHECK prints that text with the place of the check and aborts.
// A failed check is a fault in the program, never bad input: input is
// refused where it is read. The checks run in the sanitizer and fuzz
// builds (TESSARY_CHECKS) and cost nothing in a release build, where the
// expression is not evaluated at all.
#pragma once

namespace tessary {

[[noreturn]] void check_failed(const char* what, const char* file, int line);

inline void check_verdict(const char* what, const char* file, int line) {
  if (what) check_failed(what, file, line);
}

}  // namespace tessary

#ifdef TESSARY_CHECKS
#define TESSARY_CHECK(what) ::tessary::check_verdict((what), __FILE__, __LINE__)
#else
#define TESSARY_CHECK(what) ((void)0)
#endif
