#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/config.h"
#include "registry/player.h"
#include "registry/zone.h"
#include "tests/support/test_loader.h"
#include "util/sanitizer.h"

namespace {

std::vector<std::pair<void *, int>> pointer_calls;

void on_playerpointer(Player *p, int isnew) {
  // The record is complete when announced and still intact when withdrawn.
  EXPECT_EQ(*reinterpret_cast<uint32_t *>(PPDATA(p, 4)), (uint32_t)MODMAN_MAGIC);
  pointer_calls.push_back({p, isnew});
}

void on_zonepointer(Zone *z, int isnew) {
  EXPECT_EQ(*reinterpret_cast<uint32_t *>(ZZDATA(z, 4)), (uint32_t)MODMAN_MAGIC);
  pointer_calls.push_back({z, isnew});
}

// A configuration interface that knows only the two size settings.
int fake_space;
int FakeGetInt(ConfigHandle ch, const char *section, const char *key, int defvalue) {
  if (ch == GLOBAL && !strcasecmp(section, "General") &&
      (!strcasecmp(key, "PerPlayerBytes") || !strcasecmp(key, "PerZoneBytes")))
    return fake_space;
  return defvalue;
}
ConfigIface make_fakecfg() {
  ConfigIface c{};
  c.head = INTERFACE_HEAD_INIT(I_CONFIG, "config-file");
  c.GetInt = FakeGetInt;
  return c;
}
ConfigIface fakecfg = make_fakecfg();

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pointer_calls.clear();
    mm = InitModuleManager();
    RegTestLoader(mm);
    if (with_config()) mm->RegInterface(&fakecfg);
    ASSERT_EQ(mm->LoadModule_("<test> playerdata"), 0);
    ASSERT_EQ(mm->LoadModule_("<test> zonedata"), 0);
    pd = static_cast<PlayerIface *>(mm->GetInterface(I_PLAYER));
    zd = static_cast<ZoneIface *>(mm->GetInterface(I_ZONE));
    ASSERT_TRUE(pd && zd);
  }
  void TearDown() override {
    for (Player *p : candidates) pd->FreePlayer(p);
    for (Zone *z : zcandidates) zd->FreeZone(z);
    mm->ReleaseInterface(pd);
    mm->ReleaseInterface(zd);
    EXPECT_EQ(mm->UnloadModule("zonedata"), 0);
    EXPECT_EQ(mm->UnloadModule("playerdata"), 0);
    if (with_config()) mm->UnregInterface(&fakecfg);
    UnregTestLoader(mm);
    DeInitModuleManager(mm);
  }
  virtual bool with_config() { return false; }

  Player *stored(const char *name) {
    Player *p = pd->NewPlayer();
    astrncpy(p->name, name, sizeof(p->name));
    pd->Lock();
    LLAddLast(&pd->playerlist, p);
    pd->Unlock();
    return p;
  }
  Player *candidate() {
    Player *p = pd->NewPlayer();
    candidates.push_back(p);
    return p;
  }
  Zone *zone(const char *name, uint32_t sid, const char *ip, int port) {
    Zone *z = zd->NewZone();
    astrncpy(z->name, name, sizeof(z->name));
    z->serverid = sid;
    z->addr = addr(ip, port);
    zd->Lock();
    LLAddLast(&zd->zonelist, z);
    zd->Unlock();
    return z;
  }
  static sockaddr_in addr(const char *ip, int port) {
    sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
  }

  ModmanIface *mm = nullptr;
  PlayerIface *pd = nullptr;
  ZoneIface *zd = nullptr;
  std::vector<Player *> candidates;
  std::vector<Zone *> zcandidates;
};

TEST_F(RegistryTest, FirstIdentifiersAreZeroOneTwo) {
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(candidate()->pid, i);
    Zone *z = zd->NewZone();
    zcandidates.push_back(z);
    EXPECT_EQ(z->zid, i);
  }
}

TEST_F(RegistryTest, NewRecordIsZeroFilledWithMagicAndEmptyLinks) {
  Player *p = candidate();
  EXPECT_EQ(*static_cast<uint32_t *>(PPDATA(p, 0)), 0u);
  EXPECT_EQ(*static_cast<uint32_t *>(PPDATA(p, 4)), (uint32_t)MODMAN_MAGIC);
  EXPECT_EQ(p->name[0], '\0');
  EXPECT_EQ(p->zone, nullptr);
  EXPECT_TRUE(LLIsEmpty(&p->links));
  EXPECT_EQ(pd->FindPlayerByPID(p->pid), p);
  std::vector<unsigned char> zeros(4000 - 8, 0);
  EXPECT_EQ(memcmp(PPDATA(p, 8), zeros.data(), zeros.size()), 0);

  Zone *z = zd->NewZone();
  zcandidates.push_back(z);
  EXPECT_EQ(*static_cast<uint32_t *>(ZZDATA(z, 4)), (uint32_t)MODMAN_MAGIC);
  EXPECT_EQ(z->connected, 0);
  EXPECT_TRUE(LLIsEmpty(&z->links));
}

