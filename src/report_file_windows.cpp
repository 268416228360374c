// SPDX-License-Identifier: MIT
// The report's file on Windows. Paths go through the wide-character calls
// only, never the ANSI code page, so that a folder of any name and depth
// gets its report. The report is opened when the run starts writing it, as
// the C runtime's fopen would open it, and its file found
// (report_target_windows). Its bytes are kept until commit(), which gathers
// what is known of the file, chooses a way and acts: a temporary file beside
// it takes its place (temporary_file_windows), or, where a new file would
// not carry what the report has or Windows refuses replacing, it is written
// in place (in_place_windows), as fopen would have written it.
#include <aclapi.h>
#include <windows.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "handle_windows.h"
#include "in_place_windows.h"
#include "report_file.h"
#include "report_seam_windows.h"
#include "report_target_windows.h"
#include "temporary_file_windows.h"

namespace {

// Said where writing in place failed and the earlier report is not whole.
constexpr const char* kNotPutBack = "the earlier report could not be put back whole";

// What is known of the report at the end of the run.
struct Facts {
  bool whereUnknown = false;     // Windows cannot say where the file is, or says it wrongly
  bool linked = false;           // it has another name besides the report's
  bool keptOnlyInPlace = false;  // encrypted (EFS) or compressed: not attributes a new file takes
  bool labelled = false;         // a mandatory integrity label, which lives apart from its list
};

enum class Way { kReplace, kInPlace };

// Replaced where a new file carries all that the report has; otherwise
// written in place, so that every name shows the new report and the file
// keeps what it has.
Way choose(const Facts& facts) {
  const bool inPlace =
      facts.whereUnknown || facts.linked || facts.keptOnlyInPlace || facts.labelled;
  return inPlace ? Way::kInPlace : Way::kReplace;
}

// Whether the file has a mandatory integrity label (it is in the system
// access control list, which a new file does not get from the report).
bool hasLabel(HANDLE file) {
  PACL labels = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const bool read = GetSecurityInfo(file, SE_FILE_OBJECT, LABEL_SECURITY_INFORMATION, nullptr,
                                    nullptr, nullptr, &labels, &descriptor) == ERROR_SUCCESS;
  const bool labelled = read && labels != nullptr && labels->AceCount > 0;
  LocalFree(descriptor);
  return labelled || seamAnswer(step::kLabel, 0) != 0;
}

// What a new file would not carry: encryption (EFS) and compression.
constexpr DWORD kKeptOnlyInPlace = FILE_ATTRIBUTE_ENCRYPTED | FILE_ATTRIBUTE_COMPRESSED;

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
    case kNoErrorGiven:
      return "Windows failed without saying why";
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

// How replacing the report went.
struct Replaced {
  enum Result {
    kDone,     // the new report is in place
    kRefused,  // Windows refused a step: nothing changed, the report is to be written in place
    kFailed,   // writing failed: nothing changed, the earlier report is kept
  } result;
  DWORD error;
};

bool diskFull(DWORD error) { return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL; }

}  // namespace

struct ReportFile::State {
  ReportTarget target;  // the report's file, as found when it was opened
  std::string bytes;    // the report, in text mode (CR LF), kept until commit()
  DWORD error = 0;      // the Windows error of the first failure; 0 while all went well
  bool torn = false;    // writing in place failed and the earlier report is not whole

  // What is known of the report now, at the end of the run: a second name
  // made meanwhile counts. A report Windows tells nothing of is written in
  // place.
  Facts gather() const {
    Facts facts;
    const Handle file = openToLook(target.path, READ_CONTROL);
    BY_HANDLE_FILE_INFORMATION info = {};
    facts.whereUnknown =
        !target.known || !file.valid() || !GetFileInformationByHandle(file.get(), &info);
    if (facts.whereUnknown) return facts;
    const DWORD attributes = info.dwFileAttributes | seamAnswer(step::kAttributes, 0);
    facts.linked = info.nNumberOfLinks > 1;
    facts.keptOnlyInPlace = (attributes & kKeptOnlyInPlace) != 0;
    facts.labelled = hasLabel(file.get());
    return facts;
  }

  // Puts a new file with the bytes in the report's place. A step that does
  // not go through leaves the report as it was and no temporary file behind.
  // Writing the new file fails the run, as writing in place would meet the
  // same lack; a full disk fails making it; other refusals leave the report
  // to be written in place.
  Replaced replace() const {
    TemporaryFile made(folderOf(target.path));
    if (const DWORD unmade = made.error(); unmade != 0) {
      return {diskFull(unmade) ? Replaced::kFailed : Replaced::kRefused, unmade};
    }
    if (const DWORD refused = made.copySecurity(target.path); refused != 0) {
      return {Replaced::kRefused, refused};
    }
    if (const DWORD failed = made.write(bytes); failed != 0) return {Replaced::kFailed, failed};
    const DWORD placed = made.putInPlace(target.path);
    return {placed == 0 ? Replaced::kDone : Replaced::kRefused, placed};
  }
};

ReportFile::ReportFile(const std::string& path) : state_(std::make_unique<State>()) {
  state_->target = findReportTarget(widened(path));
  state_->error = state_->target.error;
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
  if (choose(state.gather()) == Way::kReplace) {
    const Replaced replaced = state.replace();
    if (replaced.result != Replaced::kRefused) {
      state.error = replaced.error;
      return errnoOf(state.error);
    }
  }
  const InPlace written = writeInPlace(state.target.path, state.bytes);
  state.error = written.error;
  state.torn = written.torn;
  return errnoOf(state.error);
}

std::string ReportFile::reason() const {
  const DWORD error = state_->error;
  std::string words;
  if (const int code = errnoOf(error); code != EIO || error == ERROR_WRITE_FAULT) {
    words = std::strerror(code);
  } else {
    const std::string number = "Windows error " + std::to_string(error);
    const char* own = wordsOf(error);
    words = own != nullptr ? std::string(own) + " (" + number + ")" : number;
  }
  return state_->torn ? words + " (" + kNotPutBack + ")" : words;
}
