// SPDX-License-Identifier: MIT
// Finding and opening the report's file on Linux. The kernel looks the path
// up first with O_PATH, which neither creates, empties nor waits on
// anything, and which mounts what an automount point stands for: its
// refusal (a mount that follows no links, a security module) is the run's.
// The path is then walked a name at a time to see every link that the
// kernel followed, each checked against the shared-folder rule, and the
// file opened for writing, by its name in the folder the walk holds, must be
// the very one that both reached. Where something changed the path in
// between, the whole look-up is made again.
#include "report_path_linux.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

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
  Descriptor folder;  // none where the path ends in one of /proc's own links
  std::string name;
  bool exists = false;     // the folder has such a name
  struct stat found = {};  // what the name is
  int error = 0;           // errno of the walk; 0 when it went well
  std::string why;         // the rule that refused a link, or ""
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
    const bool folderOnly = name.size() > 1 && name.back() == '/';
    if (folderOnly) name.pop_back();
    Descriptor next(openat(place.folder.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat info = {};
    if (!next.valid() || fstat(next.get(), &info) != 0) {
      // A missing last name is one to create, in the folder reached; a
      // folder cannot be created so (open(O_CREAT) says EISDIR).
      const bool toCreate = errno == ENOENT && rest.empty();
      place.error = toCreate ? (folderOnly ? EISDIR : 0) : errno;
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
      if (const char* what = othersInSharedFolder(holder, info, unmapped)) {
        place.error = EACCES;
        place.why = sharedFolderRefusal(what, place.folder.get());
        return place;
      }
      if (++links > 40) {
        place.error = ELOOP;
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
        std::vector<std::string> names = namesOf(to);
        // A link named with a final slash must lead to a folder too.
        if (folderOnly && names.front().back() != '/') names.front() += '/';
        for (std::string& more : names) rest.push_back(std::move(more));
        if (to[0] == '/') place.folder = Descriptor(open("/", O_PATH | O_CLOEXEC));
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
      if (folderOnly && !S_ISDIR(info.st_mode)) {
        place.error = ENOTDIR;
        return place;
      }
      place.name = std::move(name);
      place.exists = true;
      place.found = info;
      return place;
    }
    place.folder = std::move(next);
  }
}

// One look-up and open. raced says that the path changed between its
// steps, so that nothing it found can be trusted.
OpenedReport openOnce(const std::string& path, uid_t unmapped, bool& raced) {
  OpenedReport report;
  const auto fail = [&report](int error, std::string why = {}) {
    report.error = error;
    report.why = std::move(why);
    return std::move(report);
  };
  Descriptor reached(open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!reached.valid() && errno != ENOENT) return fail(errno);
  Place place = walk(path, unmapped);
  if (place.error != 0) return fail(place.error, std::move(place.why));
  report.folder = std::move(place.folder);
  report.name = std::move(place.name);
  const int folder = report.folder.get();
  struct stat holder = {};
  if (report.folder.valid() && fstat(folder, &holder) != 0) return fail(errno);

  if (!reached.valid()) {
    // Nothing there yet: made in the folder the walk holds, and only if it
    // is still not there. O_NONBLOCK keeps a FIFO from stopping the run.
    if (place.exists || !report.folder.valid()) {
      raced = true;
      return report;
    }
    report.file = Descriptor(
        openat(folder, report.name.c_str(),
               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
    if (!report.file.valid() && errno == EEXIST) {
      raced = true;
      return report;
    }
  } else {
    // Another user's file or FIFO in a shared sticky folder is refused
    // before it is opened (which, for a FIFO, would wait for a reader).
    struct stat info = {};
    if (fstat(reached.get(), &info) != 0) return fail(errno);
    if (!place.exists || !sameFile(info, place.found)) {
      raced = true;
      return report;
    }
    if (report.folder.valid()) {
      if (const char* what = othersInSharedFolder(holder, info, unmapped)) {
        return fail(EACCES, sharedFolderRefusal(what, folder));
      }
      reached.closeNow();
      const int wait = S_ISFIFO(info.st_mode) ? 0 : O_NONBLOCK;
      report.file = Descriptor(
          openat(folder, report.name.c_str(), O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC | wait));
    } else {
      // One of /proc's own links led there: the open file it stands for.
      const std::string self = "/proc/self/fd/" + std::to_string(reached.get());
      report.file = Descriptor(open(self.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC));
    }
  }
  if (!report.file.valid() || fstat(report.file.get(), &report.info) != 0) return fail(errno);
  // What was opened is what was checked: the name in the folder.
  if (report.folder.valid()) {
    if (!folderHolds(folder, report.name, report.info, holder)) {
      raced = true;
      return report;
    }
    if (const char* what = othersInSharedFolder(holder, report.info, unmapped)) {
      return fail(EACCES, sharedFolderRefusal(what, folder));
    }
  }
  const int flags = fcntl(report.file.get(), F_GETFL);
  if (flags == -1 || fcntl(report.file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return fail(errno);
  }
  return report;
}

}  // namespace

OpenedReport openReportFile(const std::string& path, uid_t unmapped) {
  for (int tries = 1;; ++tries) {
    bool raced = false;
    OpenedReport report = openOnce(path, unmapped, raced);
    if (!raced) return report;
    if (tries == 3) {
      OpenedReport refused;
      refused.error = EACCES;
      refused.why = "its path kept changing while it was opened";
      return refused;
    }
  }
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

const char* othersInSharedFolder(const struct stat& folder, const struct stat& entry,
                                 uid_t unmapped) {
  const bool link = S_ISLNK(entry.st_mode);
  const mode_t writers = link ? S_IWOTH : S_IWOTH | S_IWGRP;
  if ((folder.st_mode & S_ISVTX) == 0 || (folder.st_mode & writers) == 0) return nullptr;
  if (!link && !S_ISREG(entry.st_mode) && !S_ISFIFO(entry.st_mode)) return nullptr;
  const bool others =
      entry.st_uid == unmapped || (entry.st_uid != geteuid() && entry.st_uid != folder.st_uid);
  if (!others) return nullptr;
  return link ? "link" : S_ISFIFO(entry.st_mode) ? "FIFO" : "file";
}

std::string sharedFolderRefusal(const char* what, int folder) {
  std::string where(PATH_MAX, '\0');
  const std::string self = "/proc/self/fd/" + std::to_string(folder);
  const ssize_t size = readlink(self.c_str(), where.data(), where.size());
  where = size > 0 && where[0] == '/' ? " " + where.substr(0, static_cast<std::size_t>(size)) : "";
  return std::string("another user's ") + what + " in the sticky folder" + where;
}

bool folderHolds(int folder, const std::string& name, const struct stat& entry,
                 struct stat& holder) {
  struct stat named = {};
  return folder != -1 && fstat(folder, &holder) == 0 &&
         fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(named, entry);
}
