// SPDX-License-Identifier: MIT
// The report's file on Linux. It is opened when the run starts writing it
// (report_path_linux), its bytes are kept until commit(), which gathers what
// is known of the file and its folder, chooses a way (report_choice_linux)
// and acts: replace the report with a new file in the folder that holds the
// very file that was opened, write it in place, or refuse.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "descriptor_linux.h"
#include "report_choice_linux.h"
#include "report_file.h"
#include "report_path_linux.h"

namespace {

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

// Said after a failure that came once the new report was in place.
constexpr const char* kNotOnDisk = "the new report is in place, but may not be on disk yet";

// How replacing the report went.
struct Replaced {
  enum Result {
    kDone,     // the new report is in place; error is that of flushing its folder, or 0
    kRefused,  // the system refused a step: nothing changed, the report is to be written in place
    kFailed,   // writing failed: nothing changed, the earlier report is to be kept
  } result;
  int error;
};

}  // namespace

struct ReportFile::State {
  OpenedReport report;    // the file as opened, its folder and its name there
  uid_t unmapped = 0;     // see unmappedId()
  bool withProc = false;  // /proc names open files, and links them in
  std::string bytes;      // the report, kept until commit()
  int error = 0;          // errno of the first step that failed; 0 while none has
  std::string why;        // what the system's words for error leave unsaid, or ""
  std::string temporary;  // the temporary file's name in the folder, while it has one

  ~State() { removeTemporaryName(); }

  void removeTemporaryName() {
    if (!temporary.empty()) unlinkat(report.folder.get(), temporary.c_str(), 0);
    temporary.clear();
  }

  // What is known of the opened report and its folder now, at the end of
  // the run: a mode changed or a name added meanwhile counts. Returns 0, or
  // the errno of a report that cannot even be looked at, which is then
  // left as it is.
  int gather(Facts& facts) {
    const int file = report.file.get();
    if (fstat(file, &report.info) != 0) return errno;
    const struct stat& opened = report.info;
    facts.regular = S_ISREG(opened.st_mode);
    facts.standardStream = isStandardStream(opened);
    facts.othersFile = opened.st_uid != geteuid();
    facts.linked = opened.st_nlink > 1;
    facts.attributes = hasExtendedAttributes(file);
    facts.mounted = hasAttribute(file, STATX_ATTR_MOUNT_ROOT);
    struct stat holder = {};
    facts.folderFound = folderHolds(report.folder.get(), report.name, opened, holder);
    if (const char* what =
            facts.folderFound ? othersInSharedFolder(holder, opened, unmapped) : nullptr) {
      facts.othersShared = true;
      why = sharedFolderRefusal(what, report.folder.get());
    }
    facts.appendOnly = facts.folderFound && hasAttribute(report.folder.get(), STATX_ATTR_APPEND);
    return 0;
  }

