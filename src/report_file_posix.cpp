// SPDX-License-Identifier: MIT
// The report's file on Linux. The run finds the report's folder, gathers
// what stands at the report's name, chooses one of three ways (replace it,
// write it in place, refuse) and then acts. It never reaches what a plain
// open(O_WRONLY | O_CREAT | O_TRUNC) by the same user would not reach on a
// kernel that protects sticky shared folders such as /tmp, whether or not
// this machine's kernel does. The folder is looked up once and held open:
// every later step is relative to it, so a folder renamed or swapped for a
// link meanwhile cannot move the report elsewhere.
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <random>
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

Descriptor openFolder(const char* path) {
  return Descriptor(open(path, O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// Whether an entry is another user's in a sticky folder that everyone may
// write, such as /tmp: anyone can put a link, a FIFO or a file there under
// any name. The kernel's protected_symlinks, protected_fifos and
// protected_regular rules refuse to follow or open such an entry unless it
// belongs to the user or to the folder's owner.
bool othersInSharedFolder(const struct stat& folder, const struct stat& entry) {
  const bool shared = (folder.st_mode & S_ISVTX) != 0 && (folder.st_mode & S_IWOTH) != 0;
  return shared && entry.st_uid != geteuid() && entry.st_uid != folder.st_uid;
}

bool onProc(int folder) {
  struct statfs system {};
  return fstatfs(folder, &system) == 0 && system.f_type == PROC_SUPER_MAGIC;
}

// Whether the file has the statx attribute (append-only, mount root).
bool hasAttribute(int descriptor, std::uint64_t attribute) {
  struct statx info {};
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

// Pushes the names of a path on a stack, the first on top.
void pushNames(const std::string& path, std::vector<std::string>& stack) {
  std::vector<std::string> names;
  for (std::size_t start = 0; start <= path.size();) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    names.emplace_back(path, start, slash - start);
    start = slash + 1;
  }
  stack.insert(stack.end(), names.rbegin(), names.rend());
}

// Where the report goes: its folder, held open, and its name there.
struct Place {
  Descriptor folder;
  std::string name;
  bool throughProc = false;  // a link of /proc, such as /dev/stdout's
  int error = 0;
};

Place failed(int error) {
  Place place;
  place.error = error;
  return place;
}

// Follows the path one name at a time, as the kernel does, with the rule
// for links in shared sticky folders applied by hand, so that a link to a
// file that does not exist yet still names the place where the report goes.
// Links of /proc (/dev/stdout leads to /proc/self/fd/1) name no path: the
// kernel follows those itself.
Place locate(const std::string& path) {
  if (path.empty()) return failed(ENOENT);
  Place place;
  place.folder = openFolder(path.front() == '/' ? "/" : ".");
  if (!place.folder.valid()) return failed(errno);
  std::vector<std::string> pending;
  pushNames(path, pending);
  for (int links = 0; !pending.empty();) {
    const std::string name = std::move(pending.back());
    pending.pop_back();
    const bool last = pending.empty();
    if (name.empty() || (name == "." && !last)) continue;
    struct stat entry {};
    if (fstatat(place.folder.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT || !last) return failed(errno);
      place.name = name;
      return place;
    }
    if (S_ISLNK(entry.st_mode)) {
      struct stat folder {};
      if (++links > 40) return failed(ELOOP);
      if (fstat(place.folder.get(), &folder) != 0) return failed(errno);
      if (othersInSharedFolder(folder, entry)) return failed(EACCES);
      if (onProc(place.folder.get())) {
        if (last) {
          place.name = name;
          place.throughProc = true;
          return place;
        }
        place.folder =
            Descriptor(openat(place.folder.get(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!place.folder.valid()) return failed(errno);
        continue;
      }
      std::vector<char> target(PATH_MAX);
      const ssize_t size =
          readlinkat(place.folder.get(), name.c_str(), target.data(), target.size());
      if (size < 0) return failed(errno);
      if (static_cast<std::size_t>(size) == target.size()) return failed(ENAMETOOLONG);
      if (target[0] == '/') {
        place.folder = openFolder("/");
        if (!place.folder.valid()) return failed(errno);
      }
      pushNames(std::string(target.data(), static_cast<std::size_t>(size)), pending);
      continue;
    }
    if (last) {
      place.name = name;
      return place;
    }
    place.folder = Descriptor(
        openat(place.folder.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!place.folder.valid()) return failed(errno);
  }
  place.name = ".";  // the path ended in a slash: it names a folder
  return place;
}

// What stands at the report's name, and what the run may do there.
struct Facts {
  bool throughProc = false;   // reached through a link of /proc
  bool othersShared = false;  // another user's file or FIFO in a shared sticky folder
  int openError = 0;          // errno of opening what stands there for writing
  bool exists = false;
  bool regular = false;
  bool othersFile = false;  // belongs to another user
  bool linked = false;      // has other names (hard links)
  bool attributes = false;  // has an access control list or other extended attributes
  bool mounted = false;     // is a mount point (a bind-mounted file)
  bool appendOnly = false;  // the folder takes new names and loses none
  int temporaryError = 0;   // errno of making the temporary file as the report was
};

enum class Way { kReplace, kInPlace, kRefuse };

// The way to write the report: the first row that applies.
Way choose(const Facts& facts) {
  if (facts.othersShared || facts.openError != 0) return Way::kRefuse;
  if (facts.throughProc) return Way::kInPlace;
  if (facts.exists &&
      (!facts.regular || facts.othersFile || facts.linked || facts.attributes || facts.mounted)) {
    return Way::kInPlace;
  }
  if (facts.appendOnly) return Way::kInPlace;
  switch (facts.temporaryError) {
    case 0:
      return Way::kReplace;
    case EACCES:  // a folder where the user may not make files
    case EPERM:
    case EROFS:
      return Way::kInPlace;
    default:  // no space, no inode left: better no report than a lost one
      return Way::kRefuse;
  }
}

int refusal(const Facts& facts) {
  if (facts.othersShared) return EACCES;
  return facts.openError != 0 ? facts.openError : facts.temporaryError;
}

// Gathers the facts, opening what stands at the name for writing: that
// refuses what the user may not write, and a folder, before anything could
// replace it.
Facts gather(int folder, const std::string& name, bool throughProc, Descriptor& existing,
             struct stat& earlier) {
  Facts facts;
  facts.throughProc = throughProc;
  if (throughProc) {
    facts.exists = true;
    existing = Descriptor(openat(folder, name.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC));
    if (!existing.valid()) facts.openError = errno;
    return facts;
  }
  struct stat dir {};
  struct stat entry {};
  if (fstat(folder, &dir) != 0) {
    facts.openError = errno;
    return facts;
  }
  facts.appendOnly = hasAttribute(folder, STATX_ATTR_APPEND);
  if (fstatat(folder, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) facts.openError = errno;
    return facts;
  }
  facts.exists = true;
  facts.othersShared =
      (S_ISREG(entry.st_mode) || S_ISFIFO(entry.st_mode)) && othersInSharedFolder(dir, entry);
  if (facts.othersShared) return facts;
  existing = Descriptor(openat(folder, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (!existing.valid() || fstat(existing.get(), &earlier) != 0) {
    facts.openError = errno;
    return facts;
  }
  facts.regular = S_ISREG(earlier.st_mode);
  facts.othersFile = earlier.st_uid != geteuid();
  facts.linked = earlier.st_nlink > 1;
  facts.attributes = hasExtendedAttributes(existing.get());
  facts.mounted = hasAttribute(existing.get(), STATX_ATTR_MOUNT_ROOT);
  return facts;
}

// A name for the temporary file beside the report: a dot file, so that
// listings pass over it, no longer than a name may be.
std::string temporaryName(const std::string& name) {
  static std::random_device random;
  constexpr std::size_t kRandomPart = 9;  // "." and 8 hexadecimal digits
  std::array<char, kRandomPart> digits{};
  std::snprintf(digits.data(), digits.size(), "%08x", static_cast<unsigned>(random()));
  return "." + name.substr(0, NAME_MAX - 1 - kRandomPart) + "." + digits.data();
}

}  // namespace

struct ReportFile::State {
  Descriptor folder;       // the report's folder
  std::string name;        // the report's name in it
  Descriptor file;         // where the bytes go
  bool replacing = false;  // file is a temporary file that commit() puts in place
  std::string temporary;   // its name in the folder, while it has one
  int error = 0;           // errno of the first failure; 0 while all went well

  ~State() { removeTemporaryName(); }

  // Opens a new temporary file in the folder, with the earlier report's
  // group and mode where there was one, and returns 0 or errno. It is
  // unnamed until commit() links it in, so that a run killed before then
  // leaves nothing; linking it goes through /proc, and without /proc it has
  // a name from the start.
  int makeTemporary(const struct stat* earlier) {
    if (access("/proc/self/fd", X_OK) == 0) {
      file = Descriptor(openat(folder.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
      if (!file.valid() && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return errno;
    }
    for (int tries = 0; !file.valid() && tries < 100; ++tries) {
      temporary = temporaryName(name);
      file = Descriptor(openat(folder.get(), temporary.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
      if (!file.valid()) {
        const int failure = errno;
        temporary.clear();
        if (failure != EEXIST) return failure;
      }
    }
    if (!file.valid()) return EEXIST;
    struct stat made {};
    if (earlier != nullptr && (fstat(file.get(), &made) != 0 ||
                               (made.st_gid != earlier->st_gid &&
                                fchown(file.get(), static_cast<uid_t>(-1), earlier->st_gid) != 0) ||
                               fchmod(file.get(), earlier->st_mode & 07777) != 0)) {
      const int failure = errno;
      file = Descriptor();
      removeTemporaryName();
      return failure;
    }
    return 0;
  }

  // Removes the temporary file's name from the folder, if it has one.
  void removeTemporaryName() {
    if (!temporary.empty()) unlinkat(folder.get(), temporary.c_str(), 0);
    temporary.clear();
  }

  // Gives the unnamed temporary file a name in the folder; returns 0 or errno.
  int linkIn() {
    const std::string self = "/proc/self/fd/" + std::to_string(file.get());
    for (int tries = 0; tries < 100; ++tries) {
      const std::string candidate = temporaryName(name);
      if (linkat(AT_FDCWD, self.c_str(), folder.get(), candidate.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        temporary = candidate;
        return 0;
      }
      if (errno != EEXIST) break;
    }
    return errno;
  }
};

ReportFile::ReportFile(const std::string& path) : state_(std::make_unique<State>()) {
  // Past a file-size limit a write then fails with EFBIG instead of the
  // signal killing the run.
  std::signal(SIGXFSZ, SIG_IGN);
  State& state = *state_;

  Place place = locate(path);
  if (place.error != 0) {
    state.error = place.error;
    return;
  }
  state.folder = std::move(place.folder);
  state.name = std::move(place.name);

  Descriptor existing;
  struct stat earlier {};
  Facts facts = gather(state.folder.get(), state.name, place.throughProc, existing, earlier);
  Way way = choose(facts);
  if (way == Way::kReplace) {
    facts.temporaryError = state.makeTemporary(facts.exists ? &earlier : nullptr);
    way = choose(facts);
  }

  switch (way) {
    case Way::kRefuse:
      state.error = refusal(facts);
      break;
    case Way::kInPlace:
      if (existing.valid()) {
        if (S_ISREG(earlier.st_mode) && ftruncate(existing.get(), 0) != 0) state.error = errno;
        state.file = std::move(existing);
      } else {
        state.file = Descriptor(openat(state.folder.get(), state.name.c_str(),
                                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!state.file.valid()) state.error = errno;
      }
      break;
    case Way::kReplace:
      state.replacing = true;
      break;
  }
}

ReportFile::~ReportFile() = default;
ReportFile::ReportFile(ReportFile&& other) noexcept = default;

void ReportFile::write(const char* bytes, std::size_t size) {
  State& state = *state_;
  while (state.error == 0 && size > 0) {
    const ssize_t written = ::write(state.file.get(), bytes, size);
    if (written == -1) {
      if (errno != EINTR) state.error = errno;
      continue;
    }
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
}

int ReportFile::commit() {
  State& state = *state_;
  if (!state.file.valid()) return state.error;
  if (state.replacing) {
    // On disk before it takes the report's place: after a power cut the
    // report is the earlier one or the new one, never a mix.
    if (state.error == 0 && fsync(state.file.get()) != 0) state.error = errno;
    if (state.error == 0 && state.temporary.empty()) state.error = state.linkIn();
  }
  if (const int error = state.file.closeNow(); error != 0 && state.error == 0) state.error = error;
  if (!state.replacing || state.error != 0) return state.error;

  if (renameat(state.folder.get(), state.temporary.c_str(), state.folder.get(),
               state.name.c_str()) != 0) {
    return state.error = errno;
  }
  state.temporary.clear();
  // The rename itself on disk, so that a run that ended has its report.
  const Descriptor folder(openat(state.folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.valid()) fsync(folder.get());
  return 0;
}
