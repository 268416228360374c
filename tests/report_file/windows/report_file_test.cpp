// SPDX-License-Identifier: MIT
// The Windows writer's ways with an earlier report: replaced, written in
// place, or kept, row by row. The branches that a real system takes only now
// and then (another program holding the report, a full disk, an access
// control list that withholds a right, a call that fails without saying why,
// an encrypted or labelled report) are reached through the writer's seam
// (src/report_file/windows/seam.h), which fails a step with a chosen error; a
// mapping and a second name are real.
#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>
#include <windows.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

#include "probe/report_text.h"
#include "report_file/windows/seam.h"
#include "support/file_identity.h"
#include "support/outcome.h"
#include "support/support.h"

namespace {

// The new report that every row writes, and the bytes it leaves on disk.
void writeSample(Report& report) {
  writeAddressEntry(report, 0xDEADBEEF);
  writeSupportEntry(report, 20);
  writeExtensionSection(report, "GL_ARB_multitexture GL_ARB_vertex_buffer_object ");
  writeRendererSection(report, "R 1.0");
  writeVersionSection(report, "2.1 Test");
  writeVendorSection(report, "Test Inc.");
}
const std::string kSample = onDisk(
    "Address of glBindBufferARB is DEADBEEF\n"
    "Found GL_ARB_vertex_buffer_object support for this card\n\n"
    "\nSupported Extensions: \nGL_ARB_multitexture GL_ARB_vertex_buffer_object "
    "\nRenderer: \nR 1.0\nVersion: \n2.1 Test\nVender: \nTest Inc.");

// An earlier report shorter than the new one, and one longer: writing in
// place over it must cut it.
const std::string kShort = "earlier report\r\n";
const std::string kLong = std::string(20000, 'x') + "\r\n";

// One step of the seam: fails the named step with the code on its first
// times tries, from its try from on, or on every try.
struct Fault {
  const char* step;
  unsigned long code;
  int times = -1;
  int from = -1;
};

// VARNOLET_TEST_FAIL for the faults.
std::string seamOf(std::initializer_list<Fault> faults) {
  std::string seam;
  for (const Fault& fault : faults) {
    if (!seam.empty()) seam += ',';
    seam += std::string(fault.step) + ':' + std::to_string(fault.code);
    if (fault.times >= 0) seam += ':' + std::to_string(fault.times);
    if (fault.from >= 0) seam += ":@" + std::to_string(fault.from);
  }
  return seam;
}

// Sets VARNOLET_TEST_FAIL while it lives.
class Seam {
 public:
  explicit Seam(const std::string& seam) { _putenv_s("VARNOLET_TEST_FAIL", seam.c_str()); }
  ~Seam() { _putenv_s("VARNOLET_TEST_FAIL", ""); }
  Seam(const Seam&) = delete;
  Seam& operator=(const Seam&) = delete;
};

// What writing the report returned: 0 or the errno, and where that is not
// 0, the reason.
struct RunResult {
  int error = 0;
  std::string reason;
};

RunResult writeOver(const std::filesystem::path& path) {
  Report report = openReport(path.string());
  writeSample(report);
  RunResult run;
  run.error = closeReport(report);
  if (run.error != 0) run.reason = reasonOf(report);
  return run;
}

// This program as the run that KilledRun kills: where VARNOLET_TEST_CHILD
// names a folder, it writes the report there, before any test, with the
// seam's pause on its way, and ends there.
const bool kChildRun = [] {
  const char* folder = std::getenv("VARNOLET_TEST_CHILD");
  if (folder == nullptr || *folder == '\0') return false;
  writeOver(std::filesystem::path(folder) / kReportFileName);
  ExitProcess(0);
}();

// Checks that the report at path ended as outcome says, given the earlier
// report's bytes and identity, and that nothing was left beside it.
void expectOutcome(const TempDir& dir, const std::filesystem::path& path,
                   const std::string& earlier, FileIdentity identity, Outcome outcome) {
  const auto bytes = readFile(path);
  ASSERT_TRUE(bytes.has_value());
  if (outcome == Outcome::kKept) {
    EXPECT_EQ(*bytes, earlier);
  } else if (outcome == Outcome::kTorn) {
    EXPECT_TRUE(*bytes != earlier && *bytes != kSample);
  } else {
    EXPECT_EQ(*bytes, kSample);
  }
  EXPECT_EQ(identityOf(path) == identity, outcome != Outcome::kReplaced)
      << "replaced where it was to be written in place, or the other way round";
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1)
      << "files beside the report";
}

