// SPDX-License-Identifier: MIT
// A file descriptor that closes when it goes, writing all of a buffer to
// one, the test of two files' identity and the name /proc gives an open
// file, for the Linux writer's parts.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <utility>

class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int descriptor) : descriptor_(descriptor) {}
  ~Descriptor() { closeNow(); }
  Descriptor(Descriptor&& other) noexcept : descriptor_(std::exchange(other.descriptor_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      closeNow();
      descriptor_ = std::exchange(other.descriptor_, -1);
    }
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int get() const { return descriptor_; }
  bool valid() const { return descriptor_ != -1; }
  // Closes it and returns close()'s errno, or 0. Linux closes the
  // descriptor even when close() is interrupted, so EINTR is no error.
  int closeNow() {
    if (descriptor_ == -1) return 0;
    const int result = close(std::exchange(descriptor_, -1));
    return result == 0 || errno == EINTR ? 0 : errno;
  }

 private:
  int descriptor_ = -1;
};

// Writes all of the bytes from where the descriptor stands; returns 0 or
// errno, and how many went in where done is given. A write that takes
// nothing and says no error is an I/O error, not a reason to try for ever.
inline int writeAll(int descriptor, const std::string& bytes, std::size_t* done = nullptr) {
  std::size_t written = 0;
  int error = 0;
  while (written < bytes.size() && error == 0) {
    const ssize_t step = ::write(descriptor, bytes.data() + written, bytes.size() - written);
    if (step > 0) written += static_cast<std::size_t>(step);
    if (step == 0) error = EIO;
    if (step == -1 && errno != EINTR) error = errno;
  }
  if (done != nullptr) *done = written;
  return error;
}

// Whether the two are one file: the same device and inode.
inline bool sameFile(const struct stat& one, const struct stat& other) {
  return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

// The name under which /proc reaches the open file: opening it opens that
// very file again, and linking it gives an unnamed file a name.
inline std::string procPathOf(int descriptor) {
  return "/proc/self/fd/" + std::to_string(descriptor);
}
