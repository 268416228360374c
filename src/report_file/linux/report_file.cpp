// SPDX-License-Identifier: MIT
// The report's file on Linux. It is opened when the run starts writing it
// (path), its bytes are kept until commit(), which gathers what is known of
// the file and its folder, chooses a way (choice) and acts: a new file
// (temporary_file) takes the report's place in one rename, or the file
// opened at the start is written as a plain open writes it (in_place).
// Every step that the plain open does not take and that fails sends the run
// on to writing in place.
#include "report_file/report_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "choice.h"
#include "descriptor.h"
#include "in_place.h"
#include "path.h"
#include "report_file/outcome.h"
#include "temporary_file.h"

using linux_writer::Facts;
using linux_writer::Way;

namespace {

// Whether the run's file-size limit lets the bytes in; past it a write
// would stop half-way, so the report is left as it was.
bool withinSizeLimit(std::size_t size) {
  struct rlimit limit = {};
  return getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
         size <= limit.rlim_cur;
}

// Whether the file has the statx attribute (append-only, mount root).
bool hasAttribute(int descriptor, std::uint64_t attribute) {
  struct statx info = {};
  return statx(descriptor, "", AT_EMPTY_PATH, STATX_TYPE, &info) == 0 &&
         (info.stx_attributes_mask & attribute) != 0 && (info.stx_attributes & attribute) != 0;
}

// Whether the file has an access control list or other extended attributes,
// which a new file would not carry, or may have them: a store that cannot
// list them (rclone answers EIO). SELinux's label is left out: a new file
// gets one from the policy, as the earlier report did.
bool mayHaveExtendedAttributes(int file) {
  const ssize_t size = flistxattr(file, nullptr, 0);
  if (size <= 0) return size < 0 && errno != ENOTSUP;
  std::string names(static_cast<std::size_t>(size), '\0');
  const ssize_t got = flistxattr(file, names.data(), names.size());
  if (got < 0) return true;
  names.resize(static_cast<std::size_t>(got));
  for (std::size_t at = 0; at < names.size(); at += std::strlen(&names[at]) + 1) {
    if (std::strcmp(&names[at], "security.selinux") != 0) return true;
  }
  return false;
}

// Whether an inode ioctl's error means that the file system has no such
// attributes, rather than that they could not be read.
bool noSuchAttributes(int error) {
  return error == ENOTTY || error == ENOTSUP || error == EINVAL || error == ENOSYS;
}

// The inode flags (chattr) that a file keeps when written and that a new
// file may lack or gain: secure deletion, compression, synchronous writes,
// immutable, append-only, no dump, no access times, data journalling, no
// copy-on-write, direct access.
constexpr int kKeptFlags = FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL | FS_SYNC_FL | FS_IMMUTABLE_FL |
                           FS_APPEND_FL | FS_NODUMP_FL | FS_NOATIME_FL | FS_JOURNAL_DATA_FL |
                           FS_NOTAIL_FL | FS_NOCOW_FL | FS_NOCOMP_FL | FS_DAX_FL;
// The extended flags (FS_IOC_FSGETXATTR) but those that follow from the
// data (preallocated room) or from the attributes (compared on their own).
constexpr unsigned kKeptXflags = ~unsigned{FS_XFLAG_PREALLOC | FS_XFLAG_HASATTR};

// What a file keeps when it is written in place, and what a new file in its
// place must match: its owner, group, mode and names, its inode flags and
// extended flags (project, extent-size hints: XFS, ext4), and whether it
// has extended attributes. Read whole, so that a change is seen.
struct Kept {
  bool told = false;  // all of it could be read
  uid_t owner = 0;
  gid_t group = 0;
  mode_t mode = 0;
  nlink_t links = 0;
  int flags = 0;
  unsigned xflags = 0;
  unsigned extentSize = 0;
  unsigned project = 0;
  unsigned copyExtentSize = 0;
  bool extendedAttributes = false;

