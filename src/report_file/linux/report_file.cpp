// SPDX-License-Identifier: MIT
// The report's file on Linux. It is opened when the run starts writing it
// (report_path_linux), its bytes are kept until commit(), which gathers what
// is known of the file and its folder, chooses a way (report_choice_linux)
// and acts: replace the report with a new file (temporary_file_linux) in
// the folder that holds the very file that was opened, write it in place,
// or refuse.
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "descriptor.h"
#include "in_place.h"
#include "choice.h"
#include "report_file/report_file.h"
#include "report_file/outcome.h"
#include "path.h"
#include "temporary_file.h"

namespace {

// Said after a failure that came once the new report was in place.
constexpr const char* kNotOnDisk = "the new report is in place, but may not be on disk yet";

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
  if (size < 0) return errno != ENOTSUP;  // where it cannot be told, in place keeps them
  if (size == 0) return false;
  std::vector<char> names(static_cast<std::size_t>(size));
  const ssize_t got = flistxattr(descriptor, names.data(), names.size());
  if (got < 0) return errno != ENOTSUP;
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

// The name's other spelling, each letter's case turned.
std::string otherCase(std::string name) {
  for (char& c : name) {
    const auto u = static_cast<unsigned char>(c);
    c = static_cast<char>(std::islower(u) ? std::toupper(u) : std::tolower(u));
  }
  return name;
}

// Whether the folder holds the file under another spelling of the name:
// a file system that ignores case found the name the run reached it by,
// but the folder lists no entry spelt so. Such a file system need not give
// one file the same inode number under two spellings (exFAT through FUSE
// does not), so the listing tells, not the identity; where the folder
// cannot be listed, that cannot be told, and writing in place keeps
// whatever spelling it has.
bool spelledOtherwise(int folder, const std::string& name) {
  struct stat other = {};
  if (fstatat(folder, otherCase(name).c_str(), &other, AT_SYMLINK_NOFOLLOW) != 0) return false;
  const int listing = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const std::unique_ptr<DIR, int (*)(DIR*)> entries(listing == -1 ? nullptr : fdopendir(listing),
                                                    closedir);
  if (!entries) {
    if (listing != -1) close(listing);
    return true;
  }
  bool otherwise = false;
  while (const dirent* entry = readdir(entries.get())) {
    if (entry->d_name == name) return false;
    otherwise = otherwise || strcasecmp(entry->d_name, name.c_str()) == 0;
  }
  return otherwise;
}

// The inode flags (chattr) that a file keeps when written and that a new
// file may lack: secure deletion, compression, synchronous writes, no dump,
// no access times, data journalling, no copy-on-write.
constexpr int kKeptFlags = FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL | FS_SYNC_FL | FS_NODUMP_FL |
                           FS_NOATIME_FL | FS_JOURNAL_DATA_FL | FS_NOTAIL_FL | FS_NOCOW_FL |
                           FS_NOCOMP_FL;

// Gives the new file the earlier one's inode flags and project id, whatever
// that is (a folder may pass its own on to new files); returns 0 or errno.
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
  if (ioctl(from, FS_IOC_FSGETXATTR, &project) == 0) {
    if (ioctl(to, FS_IOC_FSGETXATTR, &madeProject) != 0) return errno;
    if (madeProject.fsx_projid != project.fsx_projid) {
      madeProject.fsx_projid = project.fsx_projid;
      if (ioctl(to, FS_IOC_FSSETXATTR, &madeProject) != 0) return errno;
    }
  }
  return 0;
}

// Gives the new file what the earlier report had that a file keeps when
// written: its group, mode, inode flags and project. No one gets a right
// the earlier report did not give: a default access control list of the
// folder is taken off. Returns 0 or errno.
int keepWhatItHad(int earlier, const struct stat& had, int made) {
  if (fremovexattr(made, "system.posix_acl_access") != 0 && errno != ENODATA &&
      errno != EOPNOTSUPP) {
    return errno;
  }
  struct stat now = {};
  if (fstat(made, &now) != 0) return errno;
  if (now.st_gid != had.st_gid && fchown(made, static_cast<uid_t>(-1), had.st_gid) != 0) {
    return errno;
  }
  if (fchmod(made, had.st_mode & 07777) != 0) return errno;
  return copyInodeFlags(earlier, made);
}

// The folder flushed, so that the rename that put the report in place is on
// disk. A folder the user may not read cannot be opened for it, and some
// file systems or sandboxes cannot or will not flush folders: none of these
// fails the run. Returns 0 or errno.
int flushFolder(int folder) {
  const Descriptor syncable(openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!syncable.valid()) return 0;
  int flushed = 0;
  do {
    flushed = fsync(syncable.get());
  } while (flushed != 0 && errno == EINTR);
  return flushed == 0 || foldersNotFlushed(errno) ? 0 : errno;
}

// How replacing the report went; for kDone, error is that of flushing its
// folder, or 0.
using ReplacedReport = Replaced<int>;

}  // namespace