struct SeamCase {
  const char* name;
  std::string seam;  // VARNOLET_TEST_FAIL
  std::string earlier;
  int expectedError;
  Outcome outcome;
  const char* reason = nullptr;  // what reasonOf() says, where it is checked
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const SeamCase& c, std::ostream* os) { *os << c.name; }

class WindowsSteps : public testing::TestWithParam<SeamCase> {};

TEST_P(WindowsSteps, EndAsTheRowSays) {
  const SeamCase& c = GetParam();
  TempDir dir;
  const auto path = dir / kReportFileName;
  writeFile(path, c.earlier);
  const auto identity = identityOf(path);
  RunResult run;
  {
    const Seam seam(c.seam);
    run = writeOver(path);
  }
  EXPECT_EQ(run.error, c.expectedError);
  expectOutcome(dir, path, c.earlier, identity, c.outcome);
  if (c.reason != nullptr) {
    EXPECT_EQ(run.reason, c.reason);
  }
}

constexpr unsigned long kDenied = ERROR_ACCESS_DENIED;
constexpr unsigned long kInUse = ERROR_SHARING_VIOLATION;
constexpr unsigned long kDiskFull = ERROR_DISK_FULL;
constexpr unsigned long kNotSupported = ERROR_NOT_SUPPORTED;
constexpr unsigned long kMapped = ERROR_USER_MAPPED_FILE;
constexpr unsigned long kDeviceError = ERROR_IO_DEVICE;
constexpr unsigned long kLocked = ERROR_LOCK_VIOLATION;
// A refusal of the rename that makes the report be written in place.
constexpr Fault kRenameDenied = {step::kRename, kDenied};

