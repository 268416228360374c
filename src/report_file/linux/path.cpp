// SPDX-License-Identifier: MIT
// Finding and opening the report's file on Linux. The kernel looks the path
// up first with O_PATH, which neither creates, empties nor waits on
// anything, and which mounts what an automount point stands for: its
// refusal (a mount that follows no links, a security module) is the run's.
// The path is then walked a name at a time to see every link that the
// kernel followed, each checked against the shared-folder rule, and the
// file opened for writing, by its name in the folder the walk holds, must be
// the very one that both reached. Where something changed the path in
// between, the whole look-up is made again. No more than two descriptors
// are held at once: a folder and an entry in it.
#include "path.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "probe/standard_streams.h"

namespace {

// The overflow id that the kernel shows for an id it cannot map.
constexpr uid_t kOverflowId = 65534;

// The names of a path, last first. Where the path ends in a slash, its last
// name must be a folder: it keeps a slash of its own, which no name has.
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
  if (!path.empty() && path.back() == '/') {
    if (names.empty()) names.emplace_back(".");
    names.front() += '/';
  }
  return names;
}

// Where a path leads: the entry it names, the folder that holds it and its
// name there.
struct Place {
  Descriptor folder;       // none where the path ends in one of /proc's own links
  Descriptor entry;        // then the open file that link stands for (O_PATH)
  std::string name;        // the last name, found or to be made
  bool exists = false;     // the folder has such a name
  struct stat found = {};  // what the name is
  int error = 0;           // errno of the walk; 0 when it went well
  std::string why;         // the rule that refused a link, or ""
};

// A walk under way: the folder reached, the names still to go (last first)
// and how many links it has followed.
struct Walk {
  Descriptor folder;
  std::vector<std::string> rest;
  int links = 0;
};

// What following one link gave: 0 or errno, and the rule that refused it.
struct Step {
  int error = 0;
  std::string why;
};

// Whether the folder is this process's own folder of open files in /proc.
bool ownDescriptorFolder(int folder) {
  struct stat info = {};
  struct stat own = {};
  if (fstat(folder, &info) != 0) return false;
  for (const char* path : {"/proc/self/fd", "/proc/thread-self/fd"}) {
    if (stat(path, &own) == 0 && sameFile(own, info)) return true;
  }
  return false;
}

// Whether name, in the folder, is /proc's link to a standard stream that the
// run was started without: it leads nowhere, as it did before the guard put
// a placeholder on that number.
bool placeholderStream(int folder, const std::string& name) {
  if (name.size() != 1 || name[0] < '0' || name[0] > '2') return false;
  return startedWithout(name[0] - '0') && ownDescriptorFolder(folder);
}

// Follows the link that walk.folder holds under name, next being on it and
// info what it is. The names of its target join those still to go; one of
// /proc's own links (/dev/stdout leads to one) stands for an open file
// rather than a path, so the kernel follows it, and next and info are then
// what it leads to.
Step followLink(Walk& walk, Descriptor& next, struct stat& info, const std::string& name,
                bool folderOnly, Owners& owners) {
  const int folder = walk.folder.get();
  struct stat holder = {};
  struct statfs system = {};
  if (fstat(folder, &holder) != 0 || fstatfs(folder, &system) != 0) return {errno, {}};
  if (const char* what = othersInSharedFolder(holder, {info, folder, name.c_str()}, owners)) {
    return {EACCES, sharedFolderRefusal(what, folder)};
  }
  if (++walk.links > 40) return {ELOOP, {}};
  if (system.f_type == PROC_SUPER_MAGIC) {
    if (placeholderStream(folder, name)) return {ENOENT, {}};
    next.closeNow();
    next = Descriptor(openat(folder, name.c_str(), O_PATH | O_CLOEXEC));
    if (!next.valid() || fstat(next.get(), &info) != 0) return {errno, {}};
    return {};
  }
  std::vector<char> target(PATH_MAX);
  const ssize_t size = readlinkat(next.get(), "", target.data(), target.size());
  if (size <= 0 || static_cast<std::size_t>(size) == target.size()) {
    return {size < 0 ? errno : ENAMETOOLONG, {}};
  }
  next.closeNow();
  const std::string to(target.data(), static_cast<std::size_t>(size));
  std::vector<std::string> names = namesOf(to);
  // A link named with a final slash must lead to a folder too.
  if (folderOnly && names.front().back() != '/') names.front() += '/';
  for (std::string& more : names) walk.rest.push_back(std::move(more));
  if (to[0] == '/') {
    walk.folder.closeNow();
    walk.folder = Descriptor(open("/", O_PATH | O_CLOEXEC));
    if (!walk.folder.valid()) return {errno, {}};
  }
  return {};
}

