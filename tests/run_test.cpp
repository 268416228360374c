// SPDX-License-Identifier: MIT
// The probe from start to exit on the stand-in platform: what it prints,
// the report it leaves, its exit status, the calls it makes, and how it says
// that its report or its console line could not be written.
#include "probe_harness.h"

namespace {

struct ProbeCase {
  const char* name;
  Answers answers;
  std::string out;
  std::string report;
};

const ProbeCase kCases[] = {
    {"NameFirstInTheList",
     {"GL_ARB_vertex_buffer_object GL_ARB_multitexture ", "R", "V", "W", "BADF00D"},
     "0\n",
     std::string(kAddressFound) + kSupportFound +
         sections("GL_ARB_vertex_buffer_object GL_ARB_multitexture ")},
    {"NameOnlyAsStartOfLongerName",
     {"GL_ARB_multitexture GL_ARB_vertex_buffer_object_extended ", "R", "V", "W", "BADF00D"},
     "20\n",
     std::string(kAddressFound) + kSupportFound +
         sections("GL_ARB_multitexture GL_ARB_vertex_buffer_object_extended ")},
    {"FirstOfTwoOccurrences",
     {"GL_A GL_ARB_vertex_buffer_object GL_ARB_vertex_buffer_object", "R", "V", "W", "BADF00D"},
     "5\n",
     std::string(kAddressFound) + kSupportFound +
         sections("GL_A GL_ARB_vertex_buffer_object GL_ARB_vertex_buffer_object")},
    {"SearchIsCaseSensitive",
     {"GL_arb_vertex_buffer_object ", "R", "V", "W", "BADF00D"},
     "4294967295\n",
     std::string(kAddressFound) + kSupportFailed + sections("GL_arb_vertex_buffer_object ")},
    {"EmptyList",
     {"", "R", "V", "W", "BADF00D"},
     "4294967295\n",
     std::string(kAddressFound) + kSupportFailed + sections("")},
    {"LookUpFailsExtensionPresent",
     {"GL_ARB_vertex_buffer_object", "R", "V", "W", std::nullopt},
     "0\n",
     std::string(kAddressFailed) + kSupportFound + sections("GL_ARB_vertex_buffer_object")},
    {"LookUpSucceedsExtensionAbsent",
     {"GL_ARB_multitexture", "R", "V", "W", "BADF00D"},
     "4294967295\n",
     std::string(kAddressFound) + kSupportFailed + sections("GL_ARB_multitexture")},
#if UINTPTR_MAX > 0xFFFFFFFFu  // addresses of 64-bit systems
    {"AddressWiderThan32Bits",
     {"GL_ARB_vertex_buffer_object", "R", "V", "W", "7F02A5CAB680"},
     "0\n",
     "Address of glBindBufferARB is 7F02A5CAB680\n" + std::string(kSupportFound) +
         sections("GL_ARB_vertex_buffer_object")},
#endif
    {"NullExtensionList",
     {std::nullopt, "R", "V", "W", "BADF00D"},
     "4294967295\n",
     std::string(kAddressFound) + kSupportFailed + sections("")},
    {"AllStringsNull",
     {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
     "4294967295\n",
     std::string(kAddressFailed) + kSupportFailed + sections("", "", "", "")},
    {"NonAsciiBytesCopied",
     {"\xC3\xA9\x01 GL_ARB_vertex_buffer_object\xFF", "\x1B[1mR", "V\t\r", "\xE2\x82\xAC",
      "BADF00D"},
     "4\n",
     std::string(kAddressFound) + kSupportFound +
         sections("\xC3\xA9\x01 GL_ARB_vertex_buffer_object\xFF", "\x1B[1mR", "V\t\r",
                  "\xE2\x82\xAC")},
    {"OneByteStrings",
     {"G", "r", "1", "\x80", "1"},
     "4294967295\n",
     "Address of glBindBufferARB is 00000001\n" + std::string(kSupportFailed) +
         sections("G", "r", "1", "\x80")},
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }

class Probe : public testing::TestWithParam<ProbeCase> {};

TEST_P(Probe, PrintsPositionAndWritesReport) {
  const ProbeCase& c = GetParam();
  TempDir dir;
  const ProbeResult run = runProbe(dir, c.answers);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, c.out);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.report, c.report);
}

INSTANTIATE_TEST_SUITE_P(Cases, Probe, testing::ValuesIn(kCases), CaseName());

