// SPDX-License-Identifier: MIT
// The report writer, byte for byte, and how it reports a file it cannot write.
#include "report.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <utility>

#include "support.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

// One run of the writer: what goes into each section and the text that must come out. The text is
// written with \n line ends and passed through onDisk() before it is compared, so a row need not
// care about the platform.
struct ReportCase {
  const char* name;
  std::uintptr_t address;
  // Only kNotFound gives the "Failed to find" line; 0 and kNotFound - 1 both count as found, so a
  // match at the very start must not be taken for none.
  std::uint32_t matchPosition;
  const char* extensions;
  const char* renderer;
  const char* version;
  const char* vendor;
  std::string expected;
};

// The order of the calls is the order of the sections in the file, which the expected texts rely
// on. None of the calls is checked here: a failure shows in what closeReport() returns.
void writeWholeReport(Report& report, const ReportCase& c) {
  writeAddressEntry(report, c.address);
  writeSupportEntry(report, c.matchPosition);
  writeExtensionSection(report, c.extensions);
  writeRendererSection(report, c.renderer);
  writeVersionSection(report, c.version);
  writeVendorSection(report, c.vendor);
}

// The four sections as they stand for the strings used by most cases.
const std::string kSections =
    "\nSupported Extensions: \nGL_ARB_multitexture GL_ARB_vertex_buffer_object "
    "\nRenderer: \nR 1.0\nVersion: \n2.1 Test\nVender: \nTest Inc.";

// An address of 0 gives the failure line; others are upper-case hex, padded to eight digits but
// never cut: 0x1234 becomes 00001234, while 0x7F02A5CAB680 keeps its twelve. The first row also
// serves the tests below through kCases[0], so it should stay a plain report. The rows copy
// kSections while they are initialized, so it has to be defined above them.
const ReportCase kCases[] = {
    {"Address32Bit", 0xDEADBEEF, 20, "GL_ARB_multitexture GL_ARB_vertex_buffer_object ", "R 1.0",
     "2.1 Test", "Test Inc.",
     "Address of glBindBufferARB is DEADBEEF\n"
     "Found GL_ARB_vertex_buffer_object support for this card\n\n" +
         kSections},
    {"AddressHighDigitsZero", 0x1234, 0, "GL_ARB_multitexture GL_ARB_vertex_buffer_object ",
     "R 1.0", "2.1 Test", "Test Inc.",
     "Address of glBindBufferARB is 00001234\n"
     "Found GL_ARB_vertex_buffer_object support for this card\n\n" +
         kSections},
#if UINTPTR_MAX > 0xFFFFFFFFu  // addresses of 64-bit systems
    {"Address64BitWrittenWhole", 0x7F02A5CAB680, 20,
     "GL_ARB_multitexture GL_ARB_vertex_buffer_object ", "R 1.0", "2.1 Test", "Test Inc.",
     "Address of glBindBufferARB is 7F02A5CAB680\n"
     "Found GL_ARB_vertex_buffer_object support for this card\n\n" +
         kSections},
#endif
    {"AddressAllOnes64Bit", UINTPTR_MAX, 20, "GL_ARB_multitexture GL_ARB_vertex_buffer_object ",
     "R 1.0", "2.1 Test", "Test Inc.",
     "Address of glBindBufferARB is " + std::string(2 * sizeof(std::uintptr_t), 'F') +
         "\nFound GL_ARB_vertex_buffer_object support for this card\n\n" + kSections},
    {"LookUpFailed", 0, 20, "GL_ARB_multitexture GL_ARB_vertex_buffer_object ", "R 1.0", "2.1 Test",
     "Test Inc.",
     "Failed to get address of glBindBufferARB function\n"
     "Found GL_ARB_vertex_buffer_object support for this card\n\n" +
         kSections},
    {"NotFound", 0x1000, kNotFound, "GL_ARB_multitexture GL_ARB_vertex_buffer_object ", "R 1.0",
     "2.1 Test", "Test Inc.",
     "Address of glBindBufferARB is 00001000\n"
     "Failed to find GL_ARB_vertex_buffer_object support\n\n" +
         kSections},
    {"LargestPositionStillFound", 0, kNotFound - 1,
     "GL_ARB_multitexture GL_ARB_vertex_buffer_object ", "R 1.0", "2.1 Test", "Test Inc.",
     "Failed to get address of glBindBufferARB function\n"
     "Found GL_ARB_vertex_buffer_object support for this card\n\n" +
         kSections},
    {"EmptyStringsLeaveLabelsOnly", 0, kNotFound, "", "", "", "",
     "Failed to get address of glBindBufferARB function\n"
     "Failed to find GL_ARB_vertex_buffer_object support\n\n"
     "\nSupported Extensions: \n\nRenderer: \n\nVersion: \n\nVender: \n"},
    {"BytesCopiedAsTheyAre", 0x10, kNotFound, "\xC3\xA9t\xC3\xA9 \x01\x1B[0m \x7F\xFF ", "\t\r\n",
     "\xE2\x82\xAC", "x",
     "Address of glBindBufferARB is 00000010\n"
     "Failed to find GL_ARB_vertex_buffer_object support\n\n"
     "\nSupported Extensions: \n\xC3\xA9t\xC3\xA9 \x01\x1B[0m \x7F\xFF "
     "\nRenderer: \n\t\r\n\nVersion: \n\xE2\x82\xAC\nVender: \nx"},
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.name; }

