// The check of the configuration files for `biller --check` (core/check.h): every file
// read as the server reads it, every setting of global.conf against the table of
// config/settings.h, the lines of modules.conf, and groupdef.conf and staff.conf as the
// capability manager reads them. It opens the files itself, into records of its own, so
// that what the reader reports is a finding too.
#include <dlfcn.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "config/config_internal.h"
#include "config/settings.h"
#include "core/check.h"
#include "core/cmod.h"
#include "util/linereader.h"

using namespace cfgfile;

static ModmanIface *mm;
// Set for the length of one Run and null outside it, so the helpers below may report only while a
// check is under way.
static CheckFindingFunc finding;

using Settings = std::vector<std::pair<std::string, std::string>>;

// What the reader reports while one file is read (main thread only).
static std::vector<std::string> readerrors;

// The text is copied, so a finding made after the reader is gone does not depend on the reader's
// own buffer.
static void collect_error(const char *error) {
  readerrors.emplace_back(error);
}

// Keys and values are shown, never secrets; control characters become '?'.
static std::string shown(const std::string &s) {
  // Nothing marks the cut in the message. Bytes from 0x80 up pass unchanged below, so accented
  // letters in UTF-8 do not turn into '?'.
  std::string r = s.substr(0, 80);
  for (char &c : r)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  return r;
}

// The table's values are the texts that store put there, hence the cast. Both strings are copied
// because read_file frees the record before its callers look at the list.
static int add_setting(const char *key, void *val, void *clos) {
  static_cast<Settings *>(clos)->emplace_back(key, static_cast<const char *>(val));
  return 0;
}

// The file's settings sorted by key, or false when there is no such file. path gets
// where it was found (or would be).
static bool read_file(const char *name, std::string *path, Settings *out) {
  char found[FINDER_BUF];
  if (locate_config_file(found, sizeof(found), nullptr, name) == -1) {
    *path = std::string("conf/") + name;
    // No finding is made here: check_global reports a missing global.conf, while check_staff
    // accepts a missing staff.conf.
    return false;
  }
  *path = found;
  // The list is shared with the other files read, so what an earlier one left would be reported
  // again under this path.
  readerrors.clear();
  CfgFile *cf = new_file(found, nullptr, name);
  {
    // load_file requires the lock, and the enumeration reads the table it guards. The block ends
    // before free_file because the lock lives inside the record and must be released while that
    // still exists.
    RecursiveMutexLock g(cf->lock);
    load_file(cf, collect_error);
    HashEnum(&cf->table, add_setting, out);
  }
  free_file(cf);
  // Sorted without regard to case, so the findings come in a steady order with the keys of one
  // section together.
  std::sort(out->begin(), out->end(), [](const auto &a, const auto &b) {
    return strcasecmp(a.first.c_str(), b.first.c_str()) < 0;
  });
  for (const std::string &e : readerrors) finding(path->c_str(), nullptr, nullptr, e.c_str());
  return true;
}

// The first colon divides: "Net:a:b" gives "Net" and "a:b". A key without a colon gets an empty
// section, which the callers report as lying outside any section or group.
static std::pair<std::string, std::string> split(const std::string &fullkey) {
  size_t colon = fullkey.find(':');
  if (colon == std::string::npos) return {"", fullkey};
  return {fullkey.substr(0, colon), fullkey.substr(colon + 1)};
}

// Empty when no candidate is near, so a caller can append the result to its message without a
// test.
static std::string suggestion(const char *name, const std::vector<const char *> &candidates) {
  const char *near = NearestName(name, candidates.data(), candidates.size());
  return near ? std::string("; did you mean ") + near + "?" : std::string();
}

// ------------------------------------------------------------------- modules.conf

// The built-in modules, for the nearest name to a misspelt one; whether a name is one is
// asked of the executable itself.
static const char *const builtin_modules[] = {
    "logman",  "log_console", "mainloop",   "config",   "net",      "proto_core",
    "enc_zun", "enc_null",    "playerdata", "zonedata", "sql",      "data_sql",
    "text",    "capman",      "cmdman",     "bans",     "password", "billing",
    "privs",   "squads",      "chats",      "usercmd",  "bancmd",   "metrics"};

