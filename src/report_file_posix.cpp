// SPDX-License-Identifier: MIT
// The report's file on Linux. The kernel resolves the report's path: the run
// opens it as a plain open(O_WRONLY | O_CREAT) would, without emptying it, so
// that links, mounts, namespaces and security modules decide what is reached.
// The report's bytes are kept until commit(), which gathers what is known of
// the opened file and its folder, chooses one of three ways (replace it,
// write it in place, refuse) and acts. Replacing happens in the folder that
// holds the very file that was opened, and only there.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "report_file.h"

namespace {

// A file descriptor, closed when it goes.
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
  // Closes it and returns close()'s errno, or 0.
  int closeNow() {
    if (descriptor_ == -1) return 0;
    const int result = close(std::exchange(descriptor_, -1));
    return result == 0 ? 0 : errno;
  }

 private:
  int descriptor_ = -1;
};

// The id that a user namespace shows for every id it cannot map (root's,
// say, in a rootless container), or -1 in a namespace that maps them all,
// where that id is a real user's.
uid_t unmappedId() {
  std::ifstream map("/proc/self/uid_map");
  unsigned long inside = 1;
  unsigned long outside = 1;
  unsigned long count = 0;
  if (map >> inside >> outside >> count && inside == 0 && outside == 0 && count == UINT32_MAX) {
    return static_cast<uid_t>(-1);
  }
  unsigned long overflow = 65534;
  std::ifstream("/proc/sys/kernel/overflowuid") >> overflow;
  return static_cast<uid_t>(overflow);
}

// The kernel's protected_symlinks, protected_fifos and protected_regular
// rules at their strictest, for kernels where they are off: in a sticky
// folder that others (or, for FIFOs and files, a group) may write, such as
// /tmp, anyone can put an entry under any name, so another user's link, FIFO
// or file there is neither followed nor opened unless that user owns the
// folder. An unmapped id could stand for anyone, so it is trusted as no one.
bool othersInSharedFolder(const struct stat& folder, const struct stat& entry, uid_t unmapped) {
  const bool link = S_ISLNK(entry.st_mode);
  const mode_t writers = link ? S_IWOTH : S_IWOTH | S_IWGRP;
  if ((folder.st_mode & S_ISVTX) == 0 || (folder.st_mode & writers) == 0) return false;
  if (!link && !S_ISREG(entry.st_mode) && !S_ISFIFO(entry.st_mode)) return false;
  return entry.st_uid == unmapped || (entry.st_uid != geteuid() && entry.st_uid != folder.st_uid);
}

// The folder part of a path and the name in it.
std::pair<std::string, std::string> split(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// The path by which the kernel knows the open file, or "" when it has none
// (a pipe, a deleted file) or there is no /proc.
std::string pathOf(int descriptor) {
  std::vector<char> path(PATH_MAX);
  const std::string self = "/proc/self/fd/" + std::to_string(descriptor);
  const ssize_t size = readlink(self.c_str(), path.data(), path.size());
  if (size <= 0 || static_cast<std::size_t>(size) == path.size() || path[0] != '/') return "";
  return std::string(path.data(), static_cast<std::size_t>(size));
}

// Whether the file has the statx attribute (append-only, mount root).
bool hasAttribute(int descriptor, std::uint64_t attribute) {
  struct statx info = {};
  return statx(descriptor, "", AT_EMPTY_PATH, STATX_TYPE, &info) == 0 &&
         (info.stx_attributes_mask & attribute) != 0 && (info.stx_attributes & attribute) != 0;
}

// Whether the file has an access control list or other extended attributes,
// which a new file would not carry. SELinux's label is left out: a new file
// gets one from the policy, as the earlier report did.
bool hasExtendedAttributes(int descriptor) {
  const ssize_t size = flistxattr(descriptor, nullptr, 0);
  if (size <= 0) return false;
  std::vector<char> names(static_cast<std::size_t>(size));
  const ssize_t got = flistxattr(descriptor, names.data(), names.size());
  if (got < 0) return true;
  for (std::size_t at = 0; at < static_cast<std::size_t>(got);) {
    const std::string name(&names[at]);
    if (name != "security.selinux") return true;
    at += name.size() + 1;
  }
  return false;
}

bool isStandardStream(const struct stat& file) {
  for (int stream = STDIN_FILENO; stream <= STDERR_FILENO; ++stream) {
    struct stat info = {};
    if (fstat(stream, &info) == 0 && info.st_dev == file.st_dev && info.st_ino == file.st_ino) {
      return true;
    }
  }
  return false;
}

// Writes all of the bytes; returns 0 or errno.
int writeAll(int descriptor, const std::string& bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t written = ::write(descriptor, bytes.data() + done, bytes.size() - done);
    if (written == -1 && errno != EINTR) return errno;
    if (written > 0) done += static_cast<std::size_t>(written);
  }
  return 0;
}

