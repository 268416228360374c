// SPDX-License-Identifier: MIT
// The report's file on Windows. Paths go through the wide-character calls
// only, never the ANSI code page, so that a folder of any name and depth
// gets its report. The report is opened at the start as the C runtime's
// fopen would open it (creating it, or a link's target, where missing), so
// that what the run may not write is refused then. At the end its bytes go to
// a temporary file beside it, which takes its place in one move, with the
// earlier file's attributes and access control list. A report that is a
// symbolic link stays one: the file it leads to is replaced, by its full
// \\?\ path. Where Windows refuses replacing (another program holds the
// report, a folder where no file may be made), the report is written in
// place, as fopen would have written it.
#include <aclapi.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "report_file.h"

namespace {

// A handle, closed when it goes.
class Handle {
 public:
  explicit Handle(HANDLE handle = INVALID_HANDLE_VALUE) : handle_(handle) {}
  ~Handle() { closeNow(); }
  Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, INVALID_HANDLE_VALUE)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      closeNow();
      handle_ = std::exchange(other.handle_, INVALID_HANDLE_VALUE);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  // Closes it; returns 0 or the Windows error.
  DWORD closeNow() {
    if (!valid()) return 0;
    return CloseHandle(std::exchange(handle_, INVALID_HANDLE_VALUE)) ? 0 : GetLastError();
  }

 private:
  HANDLE handle_;
};

// A test's seam: VARNOLET_TEST_FAIL=STEP:CODE[:TIMES][,...] makes the named
// step (open, temp, security, write, move, inplace) fail with that Windows
// error code on its first TIMES tries (every try without TIMES), as if
// Windows had said so. Returns the code to fail with, or 0.
DWORD injected(const char* step, int attempt) {
  const char* seam = std::getenv("VARNOLET_TEST_FAIL");
  const std::size_t length = std::strlen(step);
  for (; seam != nullptr; seam = std::strchr(seam, ',')) {
    seam += *seam == ',' ? 1 : 0;
    if (std::strncmp(seam, step, length) != 0 || seam[length] != ':') continue;
    char* end = nullptr;
    const unsigned long code = std::strtoul(seam + length + 1, &end, 10);
    const long times = *end == ':' ? std::strtol(end + 1, nullptr, 10) : -1;
    return times < 0 || attempt < times ? static_cast<DWORD>(code) : 0;
  }
  return 0;
}

// Does the call unless the seam fails it; returns 0 or the Windows error.
template <typename Call>
DWORD attempt(const char* step, int tries, Call call) {
  if (const DWORD code = injected(step, tries); code != 0) return code;
  return call() ? 0 : GetLastError();
}

// Errors that another program's moment with the file causes (a virus
// scanner, the search indexer, another run): waited out for about a second.
bool passing(DWORD error) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION ||
         error == ERROR_ACCESS_DENIED;
}

// Tries the step until it succeeds, fails otherwise than in passing, or a
// second is up. ERROR_ACCESS_DENIED is waited out only where wait says so:
// at the open it means a read-only file, not a moment's hold.
template <typename Call>
DWORD retried(const char* step, bool waitOnDenied, Call call) {
  for (int tries = 0;; ++tries) {
    const DWORD error = attempt(step, tries, call);
    if (error == 0 || tries == 20 || !passing(error) ||
        (error == ERROR_ACCESS_DENIED && !waitOnDenied)) {
      return error;
    }
    Sleep(50);
  }
}

