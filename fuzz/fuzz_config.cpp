// The configuration manager on files written from the input: load, look-ups of the keys
// the input names, one permanent change, write-back and reload.
//
// Input: a flags byte, the lengths of a key, a value and a comment (one byte each), those
// three texts, then the file. A line "%%" in the file starts conf/inc.conf, which the
// file may include. The file is global.conf or a second file by the flags.
#include <ctype.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "config/config.h"
#include "core/module.h"
#include "fuzz/fuzz_support.h"
#include "tests/support/stacks.h"
#include "tests/support/test_loader.h"
#include "util/linereader.h"

static ModmanIface *mm;
static ConfigIface *cfg;
static int changes;

static void on_change(void *) {
  changes++;
}

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  fuzzsup::enter_private_dir(argc, argv);
  mkdir("conf", 0755);
  static const char global[] = "[General]\nPerPlayerBytes = 4000\n";
  fuzzsup::write_file("conf/global.conf", global, sizeof global - 1);

  mm = InitModuleManager();
  RegTestLoader(mm);
  mm->RegInterface(&fuzzsup::quiet_logman);
  for (const char *m : stacks::kLoopConfig)
    if (mm->LoadModule_((std::string("<test> ") + m).c_str())) Error(4, "can't load %s", m);
  cfg = GetIface<ConfigIface>(mm, I_CONFIG);
  // The timers never run: RunLoop is not called, so every pass here is explicit.
  return 0;
}

static std::string trim(const std::string &s) {
  size_t b = 0, e = s.size();
  while (b < e && isspace(static_cast<unsigned char>(s[b]))) b++;
  while (e > b && isspace(static_cast<unsigned char>(s[e - 1]))) e--;
  return s.substr(b, e - b);
}

// The reader below runs on the same files with the same search as the module's, to
// decide beforehand what the module will find.
static int scan_finds;
static bool scan_refused;

static int scan_finder(char *dest, int destlen, const char *, const char *name) {
  if (!name) return -1;
  // Names outside the private folder could reach devices that never end, and a file
  // that includes itself twice doubles the work at each of the 50 levels.
  if (strchr(name, '/') || strstr(name, "..") || ++scan_finds > 60) {
    scan_refused = true;
    return -1;
  }
  MacroEntry macros[1] = {{'n', name}};
  return find_file_on_path(dest, destlen, "conf/%n:%n", macros, 1);
}

static void ignore_error(const char *) {}

// Reads conf/<name> with everything it includes; false if the module must not read it.
// The last line delivered is kept.
static bool scan(const char *name, std::string *last) {
  scan_finds = 0;
  scan_refused = false;
  APPContext *ctx = APPInitContext(scan_finder, ignore_error, nullptr);
  APPAddFile(ctx, name);
  char line[4096];
  while (APPGetLine(ctx, line, sizeof line)) *last = line;
  APPFreeContext(ctx);
  return !scan_refused;
}

