// SPDX-License-Identifier: MIT
#include "temporary_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>

#include "removal_on_signal.h"

namespace {

// How often a fresh name is tried where the one drawn is taken.
constexpr int kNameTries = 100;

// A name for the file beside the report: a dot file, so that listings pass
// over it, no longer than a name may be.
std::string temporaryName(const std::string& report) {
  constexpr std::size_t kDigits = 8;  // hexadecimal, after a dot
  unsigned random = 0;
  if (getrandom(&random, sizeof random, GRND_NONBLOCK) != sizeof random) {
    // The clock's digits serve: a name taken is tried again.
    random = static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  std::array<char, kDigits + 1> digits{};  // and the NUL
  std::snprintf(digits.data(), digits.size(), "%08x", random);
  return "." + report.substr(0, NAME_MAX - 2 - kDigits) + "." + digits.data();
}

}  // namespace

TemporaryFile::TemporaryFile(int folder, const std::string& report, bool withProc)
    : folder_(folder), report_(report) {
  // It starts with no rights for anyone: the report's own are given later.
  if (withProc) {
    file_ = Descriptor(openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0));
    if (file_.valid()) return;
    // A file system that cannot make one says so in one of three ways.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      error_ = errno;
      return;
    }
  }
  for (int tries = 0; tries < kNameTries; ++tries) {
    const std::string name = temporaryName(report);
    file_ = Descriptor(
        openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0));
    if (file_.valid()) {
      named(name);
      return;
    }
    if (errno != EEXIST) break;
  }
  error_ = errno;
}

TemporaryFile::~TemporaryFile() {
  if (name_.empty()) return;
  unlinkat(folder_, name_.c_str(), 0);
  keepOnSignal();
}

void TemporaryFile::named(const std::string& name) {
  name_ = name;
  removeOnSignal(folder_, name_.c_str());
}

int TemporaryFile::writeAndFlush(const std::string& bytes) {
  if (const int error = writeAll(file_.get(), bytes); error != 0) return error;
  return fsync(file_.get()) == 0 ? 0 : errno;
}

int TemporaryFile::linkAndClose() {
  const std::string self = procPathOf(file_.get());
  for (int tries = 0; name_.empty() && tries < kNameTries; ++tries) {
    const std::string name = temporaryName(report_);
    if (linkat(AT_FDCWD, self.c_str(), folder_, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      named(name);
    } else if (errno != EEXIST) {
      return errno;
    }
  }
  if (name_.empty()) return EEXIST;
  return file_.closeNow();
}

int TemporaryFile::putInPlace() {
  if (renameat(folder_, name_.c_str(), folder_, report_.c_str()) != 0) return errno;
  name_.clear();
  keepOnSignal();
  return 0;
}
