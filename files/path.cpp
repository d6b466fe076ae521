// Path arithmetic: path_combine and path_append.
#include "files/path.h"

#include <cstring>

#include "core/alloc.h"

namespace tessary {
namespace {

// An owned copy with every backslash turned into '/'.
char* slash_copy(const char* text) {
  char* copy = str_dup(text);
  if (copy)
    for (char* p = copy; *p; ++p)
      if (*p == '\\') *p = '/';
  return copy;
}

const char* skip_blanks(const char* p) {
  while (*p == ' ' || *p == '\t') ++p;
  return p;
}

}  // namespace

// Between components built is left without its NUL; w alone marks the end, and the text is
// terminated on return and before a ".." cut.
void path_append(char* built, const char* path) {
  char* w = built + std::strlen(built);
  for (;;) {
    while (*path == '/') ++path;
    if (*path == '\0') {
      *w = '\0';
      return;
    }
    // Only a component of exactly two dots climbs; "..." or "..a" is copied like a name.
    if (path[0] == '.' && path[1] == '.' && (path[2] == '\0' || path[2] == '/')) {
      // Up one: cut at the last '/' of what is built; at the root it stays.
      *w = '\0';
      char* cut = std::strrchr(built, '/');
      // Cutting at the slash removes it too: "/pub/a" becomes "/pub", and "/pub" becomes empty.
      w = cut ? cut : built;
      *w = '\0';
      path += 2;
      continue;
    }
    if (path[0] == '.' && (path[1] == '\0' || path[1] == '/')) {
      path += 1;
      continue;
    }
    *w++ = '/';
    while (*path && *path != '/') *w++ = *path++;
  }
}

char* path_combine(const char* current, const char* path) {
  if (!current || !path) return nullptr;
  std::size_t size = std::strlen(current) + std::strlen(path) + 10;
  char* cur = slash_copy(current);
  char* arg = slash_copy(path);
  char* result = static_cast<char*>(malloc(size));
  if (!cur || !arg || !result) {
    free(cur);
    free(arg);
    free(result);
    return nullptr;
  }
  const char* c = skip_blanks(cur);
  const char* a = skip_blanks(arg);
  result[0] = '\0';
  // An argument that starts at the root ignores current. Otherwise current is resolved first:
  // "\pub\a" with "..\b" builds "/pub/a", cuts to "/pub" and ends as "\pub\b".
  if (*a != '/') path_append(result, c);
  path_append(result, a);
  // Empty text here means no component was left, as for "\pub" with "..".
  if (result[0] == '\0') std::strcpy(result, "/");
  for (char* p = result; *p; ++p)
    if (*p == '/') *p = '\\';
  free(cur);
  free(arg);
  return result;
}

}  // namespace tessary
