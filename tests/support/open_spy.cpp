// SPDX-License-Identifier: MIT
// Preloaded into the probe by tests that must see or steer what happens at an
// open, or stand in for a store that fails in ways no local file system
// does on demand. Settings, all optional, with paths relative to the working
// folder:
//   VARNOLET_SPY_RENAME=FILE  just before the first open for writing of a path
//                             named ExtensionsSupport.txt, after every look-up
//                             of it, FILE is renamed onto that path, as another
//                             user racing the run would
//   VARNOLET_SPY_LOG=FILE     each file that an open creates under a name that
//                             starts with a dot has its mode, in octal, as
//                             created, appended to FILE, one line each
//   VARNOLET_SPY_NAMES=FILE   likewise, the name of each such file
//   VARNOLET_SPY_MOVE=FILE    just after each open for writing of a path
//                             named ExtensionsSupport.txt that succeeds, the
//                             file is renamed to FILE, as a path that keeps
//                             changing under the run would
//   VARNOLET_SPY_WRITES=FILE  each open for writing of a path named
//                             ExtensionsSupport.txt that succeeds appends the
//                             line "opened" to FILE
//   VARNOLET_SPY_NO_RDWR=E    an open for reading and writing of a path named
//                             ExtensionsSupport.txt fails with errno E, as a
//                             store that takes no read-write opens answers
//   VARNOLET_SPY_ROOM=N       the report's file (a descriptor on a file named
//                             ExtensionsSupport.txt) has room for N bytes: a
//                             write past them goes in up to there and then
//                             fails with ENOSPC, and reserving room is not
//                             supported, as on a store that fills up
//   VARNOLET_SPY_PAUSE_CUT=D  the first cut (ftruncate) of the report's file
//                             makes D/paused and waits until D/resume exists
//   VARNOLET_SPY_PAUSE_RENAME=D  likewise, the first rename onto a name
//                             ExtensionsSupport.txt from another name
//   VARNOLET_SPY_PAUSE_WRITE=D  likewise, just after the first write at an
//                             offset (pwrite) to the report's file
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

using OpenAt = int (*)(int, const char*, int, ...);

bool named(const char* path, const char* name) {
  const char* slash = std::strrchr(path, '/');
  return std::strcmp(slash != nullptr ? slash + 1 : path, name) == 0;
}

int spiedOpen(int folder, const char* path, int flags, mode_t mode) {
  static const auto real = reinterpret_cast<OpenAt>(dlsym(RTLD_NEXT, "openat"));
  static bool renamed = false;
  const char* from = std::getenv("VARNOLET_SPY_RENAME");
  const bool forWriting = (flags & O_ACCMODE) != O_RDONLY;
  if (from != nullptr && !renamed && forWriting && named(path, "ExtensionsSupport.txt")) {
    renamed = true;
    renameat(AT_FDCWD, from, folder, path);
  }
  const char* noReadWrite = std::getenv("VARNOLET_SPY_NO_RDWR");
  if (noReadWrite != nullptr && (flags & O_ACCMODE) == O_RDWR &&
      named(path, "ExtensionsSupport.txt")) {
    errno = std::atoi(noReadWrite);
    return -1;
  }
  const int fd = real(folder, path, flags, mode);
  const char* away = std::getenv("VARNOLET_SPY_MOVE");
  if (away != nullptr && fd != -1 && forWriting && named(path, "ExtensionsSupport.txt")) {
    renameat(folder, path, AT_FDCWD, away);
  }
  const char* writes = std::getenv("VARNOLET_SPY_WRITES");
  if (writes != nullptr && fd != -1 && forWriting && named(path, "ExtensionsSupport.txt")) {
    if (FILE* out = std::fopen(writes, "a")) {
      std::fputs("opened\n", out);
      std::fclose(out);
    }
  }
  const char* log = std::getenv("VARNOLET_SPY_LOG");
  const char* names = std::getenv("VARNOLET_SPY_NAMES");
  const char* slash = std::strrchr(path, '/');
  const char* base = slash != nullptr ? slash + 1 : path;
  const bool madeDotFile = fd != -1 && (flags & O_CREAT) != 0 && base[0] == '.';
  struct stat info = {};
  if (log != nullptr && madeDotFile && fstat(fd, &info) == 0) {
    if (FILE* out = std::fopen(log, "a")) {
      std::fprintf(out, "%o\n", static_cast<unsigned>(info.st_mode & 07777));
      std::fclose(out);
    }
  }
  if (names != nullptr && madeDotFile) {
    if (FILE* out = std::fopen(names, "a")) {
      std::fprintf(out, "%s\n", base);
      std::fclose(out);
    }
  }
  return fd;
}