struct ReportFile::State {
  OpenedReport report;    // the file as opened, its folder and its name there
  Owners owners;          // what the shared-folder rule knows of owners
  bool withProc = false;  // /proc names open files, and links them in
  std::string bytes;      // the report, kept until commit()
  int error = 0;          // errno of the first step that failed; 0 while none has
  std::string why;        // what the system's words for error leave unsaid, or ""
  std::string caveat;     // what the run could not make sure of, though it went on; or ""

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
    facts.ownedByAnother = opened.st_uid != geteuid();
    facts.linked = opened.st_nlink > 1;
    facts.extendedAttributes = hasExtendedAttributes(file);
    facts.mounted = hasAttribute(file, STATX_ATTR_MOUNT_ROOT);
    const int folder = report.folder.get();
    struct stat holder = {};
    facts.folderHoldsIt = folderHolds(folder, report.name, opened, holder);
    if (!facts.folderHoldsIt) return 0;
    // A file the run made itself is never refused.
    const char* what =
        report.created ? nullptr : othersInSharedFolder(holder, {opened, file, ""}, owners);
    facts.refusedInSharedFolder = what != nullptr;
    if (what != nullptr) why = sharedFolderRefusal(what, folder);
    facts.appendOnly = hasAttribute(folder, STATX_ATTR_APPEND);
    facts.spelledOtherwise = spelledOtherwise(folder, report.name);
    return 0;
  }

  // Puts a new file with the bytes in the report's place. A step that does
  // not go through leaves the report as it was and no temporary file behind.
  ReplacedReport replace() {
    const int folder = report.folder.get();
    const char* name = report.name.c_str();
    // Renaming the report onto itself changes nothing, but a sandbox asks of
    // it what it asks of the rename at the end: no temporary file is made
    // before it is known that it can be put in place or removed again.
    int step = renameat(folder, name, folder, name) == 0 ? 0 : errno;
    if (step == 0) {
      TemporaryFile made(folder, report.name, withProc);
      step = made.error();
      if (step == 0) step = keepWhatItHad(report.file.get(), report.info, made.descriptor());
      if (step == 0) step = made.writeAndFlush(bytes);
      if (step == 0) step = made.linkAndClose();
      if (step == 0) step = made.putInPlace();
    }
    if (step != 0) {
      return {keepsTheEarlierReport(step) ? ReplacedReport::kFailed : ReplacedReport::kRefused,
              step};
    }
    return {ReplacedReport::kDone, flushFolder(folder)};
  }

  // Writes the bytes over the opened file, as a plain open would have let
  // it be written (in_place_linux); returns 0 or errno.
  int writeInPlace() {
    InPlace written = ::writeInPlace(report.file.get(), bytes);
    if (written.torn) why = kNotPutBack;
    caveat = std::move(written.caveat);
    return written.error;
  }

  // Commit's way out: the first error is the run's. The earlier report's
  // descriptor closing badly after it was replaced changes nothing of it;
  // after the report was written in place, it may mean that the bytes did
  // not reach the disk (NFS says so only then).
  int finish(int failed, bool replaced) {
    if (error == 0) error = failed;
    if (replaced && failed != 0) why = kNotOnDisk;
    if (const int closed = report.file.closeNow(); closed != 0 && error == 0 && !replaced) {
      error = closed;
      why = kNotOnDisk;
    }
    return error;
  }
};

ReportFile::ReportFile(const std::string& path) : state_(std::make_unique<State>()) {
  State& state = *state_;
  state.withProc = access("/proc/self/fd", X_OK) == 0;
  state.report = openReportFile(path, state.owners);
  state.error = state.report.error;
  state.why = state.report.why;
}

ReportFile::~ReportFile() = default;

void ReportFile::write(const char* bytes, std::size_t size) {
  if (state_->error == 0) state_->bytes.append(bytes, size);
}

std::string ReportFile::reason() const {
  const std::string words = std::strerror(state_->error);
  return state_->why.empty() ? words : words + " (" + state_->why + ")";
}

std::string ReportFile::caveat() const {
  const std::string& untold = state_->owners.untold;
  const std::string& caveat = state_->caveat;
  return untold.empty() ? caveat : caveat.empty() ? untold : untold + "; " + caveat;
}

int ReportFile::commit() {
  State& state = *state_;
  if (state.error != 0) return state.error;
  Facts facts;
  if (const int unknown = state.gather(facts); unknown != 0) return state.finish(unknown, false);
  const Way way = choose(facts);
  if (way == Way::kRefuse) return state.finish(EACCES, false);
  if (way == Way::kReplace) {
    const ReplacedReport replaced = state.replace();
    if (replaced.result != ReplacedReport::kRefused) {
      return state.finish(replaced.error, replaced.result == ReplacedReport::kDone);
    }
  }
  return state.finish(state.writeInPlace(), false);
}
