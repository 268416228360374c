// The probe from start to exit, on the stand-in platform: what it prints, the
// report it leaves, its exit status, and the calls it makes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support.h"

namespace {

// What the stand-in answers; nullopt makes glGetString answer null and the
// look-up fail.
struct Answers {
  std::optional<std::string> extensions;
  std::optional<std::string> renderer;
  std::optional<std::string> version;
  std::optional<std::string> vendor;
  std::optional<std::string> address;
};

struct ProbeResult {
  int status = -1;
  std::string out;
  std::string err;
  std::optional<std::string> report;
  std::string calls;
};

std::string shellQuoted(const std::string& text) {
  std::string result = "'";
  for (char c : text) result += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return result + "'";
}

struct RunOptions {
  std::vector<std::string> args;
  // Replaces the capture of standard output, e.g. ">/dev/full" or ">&-".
  std::string stdoutRedirect;
  // Runs the probe as user nobody when the test runs as root.
  bool unprivileged = false;
};

const char* const kAsNobody = "setpriv --reuid=nobody --regid=nogroup --clear-groups ";

bool canRunAsNobody() {
  return std::system((std::string(kAsNobody) + "true 2>/dev/null").c_str()) == 0;
}

// Runs the probe in dir/work with the stand-in answering from dir/platform.
ProbeResult runProbe(const TempDir& dir, const Answers& answers, const RunOptions& options = {}) {
  const auto platform = dir / "platform";
  const auto work = dir / "work";
  std::filesystem::create_directories(platform);
  std::filesystem::create_directories(work);
  const std::pair<const char*, const std::optional<std::string>*> files[] = {
      {"extensions", &answers.extensions},
      {"renderer", &answers.renderer},
      {"version", &answers.version},
      {"vendor", &answers.vendor},
      {"address", &answers.address}};
  for (const auto& [name, text] : files) {
    if (*text) writeFile(platform / name, **text);
  }
  std::string probe = STANDIN_PROBE;
  std::string user;
  if (options.unprivileged && geteuid() == 0) {
    // A copy in the scratch directory, so that nobody can reach it wherever
    // the build tree is; nobody may read the answers and write the trace.
    using std::filesystem::perms;
    probe = dir / "varnolet-standin";
    std::filesystem::copy_file(STANDIN_PROBE, probe);
    std::filesystem::permissions(dir.path(),
                                 perms::owner_all | perms::group_exec | perms::others_exec);
    std::filesystem::permissions(platform, perms::all);
    std::filesystem::permissions(work, perms::owner_all | perms::group_exec | perms::others_exec);
    user = kAsNobody;
  }
  std::string command = "cd " + shellQuoted(work) +
                        " && VARNOLET_STANDIN=" + shellQuoted(platform) + " " + user +
                        shellQuoted(probe);
  for (const auto& arg : options.args) command += " " + shellQuoted(arg);
  command += options.stdoutRedirect.empty() ? " >" + shellQuoted(dir / "out")
                                            : " " + options.stdoutRedirect;
  command += " 2>" + shellQuoted(dir / "err");

  ProbeResult run;
  const int raw = std::system(command.c_str());
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  run.out = readFile(dir / "out").value_or("");
  run.err = readFile(dir / "err").value_or("");
  if (std::filesystem::is_regular_file(work / "ExtensionsSupport.txt")) {
    run.report = readFile(work / "ExtensionsSupport.txt");
  }
  run.calls = readFile(platform / "calls").value_or("");
  return run;
}

const char* const kAddressFound = "Address of glBindBufferARB is 0BADF00D\n";
const char* const kAddressFailed = "Failed to get address of glBindBufferARB function\n";
const char* const kSupportFound = "Found GL_ARB_vertex_buffer_object support for this card\n\n";
const char* const kSupportFailed = "Failed to find GL_ARB_vertex_buffer_object support\n\n";

std::string sections(const std::string& extensions, const std::string& renderer = "R",
                     const std::string& version = "V", const std::string& vendor = "W") {
  return "\nSupported Extensions: \n" + extensions + "\nRenderer: \n" + renderer + "\nVersion: \n" +
         version + "\nVender: \n" + vendor;
}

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
    {"AddressWiderThan32Bits",
     {"GL_ARB_vertex_buffer_object", "R", "V", "W", "7F02A5CAB680"},
     "0\n",
     "Address of glBindBufferARB is 7F02A5CAB680\n" + std::string(kSupportFound) +
         sections("GL_ARB_vertex_buffer_object")},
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
  const ProbeResult run = runProbe(dir, kCases[0].answers);
  EXPECT_EQ(run.calls, "glutInit 1 [" + std::string(STANDIN_PROBE) +
                           "]\n"
                           "glutInitDisplayMode 2\n"
                           "glutCreateWindow [Varnolet]\n"
                           "glGetString extensions\n"
                           "lookUpEntryPoint [glBindBufferARB]\n"
                           "glGetString renderer\n"
                           "glGetString version\n"
                           "glGetString vendor\n");
}

TEST(ProbeRun, HandsArgumentsToGlutAndOtherwiseIgnoresThem) {
  TempDir plain;
  TempDir withArgs;
  const std::vector<std::string> args = {"-iconic", "--unknown", "x y", "-"};
  const ProbeResult expected = runProbe(plain, kCases[0].answers);
  RunOptions options;
  options.args = args;
  const ProbeResult run = runProbe(withArgs, kCases[0].answers, options);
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
  const ProbeResult run = runProbe(dir, kCases[0].answers);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.report, kCases[0].report);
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
  const ProbeResult run = runProbe(dir, kCases[0].answers);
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
  if (geteuid() == 0 && !canRunAsNobody()) GTEST_SKIP() << "cannot switch to user nobody";
  TempDir dir;
  const auto place = dir / "work" / "ExtensionsSupport.txt";
  std::filesystem::create_directories(dir / "work");
  writeFile(place, "earlier report\n");
  std::filesystem::permissions(place, std::filesystem::perms::owner_read |
                                          std::filesystem::perms::group_read |
                                          std::filesystem::perms::others_read);
  RunOptions asNobody;
  asNobody.unprivileged = true;
  const ProbeResult run = runProbe(dir, kCases[0].answers, asNobody);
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
  TempDir dir;
  RunOptions options;
  options.stdoutRedirect = c.redirect;
  const ProbeResult run = runProbe(dir, kCases[0].answers, options);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, std::string("varnolet: cannot write standard output: ") + c.reason + "\n");
  EXPECT_EQ(run.report, kCases[0].report);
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
  const ProbeResult run = runProbe(dir, kCases[0].answers, options);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err,
            "varnolet: cannot write standard output: No space left on device\n"
            "varnolet: cannot write ExtensionsSupport.txt: Is a directory\n");
}

TEST(BrokenStandardError, StatusStillTellsTheFailure) {
  TempDir dir;
  std::filesystem::create_directories(dir / "work" / "ExtensionsSupport.txt");
  RunOptions options;
  options.stdoutRedirect = ">" + shellQuoted(dir / "out") + " 2>&-";
  const ProbeResult run = runProbe(dir, kCases[0].answers, options);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "0\n");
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
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir / "work")) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"ExtensionsSupport.txt"});
  EXPECT_EQ(readFile(dir / "work" / "ExtensionsSupport.txt"), expected);
}

}  // namespace