static bool builtin(const std::string &name) {
  // A null name gives a handle on the running program, and dlsym then looks for the module's entry
  // point in it: "net" is sought as "MM_net".
  void *self = dlopen(nullptr, RTLD_NOW);
  bool found = self && dlsym(self, ("MM_" + name).c_str());
  if (self) dlclose(self);
  return found;
}

// Set by read_modules, which must therefore run before check_modules and before Run tests the
// file.
static std::string modules_path;

// Takes the name as the path itself, with no search, so modules.conf is read from the very path
// that access tested.
static int find_modules(char *dest, int destlen, const char *, const char *name) {
  astrncpy(dest, name, static_cast<size_t>(destlen));
  return 0;
}

static std::vector<std::string> read_modules() {
  std::vector<std::string> lines;
  modules_path = "conf/modules.conf";
  if (access(modules_path.c_str(), R_OK) != 0) {
    finding(modules_path.c_str(), nullptr, nullptr, "missing: the server loads no module");
    return lines;
  }
  readerrors.clear();
  char line[256];
  APPContext *ctx = APPInitContext(find_modules, collect_error, nullptr);
  APPAddFile(ctx, modules_path.c_str());
  while (APPGetLine(ctx, line, sizeof(line))) lines.emplace_back(line);
  APPFreeContext(ctx);
  for (const std::string &e : readerrors)
    finding(modules_path.c_str(), nullptr, nullptr, e.c_str());
  return lines;
}

static void check_modules(const std::vector<std::string> &lines) {
  const char *file = modules_path.c_str();
  std::vector<const char *> names(std::begin(builtin_modules), std::end(builtin_modules));
  // Holds names with the "c " signature taken off, so "net" and "c net" count as one module listed
  // twice.
  std::set<std::string> seen;
  for (const std::string &line : lines) {
    std::string spec = line;
    size_t space = spec.find(' ');
    if (space != std::string::npos) {
      // A line such as "py net" ends here without entering seen, so it can neither count as a
      // duplicate nor satisfy the check for logman and mainloop below.
      if (spec.substr(0, space) != "c") {
        CheckFindingf(finding, file, nullptr, shown(line).c_str(), "no loader for signature '%s'",
                      shown(spec.substr(0, space)).c_str());
        continue;
      }
      spec = spec.substr(space + 1);
    }
    if (!seen.insert(spec).second) {
      finding(file, nullptr, shown(line).c_str(), "listed twice: the second one fails the start");
      continue;
    }
    // With a colon, the part before it is the library: for "foo:bar" the file looked for is
    // foo.so. Without one, the module must be part of the executable.
    size_t colon = spec.find(':');
    if (colon == std::string::npos) {
      if (!builtin(spec))
        CheckFindingf(finding, file, nullptr, shown(line).c_str(), "not a built-in module%s",
                      suggestion(spec.c_str(), names).c_str());
    } else if (!CModLibraryAllowed(spec.c_str())) {
      finding(file, nullptr, shown(line).c_str(),
              "libraries load only from localbin/, bin/, corebin/ or core/");
    } else {
      char path[512];
      if (!CModFindLibrary(path, sizeof(path), spec.substr(0, colon).c_str()))
        CheckFindingf(finding, file, nullptr, shown(line).c_str(),
                      "no %s.so in localbin/, bin/, corebin/ or core/",
                      shown(spec.substr(0, colon)).c_str());
    }
  }
  // Without these two the start fails after every line has loaded.
  for (const char *needed : {"logman", "mainloop"})
    if (!seen.count(needed))
      finding(file, nullptr, needed, "not listed: the server does not start without it");
}

// -------------------------------------------------------------------- global.conf