class ReportContent : public testing::TestWithParam<ReportCase> {};

TEST_P(ReportContent, IsExact) {
  const ReportCase& c = GetParam();
  TempDir dir;
  Report report = openReport((dir / kReportFileName).string());
  writeWholeReport(report, c);
  // Closed before the file is read back, since the report's outcome is known only then.
  EXPECT_EQ(closeReport(report), 0);
  EXPECT_EQ(readFile(dir / kReportFileName), onDisk(c.expected));
}

INSTANTIATE_TEST_SUITE_P(Cases, ReportContent, testing::ValuesIn(kCases), CaseName());

TEST(Report, ReplacesALongerEarlierFile) {
  TempDir dir;
  writeFile(dir / kReportFileName, std::string(100000, 'x'));
  Report report = openReport((dir / kReportFileName).string());
  writeWholeReport(report, kCases[0]);
  EXPECT_EQ(closeReport(report), 0);
  EXPECT_EQ(readFile(dir / kReportFileName), onDisk(kCases[0].expected));
}

struct UnwritableCase {
  const char* name;
  // Never null, because the test reads its first character.
  const char* target;  // what the report's name points to; empty: a directory stands there
  int expectedError;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const UnwritableCase& c, std::ostream* os) { *os << c.name; }

class UnwritableReport : public testing::TestWithParam<UnwritableCase> {};

// Opening and writing go on without a check even where the report cannot be opened: the errno has
// to last through all the section calls until closeReport() returns it.
TEST_P(UnwritableReport, ReportsTheReasonToTheCaller) {
  const UnwritableCase& c = GetParam();
  TempDir dir;
  const auto path = dir / kReportFileName;
  if (*c.target == '\0') {
    std::filesystem::create_directory(path);
  } else {
    // The link is made whether or not its target exists, which the row with the missing folder
    // needs.
    std::filesystem::create_symlink(c.target, path);
  }
  Report report = openReport(path.string());
  writeWholeReport(report, kCases[0]);
  EXPECT_EQ(closeReport(report), c.expectedError);
}

// A directory in the report's place gives a different errno on each platform. /dev/full can be
// opened but refuses the bytes with ENOSPC, so that row covers a failure of writing rather than of
// opening.
const UnwritableCase kUnwritable[] = {
#ifdef _WIN32
    {"DirectoryInItsPlace", "", EACCES},
#else
    {"DirectoryInItsPlace", "", EISDIR},
    {"DiskFull", "/dev/full", ENOSPC},
    {"SymlinkIntoMissingFolder", "/nonexistent-varnolet-folder/report.txt", ENOENT},
#endif
};

INSTANTIATE_TEST_SUITE_P(Cases, UnwritableReport, testing::ValuesIn(kUnwritable), CaseName());

