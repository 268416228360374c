// SPDX-License-Identifier: MIT
// The report is replaced only where the opened file is the folder's entry
// of the report's name: its full path, as Windows gives it for the open
// file, is the folder's followed by the name, letter for letter, and the
// folder lists it so spelt. A link (the path leads elsewhere), a name that
// a folder ignoring case found under another spelling, and a file that
// Windows cannot place (Wine past MAX_PATH, some network file systems) are
// written in place, as fopen writes them.
#include "path.h"

#include <memory>

#include "choice.h"

namespace {

// The full path of an open file or folder, links followed, in the form
// that starts with \\?\ and that no later call normalises again; "" where Windows cannot say.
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

// Where the opened file stands if the name is no link: the folder's full
// path and the name's last part; "" where Windows cannot say.
std::wstring pathIfNoLink(const std::wstring& name) {
  const std::wstring folderName = folderOf(name);
  const Handle folder(CreateFileW(folderName.empty() ? L"." : folderName.c_str(),
                                  FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  std::wstring path = folder.valid() ? finalPath(folder.get()) : L"";
  if (path.empty()) return path;
  if (path.back() != L'\\') path += L'\\';
  return path + name.substr(folderName.size());
}

// Whether the folder lists an entry spelt as the name's last part. A look-up
// by name gives back the spelling asked for where the folder ignores case
// (Wine on exFAT), so a pattern lists the entries as they are spelt.
bool listedSoSpelt(const std::wstring& name) {
  std::wstring pattern = name;
  pattern.back() = L'?';
  WIN32_FIND_DATAW entry = {};
  const std::unique_ptr<void, decltype(&FindClose)> listing(
      FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr, 0),
      FindClose);
  if (listing.get() == INVALID_HANDLE_VALUE) return false;
  const std::wstring last = name.substr(folderOf(name).size());
  do {
    if (last == entry.cFileName) return true;
  } while (FindNextFileW(listing.get(), &entry));
  return false;
}

}  // namespace

std::wstring folderOf(const std::wstring& path) {
  const std::size_t separator = path.find_last_of(L"\\/");
  return separator == std::wstring::npos ? L"" : path.substr(0, separator + 1);
}

DWORD openToWrite(const std::wstring& path, const char* step, Handle& file, bool& looks) {
  // Once the report was let go, only a file that stands there is reopened:
  // none is made in the place of one that went.
  const DWORD disposition = step == step::kReopen ? OPEN_EXISTING : OPEN_ALWAYS;
  const auto open = [&](DWORD access) {
    file.reset(CreateFileW(path.c_str(), access, kShareAll, nullptr, disposition,
                           FILE_ATTRIBUTE_NORMAL, nullptr));
    return file.valid();
  };
  // The rights to look change no sharing: a hold by another program keeps
  // out both opens alike.
  DWORD error = retried(step, [&] {
    return attempt(step::kLookRight, 0,
                   [&] { return open(GENERIC_WRITE | FILE_READ_ATTRIBUTES | READ_CONTROL); }) == 0;
  });
  looks = error == 0;
  if (error == ERROR_ACCESS_DENIED) error = attempt(step, 0, [&] { return open(GENERIC_WRITE); });
  // fopen's CREATE_ALWAYS refuses a hidden or system file on Windows (not
  // under Wine): so does the run.
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (error == 0 && !underWine() && attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) != 0) {
    file.closeNow();
    error = ERROR_ACCESS_DENIED;
  }
  return error;
}

bool standsAtName(HANDLE file, const std::wstring& name) {
  const std::wstring where = finalPath(file);
  return !where.empty() && where == pathIfNoLink(name) && listedSoSpelt(name);
}

bool stillAt(HANDLE file, const std::wstring& name, BY_HANDLE_FILE_INFORMATION& held) {
  const Handle there(CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  BY_HANDLE_FILE_INFORMATION now = {};
  return there.valid() && GetFileInformationByHandle(there.get(), &now) != 0 &&
         GetFileInformationByHandle(file, &held) != 0 && windows_writer::sameFile(now, held);
}

bool underWine() {
  if (seamAnswer(step::kAsWindows, 0) != 0) return false;
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}
