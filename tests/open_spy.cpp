// SPDX-License-Identifier: MIT
// Preloaded into the probe by tests that must see or steer what happens at an
// open. Four settings, all optional, with paths relative to the working
// folder:
//   VARNOLET_SPY_RENAME=FILE  just before the first open for writing of a path
//                             named ExtensionsSupport.txt, after every look-up
//                             of it, FILE is renamed onto that path, as another
//                             user racing the run would
//   VARNOLET_SPY_LOG=FILE     each file that an open creates under a name that
//                             starts with a dot has its mode, in octal, as
//                             created, appended to FILE, one line each
//   VARNOLET_SPY_MOVE=FILE    just after each open for writing of a path
//                             named ExtensionsSupport.txt that succeeds, the
//                             file is renamed to FILE, as a path that keeps
//                             changing under the run would
//   VARNOLET_SPY_WRITES=FILE  each open for writing of a path named
//                             ExtensionsSupport.txt that succeeds appends the
//                             line "opened" to FILE
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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
  const char* slash = std::strrchr(path, '/');
  const char* base = slash != nullptr ? slash + 1 : path;
  struct stat info = {};
  if (log != nullptr && fd != -1 && (flags & O_CREAT) != 0 && base[0] == '.' &&
      fstat(fd, &info) == 0) {
    if (FILE* out = std::fopen(log, "a")) {
      std::fprintf(out, "%o\n", static_cast<unsigned>(info.st_mode & 07777));
      std::fclose(out);
    }
  }
  return fd;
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

}  // extern "C"