  // Puts a new file with the bytes in the report's place. A step that does
  // not go through leaves the report as it was and no temporary file behind.
  Replaced replace() {
    const auto stop = [this](int code) {
      removeTemporaryName();
      return Replaced{writingFailed(code) ? Replaced::kFailed : Replaced::kRefused, code};
    };
    const auto fail = [this](int code) {
      removeTemporaryName();
      return Replaced{Replaced::kFailed, code};
    };
    const struct stat& opened = report.info;
    const std::string& name = report.name;
    // Renaming the report onto itself changes nothing, but a sandbox asks of
    // it what it asks of the rename at the end: no temporary file is named
    // before it is known that it can be put in place or removed again.
    const int folder = report.folder.get();
    if (renameat(folder, name.c_str(), folder, name.c_str()) != 0) return stop(errno);

    // Unnamed until it is linked in, so that a run killed before then leaves
    // nothing; without /proc to link it through, or where the file system
    // cannot make one, named from the start.
    Descriptor temp;
    int step = EOPNOTSUPP;
    if (withProc) {
      temp = Descriptor(openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0));
      if (!temp.valid()) step = errno;
    }
    const bool tmpfileUnsupported = step == EOPNOTSUPP || step == EISDIR || step == EINVAL;
    for (int tries = 0; !temp.valid() && tmpfileUnsupported && tries < 100; ++tries) {
      temporary = temporaryName(name);
      temp = Descriptor(openat(folder, temporary.c_str(),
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
    if (const int copied = copyInodeFlags(report.file.get(), temp.get()); copied != 0) {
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
        if (linkat(AT_FDCWD, self.c_str(), folder, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0) {
          temporary = candidate;
        } else if (errno != EEXIST) {
          break;
        }
      }
      if (temporary.empty()) return stop(errno);
    }
    if (const int closed = temp.closeNow(); closed != 0) return fail(closed);
    if (renameat(folder, temporary.c_str(), folder, name.c_str()) != 0) return stop(errno);
    temporary.clear();
    // The rename itself on disk, so that a run that ended has its report. A
    // folder the user may not read cannot be opened for it, and some file
    // systems cannot flush folders at all (EINVAL): neither fails the run.
    const Descriptor syncable(openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (syncable.valid() && fsync(syncable.get()) != 0 && errno != EINVAL) {
      return Replaced{Replaced::kDone, errno};
    }
    return Replaced{Replaced::kDone, 0};
  }

  // Writes the bytes over the opened file, as a plain open would have let
  // it be written; returns 0 or errno. A regular file keeps its earlier
  // bytes whole where the room or the size limit for the new ones is
  // lacking: both are made sure of first, and the file is cut to its new
  // size last. A file that cannot seek (a device, a FIFO, some files of
  // tracefs, proc or FUSE) gets the bytes in order, as a plain write would.
  int writeInPlace() {
    const int file = report.file.get();
    if (!S_ISREG(report.info.st_mode) || (lseek(file, 0, SEEK_CUR) == -1 && errno == ESPIPE)) {
      return writeAll(file, bytes, -1);
    }
    const auto size = static_cast<off_t>(bytes.size());
    struct rlimit limit = {};
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        bytes.size() > limit.rlim_cur) {
      return EFBIG;
    }
    int reserved = 0;
    do {
      reserved = size > 0 ? fallocate(file, FALLOC_FL_KEEP_SIZE, 0, size) : 0;
    } while (reserved != 0 && errno == EINTR);
    if (reserved != 0 && errno != EOPNOTSUPP && errno != ENOSYS && errno != EINVAL) return errno;
    if (const int written = writeAll(file, bytes, 0); written != 0) return written;
    struct stat now = {};
    if (fstat(file, &now) == 0 && now.st_size == size) return 0;
    return ftruncate(file, size) == 0 ? 0 : errno;
  }

  // Commit's way out: the first error is the run's. The earlier report's
  // descriptor closing badly after it was replaced changes nothing of it;
  // after the report was written in place, it may mean that the bytes did
  // not reach the disk (NFS says so only then).
  int finish(int failed, bool replaced) {
    if (error == 0) error = failed;
    if (const int closed = report.file.closeNow(); closed != 0 && error == 0 && !replaced) {
      error = closed;
      why = kNotOnDisk;
    }
    return error;
  }
};

ReportFile::ReportFile(const std::string& path) : state_(std::make_unique<State>()) {
  State& state = *state_;
  state.unmapped = unmappedId();
  state.withProc = access("/proc/self/fd", X_OK) == 0;
  state.report = openReportFile(path, state.unmapped);
  state.error = state.report.error;
  state.why = state.report.why;
  if (state.error != 0) state.report.file.closeNow();
}

ReportFile::~ReportFile() = default;
ReportFile::ReportFile(ReportFile&& other) noexcept = default;

void ReportFile::write(const char* bytes, std::size_t size) {
  if (state_->error == 0) state_->bytes.append(bytes, size);
}

std::string ReportFile::reason() const {
  const std::string words = std::strerror(state_->error);
  return state_->why.empty() ? words : words + " (" + state_->why + ")";
}

int ReportFile::commit() {
  State& state = *state_;
  if (state.error != 0) return state.error;
  Facts facts;
  if (const int unknown = state.gather(facts); unknown != 0) return state.finish(unknown, false);
  switch (choose(facts)) {
    case Way::kRefuse:
      return state.finish(EACCES, false);
    case Way::kInPlace:
      return state.finish(state.writeInPlace(), false);
    case Way::kReplace:
      break;
  }
  const Replaced replaced = state.replace();
  switch (replaced.result) {
    case Replaced::kDone:
      if (replaced.error != 0) state.why = kNotOnDisk;
      return state.finish(replaced.error, true);
    case Replaced::kRefused:
      return state.finish(state.writeInPlace(), false);
    case Replaced::kFailed:
      return state.finish(replaced.error, false);
  }
  return state.finish(EINVAL, false);
}