const SeamCase kSeams[] = {
    // Opening the report at the start.
    {"HeldBrieflyAtTheOpenWaitedOut", seamOf({{step::kOpen, kInUse, 3}}), kShort, 0,
     Outcome::kReplaced},
    {"HeldThroughoutTheOpenSaysSo", seamOf({{step::kOpen, kInUse}}), kShort, EIO, Outcome::kKept,
     "The file is in use by another program (Windows error 32)"},
    {"OpenFailingSayingNothingFails", seamOf({{step::kOpen, kFailsSayingNothing}}), kShort, EIO,
     Outcome::kKept, "Windows failed without saying why (Windows error 536870913)"},
    {"UnnamedErrorSaidByNumber", seamOf({{step::kOpen, 1234}}), kShort, EIO, Outcome::kKept,
     "Windows error 1234"},
    // Without the rights to look at it (its attributes, its access control
    // list): written in place, as fopen writes it.
    {"InPlaceWithoutTheRightToLook", seamOf({{step::kLookRight, kDenied}}), kLong, 0,
     Outcome::kWrittenInPlace},
    // Any step of replacing that fails (no room or no right for the
    // temporary file, its marking for deletion refused, either file's
    // security unreadable, a full disk or a device error while it is written
    // or flushed, a write that fails without saying why): written in place,
    // as fopen writes it, over the room the earlier report holds, and the
    // temporary file gone (removed by its name where it could not be
    // marked).
    {"NoRoomForTheTemporaryFileWritesInPlace", seamOf({{step::kTemporary, kDiskFull}}), kShort, 0,
     Outcome::kWrittenInPlace},
    {"NoRightToMakeFilesWritesInPlace", seamOf({{step::kTemporary, kDenied}}), kShort, 0,
     Outcome::kWrittenInPlace},
    {"NoSecondNameWritesInPlace", seamOf({{step::kLink, ERROR_INVALID_FUNCTION}}), kShort, 0,
     Outcome::kWrittenInPlace},
    {"SecurityUnreadableWritesInPlace", seamOf({{step::kSecurity, kDenied}}), kShort, 0,
     Outcome::kWrittenInPlace},
    {"DiskFullWhileWritingItWritesInPlace", seamOf({{step::kWrite, kDiskFull}}), kLong, 0,
     Outcome::kWrittenInPlace},
    {"DiskFullWhileFlushingItWritesInPlace", seamOf({{step::kFlush, kDiskFull}}), kShort, 0,
     Outcome::kWrittenInPlace},
    {"WriteFailingSayingNothingWritesInPlace", seamOf({{step::kWrite, kFailsSayingNothing}}),
     kShort, 0, Outcome::kWrittenInPlace},
    {"DeviceErrorAtTheFlushWritesInPlace", seamOf({{step::kFlush, kDeviceError}}), kShort, 0,
     Outcome::kWrittenInPlace},
    // And where writing in place fails too: emptied, as fopen empties it,
    // then part-written, and said so.
    {"NoRoomForTheTemporaryFileNorInPlace",
     seamOf({{step::kTemporary, kDiskFull}, {step::kInPlaceWrite, kDiskFull}}), kShort, ENOSPC,
     Outcome::kTorn, "No space left on device (the report may be part-written)"},
    {"DeviceErrorInPlaceSaidWithItsNumber",
     seamOf({{step::kTemporary, kDiskFull}, {step::kInPlaceWrite, kDeviceError}}), kShort, EIO,
     Outcome::kTorn,
     "The device reported an I/O error (Windows error 1117) (the report may be "
     "part-written)"},
    // Renaming it into place through its handle: another program's moment
    // with the report is waited out; a rename still refused (held, denied
    // even once, not implemented, failing without saying why) or the
    // temporary file's mark not taken off, once the report was let go:
    // written by its name, as fopen would write it then.
    {"HeldBrieflyAtTheRenameWaitedOut", seamOf({{step::kRename, kInUse, 3}}), kShort, 0,
     Outcome::kReplaced},
    {"HeldAtTheRenameWritesByName", seamOf({{step::kRename, kInUse}}), kShort, 0,
     Outcome::kWrittenInPlace},
    {"DeniedOnceAtTheRenameWritesByName", seamOf({{step::kRename, kDenied, 1}}), kShort, 0,
     Outcome::kWrittenInPlace},
    {"NoRenameThroughAHandleWritesByName", seamOf({{step::kRename, kNotSupported}}), kShort, 0,
     Outcome::kWrittenInPlace},
    {"RenameFailingSayingNothingWritesByName", seamOf({{step::kRename, kFailsSayingNothing}}),
     kShort, 0, Outcome::kWrittenInPlace},
    // Another program's byte-range lock, met for a moment, is waited out as
    // its hold is.
    {"LockedBrieflyAtTheOpenWaitedOut", seamOf({{step::kOpen, kLocked, 3}}), kShort, 0,
     Outcome::kReplaced},
    {"LockedBrieflyAtTheRenameWaitedOut", seamOf({{step::kRename, kLocked, 3}}), kShort, 0,
     Outcome::kReplaced},
    // A step that fails and leaves GetLastError() at 0, as Wine sometimes
    // does, is a failure all the same: each step of replacing writes in
    // place; the reopen and writing in place fail the run, saying so.
    {"TemporaryFileFailingSayingNothingWritesInPlace",
     seamOf({{step::kTemporary, kFailsSayingNothing}}), kShort, 0, Outcome::kWrittenInPlace},
    {"SecurityFailingSayingNothingWritesInPlace", seamOf({{step::kSecurity, kFailsSayingNothing}}),
     kShort, 0, Outcome::kWrittenInPlace},
    {"FlushFailingSayingNothingWritesInPlace", seamOf({{step::kFlush, kFailsSayingNothing}}),
     kShort, 0, Outcome::kWrittenInPlace},
    {"SecondNameFailingSayingNothingWritesInPlace", seamOf({{step::kLink, kFailsSayingNothing}}),
     kShort, 0, Outcome::kWrittenInPlace},
    {"ReopenFailingSayingNothingFails",
     seamOf({kRenameDenied, {step::kReopen, kFailsSayingNothing}}), kShort, EIO, Outcome::kKept,
     "Windows failed without saying why (Windows error 536870913)"},
    {"CutFailingSayingNothingFails",
     seamOf({{step::kTemporary, kDiskFull}, {step::kCut, kFailsSayingNothing}}), kShort, EIO,
     Outcome::kKept, "Windows failed without saying why (Windows error 536870913)"},
    {"InPlaceWriteFailingSayingNothingFails",
     seamOf({{step::kTemporary, kDiskFull}, {step::kInPlaceWrite, kFailsSayingNothing}}), kShort,
     EIO, Outcome::kTorn,
     "Windows failed without saying why (Windows error 536870913) (the report may be "
     "part-written)"},
    // Written by its name after the rename was refused: over a longer
    // earlier report, which is emptied first; refused too, which leaves it
    // as it was.
    {"ByNameOverALongerReportEmptiesIt", seamOf({kRenameDenied}), kLong, 0,
     Outcome::kWrittenInPlace},
    {"RenameRefusedAndReopenDenied", seamOf({kRenameDenied, {step::kReopen, kDenied}}), kShort,
     EACCES, Outcome::kKept, "Permission denied"},
    // Written in place: a refused emptying (a mapping) leaves the report
    // whole and says why; a write refused after the emptying says that the
    // report may be part-written.
    {"InPlaceEmptyingRefusedKeptWhole",
     seamOf({{step::kTemporary, kDiskFull}, {step::kCut, kMapped}}), kLong, EIO, Outcome::kKept,
     "The file is mapped into memory by another program (Windows error 1224)"},
    {"InPlaceDiskFullOverALongerReportSaysSo",
     seamOf({{step::kTemporary, kDiskFull}, {step::kInPlaceWrite, kDiskFull}}), kLong, ENOSPC,
     Outcome::kTorn, "No space left on device (the report may be part-written)"},
    // What a new file would not carry: encryption and compression, which
    // are not attributes it can be given.
    {"EncryptedReportWrittenInPlace", seamOf({{step::kAttributes, FILE_ATTRIBUTE_ENCRYPTED}}),
     kShort, 0, Outcome::kWrittenInPlace},
    {"CompressedReportWrittenInPlace", seamOf({{step::kAttributes, FILE_ATTRIBUTE_COMPRESSED}}),
     kShort, 0, Outcome::kWrittenInPlace},
    // A folder that encrypts or compresses its new files would make the new
    // report so where the earlier one was not.
    {"FolderEncryptsNewFilesWrittenInPlace",
     seamOf({{step::kTemporaryAttributes, FILE_ATTRIBUTE_ENCRYPTED}}), kShort, 0,
     Outcome::kWrittenInPlace},
    {"FolderCompressesNewFilesWrittenInPlace",
     seamOf({{step::kTemporaryAttributes, FILE_ATTRIBUTE_COMPRESSED}}), kShort, 0,
     Outcome::kWrittenInPlace},
};