// The block of a freed record may be handed out again: what its last owner wrote must
// not show through, whether the record was a candidate or was listed.
TEST_F(RegistryTest, RecordsMadeAfterFreedOnesStartZeroFilled) {
  // More than the registry keeps for reuse.
  const int kMade = 40;
  for (bool listed : {false, true}) {
    SCOPED_TRACE(listed ? "listed" : "candidate");
    std::vector<Player *> used;
    for (int i = 0; i < kMade; i++) {
      Player *p = pd->NewPlayer();
      astrncpy(p->name, "ghost", sizeof p->name);
      memset(p->password, 'y', sizeof p->password);
      p->banned = 1;
      memset(PPDATA(p, 8), 0xAB, 4000 - 8);
      if (listed) {
        pd->Lock();
        LLAddLast(&pd->playerlist, p);
        pd->Unlock();
      }
      used.push_back(p);
    }
    for (Player *p : used) pd->FreePlayer(p);
    std::vector<unsigned char> zeros(4000 - 8, 0);
    for (int i = 0; i < kMade; i++) {
      Player *p = candidate();
      EXPECT_EQ(*static_cast<uint32_t *>(PPDATA(p, 4)), (uint32_t)MODMAN_MAGIC);
      EXPECT_EQ(p->name[0], '\0');
      EXPECT_EQ(p->password[0], '\0');
      EXPECT_EQ(p->banned, 0);
      EXPECT_TRUE(LLIsEmpty(&p->links));
      EXPECT_EQ(memcmp(PPDATA(p, 8), zeros.data(), zeros.size()), 0);
      EXPECT_EQ(pd->FindPlayerByPID(p->pid), p);
    }
    EXPECT_EQ(pd->FindPlayerByName("ghost"), nullptr);
  }
}

// Memory stays bounded by the most records held at once: the blocks of freed records,
// candidates or listed ones, are what later records are made in, over more records than
// one chunk of blocks holds.
TEST_F(RegistryTest, FreedBlocksAreWhatLaterRecordsAreMadeIn) {
  const int kHeld = 1500;
  std::set<void *> blocks;
  std::vector<Player *> held;
  for (int i = 0; i < kHeld; i++) {
    Player *p = i % 2 ? stored(("held" + std::to_string(i)).c_str()) : pd->NewPlayer();
    blocks.insert(p);
    held.push_back(p);
  }
  ASSERT_EQ(blocks.size(), (size_t)kHeld);
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    for (Player *p : held) pd->FreePlayer(p);
    held.clear();
    for (int i = 0; i < kHeld; i++) {
      Player *p = pd->NewPlayer();
      EXPECT_TRUE(blocks.count(p)) << "record " << i << " outside the freed blocks";
      held.push_back(p);
    }
    // A login's candidate, made and freed in turn, takes back the one block.
    Player *first = pd->NewPlayer();
    pd->FreePlayer(first);
    for (int i = 0; i < 100; i++) {
      Player *c = pd->NewPlayer();
      EXPECT_EQ(c, first);
      pd->FreePlayer(c);
    }
  }
  for (Player *p : held) pd->FreePlayer(p);
}

#ifdef BILLER_ADDRESS_SANITIZER
// The blocks stay in the registry's chunks once freed, so only the registry's own marks
// let AddressSanitizer report a record used after its free.
TEST_F(RegistryTest, ARecordUsedAfterItsFreeIsReported) {
  Player *p = pd->NewPlayer();
  pd->FreePlayer(p);
  EXPECT_DEATH(
      {
        volatile unsigned char *field = &p->connected;
        *field = 1;
      },
      "use-after-poison");
}
#endif

TEST_F(RegistryTest, FreedIdentifierWaitsTenSeconds) {
  for (int i = 0; i < 10; i++) candidate();
  pd->FreePlayer(candidates[5]);
  candidates.erase(candidates.begin() + 5);

  Player *now = candidate();
  EXPECT_NE(now->pid, 5);
  EXPECT_EQ(now->pid, 10);
  EXPECT_EQ(pd->FindPlayerByPID(5), nullptr);

  clock_shift_seconds(10);
  EXPECT_EQ(candidate()->pid, 5);
  EXPECT_EQ(candidate()->pid, 11);
}

TEST_F(RegistryTest, MostRecentlyFreedIdentifierComesBackFirst) {
  for (int i = 0; i < 8; i++) candidate();
  for (int id : {3, 7, 1}) {
    pd->FreePlayer(candidates[static_cast<size_t>(id)]);
    candidates[static_cast<size_t>(id)] = nullptr;
  }
  std::erase(candidates, nullptr);
  clock_shift_seconds(10);
  EXPECT_EQ(candidate()->pid, 1);
  EXPECT_EQ(candidate()->pid, 7);
  EXPECT_EQ(candidate()->pid, 3);
  EXPECT_EQ(candidate()->pid, 8);
}

TEST_F(RegistryTest, MapDoublesWhenEveryIdentifierIsInUse) {
  for (int i = 0; i < 256; i++) ASSERT_EQ(candidate()->pid, i);
  EXPECT_EQ(candidate()->pid, 256);
  EXPECT_EQ(pd->FindPlayerByPID(256), candidates.back());
  for (int i = 257; i < 512; i++) ASSERT_EQ(candidate()->pid, i);
  EXPECT_EQ(candidate()->pid, 512);
  EXPECT_EQ(pd->FindPlayerByPID(1023), nullptr);
}