int errnoOf(DWORD error) {
  switch (error) {
    case 0:
      return 0;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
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

std::wstring widened(const std::string& text) {
  const int size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

// The full path of an open file or folder, links followed, in the form that
// starts with \\?\ and that no later call normalises again; "" where
// Windows cannot say.
std::wstring finalPath(HANDLE handle) {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD size =
        GetFinalPathNameByHandleW(handle, path.data(), static_cast<DWORD>(path.size()), 0);
    if (size == 0) return L"";
    if (size < path.size()) return path.substr(0, size);
    path.resize(size);
  }
}

// The folder part of a path, with its separator: "" for a bare name.
std::wstring folderOf(const std::wstring& path) {
  const std::size_t separator = path.find_last_of(L"\\/");
  return separator == std::wstring::npos ? L"" : path.substr(0, separator + 1);
}

// A short name for the temporary file, so that a folder as deep as Windows
// lets the report be has room for it.
std::wstring temporaryName(int attempt) {
  const DWORD mixed = GetTickCount() ^ (GetCurrentProcessId() << 12) ^ static_cast<DWORD>(attempt);
  wchar_t digits[9] = {};
  for (int at = 7; at >= 0; --at) digits[7 - at] = L"0123456789abcdef"[(mixed >> (4 * at)) & 15];
  return std::wstring(L"~vn") + digits + L".tmp";
}

// Writes all of the bytes; returns 0 or the Windows error. A write that
// takes nothing and says no error is an I/O error, not a reason to try again.
DWORD writeAll(HANDLE file, const std::string& bytes, const char* step) {
  for (std::size_t done = 0; done < bytes.size();) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    DWORD written = 0;
    if (const DWORD error = attempt(
            step, 0,
            [&] { return WriteFile(file, bytes.data() + done, chunk, &written, nullptr) != 0; });
        error != 0) {
      return error;
    }
    if (written == 0) return ERROR_WRITE_FAULT;
    done += written;
  }
  return 0;
}

// The attributes a replaced report keeps; read-only is refused at the open.
constexpr DWORD kKeptAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                  FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// Gives the new file the earlier one's access control list, protected or
// inheriting as it was, and its attributes; returns 0 or the Windows error.
DWORD copySecurity(const std::wstring& from, HANDLE to) {
  PACL list = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  DWORD error = injected("security", 0);
  if (error == 0) {
    error = GetNamedSecurityInfoW(from.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                  nullptr, &list, nullptr, &descriptor);
  }
  if (error == 0 && !GetSecurityDescriptorControl(descriptor, &control, &revision)) {
    error = GetLastError();
  }
  if (error == 0) {
    const SECURITY_INFORMATION what =
        DACL_SECURITY_INFORMATION |
        ((control & SE_DACL_PROTECTED) != 0 ? PROTECTED_DACL_SECURITY_INFORMATION
                                            : UNPROTECTED_DACL_SECURITY_INFORMATION);
    error = SetSecurityInfo(to, SE_FILE_OBJECT, what, nullptr, nullptr, list, nullptr);
  }
  LocalFree(descriptor);
  const DWORD attributes = GetFileAttributesW(from.c_str());
  FILE_BASIC_INFO basic = {};  // times left as they are
  basic.FileAttributes = attributes & kKeptAttributes;
  if (error == 0 && attributes != INVALID_FILE_ATTRIBUTES && basic.FileAttributes != 0 &&
      !SetFileInformationByHandle(to, FileBasicInfo, &basic, sizeof basic)) {
    error = GetLastError();
  }
  return error;
}

// How replacing ended.
enum class Replaced { kDone, kRefused, kFailed };

}  // namespace

struct ReportFile::State {
  std::wstring target;     // the report: a name, or a link's target by its \\?\ path
  std::wstring temporary;  // the temporary file's path, while it has one
  Handle temp;             // the temporary file, while it is written
  bool inPlace = false;    // written in place: it has other names, or no known path
  std::string bytes;       // the report, in text mode (CR LF), kept until commit()
  DWORD error = 0;         // the Windows error of the first failure; 0 while all went well

  ~State() { removeTemporary(); }

  void removeTemporary() {
    temp.closeNow();
    if (!temporary.empty()) DeleteFileW(temporary.c_str());
    temporary.clear();
  }