INSTANTIATE_TEST_SUITE_P(Cases, WindowsSteps, testing::ValuesIn(kSeams), CaseName());

// A second name given to the report while the run writes it: both names
// show the new report, which is written in place.
TEST(WindowsReport, SecondNameMadeDuringTheRunShowsTheNewReport) {
  TempDir dir;
  const auto path = dir / kReportFileName;
  writeFile(path, kShort);
  Report report = openReport(path.string());
  writeSample(report);
  std::filesystem::create_hard_link(path, dir / "latest.txt");
  EXPECT_EQ(closeReport(report), 0);
  EXPECT_EQ(readFile(dir / "latest.txt"), kSample);
  EXPECT_TRUE(std::filesystem::equivalent(path, dir / "latest.txt"));
}

// A second name given to the report while the new report is written beside
// it: the names are counted again before the rename, and both names show
// the new report, written in place.
TEST(WindowsReport, SecondNameMadeWhileTheNewReportIsWrittenShowsIt) {
  TempDir dir;
  const auto path = dir / kReportFileName;
  writeFile(path, kShort);
  const auto identity = identityOf(path);
  const std::string link = (dir / "latest.txt").string() + "=" + path.string();
  _putenv_s("VARNOLET_TEST_LINK_AT_FLUSH", link.c_str());
  const RunResult run = writeOver(path);
  _putenv_s("VARNOLET_TEST_LINK_AT_FLUSH", "");
  EXPECT_EQ(run.error, 0) << run.reason;
  EXPECT_EQ(identityOf(path), identity) << "replaced: the second name lost the new report";
  EXPECT_EQ(readFile(dir / "latest.txt"), kSample);
}

