/* A library window tests preload into the companion to move its wall clock
 * forward while it runs: every reading of the real-time clock by a program
 * named KorvalinCompanion gets the whole seconds written in the file
 * $KORVALIN_CLOCK_SHIFT_FILE added (0 while the file is missing). The file
 * is read again at most every 50 ms. Other programs (the daemon the
 * companion starts inherits the preload) and the monotonic clocks are left
 * alone, so timers and the daemon's own times stay true. */

#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

typedef int (*clock_gettime_fn)(clockid_t, struct timespec*);

static atomic_llong shift_seconds;
static atomic_llong read_at_ms = -1000000;

static clock_gettime_fn real_clock_gettime(void) {
  static _Atomic(clock_gettime_fn) real;
  clock_gettime_fn fn = atomic_load(&real);
  if (fn == NULL) {
    fn = (clock_gettime_fn)dlsym(RTLD_NEXT, "clock_gettime");
    atomic_store(&real, fn);
  }
  return fn;
}

static int shifted_program(void) {
  return strcmp(program_invocation_short_name, "KorvalinCompanion") == 0;
}

static long long current_shift(void) {
  const char* path = getenv("KORVALIN_CLOCK_SHIFT_FILE");
  if (path == NULL || !shifted_program()) return 0;
  struct timespec now;
  if (real_clock_gettime()(CLOCK_MONOTONIC, &now) != 0) return atomic_load(&shift_seconds);
  const long long now_ms = (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
  if (now_ms - atomic_load(&read_at_ms) >= 50) {
    atomic_store(&read_at_ms, now_ms);
    const int saved_errno = errno;
    long long seconds = 0;
    FILE* file = fopen(path, "re");
    if (file != NULL) {
      if (fscanf(file, "%lld", &seconds) != 1) seconds = 0;
      fclose(file);
    }
    errno = saved_errno;
    atomic_store(&shift_seconds, seconds);
  }
  return atomic_load(&shift_seconds);
}

static int is_wall_clock(clockid_t clock) {
  return clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE;
}

int clock_gettime(clockid_t clock, struct timespec* ts) {
  const int result = real_clock_gettime()(clock, ts);
  if (result == 0 && is_wall_clock(clock)) ts->tv_sec += current_shift();
  return result;
}

int gettimeofday(struct timeval* restrict tv, void* restrict tz) {
  struct timespec now;
  const int result = clock_gettime(CLOCK_REALTIME, &now);
  if (result == 0) {
    tv->tv_sec = now.tv_sec;
    tv->tv_usec = now.tv_nsec / 1000;
  }
  if (tz != NULL) memset(tz, 0, sizeof(struct timezone));
  return result;
}

time_t time(time_t* out) {
  struct timespec now;
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) return (time_t)-1;
  if (out != NULL) *out = now.tv_sec;
  return now.tv_sec;
}
