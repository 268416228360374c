// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>
#include <string>

#include "report_file.h"

namespace {

// A name beside the target that nothing else uses.
std::string temporaryName(const std::string& target, int attempt) {
  return target + "." + std::to_string(_getpid()) + "." + std::to_string(GetTickCount()) + "." +
         std::to_string(attempt) + ".tmp";
}

int errnoOf(DWORD error) {
  switch (error) {
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EACCES;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ENOENT;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    default:
      return EIO;
  }
}

// Text mode: each newline reaches the file as CR LF.
constexpr int kTextWrite = _O_WRONLY | _O_TEXT | _O_NOINHERIT;

}  // namespace

ReportFile::ReportFile(const std::string& path) : target_(path) {
  // Opening the existing file for writing refuses what the run may not
  // write (a read-only file, a directory), before any move could replace it.
  const int current = _open(target_.c_str(), kTextWrite);
  if (current == -1 && errno != ENOENT) {
    error_ = errno;
    return;
  }
  if (current != -1) {
    struct _stat64 existing {};
    if (_fstat64(current, &existing) != 0 || (existing.st_mode & _S_IFREG) == 0) {
      descriptor_ = current;  // a device: written in place
      inPlace_ = true;
      return;
    }
    _close(current);
  }
  for (int attempt = 0; attempt < 100 && descriptor_ == -1; ++attempt) {
    temporary_ = temporaryName(target_, attempt);
    descriptor_ = _open(temporary_.c_str(), kTextWrite | _O_CREAT | _O_EXCL, _S_IREAD | _S_IWRITE);
    if (descriptor_ == -1 && errno != EEXIST) break;
  }
  if (descriptor_ == -1) {
    // No temporary file can be made there: the report is written in place,
    // or this open says why it cannot be.
    temporary_.clear();
    inPlace_ = true;
    descriptor_ = _open(target_.c_str(), kTextWrite | _O_CREAT | _O_TRUNC, _S_IREAD | _S_IWRITE);
    if (descriptor_ == -1) error_ = errno;
  }
}

ReportFile::~ReportFile() {
  if (descriptor_ != -1) _close(descriptor_);
  if (!temporary_.empty()) _unlink(temporary_.c_str());
}

void ReportFile::write(const char* bytes, std::size_t size) {
  while (error_ == 0 && size > 0) {
    const unsigned chunk = size > 0x40000000u ? 0x40000000u : static_cast<unsigned>(size);
    const int written = _write(descriptor_, bytes, chunk);
    if (written == -1) {
      error_ = errno;
      break;
    }
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
}

int ReportFile::commit() {
  if (descriptor_ == -1) return error_;
  // On disk before it takes the report's place: after a power cut the
  // report is the earlier one or the new one, never a mix.
  if (!inPlace_ && error_ == 0 && _commit(descriptor_) != 0) error_ = errno;
  if (_close(descriptor_) != 0 && error_ == 0) error_ = errno;
  descriptor_ = -1;
  if (inPlace_ || error_ != 0) return error_;

  if (!MoveFileExA(temporary_.c_str(), target_.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return error_ = errnoOf(GetLastError());
  }
  temporary_.clear();
  return 0;
}