// A name for the temporary file beside the report: a dot file, so that
// listings pass over it, no longer than a name may be.
std::string temporaryName(const std::string& name) {
  constexpr std::size_t kRandomPart = 9;  // "." and 8 hexadecimal digits
  unsigned random = 0;
  if (getrandom(&random, sizeof random, GRND_NONBLOCK) != sizeof random) {
    // The clock's digits serve: a name taken is tried again.
    random = static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  std::array<char, kRandomPart> digits{};
  std::snprintf(digits.data(), digits.size(), "%08x", random);
  return "." + name.substr(0, NAME_MAX - 1 - kRandomPart) + "." + digits.data();
}

// What is known of the opened report, and of replacing it once tried.
struct Facts {
  bool othersShared = false;    // another user's file in a shared sticky folder
  bool standardStream = false;  // one of the run's standard streams, as /dev/stdout leads to
  bool regular = false;
  bool othersFile = false;   // belongs to another user
  bool linked = false;       // has other names (hard links)
  bool attributes = false;   // has an access control list or other extended attributes
  bool mounted = false;      // is a mount point (a bind-mounted file)
  bool folderFound = false;  // its folder is held, and the name there is this very file
  bool appendOnly = false;   // that folder takes new names and loses none
  int replaceRefused = 0;    // errno of a step of replacing that the system refused
  int replaceFailed = 0;     // errno of a step of replacing that failed: no space, say
};

enum class Way { kReplace, kInPlace, kRefuse };

// The way to write the report: the first row that applies.
Way choose(const Facts& facts) {
  if (facts.othersShared) return Way::kRefuse;
  if (facts.standardStream || !facts.regular || facts.othersFile || facts.linked ||
      facts.attributes || facts.mounted || !facts.folderFound || facts.appendOnly) {
    return Way::kInPlace;
  }
  if (facts.replaceFailed != 0) return Way::kRefuse;  // better no report than a lost one
  if (facts.replaceRefused != 0) return Way::kInPlace;
  return Way::kReplace;
}

}  // namespace

struct ReportFile::State {
  Descriptor file;  // the report as opened
  struct stat opened = {};
  std::string path;          // the report's path, as the caller gave it
  bool throughLink = false;  // the report's name was a symbolic link
  uid_t unmapped = 0;        // see unmappedId()
  bool withProc = false;     // /proc names open files, and links them in
  std::string bytes;         // the report, kept until commit()
  int error = 0;             // errno of opening it; 0 when it went well
  Descriptor folder;         // the folder that holds the opened report
  std::string name;          // its name there
  std::string temporary;     // the temporary file's name in the folder, while it has one

  ~State() { removeTemporaryName(); }

  void removeTemporaryName() {
    if (!temporary.empty()) unlinkat(folder.get(), temporary.c_str(), 0);
    temporary.clear();
  }