// The report's name given to another file while the run writes it (the
// report moved away, and a second name of another file put in its place):
// the file opened at the start gets the new report, as with fopen, and the
// other file stays as it was.
TEST(WindowsReport, NameGivenToAnotherFileDuringTheRunLeavesThatFileAlone) {
  TempDir dir;
  const auto path = dir / kReportFileName;
  writeFile(path, kShort);
  writeFile(dir / "other.txt", "another file\r\n");
  Report report = openReport(path.string());
  writeSample(report);
  std::filesystem::rename(path, dir / "moved.txt");
  std::filesystem::create_hard_link(dir / "other.txt", path);
  EXPECT_EQ(closeReport(report), 0) << reasonOf(report);
  EXPECT_EQ(readFile(dir / "other.txt"), "another file\r\n");
  EXPECT_EQ(readFile(dir / "moved.txt"), kSample);
}

// The report moved away while the run writes it, and a new file of one name
// put in its place: the file opened at the start, under its new name, gets
// the new report, as with fopen, and the new file stays as it was.
TEST(WindowsReport, ReportMovedAndItsNameGivenToANewFileLeavesThatFileAlone) {
  TempDir dir;
  const auto path = dir / kReportFileName;
  writeFile(path, kShort);
  Report report = openReport(path.string());
  writeSample(report);
  std::filesystem::rename(path, dir / "moved.txt");
  writeFile(path, "a new file\r\n");
  EXPECT_EQ(closeReport(report), 0) << reasonOf(report);
  EXPECT_EQ(readFile(path), "a new file\r\n");
  EXPECT_EQ(readFile(dir / "moved.txt"), kSample);
}

// Whether the tests run under Wine.
bool underWine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Under Wine, where a file's Unix group, group bits, access control list,
// extended attributes and flags are out of a Windows program's sight, the
// report is written in place, as fopen writes it, keeping all of them.
TEST(WindowsReport, UnderWineWrittenInPlace) {
  if (!underWine()) GTEST_SKIP() << "Wine's own way: this is not Wine";
  TempDir dir;
  const auto path = dir / kReportFileName;
  writeFile(path, kLong);
  const auto identity = identityOf(path);
  const Seam seam(seamOf({{step::kAsWindows, 0}}));
  const RunResult run = writeOver(path);
  EXPECT_EQ(run.error, 0) << run.reason;
  expectOutcome(dir, path, kLong, identity, Outcome::kWrittenInPlace);
}

// The report moved away in the moment after it is let go, and its name
// given to another file or to none, and the rename refused: the reopen by
// name reaches no file opened at the start, so nothing is written, no file
// is made, and the run says why; the report, moved, keeps the earlier bytes.
struct GivenAway {
  const char* name;
  bool another;  // another file takes the name
  int error;
  const char* reason;
};

void PrintTo(const GivenAway& c, std::ostream* os) { *os << c.name; }

class NameAfterTheReportIsLetGo : public testing::TestWithParam<GivenAway> {};

TEST_P(NameAfterTheReportIsLetGo, NoOtherFileWritten) {
  const GivenAway& c = GetParam();
  TempDir dir;
  const auto path = dir / kReportFileName;
  writeFile(path, kShort);
  if (c.another) writeFile(dir / "other.txt", "another file\r\n");
  const std::string swap = path.string() + "|" + (dir / "moved.txt").string() + "|" +
                           (c.another ? (dir / "other.txt").string() : "");
  _putenv_s("VARNOLET_TEST_SWAP_AT_RENAME", swap.c_str());
  RunResult run;
  {
    const Seam seam(seamOf({kRenameDenied}));
    run = writeOver(path);
  }
  _putenv_s("VARNOLET_TEST_SWAP_AT_RENAME", "");
  EXPECT_EQ(run.error, c.error);
  EXPECT_EQ(run.reason, c.reason);
  EXPECT_EQ(readFile(path),
            c.another ? std::optional<std::string>("another file\r\n") : std::nullopt);
  EXPECT_EQ(readFile(dir / "moved.txt"), kShort);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), c.another ? 2 : 1)
      << "files beside the report";
}

const GivenAway kGivenAway[] = {
    {"GivenToAnotherFile", true, EIO,
     "The report's name was given to another file during the run (Windows error 536870914)"},
    {"GivenToNone", false, ENOENT, "No such file or directory"},
};

INSTANTIATE_TEST_SUITE_P(Moved, NameAfterTheReportIsLetGo, testing::ValuesIn(kGivenAway),
                         CaseName());

