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

}  // namespace

Written writeInPlace(Descriptor file, const std::string& bytes, bool withProc) {
  if (!regular(file.get())) return writeAndClose(std::move(file), bytes, false);
  // The file stays pinned by a descriptor that cannot write, and the one of
  // the start goes before the file is opened again: a store that sends a
  // file when a descriptor that may write it is closed (rclone without its
  // cache) mixes up two such descriptors open at once. Nothing was written
  // through it.
  const Descriptor pinned(withProc ? open(procPathOf(file.get()).c_str(), O_PATH | O_CLOEXEC) : -1);
  if (pinned.valid()) {
    file.closeNow();
    Descriptor emptied(
        open(procPathOf(pinned.get()).c_str(), O_WRONLY | O_TRUNC | O_NOCTTY | O_CLOEXEC));
    if (!emptied.valid()) return {errno, false};
    return writeAndClose(std::move(emptied), bytes, true);
  }
  // Without /proc, or without a descriptor to spare: emptied through the
  // descriptor of the start.
  if (ftruncate(file.get(), 0) != 0) return {errno, false};
  return writeAndClose(std::move(file), bytes, true);
}

Written writeByName(const std::string& path, const std::string& bytes) {
  Descriptor file(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY | O_CLOEXEC, 0666));
  if (!file.valid()) return {errno, false};
  const bool emptied = regular(file.get());
  return writeAndClose(std::move(file), bytes, emptied);
}