TEST(UnwritableReportPath, FolderMissing) {
  TempDir dir;
  Report report = openReport((dir / "missing" / kReportFileName).string());
  writeWholeReport(report, kCases[0]);
  EXPECT_EQ(closeReport(report), ENOENT);
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

#ifdef _WIN32
// The file's identity, its volume and index: a replaced report is a new
// file, one written in place the same.
std::pair<DWORD, std::uint64_t> identityOf(const std::filesystem::path& path) {
  const HANDLE file = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  BY_HANDLE_FILE_INFORMATION info = {};
  EXPECT_TRUE(file != INVALID_HANDLE_VALUE && GetFileInformationByHandle(file, &info)) << path;
  CloseHandle(file);
  return {info.dwVolumeSerialNumber,
          (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}

// How a run left the report.
enum class Outcome {
  kReplaced,  // a new file with the new report
  kInPlace,   // the same file, with the new report
  kKept,      // the same file, with the earlier report
};

// The Windows writer's branches that a real system takes only now and then
// (another program holding the report, a full disk, an access control list
// that withholds a right, an encrypted report), each reached through the
// writer's seam (tests/report_seam_windows.cpp), which makes a step fail
// with a chosen Windows error code. Each row starts from an earlier report.
struct SeamCase {
  const char* name;
  const char* seam;  // VARNOLET_TEST_FAIL
  int expectedError;
  Outcome outcome;
  const char* reason = nullptr;  // what reasonOf() says, where it is checked
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const SeamCase& c, std::ostream* os) { *os << c.name; }

class WindowsSteps : public testing::TestWithParam<SeamCase> {};

TEST_P(WindowsSteps, KeepTheReportWhole) {
  const SeamCase& c = GetParam();
  TempDir dir;
  const auto path = dir / kReportFileName;
  writeFile(path, "earlier report\r\n");
  const auto earlier = identityOf(path);
  ASSERT_EQ(_putenv_s("VARNOLET_TEST_FAIL", c.seam), 0);
  Report report = openReport(path.string());
  writeWholeReport(report, kCases[0]);
  const int error = closeReport(report);
  const std::string reason = error != 0 ? reasonOf(report) : "";
  _putenv_s("VARNOLET_TEST_FAIL", "");
  EXPECT_EQ(error, c.expectedError);
  EXPECT_EQ(readFile(path),
            c.outcome == Outcome::kKept ? "earlier report\r\n" : onDisk(kCases[0].expected));
  EXPECT_EQ(identityOf(path) == earlier, c.outcome != Outcome::kReplaced)
      << "replaced where it was to be written in place, or the other way round";
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1)
      << "files beside the report";
  if (c.reason != nullptr) {
    EXPECT_EQ(reason, c.reason);
  }
}

const SeamCase kSeams[] = {
    {"HeldBrieflyAtTheOpenWaitedOut", "open:32:3", 0, Outcome::kReplaced},
    {"HeldThroughoutTheOpenSaysSo", "open:32", EIO, Outcome::kKept,
     "The file is in use by another program (Windows error 32)"},
    {"NoRoomForTheTemporaryFile", "temp:112", ENOSPC, Outcome::kKept, "No space left on device"},
    {"NoRightToMakeFilesWritesInPlace", "temp:5", 0, Outcome::kInPlace},
    {"AccessControlListRefusedWritesInPlace", "security:5", 0, Outcome::kInPlace},
    {"DiskFullWhileWriting", "write:112", ENOSPC, Outcome::kKept},
    {"DeviceErrorWhileWritingSaidWithItsNumber", "write:1117", EIO, Outcome::kKept,
     "The device reported an I/O error (Windows error 1117)"},
    {"UnnamedErrorSaidByNumber", "write:1234", EIO, Outcome::kKept, "Windows error 1234"},
    // Replaced through the temporary file's own handle: a move by name,
    // which an access control list may refuse, is not needed.
    {"RenamedThroughItsHandle", "byname:5", 0, Outcome::kReplaced},
    {"HeldBrieflyAtTheMoveWaitedOut", "move:32:3", 0, Outcome::kReplaced},
    {"DeniedBrieflyAtTheMoveWaitedOut", "move:5:1", 0, Outcome::kReplaced},
    // The report's access control list withholds deleting it: refused at
    // once, not waited on for a second, and written in place.
    {"DeniedByTheAccessControlListNotWaitedOn", "move:5:1,delete:5", 0, Outcome::kInPlace},
    // ... and the temporary file, which got that list, is removed through
    // its handle, where a removal by name is refused too.
    {"DeniedByTheAccessControlListNothingLeft", "move:5,delete:5,byname:5", 0, Outcome::kInPlace},
    {"DeniedAtTheMoveWritesInPlace", "move:5", 0, Outcome::kInPlace},
    {"HeldAtTheMoveWritesInPlace", "move:32", 0, Outcome::kInPlace},
    {"InPlaceRefusedToo", "move:5,inplace:5", EACCES, Outcome::kKept, "Permission denied"},
    {"InPlaceOnAFullDisk", "move:5,inplace:112", ENOSPC, Outcome::kKept},
    // Encryption and compression are not attributes a new file can be given.
    {"EncryptedReportWrittenInPlace", "attributes:16384", 0, Outcome::kInPlace},
    {"CompressedReportWrittenInPlace", "attributes:2048", 0, Outcome::kInPlace},
};

INSTANTIATE_TEST_SUITE_P(Cases, WindowsSteps, testing::ValuesIn(kSeams), CaseName());

// A second name given to the report while the run writes it: both names
// show the new report, which is written in place.
TEST(WindowsReport, SecondNameMadeDuringTheRunKept) {
  TempDir dir;
  const auto path = dir / kReportFileName;
  writeFile(path, "earlier report\r\n");
  Report report = openReport(path.string());
  writeWholeReport(report, kCases[0]);
  std::filesystem::create_hard_link(path, dir / "latest.txt");
  EXPECT_EQ(closeReport(report), 0);
  EXPECT_EQ(readFile(dir / "latest.txt"), onDisk(kCases[0].expected));
  EXPECT_TRUE(std::filesystem::equivalent(path, dir / "latest.txt"));
}
#endif

}  // namespace
