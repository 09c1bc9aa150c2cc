// The module stacks the tests and benchmarks load, by name, each in its load order (a
// module after the modules it needs). A test that leaves a module out on purpose, to see
// the load fail, spells its own list instead.
#pragma once

#include <array>
#include <cstddef>

namespace stacks {

// The stacks one after another, as one stack.
template <size_t... N>
constexpr std::array<const char *, (N + ...)> join(const std::array<const char *, N> &...parts) {
  std::array<const char *, (N + ...)> out{};
  size_t i = 0;
  auto put = [&](const auto &part) {
    for (const char *m : part) out[i++] = m;
  };
  (put(parts), ...);
  return out;
}

// The main loop and the settings, for a program with a log of its own; and with the log:
// what nearly every module needs.
inline constexpr std::array<const char *, 2> kLoopConfig = {"mainloop", "config"};
inline constexpr auto kConfig = join(std::array{"logman"}, kLoopConfig);
// With the player and zone registries.
inline constexpr auto kRecords = join(kConfig, std::array{"playerdata", "zonedata"});
// With the statement queue, and with the records' loads and saves over it.
inline constexpr auto kSql = join(kRecords, std::array{"sql"});
inline constexpr auto kDataSql = join(kSql, std::array{"data_sql"});
// With the password checks.
inline constexpr auto kPassword = join(kRecords, std::array{"password"});
// The capabilities over the player registry.
inline constexpr auto kCapman = join(kConfig, std::array{"playerdata", "capman"});

// The core protocol and the cipher over the network.
inline constexpr std::array<const char *, 3> kProtocol = {"net", "proto_core", "enc_zun"};
// Texts to players over the network.
inline constexpr std::array<const char *, 4> kText = {"logman", "net", "playerdata", "text"};
// What the command manager needs besides the main loop and the settings.
inline constexpr std::array<const char *, 4> kBelowCmdmanParts = {"net", "playerdata", "text",
                                                                  "capman"};
inline constexpr auto kBelowCmdman = join(kConfig, kBelowCmdmanParts);
// The command manager and what it needs, under a log of the program's own.
inline constexpr auto kCmdmanQuiet = join(kLoopConfig, kBelowCmdmanParts, std::array{"cmdman"});

// What the zones' messages pass through below the billing module.
inline constexpr std::array<const char *, 7> kZoneSide = {
    "net", "proto_core", "playerdata", "zonedata", "text", "capman", "cmdman"};
inline constexpr auto kBilling = join(kConfig, kZoneSide, std::array{"billing"});
// With the console's log sink.
inline constexpr auto kBillingConsole =
    join(std::array{"logman", "log_console"}, kLoopConfig, kZoneSide, std::array{"billing"});

// The messaging modules with the commands they register.
inline constexpr auto kMessaging =
    join(kConfig, kBelowCmdmanParts, std::array{"cmdman", "privs", "squads", "chats"});
// The private messages with squads, and squads with chats, under a log of the program's own.
inline constexpr auto kPrivSquadsQuiet = join(kCmdmanQuiet, std::array{"privs", "squads"});
inline constexpr auto kSquadsChatsQuiet = join(kCmdmanQuiet, std::array{"squads", "chats"});
// The built-in staff commands.
inline constexpr auto kUsercmd = join(
    kConfig, std::array{"net", "playerdata", "zonedata", "text", "capman", "cmdman", "usercmd"});

}  // namespace stacks
