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
//                             fails with ENOSPC, as on a store that fills up
//   VARNOLET_SPY_PAUSE_RENAME=D  the first rename onto a name
//                             ExtensionsSupport.txt from another name makes
//                             D/paused and waits until D/resume exists
//   VARNOLET_SPY_PAUSE_WRITE=D  likewise, just after the first write to the
//                             report's file
//   VARNOLET_SPY_PAUSE_FLUSH=D  likewise, just after the first flush (fsync)
//                             of any file
//   VARNOLET_SPY_STALE=1      fstat of the report's file answers ESTALE, as
//                             NFS does once another client replaced it, and
//                             so does emptying it (ftruncate) through a
//                             descriptor whose open neither emptied nor
//                             made it: an open of the name again reaches it
//   VARNOLET_SPY_SMB=1        the report's file is on an SMB mount, as its
//                             file system's type tells, and a rename onto a
//                             file that the process holds open fails with
//                             EACCES and deletes that file, as Linux's SMB
//                             client does
//   VARNOLET_SPY_TRUNC_ONLY=1 a write to the report's file through a
//                             descriptor whose open neither emptied nor made
//                             it, and that was not emptied (ftruncate to 0)
//                             before its first write, fails with EPERM, as
//                             rclone without its cache refuses it
//   VARNOLET_SPY_LOCKS_HANG=1 a call that takes a lock on a file never
//                             returns, as over NFS without its lock manager
//   VARNOLET_SPY_XATTR_EIO=1  listing the extended attributes of the
//                             report's file fails with EIO, as rclone answers
//   VARNOLET_SPY_FSYNC_EIO=1  flushing any file fails with EIO, as sshfs
//                             reports a full store
//   VARNOLET_SPY_NO_TMPFILE=1 an open for an unnamed file (O_TMPFILE) fails
//                             with EOPNOTSUPP, as on FUSE and exFAT
//   VARNOLET_SPY_ZERO_RANDOM=1  getrandom gives zero bytes, so that the
//                             names drawn from it can be told in advance
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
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

// Which descriptors an open that emptied or made the file gave.
constexpr int kTracked = 1024;
bool emptiedOrMade[kTracked] = {};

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
  if (std::getenv("VARNOLET_SPY_NO_TMPFILE") != nullptr && (flags & O_TMPFILE) == O_TMPFILE) {
    errno = EOPNOTSUPP;
    return -1;
  }
  const char* noReadWrite = std::getenv("VARNOLET_SPY_NO_RDWR");
  if (noReadWrite != nullptr && (flags & O_ACCMODE) == O_RDWR &&
      named(path, "ExtensionsSupport.txt")) {
    errno = std::atoi(noReadWrite);
    return -1;
  }
  const int fd = real(folder, path, flags, mode);
  if (fd >= 0 && fd < kTracked) emptiedOrMade[fd] = (flags & (O_TRUNC | O_EXCL)) != 0;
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

// fstat (of either size), whose answer for the report's file is ESTALE
// where VARNOLET_SPY_STALE says so.
template <typename Info>
int spiedFstat(const char* name, int fd, Info* info) {
  using Stat = int (*)(int, Info*);
  const auto real = reinterpret_cast<Stat>(dlsym(RTLD_NEXT, name));
  if (std::getenv("VARNOLET_SPY_STALE") != nullptr && onReport(fd)) {
    errno = ESTALE;
    return -1;
  }
  return real(fd, info);
}

// fstatfs (of either size), which tells an SMB mount for the report's file
// where VARNOLET_SPY_SMB says so.
template <typename Info>
int spiedFstatfs(const char* name, int fd, Info* info) {
  using Stat = int (*)(int, Info*);
  const auto real = reinterpret_cast<Stat>(dlsym(RTLD_NEXT, name));
  const int result = real(fd, info);
  constexpr long kSmb2 = 0xFE534D42;
  if (result == 0 && std::getenv("VARNOLET_SPY_SMB") != nullptr && onReport(fd)) {
    info->f_type = kSmb2;
  }
  return result;
}