// A hidden or system report, which fopen's CREATE_ALWAYS refuses on
// Windows: refused so, and left as it was.
TEST(WindowsReport, HiddenOrSystemReportRefusedAsFopenRefusesIt) {
  for (const DWORD attribute : {FILE_ATTRIBUTE_HIDDEN, FILE_ATTRIBUTE_SYSTEM}) {
    TempDir dir;
    const auto path = dir / kReportFileName;
    writeFile(path, kShort);
    ASSERT_TRUE(SetFileAttributesW(path.c_str(), attribute));
    const RunResult run = writeOver(path);
    EXPECT_EQ(run.error, EACCES) << attribute;
    EXPECT_EQ(run.reason, "Permission denied") << attribute;
    SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(readFile(path), kShort) << attribute;
  }
}

// A run killed (TerminateProcess, as taskkill /F) while it makes, writes
// or flushes its new report, or gives it its second name: Windows, or
// Wine's server, closes its handles, and the temporary file goes with
// them, from its making on. The earlier report stays, alone.
class KilledRun : public testing::TestWithParam<const char*> {};

TEST_P(KilledRun, LeavesNothingBesideTheReport) {
  ASSERT_FALSE(kChildRun);
  TempDir dir;
  const auto path = dir / kReportFileName;
  writeFile(path, kShort);
  const std::string folder = dir.path().string();
  _putenv_s("VARNOLET_TEST_CHILD", folder.c_str());
  _putenv_s("VARNOLET_TEST_PAUSE_AT", (std::string(GetParam()) + "|" + folder).c_str());
  wchar_t self[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child = {};
  const BOOL started =
      CreateProcessW(self, nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &child);
  _putenv_s("VARNOLET_TEST_CHILD", "");
  _putenv_s("VARNOLET_TEST_PAUSE_AT", "");
  ASSERT_TRUE(started) << GetLastError();
  bool paused = false;
  for (int tries = 0; tries < 600 && !paused; ++tries) {
    paused = std::filesystem::exists(dir / "paused");
    if (!paused) Sleep(50);
  }
  TerminateProcess(child.hProcess, 1);
  WaitForSingleObject(child.hProcess, INFINITE);
  CloseHandle(child.hThread);
  CloseHandle(child.hProcess);
  ASSERT_TRUE(paused) << "the run never came to the step " << GetParam();
  std::filesystem::remove(dir / "paused");
  EXPECT_EQ(readFile(path), kShort);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1)
      << "files beside the report";
}

INSTANTIATE_TEST_SUITE_P(AtEachMoment, KilledRun,
                         testing::Values(step::kWrite, step::kFlush, step::kLink),
                         [](const testing::TestParamInfo<const char*>& step) {
                           std::string name = step.param;
                           name[0] = static_cast<char>(std::toupper(name[0]));
                           return name;
                         });

