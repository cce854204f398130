// Counts a program's flushes and the time they take, for the benchmark report: preload it
// (LD_PRELOAD=build-bench/bench/flush_counter.so) and each process that flushed appends one line
// to $FLUSH_COUNTER_LOG (default /tmp/flush_counter.log) when it exits. The product's flushes are
// syncfs calls before index batches commit, fdatasync/fsync for config.json and the folder marker.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

enum { kSyncfs, kFsync, kFdatasync, kKinds };
static const char* const kNames[kKinds] = {"syncfs", "fsync", "fdatasync"};
static long calls[kKinds];
static double seconds[kKinds];

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static int timed(int kind, const char* name, int fd) {
  int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, name);
  const double started = now();
  const int result = real(fd);
  seconds[kind] += now() - started;
  ++calls[kind];
  return result;
}

int syncfs(int fd) { return timed(kSyncfs, "syncfs", fd); }
int fsync(int fd) { return timed(kFsync, "fsync", fd); }
int fdatasync(int fd) { return timed(kFdatasync, "fdatasync", fd); }

__attribute__((destructor)) static void report(void) {
  if (!calls[kSyncfs] && !calls[kFsync] && !calls[kFdatasync]) return;
  const char* path = getenv("FLUSH_COUNTER_LOG");
  FILE* out = fopen(path ? path : "/tmp/flush_counter.log", "a");
  if (!out) return;
  fprintf(out, "pid %d", (int)getpid());
  for (int k = 0; k < kKinds; ++k) fprintf(out, " %s %ld %.3f s", kNames[k], calls[k], seconds[k]);
  fputc('\n', out);
  fclose(out);
}
