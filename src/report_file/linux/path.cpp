// SPDX-License-Identifier: MIT
#include "path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "standard_streams/standard_streams.h"

namespace {

// Whether the file is the placeholder that the standard-stream guard put on
// a stream the run was started without: /dev/stdout and the like lead there
// through /proc, where, for a plain program, they lead nowhere.
bool isPlaceholder(const struct stat& file) {
  for (int stream = STDIN_FILENO; stream <= STDERR_FILENO; ++stream) {
    struct stat info = {};
    if (startedWithout(stream) && fstat(stream, &info) == 0 && sameFile(info, file)) return true;
  }
  return false;
}

// The name the kernel gives the open file, or "" (no /proc, a name too long).
std::string kernelsName(int file) {
  std::string name(PATH_MAX, '\0');
  const ssize_t size = readlink(procPathOf(file).c_str(), name.data(), name.size());
  if (size <= 0 || static_cast<std::size_t>(size) == name.size()) return "";
  name.resize(static_cast<std::size_t>(size));
  return name;
}

}  // namespace

OpenedReport openReportFile(const std::string& path) {
  OpenedReport report;
  report.file = Descriptor(open(path.c_str(), O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC, 0666));
  struct stat info = {};
  if (!report.file.valid()) {
    report.error = errno;
  } else if (fstat(report.file.get(), &info) == 0 && isPlaceholder(info)) {
    report.file.closeNow();
    report.error = ENOENT;
  }
  return report;
}

Holder findHolder(int file, const std::string& path, const struct stat& info) {
  for (const std::string& candidate : {kernelsName(file), path}) {
    if (candidate.empty() || candidate.back() == '/') continue;
    const std::size_t slash = candidate.rfind('/');
    const std::string folder = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : candidate.substr(0, slash);
    Holder holder{Descriptor(open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)),
                  slash == std::string::npos ? candidate : candidate.substr(slash + 1)};
    if (holder.folder.valid() && folderHolds(holder.folder.get(), holder.name, info)) {
      return holder;
    }
  }
  return {};
}

bool folderHolds(int folder, const std::string& name, const struct stat& file) {
  struct statx named = {};
  if (statx(folder, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO, &named) != 0) return false;
  // A mount on the name (a bind mount, read-only perhaps) is not the
  // folder's entry, even where it shows the very file.
  const bool mounted = (named.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
                       (named.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  return !mounted && makedev(named.stx_dev_major, named.stx_dev_minor) == file.st_dev &&
         named.stx_ino == file.st_ino;
}
