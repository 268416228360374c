// SPDX-License-Identifier: MIT
// The report's file on Windows. Paths go through the wide-character calls
// only, never the ANSI code page, so that a folder of any name and depth
// gets its report. The report is opened when the run starts writing it, as
// the C runtime's fopen would open it (creating it, or a link's target,
// where missing), so that what the run may not write is refused then. At the
// end its bytes go to a temporary file beside it, which takes its place in
// one rename through its own handle, with the earlier file's attributes and
// access control list. A report that is a symbolic link stays one: the file
// it leads to is replaced, by its full \\?\ path. Where Windows refuses
// replacing (another program holds the report, a folder where no file may
// be made, an access control list that withholds deleting it), or where a
// new file would not carry what the report has (other names, encryption,
// compression), the report is written in place, as fopen would have written
// it.
#include <aclapi.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "report_file.h"
#include "report_seam_windows.h"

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

// Does the call unless the tests' seam fails it (see report_seam_windows.h);
// returns 0 or the Windows error.
template <typename Call>
DWORD attempt(const char* step, int tries, Call call) {
  if (const DWORD code = seamAnswer(step, tries); code != 0) return code;
  return call() ? 0 : GetLastError();
}

// Errors that another program's moment with the file causes (a virus
// scanner, the search indexer, another run): waited out for about a second.
bool passing(DWORD error) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION ||
         error == ERROR_ACCESS_DENIED;
}

// Tries the step until it succeeds, fails otherwise than in passing, or a
// second is up. ERROR_ACCESS_DENIED is waited out only where deniedPasses()
// says that it may pass: at the open it means a read-only file, and at the
// move an access control list that withholds deleting the report, neither
// of which a moment's wait changes.
template <typename Call, typename Passes>
DWORD retried(const char* step, Passes deniedPasses, Call call) {
  for (int tries = 0;; ++tries) {
    const DWORD error = attempt(step, tries, call);
    if (error == 0 || tries == 20 || !passing(error) ||
        (error == ERROR_ACCESS_DENIED && !deniedPasses())) {
      return error;
    }
    Sleep(50);
  }
}

constexpr auto kNeverPasses = [] { return false; };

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
    case ERROR_FILE_TOO_LARGE:
      return EFBIG;
    default:
      return EIO;
  }
}

