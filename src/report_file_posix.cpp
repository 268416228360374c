// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <random>
#include <string>

#include "report_file.h"

namespace {

// Follows symbolic links one by one, so that a link to a file that does not
// exist yet still names the place where the report goes.
std::string followLinks(std::string path) {
  std::array<char, 4096> link{};
  for (int hops = 0; hops < 40; ++hops) {
    const ssize_t size = readlink(path.c_str(), link.data(), link.size());
    if (size < 0 || static_cast<std::size_t>(size) == link.size()) break;
    std::string target(link.data(), static_cast<std::size_t>(size));
    const std::size_t slash = path.rfind('/');
    if (target.front() != '/' && slash != std::string::npos) {
      target.insert(0, path, 0, slash + 1);
    }
    path = std::move(target);
  }
  return path;
}

std::string folderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A name beside the target that nothing else uses: a dot file, so that
// listings pass over it while it exists.
std::string temporaryName(const std::string& target) {
  static std::random_device random;
  const std::size_t slash = target.rfind('/');
  const std::size_t base = slash == std::string::npos ? 0 : slash + 1;
  return target.substr(0, base) + "." + target.substr(base) + "." + std::to_string(getpid()) + "." +
         std::to_string(random());
}

// Whether renaming over the existing file would do what writing it does. In
// a folder with the sticky bit (/tmp) only a file's owner, the folder's owner
// or root may replace a file, while anyone the mode lets in may write it.
bool replaceable(const struct stat& file, const std::string& folder) {
  struct stat dir {};
  if (stat(folder.c_str(), &dir) != 0 || (dir.st_mode & S_ISVTX) == 0) return true;
  const uid_t user = geteuid();
  return user == 0 || user == file.st_uid || user == dir.st_uid;
}

int createTemporary(const std::string& target, std::string& name, mode_t mode) {
#ifdef O_TMPFILE
  // Unnamed until commit() links it in, so a run killed before then leaves
  // nothing behind. Linking goes through /proc.
  if (access("/proc/self/fd", X_OK) == 0) {
    const int descriptor = open(folderOf(target).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    if (descriptor != -1) return descriptor;
  }
#endif
  for (int tries = 0; tries < 100; ++tries) {
    name = temporaryName(target);
    const int descriptor = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (descriptor != -1 || errno != EEXIST) return descriptor;
  }
  return -1;
}

// Gives an unnamed temporary file a name beside the target.
int linkIn(int descriptor, const std::string& target, std::string& name) {
  const std::string self = "/proc/self/fd/" + std::to_string(descriptor);
  for (int tries = 0; tries < 100; ++tries) {
    name = temporaryName(target);
    if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
    if (errno != EEXIST) break;
  }
  name.clear();
  return errno;
}

}  // namespace

ReportFile::ReportFile(const std::string& path) : target_(followLinks(path)) {
  // Past a file-size limit a write then fails with EFBIG instead of the
  // signal killing the run.
  std::signal(SIGXFSZ, SIG_IGN);

  // Opening the existing file for writing refuses what the run may not
  // write (and a directory), before any rename could replace it.
  struct stat existing {};
  const int current = open(target_.c_str(), O_WRONLY | O_CLOEXEC);
  if (current == -1 && errno != ENOENT) {
    error_ = errno;
    return;
  }
  if (current != -1) {
    if (fstat(current, &existing) != 0 || !S_ISREG(existing.st_mode) ||
        !replaceable(existing, folderOf(target_))) {
      descriptor_ = current;
      inPlace_ = true;
      if (S_ISREG(existing.st_mode) && ftruncate(current, 0) != 0) error_ = errno;
      return;
    }
    close(current);
  }

  descriptor_ = createTemporary(target_, temporary_, 0666);
  if (descriptor_ == -1) {
    // No temporary file can be made there (a read-only folder, say): the
    // report is written in place, or this open says why it cannot be.
    temporary_.clear();
    inPlace_ = true;
    descriptor_ = open(target_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (descriptor_ == -1) error_ = errno;
    return;
  }
  if (current != -1) {
    // The new report keeps the earlier one's owner, group (where the run
    // may set them) and mode.
    if (fchown(descriptor_, existing.st_uid, existing.st_gid) != 0) {
      (void)!fchown(descriptor_, static_cast<uid_t>(-1), existing.st_gid);
    }
    if (fchmod(descriptor_, existing.st_mode & 07777) != 0) error_ = errno;
  }
}

ReportFile::~ReportFile() {
  if (descriptor_ != -1) close(descriptor_);
  if (!temporary_.empty()) unlink(temporary_.c_str());
}

void ReportFile::write(const char* bytes, std::size_t size) {
  while (error_ == 0 && size > 0) {
    const ssize_t written = ::write(descriptor_, bytes, size);
    if (written == -1) {
      if (errno != EINTR) error_ = errno;
      continue;
    }
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
}

int ReportFile::commit() {
  if (descriptor_ == -1) return error_;
  if (!inPlace_) {
    // On disk before it takes the report's place: after a power cut the
    // report is the earlier one or the new one, never a mix.
    if (error_ == 0 && fsync(descriptor_) != 0) error_ = errno;
    if (error_ == 0 && temporary_.empty()) error_ = linkIn(descriptor_, target_, temporary_);
  }
  if (close(descriptor_) != 0 && error_ == 0) error_ = errno;
  descriptor_ = -1;
  if (inPlace_ || error_ != 0) return error_;

  if (rename(temporary_.c_str(), target_.c_str()) != 0) return error_ = errno;
  temporary_.clear();
  // The rename itself on disk, so that a run that ended has its report.
  const int folder = open(folderOf(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder != -1) {
    fsync(folder);
    close(folder);
  }
  return 0;
}