TEST_F(RegistryTest, MapDoublesWhenEveryFreeIdentifierIsWaiting) {
  for (int i = 0; i < 256; i++) candidate();
  for (Player *p : candidates) pd->FreePlayer(p);
  candidates.clear();
  EXPECT_EQ(candidate()->pid, 256);
  // The waiting identifiers stay behind the new ones.
  clock_shift_seconds(10);
  EXPECT_EQ(candidate()->pid, 257);
}

// Reuse times, not the order of freeing, decide once the wall clock has stepped back:
// an identifier freed afterwards may come first, or after one freed before it. The
// steps are far wider than a second the real clock may pass meanwhile.
TEST_F(RegistryTest, AfterTheClockStepsBackTheLaterReuseTimeComesFirst) {
  for (int i = 0; i < 6; i++) candidate();
  auto release = [&](int id) {
    pd->FreePlayer(candidates[static_cast<size_t>(id)]);
    candidates[static_cast<size_t>(id)] = nullptr;
  };
  release(0);
  clock_shift_seconds(-30);
  release(1);
  release(2);
  // 1 and 2 are due, 0 waits twenty seconds more.
  clock_shift_seconds(20);
  EXPECT_EQ(candidate()->pid, 2);
  EXPECT_EQ(candidate()->pid, 1);
  EXPECT_EQ(candidate()->pid, 6);
  clock_shift_seconds(30);
  EXPECT_EQ(candidate()->pid, 0);

  release(3);
  clock_shift_seconds(-30);
  release(4);
  release(5);
  clock_shift_seconds(60);
  EXPECT_EQ(candidate()->pid, 3);
  EXPECT_EQ(candidate()->pid, 5);
  EXPECT_EQ(candidate()->pid, 4);
  EXPECT_EQ(candidate()->pid, 7);
  std::erase(candidates, nullptr);
}

// The free list as a list: freed identifiers pushed at its head, never-used ones
// inserted at its head when the map doubles, the first whose time has come handed out.
struct FreeListModel {
  struct Entry {
    int id;
    time_t reuse;
  };
  std::vector<Entry> list;
  int mapsize = 256;

  FreeListModel() {
    for (int i = 0; i < mapsize; i++) list.push_back({i, 0});
  }
  int take(time_t now) {
    for (size_t i = 0; i < list.size(); i++) {
      if (list[i].reuse <= now) {
        int id = list[i].id;
        list.erase(list.begin() + (long)i);
        return id;
      }
    }
    std::vector<Entry> fresh;
    for (int i = mapsize + 1; i < mapsize * 2; i++) fresh.push_back({i, 0});
    list.insert(list.begin(), fresh.begin(), fresh.end());
    mapsize *= 2;
    return mapsize / 2;
  }
  void push(int id, time_t now) { list.insert(list.begin(), {id, now + 10}); }
};

// Whether the registry's clock read one second throughout a call, as the model's did.
struct SameSecond {
  time_t before = current_time();
  bool held() const { return current_time() == before; }
};

TEST_F(RegistryTest, IdentifiersComeAsAWalkOfTheFreeListGivesThem) {
  std::mt19937 rng(2024);
  auto pick = [&](int n) { return (int)(rng() % (unsigned)n); };
  // A second that ends during a call leaves the model unsure of the registry's time,
  // so such a run is repeated on a fresh registry.
  for (int attempt = 0;; attempt++) {
    ASSERT_LT(attempt, 5) << "the clock kept changing its second during calls";
    FreeListModel model;
    std::vector<Player *> inuse;
    std::string mismatch;
    bool clean = true;
    for (int step = 0; step < 6000 && clean && mismatch.empty(); step++) {
      // Phases that mostly take and mostly free, so the map grows while freed
      // identifiers wait and they come back while never-used ones are left. The taking
      // phases outweigh the freeing ones, so the map grows past 1024 however fast real
      // seconds pass and release the waiting identifiers.
      int take = step / 600 % 2 ? 35 : 80;
      int r = pick(100);
      if (r < take) {
        SameSecond s;
        Player *p = pd->NewPlayer();
        clean = s.held();
        int expect = model.take(s.before);
        inuse.push_back(p);
        if (p->pid != expect || pd->FindPlayerByPID(p->pid) != p)
          mismatch = "step " + std::to_string(step) + ": got " + std::to_string(p->pid) +
                     ", a walk gives " + std::to_string(expect);
      } else if (r < 95) {
        if (inuse.empty()) continue;
        size_t i = (size_t)pick((int)inuse.size());
        Player *p = inuse[i];
        inuse[i] = inuse.back();
        inuse.pop_back();
        int id = p->pid;
        SameSecond s;
        pd->FreePlayer(p);
        clean = s.held();
        model.push(id, s.before);
      } else {
        clock_shift_seconds(pick(13));
      }
    }
    for (Player *p : inuse) pd->FreePlayer(p);
    if (clean) {
      EXPECT_EQ(mismatch, "");
      EXPECT_GE(model.mapsize, 1024);
      break;
    }
    mm->ReleaseInterface(pd);
    ASSERT_EQ(mm->UnloadModule("playerdata"), 0);
    ASSERT_EQ(mm->LoadModule_("<test> playerdata"), 0);
    pd = static_cast<PlayerIface *>(mm->GetInterface(I_PLAYER));
    ASSERT_NE(pd, nullptr);
  }
}

