// SPDX-License-Identifier: MIT
#include "in_place.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "descriptor.h"

namespace {

// How long a run waits for another to finish writing the same file: longer
// than a whole run takes on a loaded machine, short enough that a lock
// another program keeps does not hang the run.
constexpr auto kTurnWait = std::chrono::seconds(3);
constexpr auto kTurnPoll = std::chrono::milliseconds(10);

// The earlier report's bytes that writing in place covers, no more than the
// new report's size, kept so that they can be put back.
struct EarlierBytes {
  bool kept = false;  // they were read, or there were none
  std::string bytes;
  off_t size = 0;  // the earlier report's whole size
};

// Waits for the file's lock, which other runs of varnolet writing it in place
// hold from keeping its bytes to cutting it (a lock of the open file, which
// a forked child or another thread of a program does not share), so that
// two runs at once never mix their reports. The lock is a step that a plain
// open does not take: where it cannot be had, the run goes on without it,
// and the caveat says so. The lock goes with the file's descriptor.
std::string takeTurn(int file) {
  struct flock whole = {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  const auto until = std::chrono::steady_clock::now() + kTurnWait;
  while (fcntl(file, F_OFD_SETLK, &whole) != 0) {
    if (errno != EAGAIN && errno != EACCES && errno != EINTR) {
      return std::string("other runs could not be kept from writing it at the same time (") +
             std::strerror(errno) + ")";
    }
    if (std::chrono::steady_clock::now() >= until) {
      return "another program kept it locked, so it was written without waiting for it";
    }
    std::this_thread::sleep_for(kTurnPoll);
  }
  return "";
}

// The file's size now; -1 where it cannot be told.
off_t sizeOf(int file) {
  struct stat info = {};
  return fstat(file, &info) == 0 ? info.st_size : -1;
}

// Keeps the earlier bytes that covered new bytes will write over, where the
// file was opened for reading too. Reading is a step that a plain open does
// not take: bytes that cannot be read (a bad block, a scanner that denies
// reading) are simply not kept. Returns 0 or errno.
int keepEarlier(int file, std::size_t covered, EarlierBytes& earlier) {
  earlier.size = sizeOf(file);
  if (earlier.size < 0) return errno;
  // An empty report, such as the one the run made, has nothing to read.
  earlier.kept = earlier.size == 0;
  if (earlier.kept || (fcntl(file, F_GETFL) & O_ACCMODE) != O_RDWR) return 0;
  earlier.bytes.resize(std::min(static_cast<std::size_t>(earlier.size), covered));
  std::size_t done = 0;
  while (done < earlier.bytes.size()) {
    const ssize_t got =
        pread(file, &earlier.bytes[done], earlier.bytes.size() - done, static_cast<off_t>(done));
    if (got == -1 && errno != EINTR) return 0;
    if (got == 0) break;
    if (got > 0) done += static_cast<std::size_t>(got);
  }
  earlier.bytes.resize(done);
  earlier.kept = true;
  return 0;
}

// Makes sure of the room for size bytes where the file system can, so that
// writing does not stop half-way for want of it. Only a want of room (or a
// failing device) fails it: a file system or sandbox that cannot or will not
// reserve leaves it to the writing. Returns 0 or errno.
int reserve(int file, off_t size) {
  int reserved = 0;
  do {
    reserved = fallocate(file, FALLOC_FL_KEEP_SIZE, 0, size);
  } while (reserved != 0 && errno == EINTR);
  if (reserved == 0) return 0;
  return errno == ENOSPC || errno == EDQUOT || errno == EFBIG || errno == EIO ? errno : 0;
}

// Cuts the file to size where it is longer, never lengthening it: its size
// is read again just before, so that bytes another writer added meanwhile
// are not replaced by zeros. Returns 0 or errno.
int cutTo(int file, off_t size) {
  const off_t now = sizeOf(file);
  if (now < 0) return errno;
  return now > size && ftruncate(file, size) != 0 ? errno : 0;
}

// Puts the earlier report back after writing in place failed: its kept
// bytes over the new ones, and its size. Where the file system copies on
// write, overwriting takes new room, which a full disk lacks; where the
// whole earlier report was kept, emptying the file first frees its own room
// to put it back in. A file already of the earlier size is not cut again
// (an append-only file, or a store that cuts only to nothing, would refuse
// it). Returns whether it is back whole.
bool putBack(int file, const EarlierBytes& earlier) {
  if (!earlier.kept) return false;
  bool back = writeAll(file, earlier.bytes, 0) == 0;
  if (!back && static_cast<off_t>(earlier.bytes.size()) == earlier.size) {
    back = ftruncate(file, 0) == 0 && writeAll(file, earlier.bytes, 0) == 0;
  }
  return back && (sizeOf(file) == earlier.size || ftruncate(file, earlier.size) == 0);
}

// Whether the file takes bytes at an offset: a regular file that can seek.
// Returns 0 or the errno of a file that cannot be looked at.
int seekable(int file, bool& atOffset) {
  struct stat info = {};
  if (fstat(file, &info) != 0) return errno;
  atOffset = S_ISREG(info.st_mode) && (lseek(file, 0, SEEK_CUR) != -1 || errno != ESPIPE);
  return 0;
}

// Whether the run's file-size limit lets the bytes in; the kernel would
// stop the write half-way otherwise.
bool withinSizeLimit(std::size_t size) {
  struct rlimit limit = {};
  return getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
         size <= limit.rlim_cur;
}

}  // namespace

InPlace writeInPlace(int file, const std::string& bytes) {
  InPlace result;
  bool atOffset = false;
  result.error = seekable(file, atOffset);
  if (result.error != 0 || !atOffset) {
    if (result.error == 0) result.error = writeAll(file, bytes, -1);
    return result;
  }
  const auto size = static_cast<off_t>(bytes.size());
  if (!withinSizeLimit(bytes.size())) {
    result.error = EFBIG;
    return result;
  }
  result.caveat = takeTurn(file);
  EarlierBytes earlier;
  result.error = keepEarlier(file, bytes.size(), earlier);
  if (result.error == 0 && size > earlier.size) result.error = reserve(file, size);
  // Earlier bytes that were not kept cannot be put back: the file is cut
  // first, as a plain open cuts it, so that where cutting is refused the
  // earlier report stays whole.
  const bool cutFirst = !earlier.kept && earlier.size > size;
  if (result.error == 0 && cutFirst) result.error = cutTo(file, size);
  if (result.error != 0) return result;
  std::size_t written = 0;
  result.error = writeAll(file, bytes, 0, &written);
  if (result.error == 0 && !cutFirst) result.error = cutTo(file, size);
  if (result.error != 0 && (written > 0 || cutFirst)) result.torn = !putBack(file, earlier);
  return result;
}