  // Whether a new file with these takes the place of one with other's and
  // loses nothing, gains nothing: names and owner are the facts' rows.
  bool alike(const Kept& other) const {
    return keepsAsMuch(other) && !extendedAttributes && !other.extendedAttributes;
  }
  // Whether nothing changed between two readings of one file.
  bool same(const Kept& other) const {
    return keepsAsMuch(other) && owner == other.owner && links == other.links &&
           extendedAttributes == other.extendedAttributes;
  }

 private:
  bool keepsAsMuch(const Kept& other) const {
    return told && other.told && group == other.group && mode == other.mode &&
           flags == other.flags && xflags == other.xflags && extentSize == other.extentSize &&
           project == other.project && copyExtentSize == other.copyExtentSize;
  }
};

Kept keptBy(int file) {
  Kept kept;
  struct stat info = {};
  if (fstat(file, &info) != 0) return kept;
  kept.told = true;
  kept.owner = info.st_uid;
  kept.group = info.st_gid;
  kept.mode = info.st_mode & 07777;
  kept.links = info.st_nlink;
  kept.extendedAttributes = mayHaveExtendedAttributes(file);
  if (ioctl(file, FS_IOC_GETFLAGS, &kept.flags) != 0) {
    kept.told = noSuchAttributes(errno);
    kept.flags = 0;
  }
  kept.flags &= kKeptFlags;
  struct fsxattr extended = {};
  if (ioctl(file, FS_IOC_FSGETXATTR, &extended) != 0) {
    kept.told = kept.told && noSuchAttributes(errno);
    return kept;
  }
  kept.xflags = extended.fsx_xflags & kKeptXflags;
  kept.extentSize = extended.fsx_extsize;
  kept.project = extended.fsx_projid;
  kept.copyExtentSize = extended.fsx_cowextsize;
  return kept;
}

bool isStandardStream(const struct stat& file) {
  for (int stream = STDIN_FILENO; stream <= STDERR_FILENO; ++stream) {
    struct stat info = {};
    if (fstat(stream, &info) == 0 && sameFile(info, file)) return true;
  }
  return false;
}

// Whether the file is on an SMB/CIFS mount.
bool onSmb(int file) {
  constexpr long kSmb2 = 0xFE534D42;
  constexpr long kCifs = 0xFF534D42;
  struct statfs system = {};
  if (fstatfs(file, &system) != 0) return false;
  const auto type = static_cast<long>(system.f_type);
  return type == kSmb2 || type == kCifs || type == SMB_SUPER_MAGIC;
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
// but the folder lists no entry spelt so. Where the folder cannot be
// listed, that cannot be told, and writing in place keeps whatever
// spelling it has.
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

// What was found of the opened report beside the facts: what it is, the
// folder that holds it, and what it keeps.
struct Found {
  struct stat info = {};
  Holder holder;
  Kept kept;
};

// What is known of the opened report and its folder now, at the end of the
// run: a mode changed or a name added meanwhile counts.
Facts gather(int file, const std::string& path, Found& found) {
  Facts facts;
  if (fstat(file, &found.info) != 0) return facts;  // it cannot even be looked at
  const struct stat& info = found.info;
  facts.regular = S_ISREG(info.st_mode);
  if (!facts.regular) return facts;
  facts.standardStream = isStandardStream(info);
  facts.ownedByAnother = info.st_uid != geteuid();
  facts.linked = info.st_nlink > 1;
  found.kept = keptBy(file);
  facts.extendedAttributes = found.kept.extendedAttributes;
  facts.inodeFlags = !found.kept.told || found.kept.flags != 0;
  facts.mounted = hasAttribute(file, STATX_ATTR_MOUNT_ROOT);
  facts.onSmb = onSmb(file);
  found.holder = findHolder(file, path, info);
  facts.folderHoldsIt = found.holder.folder.valid();
  if (!facts.folderHoldsIt) return facts;
  const int folder = found.holder.folder.get();
  facts.appendOnly = hasAttribute(folder, STATX_ATTR_APPEND);
  facts.spelledOtherwise = spelledOtherwise(folder, found.holder.name);
  return facts;
}

// Gives the new file what the earlier report had that a file keeps when
// written: its group and mode. No one gets a right the earlier report did
// not give: a default access control list of the folder is taken off.
// Returns 0 or errno.
int keepWhatItHad(const Kept& had, int made) {
  if (fremovexattr(made, "system.posix_acl_access") != 0 && errno != ENODATA &&
      errno != EOPNOTSUPP) {
    return errno;
  }
  struct stat now = {};
  if (fstat(made, &now) != 0) return errno;
  if (now.st_gid != had.group && fchown(made, static_cast<uid_t>(-1), had.group) != 0) {
    return errno;
  }
  return fchmod(made, had.mode) == 0 ? 0 : errno;
}

}  // namespace

struct ReportFile::State {
  std::string path;       // as the run names the report
  Descriptor file;        // the file opened at the start
  bool withProc = false;  // /proc names open files, and links them in
  std::string bytes;      // the report, kept until commit()
  int error = 0;          // errno of the first step that failed; 0 while none has
  bool partly = false;    // the report may be part-written