// A thread blocked on the registry gets in while a walk pauses, and the walker comes out
// of its pauses holding the lock once, as before them: one Unlock lets others in.
TEST_F(RegistryTest, YieldLockLetsAWaitingThreadInAndKeepsOneHold) {
  Player *alice = stored("Alice");
  std::atomic<bool> trying{false}, got{false};
  pd->Lock();
  std::thread waiter([&] {
    trying = true;
    pd->Lock();
    got = true;
    pd->Unlock();
  });
  while (!trying) std::this_thread::yield();
  while (!got) pd->YieldLock();
  waiter.join();
  pd->Unlock();
  Player *found = nullptr;
  std::thread other([&] { found = pd->FindPlayerByName("alice"); });
  other.join();
  EXPECT_EQ(found, alice);
}

TEST_F(RegistryTest, FindByPidOutOfRangeIsNull) {
  candidate();
  for (int id : {-1, 256, 1 << 30, INT32_MIN}) EXPECT_EQ(pd->FindPlayerByPID(id), nullptr) << id;
  EXPECT_EQ(zd->FindZoneByZID(-5), nullptr);
}

TEST_F(RegistryTest, FindPlayerByNameIgnoresCaseAndSkipsCandidates) {
  Player *alice = stored("Alice");
  Player *full = stored("ABCDEFGHIJKLMNOPQRSTUVWXYZ012345");
  Player *cand = candidate();
  astrncpy(cand->name, "Bob", sizeof(cand->name));
  memcpy(full->name, "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", 32);

  struct {
    const char *query;
    Player *expect;
  } cases[] = {
      {"Alice", alice},
      {"ALICE", alice},
      {"aLiCe", alice},
      {"Alic", nullptr},
      {"Alice ", nullptr},
      {"Bob", nullptr},
      {"abcdefghijklmnopqrstuvwxyz012345", full},
      {"abcdefghijklmnopqrstuvwxyz0123456", nullptr},
      {"", nullptr},
  };
  for (auto &c : cases) EXPECT_EQ(pd->FindPlayerByName(c.query), c.expect) << c.query;
}

TEST_F(RegistryTest, FirstListedNameWinsAndCaseChangeKeepsIt) {
  Player *first = stored("twin");
  Player *second = stored("TWIN");
  EXPECT_EQ(pd->FindPlayerByName("Twin"), first);
  memcpy(first->name, "TwIn", 4);
  EXPECT_EQ(pd->FindPlayerByName("twin"), first);
  EXPECT_EQ(pd->FindPlayerByName("TWIN"), first);

  pd->FreePlayer(first);
  EXPECT_EQ(pd->FindPlayerByName("twin"), second);
}

std::vector<void *> list_of(LinkedList *l) {
  std::vector<void *> v;
  for (Link *k = LLGetHead(l); k; k = k->next) v.push_back(k->data);
  return v;
}

TEST_F(RegistryTest, FreeingUnlistsRecordsListedSinceTheLastLookup) {
  Player *a = stored("a");
  Player *b = stored("b");
  // Listed and freed with no lookup between.
  pd->FreePlayer(stored("gone"));
  EXPECT_EQ(list_of(&pd->playerlist), (std::vector<void *>{a, b}));
  EXPECT_EQ(pd->FindPlayerByName("gone"), nullptr);

  Player *c = stored("c");
  pd->FreePlayer(candidate());
  candidates.pop_back();
  EXPECT_EQ(list_of(&pd->playerlist), (std::vector<void *>{a, b, c}));
  Player *d = stored("d");
  pd->FreePlayer(c);
  EXPECT_EQ(list_of(&pd->playerlist), (std::vector<void *>{a, b, d}));
  EXPECT_EQ(pd->FindPlayerByName("d"), d);

  // Put at the head rather than appended.
  Player *e = pd->NewPlayer();
  pd->Lock();
  LLAddFirst(&pd->playerlist, e);
  pd->Unlock();
  pd->FreePlayer(candidate());
  candidates.pop_back();
  pd->FreePlayer(e);
  pd->FreePlayer(a);
  EXPECT_EQ(list_of(&pd->playerlist), (std::vector<void *>{b, d}));
  EXPECT_EQ(pd->FindPlayerByName("a"), nullptr);
  EXPECT_EQ(pd->FindPlayerByName("b"), b);

  Zone *z = zone("z", 1, "10.0.0.1", 1);
  Zone *zc = zd->NewZone();
  zd->FreeZone(zc);
  EXPECT_EQ(list_of(&zd->zonelist), (std::vector<void *>{z}));
  zd->FreeZone(z);
  EXPECT_TRUE(LLIsEmpty(&zd->zonelist));
  EXPECT_EQ(zd->FindZoneBySID(1), nullptr);
}

