// SPDX-License-Identifier: MIT
// The report writer, byte for byte, and how it reports a file it cannot write.
#include "probe/report_text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>

#include "support/file_identity.h"
#include "support/support.h"

namespace {

// Writes reports into a temporary folder and compares either the whole file with expected bytes or
// the code that closing returns with an expected errno value. Each test opens a report, passes it
// through the same run of section writers and closes it. Neither opening nor writing is checked on
// its own, so a failure at any stage has to surface from closeReport(). The table of contents
// cases drives the byte comparison, and its first entry also serves as sample content for the
// replacement and failure tests.
struct ReportCase {
  const char* name;
  // Zero stands for a failed look-up and selects the "Failed to get address" line.
  std::uintptr_t address;
  // Only kNotFound means absent; 0 is a valid position and counts as found.
  std::uint32_t matchPosition;
  const char* extensions;
  const char* renderer;
  const char* version;
  const char* vendor;
  // Holds plain \n line ends; the test passes it through onDisk() before comparing.
  std::string expected;
};

// The order of the calls is the order of the text in the file, so swapping two of them breaks
// every expected string. It is also called on reports that could not be opened, which the writers
// must tolerate.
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

// Addresses are padded to eight digits but never cut: 0x1234 gives 00001234, while 0x7F02A5CAB680
// keeps its twelve. The position is given separately from the extension string, where the name
// really starts at 20, so 0 and kNotFound - 1 can test the edges of "found". kSections must stay
// defined above this table, because the entries copy it while they are initialised.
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
    {"AddressAllOnesWrittenWhole", UINTPTR_MAX, 20,
     "GL_ARB_multitexture GL_ARB_vertex_buffer_object ", "R 1.0", "2.1 Test", "Test Inc.",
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
  // Closing comes before reading, since only its result tells whether the report was written.
  EXPECT_EQ(closeReport(report), 0);
  EXPECT_EQ(readFile(dir / kReportFileName), onDisk(c.expected));
}

INSTANTIATE_TEST_SUITE_P(Cases, ReportContent, testing::ValuesIn(kCases), CaseName());

TEST(Report, ReplacesALongerEarlierFile) {
  TempDir dir;
  // Far longer than the new report, so any tail left from the old content would fail the
  // comparison.
  writeFile(dir / kReportFileName, std::string(100000, 'x'));
  // Taken before opening, while the earlier file still holds the name.
  const FileIdentity earlier = identityOf(dir / kReportFileName);
  Report report = openReport((dir / kReportFileName).string());
  writeWholeReport(report, kCases[0]);
  EXPECT_EQ(closeReport(report), 0);
  EXPECT_EQ(readFile(dir / kReportFileName), onDisk(kCases[0].expected));
  // Equal content alone would not tell a new file from the old one rewritten.
  EXPECT_NE(identityOf(dir / kReportFileName), earlier) << "written in place, not replaced";
}

struct UnwritableCase {
  const char* name;
  const char* target;  // what the report's name points to; empty: a directory stands there
  // The errno value that closeReport() must return.
  int expectedError;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const UnwritableCase& c, std::ostream* os) { *os << c.name; }

class UnwritableReport : public testing::TestWithParam<UnwritableCase> {};

TEST_P(UnwritableReport, ReportsTheReasonToTheCaller) {
  const UnwritableCase& c = GetParam();
  TempDir dir;
  const auto path = dir / kReportFileName;
  if (*c.target == '\0') {
    std::filesystem::create_directory(path);
  } else {
    // The target need not exist for the link to be made, which allows a link into a missing
    // folder.
    std::filesystem::create_symlink(c.target, path);
  }
  Report report = openReport(path.string());
  // Writing goes on without a check, so an earlier error must survive these calls until the close.
  writeWholeReport(report, kCases[0]);
  EXPECT_EQ(closeReport(report), c.expectedError);
}

// The cases fail at different stages: a directory or a missing folder stops the open, while
// /dev/full opens normally and refuses the bytes with ENOSPC. Windows runs only the directory
// case, with EACCES in place of EISDIR.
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
  // The failed run must not create the missing folder as a side effect.
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

}  // namespace
