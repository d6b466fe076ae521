// SIZE, MDTM, MLST and the MLSD listing.
#include "ftp/ftpd_facts.h"

#include <cinttypes>
#include <cstring>

#include "core/alloc.h"
#include "files/path.h"
#include "ftp/ftp.h"
#include "ftp/ftpd.h"
#include "ftp/ftpd_reply.h"
#include "tcp/tcp.h"

namespace tessary {

namespace {

// The file a command names, if the caller may read it and it exists;
// otherwise the refusal is replied and false returned. path is the
// combined path, to be freed by the caller.
bool readable(ftp* f, const char* path, dos_file_info& info) {
  // Permission is judged before the disk is looked at, so a caller without read rights gets the
  // same 550 whether or not the file exists.
  if (!ftpd_permit(f, permit_read, path)) {
    ftpd_reply(f, "550 Permission denied\r\n");
    return false;
  }
  if (!dos_info(path, info)) {
    ftpd_reply(f, "550 No such file \"%s\"\r\n", path);
    return false;
  }
  return true;
}

}  // namespace

// Writes UTC as 14 digits and a terminator, filling all 15 bytes of out; a time of 0 gives
// 19700101000000.
void ftpd_fact_time(char out[15], std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  // Years past 9999 do not fit the fact; they are shown as 9999.
  int year = tm.tm_year + 1900;
  if (year > 9999) year = 9999;
  if (year < 0) year = 0;
  char text[64];
  std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d", year, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  // Copying exactly 14 characters relies on the year having been held to 0..9999, so that it takes
  // four digits.
  std::memcpy(out, text, 14);
  out[14] = '\0';
}

// Returns false when the line was cut to fit size, so the caller must then discard out. Only the
// file form carries a size fact.
bool ftpd_fact_line(char* out, std::size_t size, const dos_file_info& info, const char* name) {
  char when[15];
  ftpd_fact_time(when, info.mtime);
  int n;
  if (info.is_dir)
    n = std::snprintf(out, size, "type=dir;modify=%s; %s", when, name);
  else
    n = std::snprintf(out, size, "type=file;size=%" PRIu64 ";modify=%s; %s", info.size, when, name);
  return n >= 0 && static_cast<std::size_t>(n) < size;
}

void ftpd_do_size(ftp* f, const char* arg) {
  char* path = path_combine(f->cd, arg);
  dos_file_info info{};
  if (readable(f, path, info)) {
    if (info.is_regular)
      ftpd_reply(f, "213 %" PRIu64 "\r\n", info.size);
    else
      ftpd_reply(f, "550 \"%s\" is not a plain file\r\n", path);
  }
  free(path);
}

void ftpd_do_mdtm(ftp* f, const char* arg) {
  char* path = path_combine(f->cd, arg);
  dos_file_info info{};
  if (readable(f, path, info)) {
    char when[15];
    ftpd_fact_time(when, info.mtime);
    ftpd_reply(f, "213 %s\r\n", when);
  }
  free(path);
}

void ftpd_do_mlst(ftp* f, const char* arg) {
  char* path = path_combine(f->cd, arg);
  dos_file_info info{};
  if (readable(f, path, info)) {
    // The reply names the path twice: one that would not fit one send is
    // refused rather than cut.
    char line[tcp_text_max + 1], text[2 * tcp_text_max];
    // Stays -1 when the fact line itself does not fit, which leads to the same 501 as a reply that
    // is too long.
    int n = -1;
    if (ftpd_fact_line(line, sizeof line, info, path))
      n = std::snprintf(text, sizeof text, "250-Listing %s\r\n %s\r\n250 End\r\n", path, line);
    // For a directory the fixed text and facts take 58 characters, so a path of 100 makes 58 + 2 *
    // 100 = 258.
    if (n > 0 && n <= tcp_text_max)
      ftpd_reply(f, "%s", text);
    else
      ftpd_reply(f, "501 Path too long for one reply\r\n");
  }
  free(path);
}

}  // namespace tessary