  // Puts a new file with the bytes in the report's place. A step that does
  // not go through leaves the report as it was and no temporary file behind.
  Replaced replaceWith(const Found& found) {
    const int folder = found.holder.folder.get();
    const std::string& name = found.holder.name;
    // Renaming the report onto itself changes nothing, but a sandbox asks of
    // it what it asks of the rename at the end: no temporary file is made
    // that could be neither put in place nor removed again.
    if (renameat(folder, name.c_str(), folder, name.c_str()) != 0) return Replaced::kInPlace;
    TemporaryFile made(folder, name, withProc);
    int step = made.error();
    if (step == 0) step = keepWhatItHad(found.kept, made.descriptor());
    // What the folder gives a new file (its flags, project, extent size)
    // must be what the report had: nothing lost, nothing gained.
    if (step == 0 && !keptBy(made.descriptor()).alike(found.kept)) return Replaced::kInPlace;
    if (step == 0) step = made.writeAndFlush(bytes);
    if (step == 0) step = made.linkAndClose();
    // Read again at the last moment: the name must still lead to the file
    // opened at the start, which is let go before the rename (a store may
    // refuse to rename onto a file that is held open, or lose it in trying:
    // SMB), and that file must keep what the new one was given. A mode,
    // owner, flag, attribute or name changed while the new report was
    // written sends the run to writing in place, as the plain open would.
    if (step != 0 || !folderHolds(folder, name, found.info) ||
        !keptBy(file.get()).same(found.kept)) {
      return Replaced::kInPlace;
    }
    file.closeNow();
    return made.putInPlace() == 0 ? Replaced::kDone : Replaced::kByName;
  }

  int finish(const Written& written) {
    error = written.error;
    partly = written.partly;
    return error;
  }
};

ReportFile::ReportFile(const std::string& path) : state_(std::make_unique<State>()) {
  State& state = *state_;
  state.path = path;
  state.withProc = access("/proc/self/fd", X_OK) == 0;
  OpenedReport opened = openReportFile(path);
  state.file = std::move(opened.file);
  state.error = opened.error;
}

ReportFile::~ReportFile() = default;

void ReportFile::write(const char* bytes, std::size_t size) {
  if (state_->error == 0) state_->bytes.append(bytes, size);
}

std::string ReportFile::reason() const {
  const std::string words = std::strerror(state_->error);
  return state_->partly ? words + " (" + kPartWritten + ")" : words;
}

int ReportFile::commit() {
  State& state = *state_;
  if (state.error != 0) return state.error;
  Found found;
  const Facts facts = gather(state.file.get(), state.path, found);
  if (facts.regular && !withinSizeLimit(state.bytes.size())) return state.error = EFBIG;
  if (linux_writer::choose(facts) == Way::kReplace) {
    switch (state.replaceWith(found)) {
      case Replaced::kDone:
        return 0;
      case Replaced::kByName:
        return state.finish(writeByName(state.path, state.bytes));
      case Replaced::kInPlace:
        break;
    }
  }
  return state.finish(writeInPlace(std::move(state.file), state.path, state.bytes));
}
