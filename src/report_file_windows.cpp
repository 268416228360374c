// SPDX-License-Identifier: MIT
// The report's file on Windows: a temporary file beside the report, which
// takes the report's place through ReplaceFile, keeping the earlier file's
// access control list, attributes and streams (or is moved there when there
// was none). A symbolic link in the report's place stays a link: the file it
// points to is replaced.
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
    case ERROR_UNABLE_TO_REMOVE_REPLACED:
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

// The path of the file that an open descriptor refers to, links followed,
// or the empty string when the system cannot say.
std::string finalPath(int descriptor) {
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(descriptor));
  char path[MAX_PATH * 4];
  const DWORD size = GetFinalPathNameByHandleA(handle, path, sizeof path, FILE_NAME_NORMALIZED);
  if (size == 0 || size >= sizeof path) return "";
  std::string result(path, size);
  // "\\?\C:\..." and "\\?\UNC\server\..." as plain paths.
  if (result.rfind("\\\\?\\UNC\\", 0) == 0) return "\\\\" + result.substr(8);
  if (result.rfind("\\\\?\\", 0) == 0) return result.substr(4);
  return result;
}

// Whether ReplaceFile does what it does on Windows. Wine's moves the earlier
// file away and then the new one in, two steps that keep none of the earlier
// file's attributes and leave a file of its own behind when two runs meet;
// under Wine the one-step move is the better of the two.
bool replaceFileKeepsTheFile() {
  const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll == nullptr || GetProcAddress(ntdll, "wine_get_version") == nullptr;
}

// Puts the temporary file in the target's place. A virus scanner or the
// search indexer may hold the target open for a moment: such a refusal is
// tried again for about a second.
bool putInPlace(const std::string& temporary, const std::string& target, bool replacing) {
  replacing = replacing && replaceFileKeepsTheFile();
  for (int attempt = 0;; ++attempt) {
    const BOOL done = replacing ? ReplaceFileA(target.c_str(), temporary.c_str(), nullptr,
                                               REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr)
                                : MoveFileExA(temporary.c_str(), target.c_str(),
                                              MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    if (done) return true;
    const DWORD error = GetLastError();
    if (replacing && error == ERROR_FILE_NOT_FOUND) {
      replacing = false;  // gone meanwhile: moved into its place instead
      continue;
    }
    if (attempt == 20 || (error != ERROR_SHARING_VIOLATION && error != ERROR_LOCK_VIOLATION &&
                          error != ERROR_UNABLE_TO_REMOVE_REPLACED)) {
      SetLastError(error);
      return false;
    }
    Sleep(50);
  }
}

}  // namespace

struct ReportFile::State {
  std::string target;     // the file to replace, links followed
  std::string temporary;  // the temporary file's name, while it has one
  int descriptor = -1;
  bool inPlace = false;    // writing the target itself
  bool replacing = false;  // a file stood there, to be replaced
  int error = 0;           // errno of the first failure; 0 while all went well

  ~State() {
    if (descriptor != -1) _close(descriptor);
    if (!temporary.empty()) _unlink(temporary.c_str());
  }
};

ReportFile::ReportFile(const std::string& path) : state_(std::make_unique<State>()) {
  State& state = *state_;
  state.target = path;
  // Opening the existing file for writing refuses what the run may not
  // write (a read-only file, a directory), before anything could replace it.
  const int current = _open(path.c_str(), kTextWrite);
  if (current == -1 && errno != ENOENT) {
    state.error = errno;
    return;
  }
  if (current != -1) {
    struct _stat64 existing = {};
    if (_fstat64(current, &existing) != 0 || (existing.st_mode & _S_IFREG) == 0) {
      state.descriptor = current;  // a device: written in place
      state.inPlace = true;
      return;
    }
    const std::string linked = finalPath(current);
    if (!linked.empty()) state.target = linked;
    state.replacing = true;
    _close(current);
  }
  int failure = EEXIST;
  for (int attempt = 0; attempt < 100 && failure == EEXIST; ++attempt) {
    state.temporary = temporaryName(state.target, attempt);
    state.descriptor =
        _open(state.temporary.c_str(), kTextWrite | _O_CREAT | _O_EXCL, _S_IREAD | _S_IWRITE);
    failure = state.descriptor == -1 ? errno : 0;
  }
  if (failure == 0) return;
  state.temporary.clear();
  if (failure != EACCES) {
    // A full disk, say: the earlier report stays as it was.
    state.error = failure;
    return;
  }
  // The user may not make files in the folder: the report is written in
  // place, or this open says why it cannot be.
  state.inPlace = true;
  state.descriptor =
      _open(state.target.c_str(), kTextWrite | _O_CREAT | _O_TRUNC, _S_IREAD | _S_IWRITE);
  if (state.descriptor == -1) state.error = errno;
}

ReportFile::~ReportFile() = default;
ReportFile::ReportFile(ReportFile&& other) noexcept = default;

void ReportFile::write(const char* bytes, std::size_t size) {
  State& state = *state_;
  while (state.error == 0 && size > 0) {
    const unsigned chunk = size > 0x40000000u ? 0x40000000u : static_cast<unsigned>(size);
    const int written = _write(state.descriptor, bytes, chunk);
    if (written == -1) {
      state.error = errno;
      break;
    }
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
}

int ReportFile::commit() {
  State& state = *state_;
  if (state.descriptor == -1) return state.error;
  // On disk before it takes the report's place: after a power cut the
  // report is the earlier one or the new one, never a mix.
  if (!state.inPlace && state.error == 0 && _commit(state.descriptor) != 0) state.error = errno;
  if (_close(state.descriptor) != 0 && state.error == 0) state.error = errno;
  state.descriptor = -1;
  if (state.inPlace || state.error != 0) return state.error;

  if (!putInPlace(state.temporary, state.target, state.replacing)) {
    return state.error = errnoOf(GetLastError());
  }
  state.temporary.clear();
  return 0;
}