static void check_global(const std::set<std::string> &modules) {
  std::string path;
  Settings settings;
  if (!read_file("global.conf", &path, &settings)) {
    // Returning here also skips the pass over required settings, which would report each of them
    // missing for this one cause.
    finding(path.c_str(), nullptr, nullptr, "missing: the config module does not load");
    return;
  }
  const char *file = path.c_str();

  // sections takes each name once, though the table repeats it on every row of the section; keys
  // is refilled for each unknown key.
  std::vector<const char *> sections, keys;
  for (size_t i = 0; i < known_settings_count; i++)
    if (std::none_of(sections.begin(), sections.end(),
                     [&](const char *s) { return strcmp(s, known_settings[i].section) == 0; }))
      sections.push_back(known_settings[i].section);

  // An unknown section is reported at its first key and its other keys are passed over, so a
  // misspelt header gives one finding however many lines stand under it.
  std::set<std::string> badsections;
  for (const auto &[fullkey, value] : settings) {
    auto [section, key] = split(fullkey);
    if (section.empty()) {
      finding(file, nullptr, shown(key).c_str(), "not in any section");
      continue;
    }
    if (!KnownSection(section.c_str())) {
      if (badsections.insert(section).second)
        CheckFindingf(finding, file, shown(section).c_str(), nullptr, "unknown section%s",
                      suggestion(section.c_str(), sections).c_str());
      continue;
    }
    const KnownSetting *s = FindSetting(section.c_str(), key.c_str());
    if (!s) {
      keys.clear();
      for (size_t i = 0; i < known_settings_count; i++)
        if (strcasecmp(known_settings[i].section, section.c_str()) == 0)
          keys.push_back(known_settings[i].key);
      // Keys of the same section are tried first, by nearness; the other sections must match in
      // full. "Net:ServersPort" is near no key of Net, so the answer becomes "did you mean
      // Listen:ServersPort?".
      std::string near = suggestion(key.c_str(), keys);
      // The right key under the wrong section.
      for (size_t i = 0; near.empty() && i < known_settings_count; i++)
        if (strcasecmp(known_settings[i].key, key.c_str()) == 0)
          near = std::string("; did you mean ") + known_settings[i].section + ":" +
                 known_settings[i].key + "?";
      CheckFindingf(finding, file, shown(section).c_str(), shown(key).c_str(), "unknown key%s",
                    near.c_str());
      continue;
    }
    char why[256];
    if (SettingProblem(s, value.c_str(), why, sizeof(why))) {
      // For a secret the finding carries the reason alone, and SettingProblem puts no part of the
      // value into that reason for this type.
      if (s->type == SETTING_SECRET)
        CheckFindingf(finding, file, s->section, s->key, "the value %s", why);
      else
        CheckFindingf(finding, file, s->section, s->key, "'%s' %s", shown(value).c_str(), why);
    }
  }

  // A second pass is needed because the loop above sees what the file holds, not what it lacks. A
  // key present with an empty value counts as present here; its value was judged above.
  for (size_t i = 0; i < known_settings_count; i++) {
    const KnownSetting &s = known_settings[i];
    if (!s.requiredby || !modules.count(s.requiredby)) continue;
    std::string fullkey = std::string(s.section) + ":" + s.key;
    if (std::none_of(settings.begin(), settings.end(), [&](const auto &kv) {
          return strcasecmp(kv.first.c_str(), fullkey.c_str()) == 0;
        }))
      CheckFindingf(finding, file, s.section, s.key, "missing: the %s module does not load",
                    s.requiredby);
  }
}

// ------------------------------------------------------ groupdef.conf, staff.conf

static bool capability(const std::string &cap) {
  auto prefixed = [&](const char *prefix) {
    size_t n = strlen(prefix);
    // Something must follow the prefix: "cmd_ban" passes, a bare "cmd_" does not.
    return cap.size() > n && strncasecmp(cap.c_str(), prefix, n) == 0;
  };
  return prefixed("cmd_") || prefixed("higher_than_") || strcasecmp(cap.c_str(), "isstaff") == 0 ||
         strcasecmp(cap.c_str(), "seeallstaff") == 0;
}

// The groups with a section in groupdef.conf; a player's group without one holds nothing.
static void check_groups(std::set<std::string> *groups, bool *havegroups) {
  std::string path;
  Settings settings;
  *havegroups = read_file("groupdef.conf", &path, &settings);
  // The bare prefixes serve as candidates although capability refuses them, so "cmd" brings up
  // "cmd_".
  std::vector<const char *> caps = {"isstaff", "seeallstaff", "cmd_", "higher_than_"};
  for (const auto &[fullkey, value] : settings) {
    auto [group, cap] = split(fullkey);
    if (group.empty()) {
      finding(path.c_str(), nullptr, shown(cap).c_str(), "not in any group's section");
      continue;
    }
    // The set compares exact bytes, so names go in as lower case and check_staff looks them up the
    // same way; "Mod" and "mod" are then one group.
    std::string lower = group;
    for (char &c : lower) c = AsciiLower(c);
    // Entered before the capability is judged, so a group whose one line is wrong still counts as
    // known for staff.conf.
    groups->insert(lower);
    if (!capability(cap))
      CheckFindingf(finding, path.c_str(), shown(group).c_str(), shown(cap).c_str(),
                    "not a capability (cmd_<command>, higher_than_<group>, isstaff, "
                    "seeallstaff)%s",
                    suggestion(cap.c_str(), caps).c_str());
  }
}