TEST(ProbeRun, CallsThePlatformInOrder) {
  TempDir dir;
  const ProbeResult run = runProbe(dir, kPlainAnswers);
  EXPECT_EQ(run.calls, "glutInit 1 [" + std::string(STANDIN_PROBE) +
                           "]\n"
                           "glutInitDisplayMode 2\n"
                           "glutCreateWindow [Varnolet]\n"
                           "glGetString extensions (0 open here)\n"
                           "lookUpEntryPoint [glBindBufferARB] (1 open here)\n"
                           "glGetString renderer (1 open here)\n"
                           "glGetString version (1 open here)\n"
                           "glGetString vendor (1 open here)\n");
}

TEST(ProbeRun, HandsArgumentsToGlutAndOtherwiseIgnoresThem) {
  TempDir plain;
  TempDir withArgs;
  const std::vector<std::string> args = {"-iconic", "--unknown", "x y", "-"};
  const ProbeResult expected = runProbe(plain, kPlainAnswers);
  RunOptions options;
  options.args = args;
  const ProbeResult run = runProbe(withArgs, kPlainAnswers, options);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, expected.out);
  EXPECT_EQ(run.report, expected.report);
  EXPECT_EQ(run.calls.substr(0, run.calls.find('\n')),
            "glutInit 5 [" + std::string(STANDIN_PROBE) + "] [-iconic] [--unknown] [x y] [-]");
}

TEST(ProbeRun, ReplacesAnEarlierReport) {
  TempDir dir;
  std::filesystem::create_directories(dir / "work");
  writeFile(dir / "work" / "ExtensionsSupport.txt", std::string(100000, 'x'));
  const ProbeResult run = runProbe(dir, kPlainAnswers);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.report, kPlainReport);
}

// A report that cannot be written still gets the console line, then one line
// on stderr with the reason, and status 1.
struct UnwritableCase {
  const char* name;
  const char* symlinkTarget;  // nullptr: a directory stands in the report's place
  const char* reason;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const UnwritableCase& c, std::ostream* os) { *os << c.name; }

class UnwritableReport : public testing::TestWithParam<UnwritableCase> {};

TEST_P(UnwritableReport, SaysWhyAndExitsOne) {
  const UnwritableCase& c = GetParam();
  TempDir dir;
  const auto place = dir / "work" / "ExtensionsSupport.txt";
  std::filesystem::create_directories(dir / "work");
  if (c.symlinkTarget == nullptr) {
    std::filesystem::create_directory(place);
  } else {
    std::filesystem::create_symlink(c.symlinkTarget, place);
  }
  const ProbeResult run = runProbe(dir, kPlainAnswers);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "0\n");
  EXPECT_EQ(run.err,
            std::string("varnolet: cannot write ExtensionsSupport.txt: ") + c.reason + "\n");
}

const UnwritableCase kUnwritable[] = {
    {"DirectoryInItsPlace", nullptr, "Is a directory"},
    {"DiskFull", "/dev/full", "No space left on device"},
    {"SymlinkIntoMissingFolder", "missing/ExtensionsSupport.txt", "No such file or directory"},
};

INSTANTIATE_TEST_SUITE_P(Cases, UnwritableReport, testing::ValuesIn(kUnwritable), CaseName());

// Root may write a read-only file, so the case runs as nobody where it can.
TEST(UnwritableReportFile, ReadOnlyForAnOrdinaryUser) {
  if (geteuid() == 0 && !canRunAsNobody()) SKIP_UNLESS_STRICT("cannot switch to user nobody");
  TempDir dir;
  const auto place = dir / "work" / "ExtensionsSupport.txt";
  std::filesystem::create_directories(dir / "work");
  writeFile(place, "earlier report\n");
  std::filesystem::permissions(place, std::filesystem::perms::owner_read |
                                          std::filesystem::perms::group_read |
                                          std::filesystem::perms::others_read);
  const ProbeResult run = runProbe(dir, kPlainAnswers, asNobody());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "0\n");
  EXPECT_EQ(run.err, "varnolet: cannot write ExtensionsSupport.txt: Permission denied\n");
  EXPECT_EQ(run.report, "earlier report\n");
}

// The console line cannot be written: the report is still complete, stderr
// says why, and the status is 1.
struct BrokenStdoutCase {
  const char* name;
  const char* redirect;
  const char* reason;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const BrokenStdoutCase& c, std::ostream* os) { *os << c.name; }

class BrokenStandardOutput : public testing::TestWithParam<BrokenStdoutCase> {};

