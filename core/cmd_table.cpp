// The command parser: words, quotes, comments, variable expansion and
// dispatch through command tables by prefix; and the port word.
#include "core/cmd_table.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/addr.h"

namespace tessary {
namespace {

// Expanded copies of the words that contained "$"; reused from its start by
// every call of cmd_execute.
char arg_pool[arg_pool_size];

// Why the last line could not be split into words, or none.
char split_fault[48];

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// Where expanded text goes; it refuses to write past the pool.
struct pool_writer {
  // Invariant: pos stays at or below arg_pool_size. Characters that do not fit are dropped and
  // overflow stays set, so cmd_execute needs to test it only once per word.
  std::size_t pos;
  bool overflow;
  void put(char c) {
    if (pos < arg_pool_size)
      arg_pool[pos++] = c;
    else
      overflow = true;
  }
  void put(const char* s) {
    while (*s) put(*s++);
  }
};

enum class expand_result { ok, abandon };

// Expands one word into the pool, from the writer's position on.
expand_result expand_word(char* word, pool_writer& out) {
  // Plain characters are copied; a variable is written as $NAME, ${NAME}, or ${NAME followed by an
  // operator, a text and the brace. Values and texts go in as they are, without a second
  // expansion.
  char* p = word;
  while (*p) {
    if (*p != '$') {
      out.put(*p++);
      continue;
    }
    ++p;
    bool braced = false;
    char* close = nullptr;
    if (*p == '{') {
      braced = true;
      // The first closing brace ends the form, so braces do not nest. Turning it into a terminator
      // bounds both the name and the operator's text.
      close = std::strchr(p + 1, '}');
      if (!close) return expand_result::abandon;
      *close = '\0';
      ++p;
    }
    char* name = p;
    while (is_name_char(*p)) {
      // Names are upper-cased in the caller's line before the lookup, so $home reads HOME.
      if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 32);
      ++p;
    }
    std::size_t name_len = static_cast<std::size_t>(p - name);
    // A $ with no name after it vanishes and the text behind it is copied normally; a braced form
    // with no name is skipped whole.
    if (name_len == 0) {
      if (braced) p = close + 1;
      continue;
    }
    // The character after the name may be the operator or ordinary text, so it is put back once
    // getenv has seen a terminated name.
    char saved = *p;
    *p = '\0';
    const char* value = std::getenv(name);
    *p = saved;
    if (!braced) {
      if (value) out.put(value);
      continue;
    }
    char c = *p;
    const char* text = *p ? p + 1 : p;  // after the operator, up to the brace
    // With HOST unset, ${HOST-local} gives "local", ${HOST?text} prints the text and abandons the
    // command, and ${HOST+text} gives nothing. With HOST set, + gives the text and the other forms
    // give the value.
    if (!value) {
      if (c == '-') {
        out.put(text);
      } else if (c == '?') {
        std::printf("%s\n", *text ? text : "undefined variable");
        return expand_result::abandon;
      }
    } else if (c == '+') {
      out.put(text);
    } else {
      out.put(value);
    }
    p = close + 1;
  }
  return expand_result::ok;
}

}  // namespace

const char* cmd_split_fault() { return split_fault[0] ? split_fault : nullptr; }

// The first matching row wins, so table order decides between names that share a prefix. An empty
// word matches the first row. *end is written only when nothing matches.
const cmd_entry* cmd_find_row(const cmd_entry* table, const char* word, const cmd_entry** end) {
  std::size_t len = std::strlen(word);
  const cmd_entry* row = table;
  for (; row->name; ++row)
    if (std::strncmp(row->name, word, len) == 0) return row;
  *end = row;
  return nullptr;
}

int16_t cmd_execute(const cmd_entry* table, char* line) {
  char* argv[cmd_max_words + 1];
  int argc = 0;
  static char empty[] = "";
  strip_eol(line);
  split_fault[0] = '\0';
  pool_writer pool{0, false};
  char* p = line;
  for (;;) {
    while (is_blank(*p)) ++p;
    if (!*p) break;
    if (argc == cmd_max_words) {
      // A word that has no room is refused with the line, never dropped.
      std::printf("Too many words: at most %d\n", cmd_max_words);
      return cmd_refused;
    }
    char quote = 0;
    if (*p == '"' || *p == '\'') quote = *p++;
    char* word = p;
    if (quote) {
      char* end = std::strchr(p, quote);
      if (!end) {
        std::snprintf(split_fault, sizeof split_fault, "Unterminated quote: no closing %c", quote);
        return -1;
      }
      *end = '\0';
      p = end + 1;
    } else {
      while (*p && !is_blank(*p)) ++p;
      if (*p) *p++ = '\0';
    }
    if (quote != '\'' && std::strchr(word, '$')) {
      std::size_t start = pool.pos;
      if (expand_word(word, pool) == expand_result::abandon) return -1;
      pool.put('\0');
      if (pool.overflow) {
        std::printf("panic: pool overflow\n");
        std::fflush(stdout);
        return -1;
      }
      word = arg_pool + start;
    }
    argv[argc++] = word;
  }
  if (argc == 0) argv[argc++] = empty;
  argv[argc] = nullptr;
  if (argv[0][0] == '#') return 0;
  const cmd_entry* end = nullptr;
  const cmd_entry* row = cmd_find_row(table, argv[0], &end);
  if (!row) {
    if (end->usage) std::printf("%s\n", end->usage);
    return -1;
  }
  if (argc < row->argc_min) {
    std::printf("Usage: %s\n", row->usage ? row->usage : "");
    return -1;
  }
  argv[0] = const_cast<char*>(row->name);
  int16_t result = row->func(argc, argv);
  if (result < 0 && row->errmsg) std::printf("%s\n", row->errmsg);
  return result;
}

int16_t subcmd(const cmd_entry* table, int argc, char** argv) {
  const cmd_entry* end = nullptr;
  const cmd_entry* row = argc > 1 ? cmd_find_row(table, argv[1], &end) : nullptr;
  if (argc == 1) {
    // The command alone: the list of its subcommands, from the ending row.
    end = table;
    while (end->name) ++end;
  }
  if (!row) {
    if (end->usage) std::printf("%s\n", end->usage);
    return -1;
  }
  if (argc - 1 < row->argc_min) {
    if (row->usage) std::printf("Usage: %s\n", row->usage);
    return -1;
  }
  argv[1] = const_cast<char*>(row->name);
  int16_t result = row->func(argc - 1, argv + 1);
  if (result < 0 && row->errmsg) std::printf("%s\n", row->errmsg);
  return result;
}

bool decimal_word(const char* text, uint32_t low, uint32_t high, uint32_t* value) {
  if (!text || !*text) return false;
  uint64_t n = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    n = n * 10 + static_cast<uint64_t>(*p - '0');
    if (n > high) return false;  // also stops long before 64 bits could wrap
  }
  if (n < low) return false;
  *value = static_cast<uint32_t>(n);
  return true;
}

bool value_word(const char* text, uint32_t low, uint32_t high, uint32_t* value) {
  if (decimal_word(text, low, high, value)) return true;
  std::printf("Bad value: %s (%lu to %lu)\n", text, static_cast<unsigned long>(low), static_cast<unsigned long>(high));
  return false;
}

bool port_word(const char* text, uint16_t* port) {
  uint32_t n = 0;
  if (!decimal_word(text, 1, 0xffff, &n)) {
    std::printf("Invalid port %s\n", text);
    return false;
  }
  *port = static_cast<uint16_t>(n);
  return true;
}

}  // namespace tessary
