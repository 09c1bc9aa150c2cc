/*
 * Wraps the clocks, the heap, fatal exit and file mapping. Ticks and milliseconds come from the
 * monotonic clock and current_time from the wall clock, each with its own offset, so shifting one
 * leaves the other alone. The allocators end the process through Error when memory runs out, so
 * their callers do not test for null.
 */
#include "util/util.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

// ---------------------------------------------------------------------- time

static std::atomic<long long> millis_offset{0};
static std::atomic<long long> seconds_offset{0};

static long long monotonic_millis() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000 +
         millis_offset.load(std::memory_order_relaxed);
}

int current_ticks() {
  // A tick is 10 ms: 1234 ms gives 123, and -5 ms gives 0 - 1 = -1 rather than sharing tick 0 with
  // 5 ms.
  long long ms = monotonic_millis();
  // Floor division, so that a negative test offset still counts upwards evenly.
  long long t = ms / 10 - (ms % 10 < 0 ? 1 : 0);
  return TICK_MAKE(t);
}

int current_millis() {
  return TICK_MAKE(monotonic_millis());
}

time_t current_time() {
  return time(nullptr) + static_cast<time_t>(seconds_offset.load(std::memory_order_relaxed));
}

void fullsleep(int millis) {
  if (millis <= 0) return;
  struct timespec ts;
  ts.tv_sec = millis / 1000;
  ts.tv_nsec = static_cast<long>(millis % 1000) * 1000000;
  // nanosleep writes the time left back into ts, so a signal does not shorten the sleep.
  while (nanosleep(&ts, &ts) == -1 && errno == EINTR) {
  }
}

// Shifts add up over calls; a second one does not replace the first.
void clock_shift_millis(long long millis) {
  millis_offset.fetch_add(millis, std::memory_order_relaxed);
}

void clock_shift_seconds(long long seconds) {
  seconds_offset.fetch_add(seconds, std::memory_order_relaxed);
}

// ------------------------------------------------------ memory, fatal errors

void *amalloc(size_t bytes) {
  // Memory comes zeroed, and callers such as SCAlloc rely on it for fields they leave unset. Zero
  // bytes are raised to one, so a null result can only mean failure.
  void *p = calloc(1, bytes ? bytes : 1);
  if (!p) Error(EXIT_OUT_OF_MEMORY, "malloc error: requested %zu bytes\n", bytes);
  return p;
}

void *arealloc(void *p, size_t bytes) {
  // Unlike amalloc, the bytes gained by growing are not zeroed.
  void *q = realloc(p, bytes ? bytes : 1);
  if (!q) Error(EXIT_OUT_OF_MEMORY, "realloc error: requested %zu bytes\n", bytes);
  return q;
}

char *astrdup(const char *s) {
  if (!s) return nullptr;
  char *r = strdup(s);
  if (!r) Error(EXIT_OUT_OF_MEMORY, "strdup error\n");
  return r;
}

void afree(const void *p) {
  free(const_cast<void *>(p));
}

void Error(int status, const char *fmt, ...) {
  va_list args;
  fprintf(stderr, "Unrecoverable error (%i): ", status);
  va_start(args, fmt);
  vfprintf(stderr, fmt, args);
  va_end(args);
  fputc('\n', stderr);
  fflush(stderr);
  // Any thread may end the process here; other threads must not run exit handlers meanwhile.
  _exit(status);
}

// ---------------------------------------------------------------- mapped file

MappedFile *MapFile(const char *name, int writable) {
  int fd = open(name, (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  // The length field is 32 bits wide, so larger files cannot be described.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
      static_cast<unsigned long long>(st.st_size) > UINT32_MAX) {
    close(fd);
    return nullptr;
  }
  void *data = mmap(nullptr, static_cast<size_t>(st.st_size),
                    writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
  if (data == MAP_FAILED) {
    close(fd);
    return nullptr;
  }
  // The descriptor stays open with the mapping until UnmapFile releases both. Changes made through
  // a writable mapping reach the file itself, as it is MAP_SHARED.
  MappedFile *mf = static_cast<MappedFile *>(amalloc(sizeof(MappedFile)));
  mf->data = data;
  mf->len = static_cast<uint32_t>(st.st_size);
  mf->lastw = static_cast<uint32_t>(st.st_mtime);
  mf->file = fd;
  mf->mapping = 0;
  return mf;
}

int UnmapFile(MappedFile *mf) {
  if (!mf) return 0;
  munmap(mf->data, mf->len);
  close(mf->file);
  afree(mf);
  return 0;
}

int MapFlush(MappedFile *mf) {
  // Waits until the data is written; 1 means success, the reverse of msync's own result.
  return msync(mf->data, mf->len, MS_SYNC) == 0;
}