TEST_P(BrokenStandardOutput, SaysWhyAndExitsOne) {
  const BrokenStdoutCase& c = GetParam();
  const char* preload = std::getenv("LD_PRELOAD");
  if (std::string(c.redirect) == ">&-" && preload != nullptr && *preload != '\0') {
    SKIP_UNLESS_STRICT(
        "a library preloaded into every program (LD_PRELOAD, as faketime sets) "
        "may take the closed descriptor's number first");
  }
  TempDir dir;
  RunOptions options;
  options.stdoutRedirect = c.redirect;
  const ProbeResult run = runProbe(dir, kPlainAnswers, options);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, std::string("varnolet: cannot write standard output: ") + c.reason + "\n");
  EXPECT_EQ(run.report, kPlainReport);
}

const BrokenStdoutCase kBrokenStdout[] = {
    {"Full", ">/dev/full", "No space left on device"},
    // A closed stream must not lend its number to the report.
    {"Closed", ">&-", "Bad file descriptor"},
};

INSTANTIATE_TEST_SUITE_P(Cases, BrokenStandardOutput, testing::ValuesIn(kBrokenStdout), CaseName());

TEST(BrokenStandardOutput, AndUnwritableReportBothSaid) {
  TempDir dir;
  std::filesystem::create_directories(dir / "work" / "ExtensionsSupport.txt");
  RunOptions options;
  options.stdoutRedirect = ">/dev/full";
  const ProbeResult run = runProbe(dir, kPlainAnswers, options);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err,
            "varnolet: cannot write standard output: No space left on device\n"
            "varnolet: cannot write ExtensionsSupport.txt: Is a directory\n");
}

// Standard error closed and standard output full: the status still tells
// the failure, and the message, which has nowhere to go, does not land in
// the report (here a FIFO, which would take it first).
TEST(BrokenStandardError, StatusStillTellsTheFailure) {
  TempDir dir;
  writeAnswers(dir / "platform", kPlainAnswers);
  std::filesystem::create_directories(dir / "work");
  const std::string command =
      "cd " + shellQuoted(dir / "work") +
      " && mkfifo ExtensionsSupport.txt && { cat ExtensionsSupport.txt >../read & } && " +
      probeCommand(STANDIN_PROBE, dir / "platform", {}) +
      " >/dev/full 2>&-; echo $? >../status; wait";
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(readFile(dir / "status"), "1\n");
  EXPECT_EQ(readFile(dir / "read"), kPlainReport);
}

// A list far longer than any driver's, the name at its very end: the whole
// list reaches the report and the offset counts every byte before the name.
TEST(UnusualDriverStrings, HugeListWithTheNameAtTheEnd) {
  const std::string name = "GL_ARB_vertex_buffer_object";
  std::string list;
  for (int i = 0; list.size() < (std::size_t{32} << 20); ++i) {
    list += "GL_EXT_filler_" + std::to_string(i) + " ";
  }
  const std::size_t offset = list.size();
  list += name;
  TempDir dir;
  const ProbeResult run = runProbe(dir, {list, "R", "V", "W", "BADF00D"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, std::to_string(offset) + "\n");
  const std::string expected = std::string(kAddressFound) + kSupportFound + sections(list);
  ASSERT_TRUE(run.report.has_value());
  EXPECT_EQ(run.report->size(), expected.size());
  EXPECT_TRUE(*run.report == expected) << "the report differs from the expected bytes";
}

// Each run replaces the whole file, also when the next report is shorter.
TEST(ManyRuns, OnlyTheLastCompleteReportRemains) {
  TempDir dir;
  std::string expected;
  for (int run = 10; run >= 1; --run) {
    const std::string list =
        std::string(static_cast<std::size_t>(run) * 1000, 'x') + " GL_ARB_vertex_buffer_object";
    const Answers answers{list, "renderer " + std::to_string(run), "V", "W", "BADF00D"};
    const ProbeResult result = runProbe(dir, answers);
    ASSERT_EQ(result.status, 0) << "run " << run;
    expected = std::string(kAddressFound) + kSupportFound +
               sections(list, "renderer " + std::to_string(run));
  }
  EXPECT_EQ(filesIn(dir / "work"), kReportAlone);
  EXPECT_EQ(readFile(dir / "work" / "ExtensionsSupport.txt"), expected);
}

// The report is replaced whole or not at all.

// the run goes on, puts the report in place and says what happened.
TEST(BrokenStandardOutput, PipeWithoutAReader) {
  TempDir dir;
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  close(ends[0]);
  ASSERT_NE(dup2(ends[1], 9), -1);
  close(ends[1]);
  const auto previous = std::signal(SIGPIPE, SIG_DFL);
  RunOptions options;
  options.stdoutRedirect = ">&9";
  const ProbeResult run = runProbe(dir, kPlainAnswers, options);
  std::signal(SIGPIPE, previous);
  close(9);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "varnolet: cannot write standard output: Broken pipe\n");
  EXPECT_EQ(run.report, kPlainReport);
}

}  // namespace
