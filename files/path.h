// Path arithmetic for the FTP server: a current directory and an argument
// make one absolute DOS path.
//
// The result begins with a backslash, separates its components with single
// backslashes, has no trailing backslash (the root is "\" alone), holds no
// "." or ".." component, keeps the case of its input and never climbs above
// the root. A drive prefix such as "c:" is an ordinary component.
#pragma once

namespace tessary {

// The combined path as a new string from the program's allocator, of
// strlen(current) + strlen(path) + 10 bytes; the caller frees it. None when
// either argument is null or memory runs out. Neither argument is changed.
char* path_combine(const char* current, const char* path);

// Appends the components of a '/'-separated path to the '/'-separated text
// in built (which must have room for strlen(built) + strlen(path) + 3
// bytes), resolving "." and "..".
void path_append(char* built, const char* path);

}  // namespace tessary