TEST_F(RegistryTest, PlayerDataBlocksAreFirstFit) {
  EXPECT_EQ(pd->AllocatePlayerData(5), 8);
  EXPECT_EQ(pd->AllocatePlayerData(4), 16);
  int c = pd->AllocatePlayerData(8);
  EXPECT_EQ(c, 20);
  EXPECT_EQ(pd->AllocatePlayerData(4), 28);

  pd->FreePlayerData(16);
  EXPECT_EQ(pd->AllocatePlayerData(8), 32);
  EXPECT_EQ(pd->AllocatePlayerData(3), 16);

  pd->FreePlayerData(c);
  pd->FreePlayerData(12345);
  EXPECT_EQ(pd->AllocatePlayerData(6), 20);
}

TEST_F(RegistryTest, DataRequestLargerThanWhatIsLeftFails) {
  for (int bad : {0, -4, INT32_MIN}) EXPECT_EQ(pd->AllocatePlayerData(bad), -1) << bad;
  EXPECT_EQ(pd->AllocatePlayerData(4000 - 8 + 1), -1);
  EXPECT_EQ(pd->AllocatePlayerData(4000 - 8), 8);
  EXPECT_EQ(pd->AllocatePlayerData(1), -1);
  pd->FreePlayerData(8);
  EXPECT_EQ(zd->AllocateZoneData(4), 8);
  EXPECT_EQ(zd->AllocateZoneData(5000), -1);
}

TEST_F(RegistryTest, NewBlockIsZeroedInExistingRecords) {
  Player *p = stored("filled");
  Player *cand = candidate();
  int off = pd->AllocatePlayerData(16);
  memset(PPDATA(p, off), 0xAB, 16);
  memset(PPDATA(cand, off), 0xAB, 16);
  pd->FreePlayerData(off);

  ASSERT_EQ(pd->AllocatePlayerData(12), off);
  const unsigned char zeros[12] = {};
  EXPECT_EQ(memcmp(PPDATA(p, off), zeros, 12), 0);
  EXPECT_EQ(memcmp(PPDATA(cand, off), zeros, 12), 0);
  // Bytes past the new block are the freed block's and stay as they were.
  EXPECT_EQ(*static_cast<unsigned char *>(PPDATA(p, off + 12)), 0xAB);
  EXPECT_EQ(*static_cast<uint32_t *>(PPDATA(p, 4)), (uint32_t)MODMAN_MAGIC);

  Zone *z = zone("z", 1, "10.0.0.1", 1);
  int zoff = zd->AllocateZoneData(4);
  memset(ZZDATA(z, zoff), 0xCD, 4);
  zd->FreeZoneData(zoff);
  ASSERT_EQ(zd->AllocateZoneData(4), zoff);
  EXPECT_EQ(*static_cast<uint32_t *>(ZZDATA(z, zoff)), 0u);
}

TEST_F(RegistryTest, FindZoneBySidReturnsTheOneListedFirst) {
  Zone *a = zone("a", 7, "10.0.0.1", 5000);
  Zone *b = zone("b", 7, "10.0.0.2", 5000);
  zone("c", 8, "10.0.0.3", 5000);
  EXPECT_EQ(zd->FindZoneBySID(7), a);
  EXPECT_EQ(zd->FindZoneBySID(9), nullptr);
  zd->FreeZone(a);
  EXPECT_EQ(zd->FindZoneBySID(7), b);
}

TEST_F(RegistryTest, FindZoneByWiComparesAddressAndPortOnly) {
  Zone *a = zone("a", 1, "192.168.1.10", 6000);
  sockaddr_in q = addr("192.168.1.10", 6000);
  q.sin_family = 0;
  memset(q.sin_zero, 0x55, sizeof(q.sin_zero));
  EXPECT_EQ(zd->FindZoneByWI(&q), a);
  q = addr("192.168.1.10", 6001);
  EXPECT_EQ(zd->FindZoneByWI(&q), nullptr);
  q = addr("192.168.1.11", 6000);
  EXPECT_EQ(zd->FindZoneByWI(&q), nullptr);
  Zone *cand = zd->NewZone();
  zcandidates.push_back(cand);
  cand->addr = addr("192.168.1.12", 6000);
  q = cand->addr;
  EXPECT_EQ(zd->FindZoneByWI(&q), nullptr);
}

TEST_F(RegistryTest, LoggedOffZoneIsStillFound) {
  Zone *z = zone("Away", 42, "10.1.1.1", 7000);
  z->connected = 1;
  sockaddr_in q = z->addr;
  ASSERT_EQ(zd->FindZoneByWI(&q), z);
  z->connected = 0;
  EXPECT_EQ(zd->FindZoneByWI(&q), z);
  EXPECT_EQ(zd->FindZoneBySID(42), z);
  EXPECT_EQ(zd->FindZoneByName("away"), z);
}