// The walk did not find name: a missing last name is one to create, in the
// folder reached; a folder cannot be created so (open(O_CREAT) says
// EISDIR). error is the look-up's errno.
Place notFound(Walk& walk, std::string& name, bool folderOnly, int error) {
  Place place;
  const bool toCreate = error == ENOENT && walk.rest.empty();
  place.error = toCreate ? (folderOnly ? EISDIR : 0) : error;
  if (toCreate) {
    place.folder = std::move(walk.folder);
    place.name = std::move(name);
  }
  return place;
}

// The walk reached its last name, which is info, next being on it; the
// folder is none where one of /proc's own links led there.
Place arrived(Walk& walk, Descriptor& next, std::string& name, const struct stat& info,
              bool folderOnly) {
  Place place;
  if (folderOnly && !S_ISDIR(info.st_mode)) {
    // As a plain open that may create says of a name with a final slash.
    place.error = EISDIR;
    return place;
  }
  place.folder = std::move(walk.folder);
  if (!place.folder.valid()) place.entry = std::move(next);
  place.name = std::move(name);
  place.exists = true;
  place.found = info;
  return place;
}

// Follows the path a name at a time, as the kernel did, and sees every link
// on the way: another user's link in a shared sticky folder ends the walk
// with EACCES.
Place walkPath(const std::string& path, Owners& owners) {
  Walk walk{Descriptor(open(path.rfind('/', 0) == 0 ? "/" : ".", O_PATH | O_CLOEXEC)),
            namesOf(path)};
  if (walk.rest.empty() || !walk.folder.valid()) {
    Place place;
    place.error = walk.rest.empty() ? ENOENT : errno;
    return place;
  }
  for (;;) {
    std::string name = std::move(walk.rest.back());
    walk.rest.pop_back();
    const bool folderOnly = name.size() > 1 && name.back() == '/';
    if (folderOnly) name.pop_back();
    Descriptor next(openat(walk.folder.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat info = {};
    if (!next.valid() || fstat(next.get(), &info) != 0) {
      return notFound(walk, name, folderOnly, errno);
    }
    if (S_ISLNK(info.st_mode)) {
      Step step = followLink(walk, next, info, name, folderOnly, owners);
      if (step.error != 0) {
        Place place;
        place.error = step.error;
        place.why = std::move(step.why);
        return place;
      }
      if (!next.valid()) continue;  // the target's names are to go
      if (walk.rest.empty()) walk.folder.closeNow();
    }
    if (walk.rest.empty()) return arrived(walk, next, name, info, folderOnly);
    walk.folder = std::move(next);
  }
}

// One try at finding and opening the report: it was reached, or the path
// changed between the try's steps, so that nothing it found can be trusted,
// or it was refused, with errno and why.
struct Attempt {
  enum Outcome { kReached, kRaced, kRefused } outcome;
  OpenedReport report;
};

Attempt refused(int error, std::string why = {}) {
  Attempt attempt{Attempt::kRefused, {}};
  attempt.report.error = error;
  attempt.report.why = std::move(why);
  return attempt;
}

Attempt raced() { return {Attempt::kRaced, {}}; }

// Opens a file that is there for writing, as a plain open would, at a name
// in the folder or, where at is AT_FDCWD, at a path. A regular file is
// opened for reading too where that is allowed, so that its earlier bytes
// can be put back should writing it in place fail; that is a step a plain
// open does not take, so whatever refuses it (no right to read, a store
// that takes no read-write opens) leaves the file opened for writing alone.
// A lease holder (the kernel's NFS server, Samba) is asked to give the file
// up, and the open waits for it, as a plain open does; flags' O_NONBLOCK is
// only for a FIFO or a device that might stop the run.
Descriptor openFound(int at, const std::string& name, const struct stat& info, int flags) {
  const bool regular = S_ISREG(info.st_mode);
  flags |= O_NOCTTY | O_CLOEXEC;
  const auto openFor = [&](int access) {
    Descriptor file(openat(at, name.c_str(), access | flags));
    if (!file.valid() && errno == EWOULDBLOCK && regular) {
      file = Descriptor(openat(at, name.c_str(), access | (flags & ~O_NONBLOCK)));
    }
    return file;
  };
  if (regular) {
    if (Descriptor file = openFor(O_RDWR); file.valid()) return file;
  }
  return openFor(O_WRONLY);
}

// What was opened is what was checked: the folder holds it under the name,
// and it passes the shared-folder rule, unless the run made it. Then the
// file waits as a plain open's would.
Attempt checkOpened(OpenedReport& report, Owners& owners) {
  const int file = report.file.get();
  if (fstat(file, &report.info) != 0) return refused(errno);
  if (report.folder.valid()) {
    struct stat holder = {};
    const int folder = report.folder.get();
    if (!folderHolds(folder, report.name, report.info, holder)) return raced();
    const char* what =
        report.created ? nullptr : othersInSharedFolder(holder, {report.info, file, ""}, owners);
    if (what != nullptr) return refused(EACCES, sharedFolderRefusal(what, folder));
  }
  const int flags = fcntl(file, F_GETFL);
  if (flags == -1 || fcntl(file, F_SETFL, flags & ~O_NONBLOCK) != 0) return refused(errno);
  return {Attempt::kReached, std::move(report)};
}

// Nothing was there: the file is made in the folder the walk holds, and
// only if it is still not there. A try that does not reach it leaves
// nothing that the run made.
Attempt create(Place& place, Owners& owners) {
  if (place.exists || !place.folder.valid()) return raced();
  OpenedReport report;
  report.folder = std::move(place.folder);
  report.name = std::move(place.name);
  const int folder = report.folder.get();
  report.file =
      Descriptor(openat(folder, report.name.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666));
  if (!report.file.valid()) return errno == EEXIST ? raced() : refused(errno);
  report.created = true;
  Attempt attempt = checkOpened(report, owners);
  struct stat made = {};
  struct stat holder = {};
  if (attempt.outcome != Attempt::kReached && fstat(report.file.get(), &made) == 0 &&
      folderHolds(folder, report.name, made, holder)) {
    unlinkat(folder, report.name.c_str(), 0);
  }
  return attempt;
}

// The report's name holds a file: another user's file or FIFO in a shared
// sticky folder is refused before it is opened (which, for a FIFO, would
// wait for a reader).
Attempt openExisting(Place& place, Owners& owners) {
  OpenedReport report;
  if (!place.folder.valid()) {
    // One of /proc's own links led there: the open file it stands for.
    report.file = openFound(AT_FDCWD, procPathOf(place.entry.get()), place.found, 0);
  } else {
    const int folder = place.folder.get();
    struct stat holder = {};
    if (fstat(folder, &holder) != 0) return refused(errno);
    const Entry entry{place.found, folder, place.name.c_str()};
    if (const char* what = othersInSharedFolder(holder, entry, owners)) {
      return refused(EACCES, sharedFolderRefusal(what, folder));
    }
    const int wait = S_ISFIFO(place.found.st_mode) ? 0 : O_NONBLOCK;
    report.file = openFound(folder, place.name, place.found, O_NOFOLLOW | wait);
  }
  if (!report.file.valid()) return refused(errno);
  place.entry.closeNow();
  report.folder = std::move(place.folder);
  report.name = std::move(place.name);
  return checkOpened(report, owners);
}

Attempt openOnce(const std::string& path, Owners& owners) {
  struct stat reached = {};
  bool found = false;
  {
    // The kernel's own look-up, let go before the walk.
    const Descriptor kernel(open(path.c_str(), O_PATH | O_CLOEXEC));
    // Not a folder where one was named: the walk tells whether a plain
    // open that may create would say so too, or that a final slash names
    // a file (EISDIR).
    if (!kernel.valid() && errno == ENOTDIR) {
      const Place place = walkPath(path, owners);
      return refused(place.error != 0 ? place.error : ENOTDIR, place.why);
    }
    if (!kernel.valid() && errno != ENOENT) return refused(errno);
    if (kernel.valid() && fstat(kernel.get(), &reached) != 0) return refused(errno);
    found = kernel.valid();
  }
  Place place = walkPath(path, owners);
  if (place.error != 0) return refused(place.error, std::move(place.why));
  if (!found) return create(place, owners);
  if (!place.exists || !sameFile(reached, place.found)) return raced();
  return openExisting(place, owners);
}

// Whether the entry is the run's own. Where the run's id is the one shown
// for unmapped ids (a container running as nobody), its number tells
// nothing: setting the entry's access time to what it is, which only its
// owner may do, asks the kernel (it changes the entry's ctime). Where the
// kernel cannot answer (a read-only mount refuses every owner alike), the
// rule cannot be told, and the run goes on as a plain open would, saying so.
bool runsOwn(const Entry& entry, Owners& owners) {
  if (entry.info.st_uid != geteuid()) return false;
  if (entry.info.st_uid != owners.unmapped) return true;
  const struct timespec times[2] = {entry.info.st_atim, {0, UTIME_OMIT}};
  const int flags = AT_SYMLINK_NOFOLLOW | (*entry.name == '\0' ? AT_EMPTY_PATH : 0);
  if (utimensat(entry.at, entry.name, times, flags) == 0) return true;
  if (errno == EPERM) return false;
  owners.untold = std::string(
                      "could not tell whether an entry in a shared sticky folder on its "
                      "way is the run's own (") +
                  std::strerror(errno) + "), so it was taken as a plain open takes it";
  return true;
}

// Where too few descriptors are left to walk the path (a folder and an
// entry in it at once: a run at its limit), the report is opened by its path
// alone, as a plain open(O_WRONLY|O_CREAT) opens it (a dangling link's
// target made, a FIFO waited on), for reading too where that is allowed.
// The kernel still follows the links as it does for any open; the
// shared-folder rule could not be checked, and owners.untold says so.
OpenedReport openPlainly(const std::string& path, int error, Owners& owners) {
  OpenedReport report;
  // For reading too only where a regular file was looked at and is what
  // was opened: a FIFO opened so would never wait for its reader.
  struct stat looked = {};
  if (stat(path.c_str(), &looked) == 0 && S_ISREG(looked.st_mode)) {
    report.file = Descriptor(open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (report.file.valid() &&
        (fstat(report.file.get(), &report.info) != 0 || !S_ISREG(report.info.st_mode))) {
      report.file.closeNow();
    }
  }
  if (!report.file.valid()) {
    report.file = Descriptor(open(path.c_str(), O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC, 0666));
  }
  if (!report.file.valid() || fstat(report.file.get(), &report.info) != 0) {
    report.error = errno;
    return report;
  }
  owners.untold = std::string("too few descriptors were left to check the links on its way (") +
                  std::strerror(error) + "), so it was opened as a plain open opens it";
  return report;
}

}  // namespace

OpenedReport openReportFile(const std::string& path, Owners& owners) {
  for (int tries = 1; tries <= 3; ++tries) {
    Attempt attempt = openOnce(path, owners);
    const int error = attempt.report.error;
    if (attempt.outcome == Attempt::kRefused && (error == EMFILE || error == ENFILE)) {
      return openPlainly(path, error, owners);
    }
    if (attempt.outcome != Attempt::kRaced) return std::move(attempt.report);
  }
  return std::move(refused(EACCES, "its path kept changing while it was opened").report);
}

uid_t unmappedId() {
  std::ifstream map("/proc/self/uid_map");
  if (!map) {
    // Without /proc (a chroot) nothing tells whether a user namespace hides
    // ids. Where the run's own user has the overflow id, it is a real user,
    // since an unmapped user could make no file at all.
    return geteuid() == kOverflowId ? static_cast<uid_t>(-1) : kOverflowId;
  }
  unsigned long inside = 1;
  unsigned long outside = 1;
  unsigned long count = 0;
  if (map >> inside >> outside >> count && inside == 0 && outside == 0 && count == UINT32_MAX) {
    return static_cast<uid_t>(-1);
  }
  unsigned long overflow = kOverflowId;
  std::ifstream("/proc/sys/kernel/overflowuid") >> overflow;
  return static_cast<uid_t>(overflow);
}

const char* othersInSharedFolder(const struct stat& folder, const Entry& entry, Owners& owners) {
  const mode_t mode = entry.info.st_mode;
  const bool link = S_ISLNK(mode);
  const mode_t writers = link ? S_IWOTH : S_IWOTH | S_IWGRP;
  if ((folder.st_mode & S_ISVTX) == 0 || (folder.st_mode & writers) == 0) return nullptr;
  if (!link && !S_ISREG(mode) && !S_ISFIFO(mode)) return nullptr;
  const uid_t owner = entry.info.st_uid;
  if (runsOwn(entry, owners) || (owner != owners.unmapped && owner == folder.st_uid)) {
    return nullptr;
  }
  return link ? "link" : S_ISFIFO(mode) ? "FIFO" : "file";
}

std::string sharedFolderRefusal(const char* what, int folder) {
  std::string where(PATH_MAX, '\0');
  const ssize_t size = readlink(procPathOf(folder).c_str(), where.data(), where.size());
  where = size > 0 && where[0] == '/' ? " " + where.substr(0, static_cast<std::size_t>(size)) : "";
  return std::string("another user's ") + what + " in the sticky folder" + where;
}

bool folderHolds(int folder, const std::string& name, const struct stat& entry,
                 struct stat& holder) {
  struct stat named = {};
  return folder != -1 && fstat(folder, &holder) == 0 &&
         fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(named, entry);
}
