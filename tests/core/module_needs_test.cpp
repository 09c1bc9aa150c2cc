// The needs tables of core/module.h: obtaining all or none, releasing all, and the
// "needs" column of docs/internals.md read against every built-in module's table.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <string.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/module.h"

namespace {

struct TestIface {
  InterfaceHead head;
};

TestIface first = {INTERFACE_HEAD_INIT("first-1", "first")};
TestIface second = {INTERFACE_HEAD_INIT("second-1", "second")};
TestIface third = {INTERFACE_HEAD_INIT("third-1", "third")};

TestIface *pfirst, *psecond, *pthird;

}  // namespace

// The second is optional.
MODULE_NEEDS(needs_fixture, {"first-1", &pfirst}, {"second-1", &psecond, true},
             {"third-1", &pthird});

namespace {

ModmanIface *mm;
ModmanIface recorder;
std::vector<std::string> released;

void record_release(void *iface) {
  released.push_back(iface ? static_cast<InterfaceHead *>(iface)->name : "(null)");
  mm->ReleaseInterface(iface);
}

class NeedsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mm = InitModuleManager();
    // Forwards to the manager and notes the order in which interfaces come back.
    recorder = *mm;
    recorder.ReleaseInterface = record_release;
    released.clear();
  }
  void TearDown() override {
    DeInitModuleManager(mm);
    mm = nullptr;
  }
};

TEST_F(NeedsTest, ObtainsAllOrNoneAndReleasesAllInReverse) {
  const struct {
    const char *what;
    std::vector<TestIface *> registered;
    bool loads;
    TestIface *want_first, *want_second, *want_third;
    std::vector<std::string> released_at_unload;
  } cases[] = {
      {"all there",
       {&first, &second, &third},
       true,
       &first,
       &second,
       &third,
       {"third", "second", "first"}},
      {"optional one missing",
       {&first, &third},
       true,
       &first,
       nullptr,
       &third,
       {"third", "(null)", "first"}},
      {"first needed one missing", {&second, &third}, false, nullptr, nullptr, nullptr, {}},
      {"last needed one missing", {&first, &second}, false, nullptr, nullptr, nullptr, {}},
      {"nothing there", {}, false, nullptr, nullptr, nullptr, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    for (TestIface *t : c.registered) mm->RegInterface(t);
    // Left over from an earlier load: a failed one must not leave them standing.
    pfirst = psecond = pthird = &first;
    released.clear();

    EXPECT_EQ(GetNeeds(&recorder, needs_needs_fixture), c.loads);
    EXPECT_EQ(pfirst, c.want_first);
    EXPECT_EQ(psecond, c.want_second);
    EXPECT_EQ(pthird, c.want_third);
    for (TestIface *t : c.registered) {
      bool held = t == pfirst || t == psecond || t == pthird;
      EXPECT_EQ(t->head.refcount, held ? 1 : 0) << t->head.name;
    }
    if (!c.loads) {
      // What it had obtained before finding the gap went back, the last first.
      std::vector<std::string> back;
      for (auto it = c.registered.rbegin(); it != c.registered.rend(); ++it)
        back.push_back((*it)->head.name);
      std::vector<std::string> got;
      for (const std::string &r : released)
        if (r != "(null)") got.push_back(r);
      EXPECT_EQ(got, back);
    } else {
      released.clear();
      ReleaseNeeds(&recorder, needs_needs_fixture);
      EXPECT_EQ(released, c.released_at_unload);
      for (TestIface *t : c.registered) EXPECT_EQ(t->head.refcount, 0) << t->head.name;
    }
    for (TestIface *t : c.registered) EXPECT_EQ(mm->UnregInterface(t), 0) << t->head.name;
  }
}

std::string trim(const std::string &s) {
  size_t b = s.find_first_not_of(' '), e = s.find_last_not_of(' ');
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

std::vector<std::string> cells(const std::string &row) {
  std::vector<std::string> out;
  std::stringstream in(row);
  std::string cell;
  std::getline(in, cell, '|');  // before the first bar
  while (std::getline(in, cell, '|')) out.push_back(trim(cell));
  return out;
}

struct Row {
  std::string module;
  std::string needs;  // as the table lists them: "a, b, (c)"
};

// The rows of the module table of docs/internals.md that name a module (a file name is no module).
std::vector<Row> readme_modules() {
  std::ifstream f(SOURCE_DIR "/docs/internals.md");
  std::string line;
  std::vector<Row> rows;
  int modcol = -1, needscol = -1;
  while (std::getline(f, line)) {
    if (line.empty() || line[0] != '|') {
      if (needscol >= 0) break;
      continue;
    }
    std::vector<std::string> c = cells(line);
    if (needscol < 0) {
      for (size_t i = 0; i < c.size(); i++) {
        if (c[i].rfind("module", 0) == 0) modcol = static_cast<int>(i);
        if (c[i] == "needs") needscol = static_cast<int>(i);
      }
      if (modcol < 0) needscol = -1;
      continue;
    }
    if (static_cast<int>(c.size()) <= needscol) continue;
    const std::string &m = c[static_cast<size_t>(modcol)];
    size_t b = m.find('`');
    if (b == std::string::npos) continue;
    std::string name = m.substr(b + 1, m.find('`', b + 1) - b - 1);
    if (name.find('.') != std::string::npos) continue;
    rows.push_back({name, c[static_cast<size_t>(needscol)]});
  }
  return rows;
}

// The table's names are the identifiers without their version.
std::string table_as_readme(const NeedTable *t) {
  std::string out;
  for (size_t i = 0; t && i < t->count; i++) {
    std::string id = t->needs[i].iid;
    size_t dash = id.rfind('-');
    if (dash != std::string::npos &&
        id.find_first_not_of("0123456789", dash + 1) == std::string::npos)
      id.resize(dash);
    if (!out.empty()) out += ", ";
    out += t->needs[i].optional ? "(" + id + ")" : id;
  }
  return out;
}

TEST(ReadmeNeeds, ColumnMatchesEveryModulesTable) {
  std::vector<Row> rows = readme_modules();
  std::set<std::string> listed;
  for (const Row &r : rows) {
    SCOPED_TRACE(r.module);
    listed.insert(r.module);
    EXPECT_NE(dlsym(RTLD_DEFAULT, ("MM_" + r.module).c_str()), nullptr)
        << "docs/internals.md lists a module the server does not have";
    // A module without a table obtains nothing.
    const auto *t =
        static_cast<const NeedTable *>(dlsym(RTLD_DEFAULT, ("needs_" + r.module).c_str()));
    EXPECT_EQ(r.needs, table_as_readme(t));
  }
  // Every module the example configuration loads has its row.
  std::ifstream conf(SOURCE_DIR "/conf.example/modules.conf");
  std::string line;
  int loaded = 0;
  while (std::getline(conf, line)) {
    line = trim(line);
    if (line.empty() || line[0] == ';' || line[0] == '/') continue;
    loaded++;
    EXPECT_TRUE(listed.count(line))
        << line << " has no row in the module table of docs/internals.md";
  }
  EXPECT_GT(loaded, 0);
}

}  // namespace
