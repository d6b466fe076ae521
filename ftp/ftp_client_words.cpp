// The client's later words: passive shows or sets its mode, hash toggles
// or sets the hash marks, lcd sets the local directory, size asks for a
// file's size, help lists the words;
// ascii, binary (image) and bye (quit) are local names for type a, type i
// and the QUIT command.
#include <cstdio>
#include <cstring>
#include <string>

#include "core/cmd_table.h"
#include "ftp/ftp.h"
#include "ftp/ftp_client.h"
#include "ftp/ftp_client_local.h"
#include "ftp/ftp_client_state.h"
#include "ftp/ftp_client_transfer.h"
#include "platform/droot.h"

namespace tessary {
namespace {

// The word turns a mode on or off ("on", "off"), or with none toggles it.
// False, with the usage printed, for any other word.
bool set_mode(int argc, char** argv, uint8_t* mode, const char* usage) {
  if (argc < 2) {
    *mode = !*mode;
    return true;
  }
  if (std::strcmp(argv[1], "on") == 0) {
    *mode = 1;
    return true;
  }
  if (std::strcmp(argv[1], "off") == 0) {
    *mode = 0;
    return true;
  }
  std::printf("Usage: %s\n", usage);
  return false;
}

}  // namespace

int16_t ftpc_passive(int argc, char** argv) {
  ftp* f = current_ftp();
  if (!f || !f->client) return 1;
  // With no word the mode is shown as it is.
  if (argc >= 2) {
    if (!set_mode(argc, argv, &f->client->passive, "passive [on|off]")) return 1;
    // A server refuses a passive way for its session; a new choice asks
    // again from the start.
    f->client->data_method = data_epsv;
  }
  std::printf("Passive mode %s\n", f->client->passive ? "on" : "off");
  return 0;
}

int16_t ftpc_hash(int argc, char** argv) {
  ftp* f = current_ftp();
  if (!f || !f->client || !set_mode(argc, argv, &f->client->hash, "hash [on|off]")) return 1;
  std::printf("Hash marks %s (one per %u bytes)\n", f->client->hash ? "on" : "off", 1024u);
  return 0;
}

int16_t ftpc_ascii(int, char**) {
  char type[] = "type", a[] = "a";
  char* argv[] = {type, a, nullptr};
  return ftpc_type(2, argv);
}

int16_t ftpc_binary(int, char**) {
  char type[] = "type", i[] = "i";
  char* argv[] = {type, i, nullptr};
  return ftpc_type(2, argv);
}

int16_t ftpc_bye(int, char**) {
  ftp* f = current_ftp();
  return f ? ftpc_send(f, "QUIT\r\n", nullptr) : 1;
}

int16_t ftpc_size(int argc, char** argv) {
  if (!ftpc_words(argc, argv, 2)) return 1;
  ftp* f = current_ftp();
  if (!f || !f->client) return 1;
  ftpc_state* c = f->client;
  c->size_known = 0;
  c->size_name[0] = '\0';
  if (std::strlen(argv[1]) < sizeof c->size_name) std::strcpy(c->size_name, argv[1]);
  return ftpc_send(f, "SIZE %s\r\n", argv[1]);
}

int16_t ftpc_lcd(int argc, char** argv) {
  ftp* f = current_ftp();
  if (!f || !f->client) return 1;
  ftpc_state* c = f->client;
  if (argc >= 2) {
    if (!ftpc_local_name_ok(argv[1])) return 1;
    char path[ftpc_path_max];
    std::string resolved;
    bool exists = false;
    dos_file_info info{};
    if (!ftpc_local_path(f, argv[1], path, sizeof path) || !dos_resolve_info(path, resolved, false, exists, info) ||
        !exists || !info.is_dir) {
      std::printf("No such local directory %s\n", argv[1]);
      return 1;
    }
    if (resolved == ".") resolved.clear();
    if (resolved.size() >= sizeof c->local_dir) {
      std::printf("No such local directory %s\n", argv[1]);
      return 1;
    }
    // Kept as a path from the root, so that it does not depend on itself.
    std::snprintf(c->local_dir, sizeof c->local_dir, "%s%s", resolved.empty() ? "" : "/", resolved.c_str());
  }
  std::printf("Local directory %s\n", c->local_dir[0] ? c->local_dir : "/");
  return 0;
}

int16_t ftpc_help(int, char**) {
  std::printf("FTP client commands:\n");
  for (const cmd_entry* row = ftpc_commands; row->name; ++row) {
    if (!row->name[0] || row->func == ftpc_to_server) continue;
    std::printf("  %s\n", row->usage ? row->usage : row->name);
  }
  for (const cmd_entry* row = ftpc_busy_commands; row->name; ++row)
    if (row->name[0]) std::printf("  %s (during a transfer)\n", row->usage ? row->usage : row->name);
  std::printf("Any other line goes to the server as typed.\n");
  return 0;
}

}  // namespace tessary
