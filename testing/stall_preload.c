/* A library black-box tests preload into a program to hold it at one file:
 * the first time the program opens or looks up a path whose last element is
 * $KORVALIN_STALL_NAME, it creates $KORVALIN_STALL_DIR/reached and waits
 * until $KORVALIN_STALL_DIR/release exists, then carries on as if nothing
 * happened. Later calls on that path pass at once. Without both variables it
 * does nothing. */

#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static atomic_int stalled;

static int matches(const char* path) {
  const char* name = getenv("KORVALIN_STALL_NAME");
  if (path == NULL || name == NULL || name[0] == '\0') return 0;
  const char* last = strrchr(path, '/');
  return strcmp(last != NULL ? last + 1 : path, name) == 0;
}

/* Marks the stall as reached and waits for the release; once only. */
static void stall(const char* path) {
  const char* dir = getenv("KORVALIN_STALL_DIR");
  if (dir == NULL || !matches(path) || atomic_exchange(&stalled, 1)) return;
  int (*real_open)(const char*, int, ...) = dlsym(RTLD_NEXT, "open");
  int (*real_access)(const char*, int) = dlsym(RTLD_NEXT, "access");
  char reached[4096], release[4096];
  snprintf(reached, sizeof reached, "%s/reached", dir);
  snprintf(release, sizeof release, "%s/release", dir);
  int fd = real_open(reached, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) close(fd);
  const struct timespec pause = {0, 5 * 1000 * 1000};
  while (real_access(release, F_OK) != 0) nanosleep(&pause, NULL);
}

#define NEXT(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

static mode_t mode_arg(int flags, va_list args) {
  return (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(args, int) : 0;
}

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = mode_arg(flags, args);
  va_end(args);
  stall(path);
  return NEXT(open)(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = mode_arg(flags, args);
  va_end(args);
  stall(path);
  return NEXT(open64)(path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = mode_arg(flags, args);
  va_end(args);
  stall(path);
  return NEXT(openat)(dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = mode_arg(flags, args);
  va_end(args);
  stall(path);
  return NEXT(openat64)(dir, path, flags, mode);
}

int stat(const char* path, struct stat* st) {
  stall(path);
  return NEXT(stat)(path, st);
}

int stat64(const char* path, struct stat64* st) {
  stall(path);
  return NEXT(stat64)(path, st);
}

int lstat(const char* path, struct stat* st) {
  stall(path);
  return NEXT(lstat)(path, st);
}

int fstatat(int dir, const char* path, struct stat* st, int flags) {
  stall(path);
  return NEXT(fstatat)(dir, path, st, flags);
}

int fstatat64(int dir, const char* path, struct stat64* st, int flags) {
  stall(path);
  return NEXT(fstatat64)(dir, path, st, flags);
}

int statx(int dir, const char* path, int flags, unsigned int mask, struct statx* st) {
  stall(path);
  return NEXT(statx)(dir, path, flags, mask, st);
}