// Makes folder/paused and waits until folder/resume exists (30 s at most).
void pauseAt(const std::string& folder) {
  if (FILE* note = std::fopen((folder + "/paused").c_str(), "w")) std::fclose(note);
  for (int tries = 0; tries < 3000 && access((folder + "/resume").c_str(), F_OK) != 0; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Whether the descriptor is on a file named ExtensionsSupport.txt.
bool onReport(int fd) {
  char path[PATH_MAX] = {};
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t size = readlink(self.c_str(), path, sizeof path - 1);
  return size > 0 && named(path, "ExtensionsSupport.txt");
}

// How many of size bytes at offset at the report's file has room for,
// where VARNOLET_SPY_ROOM sets its room; size itself elsewhere.
size_t roomFor(int fd, size_t size, off_t at) {
  const char* room = std::getenv("VARNOLET_SPY_ROOM");
  if (room == nullptr || !onReport(fd)) return size;
  const off_t limit = std::atol(room);
  if (at >= limit) return 0;
  return static_cast<size_t>(limit - at) < size ? static_cast<size_t>(limit - at) : size;
}

mode_t modeOf(int flags, va_list args) {
  const bool made = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
  return made ? static_cast<mode_t>(va_arg(args, unsigned)) : 0;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = modeOf(flags, args);
  va_end(args);
  return spiedOpen(AT_FDCWD, path, flags, mode);
}

int openat(int folder, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = modeOf(flags, args);
  va_end(args);
  return spiedOpen(folder, path, flags, mode);
}

// What a fortified build calls where the flags are not known when it is
// compiled.
int __open_2(const char* path, int flags) { return spiedOpen(AT_FDCWD, path, flags, 0); }

int __openat_2(int folder, const char* path, int flags) {
  return spiedOpen(folder, path, flags, 0);
}

ssize_t pwrite64(int fd, const void* bytes, size_t size, off_t at) {
  using PWrite = ssize_t (*)(int, const void*, size_t, off_t);
  static const auto real = reinterpret_cast<PWrite>(dlsym(RTLD_NEXT, "pwrite64"));
  const size_t fits = roomFor(fd, size, at);
  if (fits == 0 && size > 0) {
    errno = ENOSPC;
    return -1;
  }
  const ssize_t written = real(fd, bytes, fits, at);
  static bool paused = false;
  const char* pause = std::getenv("VARNOLET_SPY_PAUSE_WRITE");
  if (pause != nullptr && !paused && onReport(fd)) {
    paused = true;
    pauseAt(pause);
  }
  return written;
}

ssize_t pwrite(int fd, const void* bytes, size_t size, off_t at) {
  return pwrite64(fd, bytes, size, at);
}

int fallocate64(int fd, int mode, off_t at, off_t size) {
  using Allocate = int (*)(int, int, off_t, off_t);
  static const auto real = reinterpret_cast<Allocate>(dlsym(RTLD_NEXT, "fallocate64"));
  if (std::getenv("VARNOLET_SPY_ROOM") != nullptr && onReport(fd)) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return real(fd, mode, at, size);
}

int fallocate(int fd, int mode, off_t at, off_t size) { return fallocate64(fd, mode, at, size); }

int ftruncate64(int fd, off_t size) {
  using Truncate = int (*)(int, off_t);
  static const auto real = reinterpret_cast<Truncate>(dlsym(RTLD_NEXT, "ftruncate64"));
  static bool paused = false;
  const char* pause = std::getenv("VARNOLET_SPY_PAUSE_CUT");
  if (pause != nullptr && !paused && onReport(fd)) {
    paused = true;
    pauseAt(pause);
  }
  return real(fd, size);
}

int renameat(int fromFolder, const char* from, int toFolder, const char* to) {
  using Rename = int (*)(int, const char*, int, const char*);
  static const auto real = reinterpret_cast<Rename>(dlsym(RTLD_NEXT, "renameat"));
  static bool paused = false;
  const char* pause = std::getenv("VARNOLET_SPY_PAUSE_RENAME");
  if (pause != nullptr && !paused && named(to, "ExtensionsSupport.txt") &&
      !named(from, "ExtensionsSupport.txt")) {
    paused = true;
    pauseAt(pause);
  }
  return real(fromFolder, from, toFolder, to);
}

int ftruncate(int fd, off_t size) { return ftruncate64(fd, size); }

}  // extern "C"
