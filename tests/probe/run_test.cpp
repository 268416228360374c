// SPDX-License-Identifier: MIT
// The probe from start to exit on the stand-in platform: what it prints,
// the report it leaves, its exit status, the calls it makes, and how it says
// that its report or its console line could not be written.
#include "support/probe_harness.h"

namespace {

// What the stand-in answers, and where the console line says the name
// stands; the report follows from both (reportOf).
struct ProbeCase {
  const char* name;
  Answers answers;
  std::string out;
};

const ProbeCase kCases[] = {
    {"NameFirstInTheList",
     {"GL_ARB_vertex_buffer_object GL_ARB_multitexture ", "R", "V", "W", "BADF00D"},
     "0\n"},
    {"NameOnlyAsStartOfLongerName",
     {"GL_ARB_multitexture GL_ARB_vertex_buffer_object_extended ", "R", "V", "W", "BADF00D"},
     "20\n"},
    {"FirstOfTwoOccurrences",
     {"GL_A GL_ARB_vertex_buffer_object GL_ARB_vertex_buffer_object", "R", "V", "W", "BADF00D"},
     "5\n"},
    {"SearchIsCaseSensitive",
     {"GL_arb_vertex_buffer_object ", "R", "V", "W", "BADF00D"},
     "4294967295\n"},
    {"EmptyList", {"", "R", "V", "W", "BADF00D"}, "4294967295\n"},
    {"LookUpFailsExtensionPresent",
     {"GL_ARB_vertex_buffer_object", "R", "V", "W", std::nullopt},
     "0\n"},
    {"LookUpSucceedsExtensionAbsent",
     {"GL_ARB_multitexture", "R", "V", "W", "BADF00D"},
     "4294967295\n"},
#if UINTPTR_MAX > 0xFFFFFFFFu  // addresses of 64-bit systems
    {"AddressWiderThan32Bits",
     {"GL_ARB_vertex_buffer_object", "R", "V", "W", "7F02A5CAB680"},
     "0\n"},
#endif
    {"NullExtensionList", {std::nullopt, "R", "V", "W", "BADF00D"}, "4294967295\n"},
    {"AllStringsNull",
     {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
     "4294967295\n"},
    {"NonAsciiBytesCopied",
     {"\xC3\xA9\x01 GL_ARB_vertex_buffer_object\xFF", "\x1B[1mR", "V\t\r", "\xE2\x82\xAC",
      "BADF00D"},
     "4\n"},
    {"OneByteStrings", {"G", "r", "1", "\x80", "1"}, "4294967295\n"},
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
  EXPECT_EQ(run.report, reportOf(c.answers, c.out != "4294967295\n"));
}

// Two rows that spell out what reportOf() builds: the 8-digit padding and
// the failed forms.
TEST(ProbeReport, SpelledOut) {
  TempDir found;
  EXPECT_EQ(runProbe(found, {"x", "R", "V", "W", "1"}).report,
            "Address of glBindBufferARB is 00000001\n"
            "Failed to find GL_ARB_vertex_buffer_object support\n\n"
            "\nSupported Extensions: \nx\nRenderer: \nR\nVersion: \nV\nVender: \nW");
  TempDir failed;
  EXPECT_EQ(runProbe(failed, {"GL_ARB_vertex_buffer_object", "", "", "", std::nullopt}).report,
            "Failed to get address of glBindBufferARB function\n"
            "Found GL_ARB_vertex_buffer_object support for this card\n\n"
            "\nSupported Extensions: \nGL_ARB_vertex_buffer_object\nRenderer: \n\nVersion: "
            "\n\nVender: \n");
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
  const ino_t earlier = statOf(dir / kReport).st_ino;
  const ProbeResult run = runProbe(dir, kPlainAnswers);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.report, kPlainReport);
  EXPECT_NE(statOf(dir / kReport).st_ino, earlier) << "written in place, not replaced";
  expectReportAlone(dir);
}

// The run fails: status 1, and each thing that could not be written said
// on stderr, in order. Rows run as nobody where they ask for it and the
// tests run as root.
struct FailureCase {
  const char* name;
  // Sets up dir/work before the run.
  void (*prepare)(const TempDir& dir);
  RunOptions options;
  const char* out;  // the console line; nullptr where it cannot be caught
  const char* err;
  // The report afterwards; nullopt for none, or none that is a regular file.
  std::optional<std::string> report;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class Failure : public testing::TestWithParam<FailureCase> {};

TEST_P(Failure, SaysWhatAndExitsOne) {
  const FailureCase& c = GetParam();
  const std::string redirects =
      c.options.stdoutRedirect + c.options.stderrRedirect + c.options.wrapper;
  if (const std::string preload = preloadedLibrary();
      redirects.find("&-") != std::string::npos && !preload.empty()) {
    SKIP_UNLESS_STRICT(preload + ", which may take the closed descriptor's number first");
  }
  if (c.options.unprivileged && geteuid() == 0 && !canRunAsNobody()) {
    SKIP_UNLESS_STRICT("cannot switch to user nobody");
  }
  TempDir dir;
  std::filesystem::create_directories(dir / "work");
  c.prepare(dir);
  const ProbeResult run = runProbe(dir, kPlainAnswers, c.options);
  EXPECT_EQ(run.status, 1);
  if (c.out != nullptr) {
    EXPECT_EQ(run.out, c.out);
  }
  EXPECT_EQ(run.err, c.err);
  EXPECT_EQ(run.report, c.report);
}

RunOptions redirected(const char* stdoutRedirect, const char* stderrRedirect = "") {
  RunOptions options;
  options.stdoutRedirect = stdoutRedirect;
  options.stderrRedirect = stderrRedirect;
  return options;
}

const FailureCase kFailures[] = {
    {"DirectoryInItsPlace",
     [](const TempDir& dir) { std::filesystem::create_directory(dir / kReport); },
     {},
     "0\n",
     "varnolet: cannot write ExtensionsSupport.txt: Is a directory\n",
     std::nullopt},
    {"DiskFull",
     [](const TempDir& dir) { linkReportTo(dir, "/dev/full"); },
     {},
     "0\n",
     "varnolet: cannot write ExtensionsSupport.txt: No space left on device\n",
     std::nullopt},
    {"SymlinkIntoMissingFolder",
     [](const TempDir& dir) { linkReportTo(dir, "missing/ExtensionsSupport.txt"); },
     {},
     "0\n",
     "varnolet: cannot write ExtensionsSupport.txt: No such file or directory\n",
     std::nullopt},
    // Root may write a read-only file, so the row runs as nobody there.
    {"ReadOnlyFile",
     [](const TempDir& dir) {
       writeFile(dir / kReport, kEarlier);
       std::filesystem::permissions(dir / kReport,
                                    perms::owner_read | perms::group_read | perms::others_read);
     },
     asNobody(), "0\n", "varnolet: cannot write ExtensionsSupport.txt: Permission denied\n",
     kEarlier},
    // The console line cannot be written: the report is still complete.
    {"StandardOutputFull", [](const TempDir&) {}, redirected(">/dev/full"), nullptr,
     "varnolet: cannot write standard output: No space left on device\n", kPlainReport},
    // A closed stream must not lend its number to the report.
    {"StandardOutputClosed", [](const TempDir&) {}, redirected(">&-"), nullptr,
     "varnolet: cannot write standard output: Bad file descriptor\n", kPlainReport},
    {"StandardOutputFullAndReportADirectory",
     [](const TempDir& dir) { std::filesystem::create_directory(dir / kReport); },
     redirected(">/dev/full"), nullptr,
     "varnolet: cannot write standard output: No space left on device\n"
     "varnolet: cannot write ExtensionsSupport.txt: Is a directory\n",
     std::nullopt},
    // The report a link to a standard stream the caller closed: it leads
    // nowhere, as for a plain open, not into the placeholder the run puts
    // on the stream's number.
    {"LinkToClosedStandardInput", [](const TempDir& dir) { linkReportTo(dir, "/dev/stdin"); },
     withWrapper("sh -c 'exec \"$0\" \"$@\" <&-'"), "0\n",
     "varnolet: cannot write ExtensionsSupport.txt: No such file or directory\n", std::nullopt},
    {"LinkToClosedStandardOutput", [](const TempDir& dir) { linkReportTo(dir, "/dev/stdout"); },
     redirected(">&-"), nullptr,
     "varnolet: cannot write standard output: Bad file descriptor\n"
     "varnolet: cannot write ExtensionsSupport.txt: No such file or directory\n",
     std::nullopt},
    // Standard error closed too: nothing can be said, the status tells.
    {"LinkToClosedStandardError", [](const TempDir& dir) { linkReportTo(dir, "/dev/stderr"); },
     redirected("", "2>&-"), "0\n", "", std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(Cases, Failure, testing::ValuesIn(kFailures), CaseName());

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
  const std::string expected = reportOf({list, "R", "V", "W", "BADF00D"}, true);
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
    expected = reportOf(answers, true);
  }
  EXPECT_EQ(filesIn(dir / "work"), kReportAlone);
  EXPECT_EQ(readFile(dir / "work" / "ExtensionsSupport.txt"), expected);
}

// Standard output a pipe whose reader has gone, with SIGPIPE at its default:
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
