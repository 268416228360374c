// SPDX-License-Identifier: MIT
// The report's file on Windows. Paths go through the wide-character calls
// only, never the ANSI code page, so that a folder of any name and depth
// gets its report. The report is opened when the run starts writing it, as
// the C runtime's fopen would open it, and held open to the end
// (path). Its bytes are kept until commit(), which gathers
// what is known of the opened file, chooses a way (choice)
// and acts: a temporary file beside it takes its place
// (temporary_file), or, where a new file would not carry what the
// report has, its name leads elsewhere now, or Windows refuses replacing,
// the opened file is written in place (in_place), as fopen would
// have written it.
#include "report_file/report_file.h"

#include <aclapi.h>
#include <windows.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "choice.h"
#include "handle.h"
#include "in_place.h"
#include "path.h"
#include "report_file/outcome.h"
#include "seam.h"
#include "temporary_file.h"

namespace {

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
    case kNameTakenOver:
      return "The report's name was given to another file during the run";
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

using ReplacedReport = Replaced<DWORD>;

}  // namespace

struct ReportFile::State {
  ReportTarget target;  // the report's file, held open from the start
  std::string bytes;    // the report, in text mode (CR LF), kept until commit()
  DWORD error = 0;      // the Windows error of the first failure; 0 while all went well
  bool torn = false;    // writing in place failed and the earlier report is not whole

  // What is known of the opened file now, at the end of the run: a second
  // name made meanwhile counts. A file Windows tells nothing of is written
  // in place.
  Facts gather(DWORD& attributes) const {
    Facts facts;
    BY_HANDLE_FILE_INFORMATION info = {};
    facts.whereUnknown = !target.known || !GetFileInformationByHandle(target.file.get(), &info);
    if (facts.whereUnknown) return facts;
    attributes = info.dwFileAttributes | seamAnswer(step::kAttributes, 0);
    facts.linked = info.nNumberOfLinks > 1;
    facts.keptOnlyInPlace = (attributes & kKeptOnlyInPlace) != 0;
    facts.labelled = hasLabel(target.file.get());
    return facts;
  }

  // Puts a new file with the bytes in the report's place. A step that does
  // not go through leaves the report as it was and no temporary file
  // behind. A new file that would be encrypted or compressed where the
  // report is not (its folder's doing) is refused, and so is one for which
  // the disk has no room: the report is then written in place, over the
  // room the earlier one holds. Only a name that still leads to the opened
  // report is replaced; where another program gave it to another file
  // meanwhile, the opened report is written in place, as fopen would write
  // it. The opened report is let go just before the rename, since Windows
  // replaces no file that is open.
  ReplacedReport replace(DWORD attributes) {
    TemporaryFile made(folderOf(target.path));
    DWORD step = made.error();
    if (step == 0 && (made.attributes() & kKeptOnlyInPlace) != 0) {
      return {ReplacedReport::kRefused, 0};
    }
    if (step == 0) step = made.copySecurity(target.file.get(), newReportAttributes(attributes));
    if (step == 0) step = made.writeAndFlush(bytes);
    if (step != 0) {
      return {keepsTheEarlierReport(step) ? ReplacedReport::kFailed : ReplacedReport::kRefused,
              step};
    }
    if (!stillAt(target)) return {ReplacedReport::kRefused, 0};
    target.file.closeNow();
    const DWORD placed = made.putInPlace(target.path);
    return {placed == 0 ? ReplacedReport::kDone : ReplacedReport::kRefused, placed};
  }

  // The opened report again, where replacing let it go and was refused: by
  // its path, and only where that still leads to it.
  DWORD reopen() {
    return attempt(step::kReopen, 0, [&] {
      const DWORD opened =
          openToWrite(target.path, OPEN_EXISTING, step::kReopen, target.file, target.readable);
      if (opened != 0) {
        SetLastError(opened);
        return false;
      }
      if (stillAt(target)) return true;
      target.file.closeNow();
      SetLastError(kNameTakenOver);
      return false;
    });
  }

  // Writes the opened report in place, as fopen would have written it.
  void writeOpenedReport() {
    if (!target.file.valid()) error = reopen();
    if (error != 0) return;
    const InPlace written = writeInPlace(target.file.get(), target.readable, bytes);
    error = written.error;
    torn = written.torn;
    if (const DWORD closed = target.file.closeNow(); error == 0) error = closed;
  }
};

ReportFile::ReportFile(const std::string& path) : state_(std::make_unique<State>()) {
  state_->target = openReportTarget(widened(path));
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
  DWORD attributes = 0;
  if (choose(state.gather(attributes)) == Way::kReplace) {
    const ReplacedReport replaced = state.replace(attributes);
    if (replaced.result != ReplacedReport::kRefused) {
      state.error = replaced.error;
      return errnoOf(state.error);
    }
  }
  state.writeOpenedReport();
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

// The Windows writer goes on without a step only where it cannot matter to
// the report: a report it could not read is cut first, as fopen cuts it.