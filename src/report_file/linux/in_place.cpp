// SPDX-License-Identifier: MIT
#include "in_place.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Whether the file is regular; one that cannot be looked at counts as one,
// so that it is emptied before it is written, as the plain open empties it.
bool regular(int file) {
  struct stat info = {};
  return fstat(file, &info) != 0 || S_ISREG(info.st_mode);
}

// Writes the bytes from where the descriptor stands and closes it: the
// write's error first, else the close's, which a network file system may
// give for bytes that did not reach it.
Written writeAndClose(Descriptor file, const std::string& bytes, bool emptied) {
  const int written = writeAll(file.get(), bytes);
  const int closed = file.closeNow();
  const int error = written != 0 ? written : closed;
  return {error, error != 0 && emptied};
}

// Whether the file holds more than size bytes; false where that cannot be
// told.
bool longerThan(int file, std::size_t size) {
  struct stat info = {};
  return fstat(file, &info) == 0 && info.st_size > static_cast<off_t>(size);
}

// Lets go of a file that the store no longer has, then writes path by its
// name, so that only one descriptor at a time may write the report.
Written writeByNameInstead(Descriptor gone, const std::string& path, const std::string& bytes) {
  gone.closeNow();
  return writeByName(path, bytes);
}

}  // namespace

Written writeInPlace(Descriptor file, const std::string& path, const std::string& bytes) {
  if (!regular(file.get())) return writeAndClose(std::move(file), bytes, false);
  // Nothing was written through the descriptor: it stands at the start.
  const int emptied = ftruncate(file.get(), 0) == 0 ? 0 : errno;
  if (emptied == ESTALE) return writeByNameInstead(std::move(file), path, bytes);
  // Where the plain open's emptying would have failed, nothing is written;
  // only a flag set since the start (EPERM) lets the bytes in unemptied.
  if (emptied != 0 && emptied != EPERM) return {emptied, false};
  std::size_t done = 0;
  const int written = writeAll(file.get(), bytes, &done);
  if (written == ESTALE) return writeByNameInstead(std::move(file), path, bytes);
  const bool tail = emptied != 0 && written == 0 && longerThan(file.get(), bytes.size());
  const int closed = file.closeNow();
  const int error = written != 0 ? written : tail ? emptied : closed;
  // Unemptied and untouched, the file still holds the earlier report.
  return {error, error != 0 && (emptied == 0 || done > 0)};
}

Written writeByName(const std::string& path, const std::string& bytes) {
  Descriptor file(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY | O_CLOEXEC, 0666));
  if (!file.valid()) return {errno, false};
  const bool emptied = regular(file.get());
  return writeAndClose(std::move(file), bytes, emptied);
}
