// The server's exit statuses, which tools/supervise.sh reads as well (it carries the same
// numbers; tests/tools/exit_status_test.sh checks that they agree). The numbers are what
// operators' scripts see, so they never change.
#pragma once

// After the shutdown command (or SIGINT, SIGTERM): stopped for good.
inline constexpr int EXIT_STOP = 1;
// After the recycle command: the supervisor starts the server again.
inline constexpr int EXIT_RESTART = 2;
// A module or setting failed the start-up; nothing was answered.
inline constexpr int EXIT_STARTUP_FAILED = 4;
// Memory (or a thread, or a descriptor) could not be had.
inline constexpr int EXIT_OUT_OF_MEMORY = 5;

// biller --check found nothing wrong; biller --version.
inline constexpr int EXIT_OK = 0;
// biller --check found something wrong, one line per finding.
inline constexpr int EXIT_CHECK_FAILED = 1;
// An argument the server does not take; the usage went to standard error.
inline constexpr int EXIT_USAGE = 2;