// Whether the module can end the file for what it appends: the file includes nothing
// (the module sees only its own lines), has no line long enough for the reader to split,
// and does not end inside a false conditional block, where nothing more is read.
static bool end_is_open(const std::string &content, int finds) {
  if (finds > 1) return false;
  size_t start = 0, nl;
  while ((nl = content.find('\n', start)) != std::string::npos) {
    if (nl - start > 1000) return false;
    start = nl + 1;
  }
  if (content.size() - start > 1000) return false;
  // Every empty line ends one pending continuation; the reader's buffer holds fewer.
  std::string probe = content + std::string(1100, '\n') + "zz_probe = 1\n";
  fuzzsup::write_file("conf/probe.conf", probe.data(), probe.size());
  std::string last;
  scan("probe.conf", &last);
  unlink("conf/probe.conf");
  return last == "zz_probe = 1";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 4 || size > 8 * 1024) return 0;
  uint8_t flags = data[0];
  size_t klen = data[1], vlen = data[2], clen = data[3];
  if (size < 4 + klen + vlen + clen) return 0;
  const char *p = reinterpret_cast<const char *>(data + 4);
  // Texts end at their first NUL, as every C caller's would.
  std::string key(std::string(p, klen).c_str());
  std::string value(std::string(p + klen, vlen).c_str());
  std::string comment(std::string(p + klen + vlen, clen).c_str());
  std::string text(p + klen + vlen + clen, size - 4 - klen - vlen - clen);

  std::string inc;
  size_t sep = text.find("\n%%\n");
  if (sep != std::string::npos) {
    inc = text.substr(sep + 4);
    text.resize(sep + 1);
  }

  bool global = flags & 1;
  const std::string path = global ? "conf/global.conf" : "conf/fz.conf";
  fuzzsup::write_file("conf/inc.conf", inc.data(), inc.size());
  fuzzsup::write_file(path, text.data(), text.size());
  std::string last;
  if (!scan(global ? "global.conf" : "fz.conf", &last)) return 0;
  int finds = scan_finds;

  changes = 0;
  ConfigHandle h, own = nullptr;
  if (global) {
    cfg->ForceReload("conf/global.conf", nullptr, nullptr);
    h = GLOBAL;
  } else {
    own = cfg->OpenConfigFile(nullptr, "fz.conf", on_change, nullptr);
    if (!own) abort();
    h = own;
  }

  // Look-ups of what the file's lines name, with and without their section.
  std::string section;
  size_t pos = 0;
  int looked = 0;
  while (pos < text.size() && looked < 64) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = trim(text.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty()) continue;
    if (line[0] == '[') {
      section = line.substr(
          1, line.find(']') == std::string::npos ? std::string::npos : line.find(']') - 1);
      continue;
    }
    std::string k = trim(line.substr(0, line.find('=')));
    const char *s = cfg->GetStr(h, section.c_str(), k.c_str());
    int i = cfg->GetInt(h, section.c_str(), k.c_str(), 12345);
    if (!s && i != 12345) abort();
    if (s) (void)strlen(s);
    s = cfg->GetStr(h, k.c_str(), nullptr);
    if (s) (void)strlen(s);
    looked++;
  }

  // One permanent change: the key is split into section and key at its first colon, or
  // given whole as the section or as the key.
  std::string sec_arg, key_arg;
  const char *sec = nullptr, *k = nullptr;
  switch ((flags >> 1) & 3) {
    case 0: {
      size_t colon = key.find(':');
      sec_arg = key.substr(0, colon);
      key_arg = colon == std::string::npos ? "" : key.substr(colon + 1);
      sec = sec_arg.c_str();
      k = key_arg.c_str();
      break;
    }
    case 1:
      sec = key.c_str();
      break;
    default:
      k = key.c_str();
      break;
  }
  char fullkey[129];
  if (sec && k)
    snprintf(fullkey, sizeof fullkey, "%s:%s", sec, k);
  else
    astrncpy(fullkey, sec ? sec : k, sizeof fullkey);

  std::string before = fuzzsup::read_file(path);
  cfg->SetStr(h, sec, k, value.c_str(), (flags & 8) ? comment.c_str() : nullptr, 1);
  const char *now = cfg->GetStr(h, fullkey, nullptr);
  if (!now || value != now) abort();

  cfg->FlushDirtyValues();
  std::string after = fuzzsup::read_file(path);
  if (after.compare(0, before.size(), before) != 0) abort();
  std::string added = after.substr(before.size());
  for (char ch : added) {
    unsigned char c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\n') || c == 0x7F) abort();
  }

  int seen = changes;
  if (global)
    cfg->ForceReload("conf/global.conf", nullptr, nullptr);
  else
    cfg->ReloadConfigFile(own);
  if (!global && changes == seen) abort();

  // A written setting whose key names its section is in effect after the reload.
  if (!added.empty() && strchr(fullkey, ':') && end_is_open(before, finds)) {
    const char *back = cfg->GetStr(h, fullkey, nullptr);
    if (!back || value != back) abort();
  }

  if (own) {
    cfg->CloseConfigFile(own);
    // Frees the file, which has no handle left.
    cfg->FlushDirtyValues();
  }
  return 0;
}
