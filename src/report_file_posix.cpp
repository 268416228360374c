// SPDX-License-Identifier: MIT
// The report's file on Linux. The kernel resolves the report's path: the run
// first opens it with O_PATH, which neither creates, empties nor waits on
// anything, so that links, mounts, namespaces and security modules decide
// what is reached. The links it followed on the way are then checked one by
// one, and the file reached must be the one the kernel found; only then is it
// opened for writing. The report's bytes are kept until commit(), which
// gathers what is known of the file and its folder, chooses one of three
// ways (replace it, write it in place, refuse) and acts. Replacing happens in
// the folder that holds the very file that was opened, and only there.
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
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

bool sameFile(const struct stat& one, const struct stat& other) {
  return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

// The names of a path, last first.
std::vector<std::string> namesOf(const std::string& path) {
  std::vector<std::string> names;
  std::size_t end = path.size();
  while (end > 0) {
    const std::size_t slash = path.rfind('/', end - 1);
    const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
    if (end > start) names.push_back(path.substr(start, end - start));
    if (slash == std::string::npos) break;
    end = slash;
  }
  return names;
}

// Where a path leads: the entry it names, the folder that holds it and its
// name there.
struct Place {
  Descriptor folder;  // none where the path ends in one of /proc's own links
  std::string name;
  bool exists = false;     // the folder has such a name
  struct stat found = {};  // what the name is
  int error = 0;           // errno of the walk; 0 when it went well
};

// Follows the path a name at a time, as the kernel did, and sees every link
// on the way: another user's link in a shared sticky folder ends the walk
// with EACCES. The links of /proc's own (/dev/stdout leads to one) stand for
// open files rather than paths, so the kernel follows those.
Place walk(const std::string& path, uid_t unmapped) {
  Place place;
  std::vector<std::string> rest = namesOf(path);
  place.folder = Descriptor(open(path.rfind('/', 0) == 0 ? "/" : ".", O_PATH | O_CLOEXEC));
  if (rest.empty() || !place.folder.valid()) {
    place.error = rest.empty() ? ENOENT : errno;
    return place;
  }
  for (int links = 0;;) {
    std::string name = std::move(rest.back());
    rest.pop_back();
    Descriptor next(openat(place.folder.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat info = {};
    if (!next.valid() || fstat(next.get(), &info) != 0) {
      // A missing last name is one to create, in the folder reached.
      const bool toCreate = errno == ENOENT && rest.empty();
      place.error = toCreate ? 0 : errno;
      if (toCreate) place.name = std::move(name);
      return place;
    }
    if (S_ISLNK(info.st_mode)) {
      struct stat holder = {};
      struct statfs system = {};
      if (fstat(place.folder.get(), &holder) != 0 || fstatfs(place.folder.get(), &system) != 0) {
        place.error = errno;
        return place;
      }
      if (othersInSharedFolder(holder, info, unmapped) || ++links > 40) {
        place.error = links > 40 ? ELOOP : EACCES;
        return place;
      }
      if (system.f_type != PROC_SUPER_MAGIC) {
        std::vector<char> target(PATH_MAX);
        const ssize_t size = readlinkat(next.get(), "", target.data(), target.size());
        if (size <= 0 || static_cast<std::size_t>(size) == target.size()) {
          place.error = size < 0 ? errno : ENAMETOOLONG;
          return place;
        }
        const std::string to(target.data(), static_cast<std::size_t>(size));
        for (std::string& more : namesOf(to)) rest.push_back(std::move(more));
        if (to[0] == '/') place.folder = Descriptor(open("/", O_PATH | O_CLOEXEC));
        if (rest.empty()) rest.emplace_back(".");
        continue;
      }
      next = Descriptor(openat(place.folder.get(), name.c_str(), O_PATH | O_CLOEXEC));
      if (!next.valid() || fstat(next.get(), &info) != 0) {
        place.error = errno;
        return place;
      }
      if (rest.empty()) place.folder = Descriptor();
    }
    if (rest.empty()) {
      place.name = std::move(name);
      place.exists = true;
      place.found = info;
      return place;
    }
    place.folder = std::move(next);
  }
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
    if (fstat(stream, &info) == 0 && sameFile(info, file)) return true;
  }
  return false;
}

// Writes all of the bytes, from the start of the file where at is 0 (a
// regular file) or at the descriptor's position where it is -1; returns 0 or
// errno. A write that takes nothing and says no error is an I/O error, not
// a reason to try for ever.
int writeAll(int descriptor, const std::string& bytes, off_t at) {
  for (std::size_t done = 0; done < bytes.size();) {
    const std::size_t size = bytes.size() - done;
    const ssize_t written =
        at < 0 ? ::write(descriptor, bytes.data() + done, size)
               : pwrite(descriptor, bytes.data() + done, size, at + static_cast<off_t>(done));
    if (written == 0) return EIO;
    if (written == -1 && errno != EINTR) return errno;
    if (written > 0) done += static_cast<std::size_t>(written);
  }
  return 0;
}

// Whether a step's error means that writing failed, so that the earlier
// report is to be kept, rather than that the system refuses this way of
// writing it, so that the report is written in place instead.
bool failure(int error) {
  return error == ENOSPC || error == EDQUOT || error == EFBIG || error == EIO || error == ENOENT;
}

// The inode flags (chattr) that a file keeps when written and that a new
// file may lack: secure deletion, compression, synchronous writes, no dump,
// no access times, data journalling, no copy-on-write.
constexpr int kKeptFlags = FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL | FS_SYNC_FL | FS_NODUMP_FL |
                           FS_NOATIME_FL | FS_JOURNAL_DATA_FL | FS_NOTAIL_FL | FS_NOCOW_FL |
                           FS_NOCOMP_FL;

// Gives the new file the earlier one's inode flags and project id; returns 0
// or errno.
int copyInodeFlags(int from, int to) {
  int flags = 0;
  int made = 0;
  if (ioctl(from, FS_IOC_GETFLAGS, &flags) == 0 && (flags & kKeptFlags) != 0) {
    if (ioctl(to, FS_IOC_GETFLAGS, &made) != 0) return errno;
    if ((made & flags & kKeptFlags) != (flags & kKeptFlags)) {
      made |= flags & kKeptFlags;
      if (ioctl(to, FS_IOC_SETFLAGS, &made) != 0) return errno;
    }
  }
  struct fsxattr project = {};
  struct fsxattr madeProject = {};
  if (ioctl(from, FS_IOC_FSGETXATTR, &project) == 0 && project.fsx_projid != 0) {
    if (ioctl(to, FS_IOC_FSGETXATTR, &madeProject) != 0) return errno;
    if (madeProject.fsx_projid != project.fsx_projid) {
      madeProject.fsx_projid = project.fsx_projid;
      if (ioctl(to, FS_IOC_FSSETXATTR, &madeProject) != 0) return errno;
    }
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
  uid_t unmapped = 0;     // see unmappedId()
  bool withProc = false;  // /proc names open files, and links them in
  std::string bytes;      // the report, kept until commit()
  int error = 0;          // errno of opening it; 0 when it went well
  Descriptor folder;      // the folder that holds the opened report, where known
  std::string name;       // its name there
  std::string temporary;  // the temporary file's name in the folder, while it has one

  ~State() { removeTemporaryName(); }

  void removeTemporaryName() {
    if (!temporary.empty()) unlinkat(folder.get(), temporary.c_str(), 0);
    temporary.clear();
  }

  // Whether the held folder has the entry under the report's name; holder
  // gets what the folder is.
  bool folderHolds(const struct stat& entry, struct stat& holder) const {
    struct stat named = {};
    return folder.valid() && fstat(folder.get(), &holder) == 0 &&
           fstatat(folder.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           sameFile(named, entry);
  }

  // Opens the report for writing, as a plain open would, once the walk and
  // the kernel's own O_PATH look-up agree on it; returns 0 or errno.
  int open(const std::string& path) {
    Place place = walk(path, unmapped);
    Descriptor reached(::open(path.c_str(), O_PATH | O_CLOEXEC));
    if (!reached.valid() && errno != ENOENT) return errno;
    if (place.error != 0) return place.error;
    folder = std::move(place.folder);
    name = std::move(place.name);
    struct stat holder = {};
    if (folder.valid() && fstat(folder.get(), &holder) != 0) return errno;

    if (!reached.valid()) {
      // Nothing there yet: made in the folder the walk holds. O_NONBLOCK
      // keeps a FIFO put there meanwhile from stopping the run.
      if (place.exists || !folder.valid()) return ENOENT;
      file = Descriptor(openat(folder.get(), name.c_str(),
                               O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                               0666));
    } else {
      // Something swapped in between the two look-ups is refused, and so is
      // another user's file or FIFO in a shared sticky folder, before it is
      // opened (which, for a FIFO, would wait for a reader).
      struct stat info = {};
      if (fstat(reached.get(), &info) != 0) return errno;
      if (!place.exists || !sameFile(info, place.found) ||
          (folder.valid() && othersInSharedFolder(holder, info, unmapped))) {
        return EACCES;
      }
      if (folder.valid()) {
        reached.closeNow();
        const int wait = S_ISFIFO(info.st_mode) ? 0 : O_NONBLOCK;
        file = Descriptor(openat(folder.get(), name.c_str(),
                                 O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC | wait));
      } else {
        // One of /proc's own links led there: the open file it stands for.
        const std::string self = "/proc/self/fd/" + std::to_string(reached.get());
        file = Descriptor(::open(self.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC));
      }
    }
    if (!file.valid() || fstat(file.get(), &opened) != 0) return errno;
    // What was opened is what was checked: the name in the folder.
    if (folder.valid() &&
        (!folderHolds(opened, holder) || othersInSharedFolder(holder, opened, unmapped))) {
      return EACCES;
    }
    const int flags = fcntl(file.get(), F_GETFL);
    if (flags == -1 || fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return errno;
    return 0;
  }

  // Gathers what is known of the opened report and its folder now, at the
  // end of the run: a mode changed or a name added meanwhile counts.
  Facts gather() {
    Facts facts;
    if (fstat(file.get(), &opened) != 0) opened = {};
    facts.regular = S_ISREG(opened.st_mode);
    facts.standardStream = isStandardStream(opened);
    facts.othersFile = opened.st_uid != geteuid();
    facts.linked = opened.st_nlink > 1;
    facts.attributes = hasExtendedAttributes(file.get());
    facts.mounted = hasAttribute(file.get(), STATX_ATTR_MOUNT_ROOT);
    struct stat holder = {};
    facts.folderFound = folderHolds(opened, holder);
    facts.othersShared = facts.folderFound && othersInSharedFolder(holder, opened, unmapped);
    facts.appendOnly = facts.folderFound && hasAttribute(folder.get(), STATX_ATTR_APPEND);
    return facts;
  }

  // Puts a new file with the bytes in the report's place. A step that the
  // system refuses is said in facts.replaceRefused, one that fails otherwise
  // in facts.replaceFailed (see failure()); either leaves the report as it
  // was and no temporary file behind. Returns 0, or the errno of flushing
  // the folder once the new report is in place.
  int replace(Facts& facts) {
    const auto end = [this, &facts](int code, bool failed) {
      removeTemporaryName();
      (failed ? facts.replaceFailed : facts.replaceRefused) = code;
      return 0;
    };
    const auto stop = [&end](int code) { return end(code, failure(code)); };
    const auto fail = [&end](int code) { return end(code, true); };
    // Renaming the report onto itself changes nothing, but a sandbox asks of
    // it what it asks of the rename at the end: no temporary file is named
    // before it is known that it can be put in place or removed again.
    const int folderFd = folder.get();
    if (renameat(folderFd, name.c_str(), folderFd, name.c_str()) != 0) return stop(errno);

    // Unnamed until it is linked in, so that a run killed before then leaves
    // nothing; without /proc to link it through, or where the file system
    // cannot make one, named from the start.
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
    if (!temp.valid()) return stop(step);

    // No one gets a right the earlier report did not give: it starts with
    // none, and a default access control list of the folder is taken off.
    // It keeps the earlier report's group, mode and inode flags.
    if (fremovexattr(temp.get(), "system.posix_acl_access") != 0 && errno != ENODATA &&
        errno != EOPNOTSUPP) {
      return stop(errno);
    }
    struct stat made = {};
    if (fstat(temp.get(), &made) != 0 ||
        (made.st_gid != opened.st_gid &&
         fchown(temp.get(), static_cast<uid_t>(-1), opened.st_gid) != 0)) {
      return stop(errno);
    }
    if (fchmod(temp.get(), opened.st_mode & 07777) != 0) return stop(errno);
    if (const int copied = copyInodeFlags(file.get(), temp.get()); copied != 0) {
      return stop(copied);
    }

    // On disk before it takes the report's place: after a power cut the
    // report is the earlier one or the new one, never a mix.
    step = writeAll(temp.get(), bytes, -1);
    if (step == 0 && fsync(temp.get()) != 0) step = errno;
    if (step != 0) return fail(step);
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
      if (temporary.empty()) return stop(errno);
    }
    if (const int closed = temp.closeNow(); closed != 0) return fail(closed);
    if (renameat(folderFd, temporary.c_str(), folderFd, name.c_str()) != 0) return stop(errno);
    temporary.clear();
    // The rename itself on disk, so that a run that ended has its report. A
    // folder the user may not read cannot be opened for it, and some file
    // systems cannot flush folders at all (EINVAL): neither fails the run.
    const Descriptor syncable(openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (syncable.valid() && fsync(syncable.get()) != 0 && errno != EINVAL) return errno;
    return 0;
  }

  // Writes the bytes over the opened file, as a plain open would have let
  // it be written; returns 0 or errno. A regular file keeps its earlier
  // bytes whole where the room or the size limit for the new ones is
  // lacking: both are made sure of first, and the file is cut to its new
  // size last.
  int writeInPlace() {
    if (!S_ISREG(opened.st_mode)) return writeAll(file.get(), bytes, -1);
    const auto size = static_cast<off_t>(bytes.size());
    struct rlimit limit = {};
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        bytes.size() > limit.rlim_cur) {
      return EFBIG;
    }
    if (size > 0 && fallocate(file.get(), FALLOC_FL_KEEP_SIZE, 0, size) != 0 &&
        errno != EOPNOTSUPP && errno != ENOSYS && errno != EINVAL) {
      return errno;
    }
    if (const int written = writeAll(file.get(), bytes, 0); written != 0) return written;
    return ftruncate(file.get(), size) == 0 ? 0 : errno;
  }
};

ReportFile::ReportFile(const std::string& path) : state_(std::make_unique<State>()) {
  // Past a file-size limit a write then fails with EFBIG instead of the
  // signal killing the run.
  std::signal(SIGXFSZ, SIG_IGN);
  State& state = *state_;
  state.unmapped = unmappedId();
  state.withProc = access("/proc/self/fd", X_OK) == 0;
  state.error = state.open(path);
  if (state.error != 0) state.file.closeNow();
}

ReportFile::~ReportFile() = default;
ReportFile::ReportFile(ReportFile&& other) noexcept = default;

void ReportFile::write(const char* bytes, std::size_t size) {
  if (state_->error == 0) state_->bytes.append(bytes, size);
}

std::string ReportFile::reason() const { return std::strerror(state_->error); }

int ReportFile::commit() {
  State& state = *state_;
  if (state.error != 0) return state.error;
  Facts facts = state.gather();
  Way way = choose(facts);
  if (way == Way::kReplace) {
    state.error = state.replace(facts);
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
      // The new report is in place: the earlier file's descriptor closing
      // badly changes nothing of it.
      state.file.closeNow();
      return state.error;
  }
  if (const int closed = state.file.closeNow(); closed != 0 && state.error == 0) {
    state.error = closed;
  }
  return state.error;
}