  // Gathers what is known of the opened report, and finds and holds its
  // folder: the one the kernel names, or, without /proc and where the
  // report's name is no link, that name's own folder.
  Facts gather() {
    Facts facts;
    facts.regular = S_ISREG(opened.st_mode);
    facts.standardStream = isStandardStream(opened);
    facts.othersFile = opened.st_uid != geteuid();
    facts.linked = opened.st_nlink > 1;
    facts.attributes = hasExtendedAttributes(file.get());
    facts.mounted = hasAttribute(file.get(), STATX_ATTR_MOUNT_ROOT);
    std::string where = pathOf(file.get());
    if (where.empty() && !throughLink && !withProc) where = path;
    if (where.empty()) return facts;
    const auto [folderPath, base] = split(where);
    name = base;
    folder = Descriptor(open(folderPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat named = {};
    struct stat holder = {};
    facts.folderFound = folder.valid() && fstat(folder.get(), &holder) == 0 &&
                        fstatat(folder.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                        named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
    facts.othersShared = facts.folderFound && othersInSharedFolder(holder, opened, unmapped);
    facts.appendOnly = facts.folderFound && hasAttribute(folder.get(), STATX_ATTR_APPEND);
    return facts;
  }

  // Puts a new file with the bytes in the report's place. A step that the
  // system refuses is said in facts.replaceRefused, one that fails otherwise
  // in facts.replaceFailed; either leaves the report as it was and no
  // temporary file behind.
  void replace(Facts& facts) {
    const auto refused = [&facts](int code) { facts.replaceRefused = code; };
    const auto failed = [&facts](int code) { facts.replaceFailed = code; };
    // Renaming the report onto itself changes nothing, but a sandbox asks of
    // it what it asks of the rename at the end: no temporary file is named
    // before it is known that it can be put in place or removed again.
    const int folderFd = folder.get();
    if (renameat(folderFd, name.c_str(), folderFd, name.c_str()) != 0) return refused(errno);

    // Unnamed until it is linked in, so that a run killed before then leaves
    // nothing; without /proc to link it through, named from the start.
    Descriptor temp;
    int step = EOPNOTSUPP;
    if (withProc) {
      temp = Descriptor(openat(folderFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0));
      if (!temp.valid()) step = errno;
    }
    const bool tmpfileUnsupported = step == EOPNOTSUPP || step == EISDIR || step == EINVAL;
    for (int tries = 0; !temp.valid() && tmpfileUnsupported && tries < 100; ++tries) {
      temporary = temporaryName(name);
      temp = Descriptor(openat(folderFd, temporary.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0));
      if (temp.valid()) break;
      step = errno;
      temporary.clear();
      if (step != EEXIST) break;
    }
    if (!temp.valid()) return step == ENOSPC || step == EDQUOT ? failed(step) : refused(step);

    // No one gets a right the earlier report did not give: it starts with
    // none, and a default access control list of the folder is taken off.
    const auto refuse = [this, &refused](int code) {
      removeTemporaryName();
      refused(code);
    };
    if (fremovexattr(temp.get(), "system.posix_acl_access") != 0 && errno != ENODATA &&
        errno != EOPNOTSUPP) {
      return refuse(errno);
    }
    struct stat made = {};
    if (fstat(temp.get(), &made) != 0 ||
        (made.st_gid != opened.st_gid &&
         fchown(temp.get(), static_cast<uid_t>(-1), opened.st_gid) != 0)) {
      return refuse(errno);
    }
    if (fchmod(temp.get(), opened.st_mode & 07777) != 0) return refuse(errno);

    // On disk before it takes the report's place: after a power cut the
    // report is the earlier one or the new one, never a mix.
    step = writeAll(temp.get(), bytes);
    if (step == 0 && fsync(temp.get()) != 0) step = errno;
    if (step != 0) {
      removeTemporaryName();
      return failed(step);
    }
    if (temporary.empty()) {
      const std::string self = "/proc/self/fd/" + std::to_string(temp.get());
      for (int tries = 0; temporary.empty() && tries < 100; ++tries) {
        const std::string candidate = temporaryName(name);
        if (linkat(AT_FDCWD, self.c_str(), folderFd, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0) {
          temporary = candidate;
        } else if (errno != EEXIST) {
          break;
        }
      }
      if (temporary.empty()) {
        return errno == EACCES || errno == EPERM ? refused(errno) : failed(errno);
      }
    }
    if (const int closed = temp.closeNow(); closed != 0) {
      removeTemporaryName();
      return failed(closed);
    }
    if (renameat(folderFd, temporary.c_str(), folderFd, name.c_str()) != 0) {
      const int renameError = errno;
      removeTemporaryName();
      return renameError == EACCES || renameError == EPERM ? refused(renameError)
                                                           : failed(renameError);
    }
    temporary.clear();
    // The rename itself on disk, so that a run that ended has its report.
    const Descriptor syncable(openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (syncable.valid()) fsync(syncable.get());
  }

  // Empties the opened file and writes the bytes, as a plain open would
  // have; returns 0 or errno.
  int writeInPlace() {
    if (S_ISREG(opened.st_mode) && ftruncate(file.get(), 0) != 0) return errno;
    return writeAll(file.get(), bytes);
  }
};

ReportFile::ReportFile(const std::string& path) : state_(std::make_unique<State>()) {
  // Past a file-size limit a write then fails with EFBIG instead of the
  // signal killing the run.
  std::signal(SIGXFSZ, SIG_IGN);
  State& state = *state_;
  state.unmapped = unmappedId();
  state.withProc = access("/proc/self/fd", X_OK) == 0;
  state.path = path;

  // Kernels whose protections are off would follow or open another user's
  // entry in a shared sticky folder: it is refused before anything is opened.
  struct stat entry = {};
  struct stat folder = {};
  const bool exists = lstat(path.c_str(), &entry) == 0;
  state.throughLink = exists && S_ISLNK(entry.st_mode);
  if (exists && stat(split(path).first.c_str(), &folder) == 0 &&
      othersInSharedFolder(folder, entry, state.unmapped)) {
    state.error = EACCES;
    return;
  }
  // A name that was no link is not followed should it become one meanwhile.
  const int noFollow = state.throughLink ? 0 : O_NOFOLLOW;
  state.file =
      Descriptor(open(path.c_str(), O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC | noFollow, 0666));
  if (!state.file.valid() || fstat(state.file.get(), &state.opened) != 0) state.error = errno;
}

ReportFile::~ReportFile() = default;
ReportFile::ReportFile(ReportFile&& other) noexcept = default;

void ReportFile::write(const char* bytes, std::size_t size) {
  if (state_->error == 0) state_->bytes.append(bytes, size);
}

int ReportFile::commit() {
  State& state = *state_;
  if (state.error != 0) return state.error;
  Facts facts = state.gather();
  Way way = choose(facts);
  if (way == Way::kReplace) {
    state.replace(facts);
    way = choose(facts);
  }
  switch (way) {
    case Way::kRefuse:
      state.error = facts.othersShared ? EACCES : facts.replaceFailed;
      break;
    case Way::kInPlace:
      state.error = state.writeInPlace();
      break;
    case Way::kReplace:
      break;
  }
  if (const int closed = state.file.closeNow(); closed != 0 && state.error == 0) {
    state.error = closed;
  }
  return state.error;
}