// ftruncate (of either size): emptying a file through a descriptor that has
// not written counts as its open's emptying, as for rclone.
template <typename Size>
int spiedFtruncate(const char* name, int fd, Size size) {
  using Truncate = int (*)(int, Size);
  const auto real = reinterpret_cast<Truncate>(dlsym(RTLD_NEXT, name));
  if (std::getenv("VARNOLET_SPY_STALE") != nullptr && fd >= 0 && fd < kTracked &&
      !emptiedOrMade[fd] && onReport(fd)) {
    errno = ESTALE;
    return -1;
  }
  const int result = real(fd, size);
  if (result == 0 && size == 0 && fd >= 0 && fd < kTracked && lseek(fd, 0, SEEK_CUR) == 0) {
    emptiedOrMade[fd] = true;
  }
  return result;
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

ssize_t write(int fd, const void* bytes, size_t size) {
  using Write = ssize_t (*)(int, const void*, size_t);
  static const auto real = reinterpret_cast<Write>(dlsym(RTLD_NEXT, "write"));
  if (std::getenv("VARNOLET_SPY_TRUNC_ONLY") != nullptr && fd >= 0 && fd < kTracked &&
      !emptiedOrMade[fd] && onReport(fd)) {
    errno = EPERM;
    return -1;
  }
  const size_t fits = roomFor(fd, size, lseek(fd, 0, SEEK_CUR));
  if (fits == 0 && size > 0) {
    errno = ENOSPC;
    return -1;
  }
  const ssize_t written = real(fd, bytes, fits);
  static bool paused = false;
  const char* pause = std::getenv("VARNOLET_SPY_PAUSE_WRITE");
  if (pause != nullptr && !paused && onReport(fd)) {
    paused = true;
    pauseAt(pause);
  }
  return written;
}

int ftruncate(int fd, off_t size) { return spiedFtruncate("ftruncate", fd, size); }

int ftruncate64(int fd, off64_t size) { return spiedFtruncate("ftruncate64", fd, size); }

ssize_t getrandom(void* buffer, size_t size, unsigned flags) {
  using Random = ssize_t (*)(void*, size_t, unsigned);
  static const auto real = reinterpret_cast<Random>(dlsym(RTLD_NEXT, "getrandom"));
  if (std::getenv("VARNOLET_SPY_ZERO_RANDOM") == nullptr) return real(buffer, size, flags);
  std::memset(buffer, 0, size);
  return static_cast<ssize_t>(size);
}

int fstat(int fd, struct stat* info) { return spiedFstat("fstat", fd, info); }

int fstat64(int fd, struct stat64* info) { return spiedFstat("fstat64", fd, info); }

ssize_t flistxattr(int fd, char* names, size_t size) {
  using List = ssize_t (*)(int, char*, size_t);
  static const auto real = reinterpret_cast<List>(dlsym(RTLD_NEXT, "flistxattr"));
  if (std::getenv("VARNOLET_SPY_XATTR_EIO") != nullptr && onReport(fd)) {
    errno = EIO;
    return -1;
  }
  return real(fd, names, size);
}

int fstatfs(int fd, struct statfs* info) { return spiedFstatfs("fstatfs", fd, info); }

int fstatfs64(int fd, struct statfs64* info) { return spiedFstatfs("fstatfs64", fd, info); }

int fsync(int fd) {
  using Sync = int (*)(int);
  static const auto real = reinterpret_cast<Sync>(dlsym(RTLD_NEXT, "fsync"));
  if (std::getenv("VARNOLET_SPY_FSYNC_EIO") != nullptr) {
    errno = EIO;
    return -1;
  }
  const int flushed = real(fd);
  static bool paused = false;
  const char* pause = std::getenv("VARNOLET_SPY_PAUSE_FLUSH");
  if (pause != nullptr && !paused) {
    paused = true;
    pauseAt(pause);
  }
  return flushed;
}

// fcntl as glibc 2.28 and later name it, and its older name.
int fcntl64(int fd, int command, ...) {
  va_list args;
  va_start(args, command);
  void* argument = va_arg(args, void*);
  va_end(args);
  using Control = int (*)(int, int, ...);
  static const auto real = reinterpret_cast<Control>(dlsym(RTLD_NEXT, "fcntl64"));
  const bool locks = command == F_SETLK || command == F_SETLKW || command == F_OFD_SETLK ||
                     command == F_OFD_SETLKW;
  if (locks && std::getenv("VARNOLET_SPY_LOCKS_HANG") != nullptr) {
    for (;;) pause();
  }
  return real(fd, command, argument);
}

int fcntl(int fd, int command, ...) {
  va_list args;
  va_start(args, command);
  void* argument = va_arg(args, void*);
  va_end(args);
  return fcntl64(fd, command, argument);
}

// Whether this process holds a descriptor on the file at path in folder.
bool heldOpen(int folder, const char* path) {
  struct stat target = {};
  if (fstatat(folder, path, &target, AT_SYMLINK_NOFOLLOW) != 0) return false;
  for (int fd = 0; fd < 1024; ++fd) {
    struct stat info = {};
    if (fcntl64(fd, F_GETFD) != -1 && ::fstat(fd, &info) == 0 && info.st_dev == target.st_dev &&
        info.st_ino == target.st_ino) {
      return true;
    }
  }
  return false;
}

int renameat(int fromFolder, const char* from, int toFolder, const char* to) {
  using Rename = int (*)(int, const char*, int, const char*);
  static const auto real = reinterpret_cast<Rename>(dlsym(RTLD_NEXT, "renameat"));
  if (std::getenv("VARNOLET_SPY_SMB") != nullptr && heldOpen(toFolder, to)) {
    unlinkat(toFolder, to, 0);
    errno = EACCES;
    return -1;
  }
  static bool paused = false;
  const char* pause = std::getenv("VARNOLET_SPY_PAUSE_RENAME");
  if (pause != nullptr && !paused && named(to, "ExtensionsSupport.txt") &&
      !named(from, "ExtensionsSupport.txt")) {
    paused = true;
    pauseAt(pause);
  }
  return real(fromFolder, from, toFolder, to);
}

}  // extern "C"