  // Puts a new file with the bytes in the report's place.
  Replaced replace() {
    const std::wstring folder = folderOf(target);
    DWORD step = ERROR_FILE_EXISTS;
    for (int tries = 0; tries < 100 && step == ERROR_FILE_EXISTS; ++tries) {
      temporary = folder + temporaryName(tries);
      step = attempt("temp", 0, [&] {
        temp = Handle(CreateFileW(temporary.c_str(), GENERIC_WRITE | WRITE_DAC | DELETE, 0, nullptr,
                                  CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
        return temp.valid();
      });
      if (step != 0) temporary.clear();
    }
    if (step != 0) return end(step, step == ERROR_DISK_FULL || step == ERROR_HANDLE_DISK_FULL);

    if (const DWORD denied = copySecurity(target, temp.get()); denied != 0) {
      return end(denied, false);
    }
    // On disk before it takes the report's place: after a power cut the
    // report is the earlier one or the new one, never a mix.
    step = writeAll(temp.get(), bytes, "write");
    if (step == 0 && !FlushFileBuffers(temp.get())) step = GetLastError();
    if (step == 0) step = temp.closeNow();
    if (step != 0) return end(step, true);
    step = retried("move", true, [&] {
      return MoveFileExW(temporary.c_str(), target.c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
    });
    if (step != 0) return end(step, false);
    temporary.clear();
    return Replaced::kDone;
  }

  // Removes the temporary file; a failure keeps its error, a refusal leaves
  // the report to be written in place.
  Replaced end(DWORD code, bool failed) {
    removeTemporary();
    if (failed) error = code;
    return failed ? Replaced::kFailed : Replaced::kRefused;
  }

  // Writes the bytes over the report, as fopen would have; a moment's hold
  // by another program is waited out.
  void writeInPlace() {
    Handle file;
    error = retried("inplace", false, [&] {
      file = Handle(CreateFileW(target.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
      return file.valid();
    });
    if (error == 0) error = writeAll(file.get(), bytes, "inplace");
    if (error == 0 && !SetEndOfFile(file.get())) error = GetLastError();
    if (const DWORD closed = file.closeNow(); error == 0) error = closed;
  }
};

ReportFile::ReportFile(const std::string& path) : state_(std::make_unique<State>()) {
  State& state = *state_;
  const std::wstring name = widened(path);
  state.target = name;
  // As fopen opens it for writing: a read-only report or a folder in its
  // place is refused now, and a missing report (or link target) is made.
  Handle current;
  state.error = retried("open", false, [&] {
    current = Handle(CreateFileW(name.c_str(), GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    return current.valid();
  });
  if (state.error != 0) return;
  // A file Windows tells nothing of is written in place too (see below).
  BY_HANDLE_FILE_INFORMATION info = {};
  state.inPlace = !GetFileInformationByHandle(current.get(), &info) || info.nNumberOfLinks > 1;

  // A link is told by where the file is: not under the report's name in the
  // report's folder. Then the file it leads to is replaced, by the path that
  // Windows gives it; otherwise the name is used as it is, relative to the
  // working folder where it is relative. Where Windows cannot say where the
  // file is (Wine, past MAX_PATH; some network file systems), or says it
  // wrongly, it is written in place, by the name, where fopen would write.
  const std::wstring folderName = folderOf(name);
  const Handle folder(CreateFileW(folderName.empty() ? L"." : folderName.c_str(),
                                  FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  const std::wstring file = finalPath(current.get());
  std::wstring expected = folder.valid() ? finalPath(folder.get()) : L"";
  if (file.empty() || expected.empty()) {
    state.inPlace = true;
    return;
  }
  if (expected.back() != L'\\') expected += L'\\';
  expected += name.substr(folderName.size());
  if (CompareStringOrdinal(file.c_str(), -1, expected.c_str(), -1, TRUE) == CSTR_EQUAL) return;
  // The path must lead back to the very file that was opened: Wine, for one,
  // drops a trailing dot from a folder's name in it.
  const Handle reached(CreateFileW(file.c_str(), FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  BY_HANDLE_FILE_INFORMATION there = {};
  if (reached.valid() && GetFileInformationByHandle(reached.get(), &there) &&
      there.dwVolumeSerialNumber == info.dwVolumeSerialNumber &&
      there.nFileIndexHigh == info.nFileIndexHigh && there.nFileIndexLow == info.nFileIndexLow) {
    state.target = file;
  } else {
    state.inPlace = true;
  }
}

ReportFile::~ReportFile() = default;
ReportFile::ReportFile(ReportFile&& other) noexcept = default;

// Text mode, as the C runtime writes it: each newline reaches the file as
// CR LF.
void ReportFile::write(const char* bytes, std::size_t size) {
  State& state = *state_;
  if (state.error != 0) return;
  for (std::size_t at = 0; at < size; ++at) {
    if (bytes[at] == '\n') state.bytes += '\r';
    state.bytes += bytes[at];
  }
}

int ReportFile::commit() {
  State& state = *state_;
  if (state.error != 0) return errnoOf(state.error);
  if (state.inPlace || state.replace() == Replaced::kRefused) state.writeInPlace();
  return errnoOf(state.error);
}

std::string ReportFile::reason() const {
  const DWORD error = state_->error;
  if (const int code = errnoOf(error); code != EIO || error == ERROR_WRITE_FAULT) {
    return std::strerror(code);
  }
  // Windows' own words, without the full stop and line end it puts after
  // them.
  wchar_t* text = nullptr;
  const DWORD size = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring words(text != nullptr ? text : L"", size);
  LocalFree(text);
  while (!words.empty() && (words.back() == L'\n' || words.back() == L'\r' ||
                            words.back() == L'.' || words.back() == L' ')) {
    words.pop_back();
  }
  if (words.empty()) return "Windows error " + std::to_string(error);
  const int length = WideCharToMultiByte(CP_UTF8, 0, words.data(), static_cast<int>(words.size()),
                                         nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, words.data(), static_cast<int>(words.size()), utf8.data(), length,
                      nullptr, nullptr);
  return utf8;
}