static void check_staff(const std::set<std::string> &groups, bool havegroups) {
  std::string path;
  Settings settings;
  if (!read_file("staff.conf", &path, &settings)) return;
  const char *file = path.c_str();
  std::vector<const char *> sections = {"Global", "GroupPasswords"};
  // These point into the strings of groups, which must stay unchanged while they are used. Those
  // strings are lower case, so suggestions appear that way too.
  std::vector<const char *> known;
  known.reserve(groups.size());
  for (const std::string &g : groups) known.push_back(g.c_str());
  auto group_known = [&](const std::string &g) {
    std::string lower = g;
    for (char &c : lower) c = AsciiLower(c);
    // Without groupdef.conf there is nothing to compare with, so every name passes instead of each
    // being reported. "default" needs no section.
    return !havegroups || lower == "default" || groups.count(lower);
  };
  std::set<std::string> badsections;
  for (const auto &[fullkey, value] : settings) {
    auto [section, key] = split(fullkey);
    // Under Global the value names the group; under GroupPasswords the key does, and the value is
    // the password.
    if (strcasecmp(section.c_str(), "Global") == 0) {
      if (!group_known(value))
        CheckFindingf(finding, file, "Global", shown(key).c_str(),
                      "group '%s' has no section in groupdef.conf%s", shown(value).c_str(),
                      suggestion(value.c_str(), known).c_str());
    } else if (strcasecmp(section.c_str(), "GroupPasswords") == 0) {
      if (!group_known(key))
        CheckFindingf(finding, file, "GroupPasswords", shown(key).c_str(),
                      "group has no section in groupdef.conf%s",
                      suggestion(key.c_str(), known).c_str());
      // This row lets group passwords go through the same test as the secrets of global.conf. Its
      // least of 0 means that an empty password is accepted, while a placeholder is refused.
      static const KnownSetting grouppassword = {"GroupPasswords", "",      SETTING_SECRET, 0, 0,
                                                 nullptr,          nullptr, nullptr};
      char why[256];
      if (SettingProblem(&grouppassword, value.c_str(), why, sizeof(why)))
        CheckFindingf(finding, file, "GroupPasswords", shown(key).c_str(), "the value %s", why);
    } else if (section.empty()) {
      finding(file, nullptr, shown(key).c_str(), "not in any section");
    } else if (badsections.insert(section).second) {
      CheckFindingf(finding, file, shown(section).c_str(), nullptr, "unknown section%s",
                    suggestion(section.c_str(), sections).c_str());
    }
  }
}

// The order matters: read_modules sets modules_path and yields the names that decide which
// settings check_global requires, and check_groups must fill groups before check_staff compares
// with them.
static void Run(CheckFindingFunc f) {
  finding = f;
  std::vector<std::string> lines = read_modules();
  std::set<std::string> modules;
  for (const std::string &l : lines) modules.insert(l);
  // A missing file is one finding, not one per module it lacks.
  if (access(modules_path.c_str(), R_OK) == 0) check_modules(lines);
  check_global(modules);
  std::set<std::string> groups;
  // Needs no initial value: check_groups assigns it whether or not the file is found.
  bool havegroups;
  check_groups(&groups, &havegroups);
  check_staff(groups, havegroups);
  finding = nullptr;
}

static CheckIface checkint = {
    .head = INTERFACE_HEAD_INIT(I_CHECK, "config_check"),
    .Run = Run,
};

static int load() {
  mm->RegInterface(&checkint);
  return 0;
}

static int unload() {
  return mm->UnregInterface(&checkint) ? 1 : 0;
}

EXPORT int MM_config_check(ModmanIface *mm_, int action) {
  return ModuleEntry(mm, mm_, action, load, unload);
}