// English words for the Windows errors a run may meet that no errno says,
// so that a message reads right in any console and code page, and in any
// file it is sent to; nullptr for the others, which are said by number.
const char* wordsOf(DWORD error) {
  switch (error) {
    case ERROR_SHARING_VIOLATION:
      return "The file is in use by another program";
    case ERROR_LOCK_VIOLATION:
      return "Part of the file is locked by another program";
    case ERROR_USER_MAPPED_FILE:
      return "The file is mapped into memory by another program";
    case ERROR_IO_DEVICE:
      return "The device reported an I/O error";
    case ERROR_CRC:
      return "The device reported a data error";
    case ERROR_NOT_READY:
      return "The device is not ready";
    case ERROR_NETNAME_DELETED:
    case ERROR_UNEXP_NET_ERR:
    case ERROR_BAD_NETPATH:
      return "The network share is not available";
    default:
      return nullptr;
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

// Renames the open file to path, replacing what stands there, through its
// handle: the handle was opened with the right to delete the file, so an
// access control list given to the file since cannot take that away, as it
// would from a move by name. Returns whether it did; GetLastError() says
// why not. The path is a Windows path, relative to the working folder or
// full, as the system reads it for this call.
bool renameOpenFile(HANDLE file, const std::wstring& path) {
  const std::size_t bytes =
      offsetof(FILE_RENAME_INFO, FileName) + (path.size() + 1) * sizeof(wchar_t);
  std::vector<std::uint64_t> buffer((bytes + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->ReplaceIfExists = TRUE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(path.size() * sizeof(wchar_t));
  std::memcpy(info->FileName, path.c_str(), (path.size() + 1) * sizeof(wchar_t));
  return SetFileInformationByHandle(file, FileRenameInfo, info,
                                    static_cast<DWORD>(buffer.size() * sizeof(std::uint64_t))) != 0;
}

// Whether the system has no rename through a handle here (an older Windows,
// some network file systems): then the file is moved by name instead.
bool unimplemented(DWORD error) {
  return error == ERROR_CALL_NOT_IMPLEMENTED || error == ERROR_NOT_SUPPORTED ||
         error == ERROR_INVALID_FUNCTION;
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
  DWORD error = seamAnswer("security", 0);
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

// What a new file would not carry: encryption (EFS) and compression, which
// are not attributes that can be set on it.
constexpr DWORD kKeptOnlyInPlace = FILE_ATTRIBUTE_ENCRYPTED | FILE_ATTRIBUTE_COMPRESSED;

}  // namespace

struct ReportFile::State {
  std::wstring target;       // the report: a name, or a link's target by its \\?\ path
  std::wstring temporary;    // the temporary file's path, while it has a name
  Handle temp;               // the temporary file, while it is written
  bool pathUnknown = false;  // Windows cannot say where the file is: written in place
  std::string bytes;         // the report, in text mode (CR LF), kept until commit()
  DWORD error = 0;           // the Windows error of the first failure; 0 while all went well

  ~State() { removeTemporary(); }

  // Removes the temporary file: through its handle where it is open, which
  // holds the right to delete it, else by name.
  void removeTemporary() {
    if (temp.valid()) {
      FILE_DISPOSITION_INFO gone = {};
      gone.DeleteFile = TRUE;
      if (SetFileInformationByHandle(temp.get(), FileDispositionInfo, &gone, sizeof gone)) {
        temporary.clear();
      }
      temp.closeNow();
    }
    if (!temporary.empty())
      attempt("byname", 0, [&] { return DeleteFileW(temporary.c_str()) != 0; });
    temporary.clear();
  }

  // Whether the report must be written in place rather than replaced, from
  // what is known of it now, at the end of the run: a second name made
  // meanwhile counts. A report Windows tells nothing of is written in place.
  bool inPlace() const {
    if (pathUnknown) return true;
    const Handle file(CreateFileW(target.c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    BY_HANDLE_FILE_INFORMATION info = {};
    if (!file.valid() || !GetFileInformationByHandle(file.get(), &info)) return true;
    const DWORD attributes = info.dwFileAttributes | seamAnswer("attributes", 0);
    return info.nNumberOfLinks > 1 || (attributes & kKeptOnlyInPlace) != 0;
  }

  // Whether the user may delete the report, which replacing it needs; a
  // refusal by its access control list stays, a moment's hold passes.
  bool mayDeleteTarget() const {
    Handle file;
    return attempt("delete", 0, [&] {
             file = Handle(CreateFileW(target.c_str(), DELETE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
             return file.valid();
           }) != ERROR_ACCESS_DENIED;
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
    if (step != 0) return end(step, true);
    const auto deniedPasses = [this] { return mayDeleteTarget(); };
    step = retried("move", deniedPasses, [&] { return renameOpenFile(temp.get(), target); });
    if (unimplemented(step)) {
      if (const DWORD closed = temp.closeNow(); closed != 0) return end(closed, true);
      step = retried("move", deniedPasses, [&] {
        if (const DWORD denied = seamAnswer("byname", 0); denied != 0) {
          SetLastError(denied);
          return false;
        }
        return MoveFileExW(temporary.c_str(), target.c_str(),
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
      });
    }
    if (step != 0) return end(step, false);
    temporary.clear();
    temp.closeNow();  // the new report is in place: its handle closing changes nothing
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
    error = retried("inplace", kNeverPasses, [&] {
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
  state.error = retried("open", kNeverPasses, [&] {
    current = Handle(CreateFileW(name.c_str(), GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    return current.valid();
  });
  if (state.error != 0) return;
  BY_HANDLE_FILE_INFORMATION info = {};
  if (!GetFileInformationByHandle(current.get(), &info)) {
    state.pathUnknown = true;
    return;
  }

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
    state.pathUnknown = true;
    return;
  }
  if (expected.back() != L'\\') expected += L'\\';
  expected += name.substr(folderName.size());
  // Exactly, letter case included: in a folder that tells case apart (one
  // made by WSL, or so set by fsutil), a link to the same name in another
  // case is a link.
  if (file == expected) return;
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
    state.pathUnknown = true;
  }
}

ReportFile::~ReportFile() = default;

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
  if (state.inPlace() || state.replace() == Replaced::kRefused) state.writeInPlace();
  return errnoOf(state.error);
}

std::string ReportFile::reason() const {
  const DWORD error = state_->error;
  if (const int code = errnoOf(error); code != EIO || error == ERROR_WRITE_FAULT) {
    return std::strerror(code);
  }
  const std::string number = "Windows error " + std::to_string(error);
  const char* words = wordsOf(error);
  return words != nullptr ? std::string(words) + " (" + number + ")" : number;
}