TEST_F(RegistryTest, ZoneLoginMovesTheAddressLookup) {
  Zone *old = zone("old", 1, "10.0.0.1", 5000);
  Zone *later = zone("later", 2, "10.0.0.2", 5000);
  sockaddr_in a1 = old->addr, a2 = later->addr, a3 = addr("10.0.0.3", 5000);
  ASSERT_EQ(zd->FindZoneByWI(&a1), old);
  ASSERT_EQ(zd->FindZoneByWI(&a2), later);

  // A login finds the stored zone by its ServerID and gives it the new address.
  zd->FindZoneBySID(1)->addr = a3;
  EXPECT_EQ(zd->FindZoneByWI(&a1), nullptr);
  EXPECT_EQ(zd->FindZoneByWI(&a3), old);

  // Taking over the address that a zone listed later still holds.
  zd->FindZoneBySID(1)->addr = a2;
  EXPECT_EQ(zd->FindZoneByWI(&a2), old);
  EXPECT_EQ(zd->FindZoneByWI(&a3), nullptr);

  zd->FindZoneBySID(1)->addr = a1;
  astrncpy(zd->FindZoneBySID(1)->name, "renamed", sizeof(old->name));
  EXPECT_EQ(zd->FindZoneByWI(&a2), later);
  EXPECT_EQ(zd->FindZoneByName("old"), nullptr);
  EXPECT_EQ(zd->FindZoneByName("RENAMED"), old);
}

// The lookups must give what a walk of the list from its head gives, whatever the
// order of appends, frees, logins and lookups.
Player *walk_player(PlayerIface *pd, const char *name) {
  for (Link *l = LLGetHead(&pd->playerlist); l; l = l->next) {
    Player *p = static_cast<Player *>(l->data);
    if (strlen(name) <= sizeof(p->name) && !strncasecmp(p->name, name, sizeof(p->name))) return p;
  }
  return nullptr;
}

Zone *walk_zone_name(ZoneIface *zd, const char *name) {
  for (Link *l = LLGetHead(&zd->zonelist); l; l = l->next) {
    Zone *z = static_cast<Zone *>(l->data);
    if (strlen(name) <= sizeof(z->name) && !strncasecmp(z->name, name, sizeof(z->name))) return z;
  }
  return nullptr;
}

Zone *walk_zone_addr(ZoneIface *zd, const sockaddr_in *a) {
  for (Link *l = LLGetHead(&zd->zonelist); l; l = l->next) {
    Zone *z = static_cast<Zone *>(l->data);
    if (z->addr.sin_addr.s_addr == a->sin_addr.s_addr && z->addr.sin_port == a->sin_port) return z;
  }
  return nullptr;
}

TEST_F(RegistryTest, LookupsEqualAWalkOfTheList) {
  const char *names[] = {"ann", "Bo", "cy", "DEE", "eve", "Fay", "gus", "hal"};
  const int nnames = 8;
  std::vector<sockaddr_in> addrs;
  for (int i = 0; i < 6; i++) addrs.push_back(addr(i % 2 ? "10.0.0.1" : "10.0.0.2", 5000 + i / 2));

  enum Op { ADD_PLAYER, RECASE_PLAYER, FREE_PLAYER, ADD_ZONE, MOVE_ZONE, RENAME_ZONE, FREE_ZONE };
  std::mt19937 rng(12345);
  auto pick = [&](int n) { return (int)(rng() % (unsigned)n); };
  std::vector<int> sids;

  for (int step = 0; step < 4000; step++) {
    Op op = static_cast<Op>(pick(7));
    switch (op) {
      case ADD_PLAYER:
        stored(names[pick(nnames)]);
        break;
      case RECASE_PLAYER: {
        Player *p = pd->FindPlayerByName(names[pick(nnames)]);
        if (p)
          for (char &ch : p->name) ch = (char)(pick(2) ? toupper(ch) : tolower(ch));
        break;
      }
      case FREE_PLAYER: {
        Player *p = pd->FindPlayerByName(names[pick(nnames)]);
        if (p && pick(4) == 0) pd->FreePlayer(p);
        break;
      }
      case ADD_ZONE: {
        Zone *z = zone(names[pick(nnames)], (uint32_t)step, "0.0.0.0", 0);
        if (pick(2)) z->addr = addrs[static_cast<size_t>(pick((int)addrs.size()))];
        sids.push_back(step);
        break;
      }
      case MOVE_ZONE:
      case RENAME_ZONE: {
        if (sids.empty()) break;
        Zone *z =
            pick(2) ? zd->FindZoneBySID((uint32_t)sids[static_cast<size_t>(pick((int)sids.size()))])
                    : zd->FindZoneByZID(pick(64));
        if (!z) break;
        if (op == MOVE_ZONE)
          z->addr = addrs[static_cast<size_t>(pick((int)addrs.size()))];
        else
          astrncpy(z->name, names[pick(nnames)], sizeof(z->name));
        break;
      }
      case FREE_ZONE: {
        sockaddr_in a = addrs[static_cast<size_t>(pick((int)addrs.size()))];
        Zone *z = zd->FindZoneByWI(&a);
        if (z && pick(4) == 0) zd->FreeZone(z);
        break;
      }
    }

    for (const char *n : names) {
      ASSERT_EQ(pd->FindPlayerByName(n), walk_player(pd, n)) << "step " << step << " " << n;
      ASSERT_EQ(zd->FindZoneByName(n), walk_zone_name(zd, n)) << "step " << step << " " << n;
    }
    for (const sockaddr_in &a : addrs)
      ASSERT_EQ(zd->FindZoneByWI(&a), walk_zone_addr(zd, &a)) << "step " << step;
  }
  EXPECT_GT(LLCount(&pd->playerlist), 100);
  EXPECT_GT(LLCount(&zd->zonelist), 100);
}