// Maps the file at path into memory while it lives, as a viewer, the
// indexer or a virus scanner does, sharing the file with others as share
// says.
class Mapping {
 public:
  Mapping(const std::filesystem::path& path, DWORD share)
      : file_(CreateFileW(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr)),
        mapping_(CreateFileMappingW(file_, nullptr, PAGE_READONLY, 0, 0, nullptr)),
        view_(mapping_ != nullptr ? MapViewOfFile(mapping_, FILE_MAP_READ, 0, 0, 0) : nullptr) {}
  ~Mapping() {
    if (view_ != nullptr) UnmapViewOfFile(view_);
    if (mapping_ != nullptr) CloseHandle(mapping_);
    CloseHandle(file_);
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  bool mapped() const { return view_ != nullptr; }

 private:
  HANDLE file_;
  HANDLE mapping_;
  void* view_;
};

// A longer earlier report that another program has mapped, sharing reading
// and writing, or writing alone: the rename onto it is refused, and so is
// emptying it in place, as fopen's open would be: the earlier report stays
// whole, and the run says why.
struct MappingCase {
  const char* name;
  DWORD share;  // what the mapping program shares with others
};

void PrintTo(const MappingCase& c, std::ostream* os) { *os << c.name; }

class MappedReport : public testing::TestWithParam<MappingCase> {};

TEST_P(MappedReport, KeptWhole) {
  TempDir dir;
  const auto path = dir / kReportFileName;
  writeFile(path, kLong);
  const auto identity = identityOf(path);
  RunResult run;
  {
    const Mapping mapping(path, GetParam().share);
    ASSERT_TRUE(mapping.mapped());
    run = writeOver(path);
  }
  EXPECT_EQ(run.error, EIO);
  EXPECT_EQ(run.reason, "The file is mapped into memory by another program (Windows error 1224)");
  expectOutcome(dir, path, kLong, identity, Outcome::kKept);
}

const MappingCase kMappings[] = {
    {"SharingReadingAndWriting", FILE_SHARE_READ | FILE_SHARE_WRITE},
    {"KeepingOutReading", FILE_SHARE_WRITE},
};

INSTANTIATE_TEST_SUITE_P(Holders, MappedReport, testing::ValuesIn(kMappings), CaseName());

// Gives the file the access control list (protected) or the label that the
// SDDL string holds; returns 0 or the Windows error.
DWORD setSecurity(const std::filesystem::path& path, const wchar_t* sddl) {
  PSECURITY_DESCRIPTOR given = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &given,
                                                            nullptr)) {
    return GetLastError();
  }
  const bool label = sddl[0] == L'S';
  PACL list = nullptr;
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  const BOOL got = label ? GetSecurityDescriptorSacl(given, &present, &list, &defaulted)
                         : GetSecurityDescriptorDacl(given, &present, &list, &defaulted);
  std::wstring name = path.wstring();
  const DWORD set =
      !got ? GetLastError()
           : SetNamedSecurityInfoW(
                 name.data(), SE_FILE_OBJECT,
                 label ? LABEL_SECURITY_INFORMATION
                       : DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                 nullptr, nullptr, label ? nullptr : list, label ? list : nullptr);
  LocalFree(given);
  return set;
}

// A report with an access control list of its own (here, Everyone may read
// and write it), which a new file would not get from its folder: written in
// place, and the list stays.
TEST(WindowsReport, AccessControlListOfItsOwnKept) {
  TempDir dir;
  const auto path = dir / kReportFileName;
  writeFile(path, kShort);
  const std::wstring name = path.wstring();
  const auto listOf = [&] {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    EXPECT_EQ(GetNamedSecurityInfoW(name.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, nullptr, nullptr, &descriptor),
              static_cast<DWORD>(ERROR_SUCCESS));
    LPWSTR text = nullptr;
    ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1,
                                                         DACL_SECURITY_INFORMATION, &text, nullptr);
    std::wstring list = text != nullptr ? text : L"";
    LocalFree(text);
    LocalFree(descriptor);
    return list;
  };
  ASSERT_EQ(setSecurity(path, L"D:P(A;;FA;;;WD)"), static_cast<DWORD>(ERROR_SUCCESS));
  const std::wstring before = listOf();
  const auto identity = identityOf(path);
  const RunResult run = writeOver(path);
  EXPECT_EQ(run.error, 0) << run.reason;
  expectOutcome(dir, path, kShort, identity, Outcome::kWrittenInPlace);
  EXPECT_EQ(listOf(), before);
}

// A report labelled Low integrity, so that a Low-integrity program may
// write it: a new file would not carry the label, so it is written in place.
TEST(WindowsReport, LabelledReportKeepsItsLabel) {
  TempDir dir;
  const auto path = dir / kReportFileName;
  writeFile(path, kShort);
  const DWORD set = setSecurity(path, L"S:(ML;;NW;;;LW)");
  const std::wstring name = path.wstring();
  // Wine takes the label and keeps nothing of it.
  PACL kept = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD read = GetNamedSecurityInfoW(name.c_str(), SE_FILE_OBJECT, LABEL_SECURITY_INFORMATION,
                                           nullptr, nullptr, nullptr, &kept, &descriptor);
  const bool labelled = set == ERROR_SUCCESS && read == ERROR_SUCCESS && kept != nullptr;
  LocalFree(descriptor);
  if (!labelled) GTEST_SKIP() << "this system keeps no integrity label on a file (Wine does not)";
  const auto identity = identityOf(path);
  const RunResult run = writeOver(path);
  EXPECT_EQ(run.error, 0) << run.reason;
  expectOutcome(dir, path, kShort, identity, Outcome::kWrittenInPlace);
}

}  // namespace
