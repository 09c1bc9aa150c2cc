// Arbitrary bytes through the configuration line reader. The input's first byte picks the
// caller's buffer length and the predefined names; the rest is up to three files
// separated by lines "%%": the first is read as the main file, the second is added after
// it, and directives may include any of them by name.
#include <ctype.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "util/linereader.h"

static const char *const names[] = {"main.conf", "a.conf", "b.conf"};
static const int buflens[] = {1, 2, 3, 8, 64, 256, 1023, 1024, 4096};
static std::string paths[3];
static std::string dirpath;
static int errors;
// A file that includes itself twice doubles the work at each of the 50 levels; the
// reader bounds the depth only, so the target bounds the number of files opened.
static int finds;

static void on_error(const char *msg) {
  // Every message is a complete string; reading it through is the test.
  errors += strlen(msg) > 0;
}

static int put(char *dest, int destlen, const std::string &path) {
  if (path.size() >= static_cast<size_t>(destlen)) return -1;
  memcpy(dest, path.c_str(), path.size() + 1);
  return 0;
}

// Known names map to their files; other names to a file, the folder itself, a missing
// file or nothing, so every outcome of a finder is reached.
static int finder(char *dest, int destlen, const char *, const char *name) {
  if (destlen != 259) abort();
  if (++finds > 100) return -1;
  if (!name) return put(dest, destlen, paths[0]);
  for (int i = 0; i < 3; i++)
    if (!strcmp(name, names[i])) return put(dest, destlen, paths[i]);
  unsigned h = 0;
  for (const char *s = name; *s; s++) h = h * 31 + static_cast<unsigned char>(*s);
  switch (h % 6) {
    case 0:
    case 1:
    case 2:
      return put(dest, destlen, paths[h % 6]);
    case 3:
      return put(dest, destlen, dirpath);
    case 4:
      return put(dest, destlen, fuzzsup::workdir + "/missing.conf");
    default:
      return -1;
  }
}

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  fuzzsup::enter_private_dir(argc, argv);
  for (int i = 0; i < 3; i++) paths[i] = fuzzsup::workdir + "/" + names[i];
  dirpath = fuzzsup::workdir + "/sub";
  mkdir(dirpath.c_str(), 0755);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 64 * 1024) return 0;
  uint8_t sel = data[0];
  std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);

  std::vector<std::string> parts;
  size_t start = 0;
  while (parts.size() < 2) {
    size_t sep = rest.find("\n%%\n", start);
    if (sep == std::string::npos) break;
    parts.push_back(rest.substr(start, sep + 1 - start));
    start = sep + 4;
  }
  parts.push_back(rest.substr(start));
  for (size_t i = 0; i < 3; i++) {
    const std::string &p = i < parts.size() ? parts[i] : std::string();
    fuzzsup::write_file(paths[i], p.data(), p.size());
  }

  int len = buflens[sel % (sizeof buflens / sizeof buflens[0])];
  // Exactly len bytes, so a write past the caller's buffer is caught.
  char *dest = new char[static_cast<size_t>(len)];

  errors = 0;
  finds = 0;
  APPContext *ctx = APPInitContext(finder, on_error, (sel & 0x10) ? "arena" : nullptr);
  if (sel & 0x20) APPAddDef(ctx, "DEBUG", "1");
  if (sel & 0x40) APPAddDef(ctx, "debug", "");
  APPAddFile(ctx, (sel & 0x80) ? "main.conf" : nullptr);
  if (parts.size() > 1) APPAddFile(ctx, "a.conf");

  while (APPGetLine(ctx, dest, len)) {
    size_t l = strnlen(dest, static_cast<size_t>(len));
    if (l >= static_cast<size_t>(len)) abort();
    if (memchr(dest, '\n', l) || memchr(dest, '\r', l)) abort();
    if (len == 1) continue;
    // Directives, blank lines and whole-line comments are never delivered.
    if (l == 0 || dest[0] == '#') abort();
    const char *t = dest;
    while (isspace(static_cast<unsigned char>(*t))) t++;
    if (*t == '/' || *t == ';') abort();
  }
  APPFreeContext(ctx);
  delete[] dest;
  return 0;
}