std::string ascii_lower(std::string s) {
  for (char &c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The search by part of a name as its rule reads, in one walk of the list.
Player *walk_part(PlayerIface *pd, const std::string &text) {
  std::string t = ascii_lower(text);
  Player *best = nullptr;
  size_t bestat = 0;
  for (Link *l = LLGetHead(&pd->playerlist); l; l = l->next) {
    Player *p = static_cast<Player *>(l->data);
    if (!p->zone) continue;
    std::string n = ascii_lower(std::string(p->name, strnlen(p->name, sizeof(p->name))));
    if (n == t) return p;
    size_t at = n.empty() ? std::string::npos : n.find(t);
    if (at != std::string::npos && (!best || at < bestat)) {
      best = p;
      bestat = at;
    }
  }
  return best;
}

TEST_F(RegistryTest, SearchByPartEqualsAWalkOfTheList) {
  Zone *z = zone("Zed", 1, "0.0.0.0", 0);
  std::mt19937 rng(2026);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  // Few letters, so that names share parts and positions tie.
  auto word = [&](size_t len) {
    std::string w;
    for (size_t i = 0; i < len; i++) w += "abAB"[pick(4)];
    return w;
  };
  std::vector<Player *> mine;
  auto store = [&](const std::string &name) {
    Player *p = pd->NewPlayer();
    memcpy(p->name, name.data(), std::min(name.size(), sizeof(p->name)));
    p->zone = pick(4) ? z : nullptr;
    pd->Lock();
    LLAddLast(&pd->playerlist, p);
    pd->Unlock();
    mine.push_back(p);
  };
  auto check = [&](const std::string &q, int step) {
    pd->Lock();
    Player *got = pd->FindPlayerByPart(q.c_str());
    Player *want = walk_part(pd, q);
    pd->Unlock();
    ASSERT_EQ(got, want) << "step " << step << " [" << q << "]";
  };
  auto steps = [&](int from, int to) {
    for (int step = from; step < to; step++) {
      size_t op = pick(8);
      if (op < 3 || mine.empty()) {
        // Now and then a name that fills the field.
        store(pick(10) ? word(pick(7)) : word(sizeof(Player::name)));
      } else if (op == 3) {
        size_t i = pick(mine.size());
        pd->FreePlayer(mine[i]);
        mine.erase(mine.begin() + static_cast<long>(i));
      } else {
        Player *p = mine[pick(mine.size())];
        pd->Lock();
        if (op == 4)
          p->zone = p->zone ? nullptr : z;
        else
          for (char &c : p->name)
            if (c >= 'a' && c <= 'z' && pick(2)) c = static_cast<char>(c - 'a' + 'A');
        pd->Unlock();
      }
      for (int q = 0; q < 6; q++) check(word(pick(6)), step);
      check(word(sizeof(Player::name) + 1), step);
      if (HasFatalFailure()) return;
    }
  };
  steps(0, 3000);
  // Past the first slices of a search.
  for (int i = 0; i < 10000; i++) store(word(5 + pick(6)));
  steps(3000, 3100);
}

// The oldest players, often the best answer so far, are freed while searches hand the
// lock on between slices; each answer is still the one a walk of the list gives then.
TEST_F(RegistryTest, SearchByPartSurvivesRecordsFreedWhileItHandsTheLockOn) {
  Zone *z = zone("Zed", 1, "0.0.0.0", 0);
  auto store = [&](size_t i) {
    Player *p = pd->NewPlayer();
    std::string name = std::string(1 + i % 5, 'x') + "arge" + std::to_string(i);
    astrncpy(p->name, name.c_str(), sizeof(p->name));
    p->zone = z;
    pd->Lock();
    LLAddLast(&pd->playerlist, p);
    pd->Unlock();
    return p;
  };
  std::vector<Player *> fill;
  for (size_t i = 0; i < 10000; i++) fill.push_back(store(i));
  // Searches are numbered; the churn reads which one holds the lock and waits for that one
  // to end, which it cannot miss the way it could miss a flag that is down for a moment.
  std::atomic<bool> done{false};
  std::atomic<int> started{0}, ended{0};
  // Each free is started while a search holds the lock, so that it waits for one of the
  // search's pauses.
  std::thread churn([&] {
    for (size_t i = 0; i < 300; i++) {
      int s;
      while ((s = started) == ended) std::this_thread::yield();
      pd->FreePlayer(fill[i]);
      fill.push_back(store(10000 + i));
      while (ended < s) std::this_thread::yield();
    }
    done = true;
  });
  int searches = 0;
  bool right = true;
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (right && !done && std::chrono::steady_clock::now() < give_up) {
    pd->Lock();
    started = ++searches;
    // Time for the free to reach the lock; a search that starts sooner checks less.
    auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(300);
    while (std::chrono::steady_clock::now() < until) std::this_thread::yield();
    Player *got = pd->FindPlayerByPart("ARGE");
    right = got && got == walk_part(pd, "arge");
    ended = searches;
    pd->Unlock();
  }
  bool finished = done;
  // Lets a churn left behind run out without waiting for searches.
  ended = INT_MAX;
  churn.join();
  EXPECT_TRUE(right) << "after " << searches << " searches";
  EXPECT_TRUE(!right || finished) << "the frees did not finish in " << searches << " searches";
}

TEST_F(RegistryTest, PointerCallbacksSeeCreationAndFreeing) {
  mm->RegCallback(CB_PLAYERPOINTER, reinterpret_cast<void *>(on_playerpointer));
  mm->RegCallback(CB_ZONEPOINTER, reinterpret_cast<void *>(on_zonepointer));
  Player *p = pd->NewPlayer();
  Zone *z = zd->NewZone();
  pd->FreePlayer(p);
  zd->FreeZone(z);
  mm->UnregCallback(CB_PLAYERPOINTER, reinterpret_cast<void *>(on_playerpointer));
  mm->UnregCallback(CB_ZONEPOINTER, reinterpret_cast<void *>(on_zonepointer));

  std::vector<std::pair<void *, int>> expect = {{p, 1}, {z, 1}, {p, 0}, {z, 0}};
  EXPECT_EQ(pointer_calls, expect);
}

TEST_F(RegistryTest, UnloadIsRefusedWhileReferenced) {
  Player *p = stored("keeper");
  Zone *z = zone("zkeeper", 3, "10.0.0.1", 1);
  EXPECT_NE(mm->UnloadModule("playerdata"), 0);
  EXPECT_NE(mm->UnloadModule("zonedata"), 0);
  EXPECT_EQ(pd->FindPlayerByName("keeper"), p);
  EXPECT_EQ(zd->FindZoneBySID(3), z);
  EXPECT_EQ(pd->head.refcount, 1);

  // Released, the registry unloads, frees its stored records and loads afresh.
  mm->ReleaseInterface(pd);
  mm->ReleaseInterface(zd);
  EXPECT_EQ(mm->UnloadModule("zonedata"), 0);
  EXPECT_EQ(mm->UnloadModule("playerdata"), 0);
  EXPECT_EQ(mm->GetInterface(I_PLAYER), nullptr);
  ASSERT_EQ(mm->LoadModule_("<test> playerdata"), 0);
  ASSERT_EQ(mm->LoadModule_("<test> zonedata"), 0);
  pd = static_cast<PlayerIface *>(mm->GetInterface(I_PLAYER));
  zd = static_cast<ZoneIface *>(mm->GetInterface(I_ZONE));
  EXPECT_TRUE(LLIsEmpty(&pd->playerlist));
  EXPECT_EQ(pd->FindPlayerByName("keeper"), nullptr);
  EXPECT_EQ(zd->FindZoneBySID(3), nullptr);
  EXPECT_EQ(candidate()->pid, 0);
}

TEST_F(RegistryTest, ConcurrentUseKeepsIdentifiersAndListsConsistent) {
  const int threads = 4, per = 300;
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; t++) {
    ts.emplace_back([this, t] {
      for (int i = 0; i < per; i++) {
        char name[32];
        snprintf(name, sizeof(name), "t%d_%d", t, i);
        Player *c = pd->NewPlayer();
        pd->FreePlayer(c);
        stored(name);
        EXPECT_NE(pd->FindPlayerByName(name), nullptr);
        if (i % 50 == 0) pd->FreePlayerData(pd->AllocatePlayerData(8));
      }
    });
  }
  for (auto &th : ts) th.join();

  std::set<int> ids;
  pd->Lock();
  for (Link *l = LLGetHead(&pd->playerlist); l; l = l->next) {
    Player *p = static_cast<Player *>(l->data);
    ids.insert(p->pid);
    EXPECT_EQ(pd->FindPlayerByPID(p->pid), p);
    EXPECT_EQ(pd->FindPlayerByName(p->name), p);
  }
  pd->Unlock();
  EXPECT_EQ(ids.size(), (size_t)(threads * per));
}

class RegistryConfigTest : public RegistryTest {
 protected:
  RegistryConfigTest() { fake_space = 64; }
  bool with_config() override { return true; }
};

TEST_F(RegistryConfigTest, DataAreaSizeComesFromTheConfiguration) {
  EXPECT_EQ(fakecfg.head.refcount, 0);
  EXPECT_EQ(pd->AllocatePlayerData(fake_space - 8 + 1), -1);
  EXPECT_EQ(pd->AllocatePlayerData(fake_space - 8), 8);
  EXPECT_EQ(zd->AllocateZoneData(fake_space - 4), -1);
  EXPECT_EQ(zd->AllocateZoneData(fake_space - 8), 8);
}

}  // namespace

namespace {

class RegistryTinyAreaTest : public RegistryConfigTest {
 protected:
  RegistryTinyAreaTest() { fake_space = 6; }
};

TEST_F(RegistryTinyAreaTest, AreaWithoutRoomForTheMagicLeavesTheRecordAlone) {
  Player *p = candidate();
  const unsigned char *bytes = reinterpret_cast<const unsigned char *>(p);
  EXPECT_EQ(bytes[sizeof(Player) - 1], 0);
  const unsigned char zeros[6] = {};
  EXPECT_EQ(memcmp(PPDATA(p, 0), zeros, sizeof(zeros)), 0);
  EXPECT_EQ(pd->AllocatePlayerData(4), -1);
  EXPECT_EQ(p->banned, 0);
}

}  // namespace
