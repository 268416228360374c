// SPDX-License-Identifier: MIT
// The probe from start to exit, on the stand-in platform: what it prints, the
// report it leaves, its exit status, and the calls it makes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

namespace {

// A case that cannot be set up here is skipped, and says why. The project's
// own CI, which runs as root on a machine that can mount, sets
// VARNOLET_STRICT_TESTS=1: there that is a broken set-up.
#define SKIP_UNLESS_STRICT(why)                                           \
  do {                                                                    \
    const char* strict = std::getenv("VARNOLET_STRICT_TESTS");            \
    if (strict != nullptr && std::string(strict) == "1") FAIL() << (why); \
    GTEST_SKIP() << (why);                                                \
  } while (false)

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
  // Shell words before the probe's command, e.g. "prlimit --fsize=4096".
  std::string wrapper;
  // Shell commands run in the working folder before the probe, e.g. "umask 077".
  std::string before;
  // Run while the probe waits half-way through its report, given the test's
  // scratch directory.
  void (*midRun)(const std::filesystem::path& dir) = nullptr;
};

// The shell words that run a command as user nobody, in nobody's own group
// (nogroup on Debian, nobody elsewhere).
const std::string kAsNobody = [] {
  const passwd* user = getpwnam("nobody");
  return "setpriv --reuid=nobody --regid=" + std::to_string(user != nullptr ? user->pw_gid : 0) +
         " --clear-groups ";
}();

// Runs the probe as user nobody, where the tests run as root.
RunOptions asNobody() {
  RunOptions options;
  options.unprivileged = true;
  return options;
}

bool canRunAsNobody() { return std::system((kAsNobody + "true 2>/dev/null").c_str()) == 0; }

void writeAnswers(const std::filesystem::path& platform, const Answers& answers) {
  std::filesystem::create_directories(platform);
  const std::pair<const char*, const std::optional<std::string>*> files[] = {
      {"extensions", &answers.extensions},
      {"renderer", &answers.renderer},
      {"version", &answers.version},
      {"vendor", &answers.vendor},
      {"address", &answers.address}};
  for (const auto& [name, text] : files) {
    if (*text) writeFile(platform / name, **text);
  }
}

// The shell words that run the stand-in probe on the answers in platform,
// in the current folder, with the options' arguments and wrapper.
std::string probeCommand(const std::string& probe, const std::filesystem::path& platform,
                         const RunOptions& options) {
  std::string command = "env VARNOLET_STANDIN=" + shellQuoted(platform) + " " + options.wrapper +
                        " " + STANDIN_EMULATOR + " " + shellQuoted(probe);
  for (const auto& arg : options.args) command += " " + shellQuoted(arg);
  return command;
}

int exitStatus(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1; }

// Runs the probe in dir/work with the stand-in answering from dir/platform.
ProbeResult runProbe(const TempDir& dir, const Answers& answers, const RunOptions& options = {}) {
  const auto platform = dir / "platform";
  const auto work = dir / "work";
  writeAnswers(platform, answers);
  std::filesystem::create_directories(work);
  std::string probe = STANDIN_PROBE;
  RunOptions effective = options;
  if (options.unprivileged && geteuid() == 0) {
    // A copy in the scratch directory, so that nobody can reach it wherever
    // the build tree is; nobody may read the answers and write the trace.
    using std::filesystem::perms;
    probe = dir / "varnolet-standin";
    std::filesystem::copy_file(STANDIN_PROBE, probe);
    std::filesystem::permissions(dir.path(),
                                 perms::owner_all | perms::group_exec | perms::others_exec);
    std::filesystem::permissions(platform, perms::all);
    if ((std::filesystem::status(work).permissions() & perms::others_write) == perms::none) {
      std::filesystem::permissions(work, perms::owner_all | perms::group_exec | perms::others_exec);
    }
    effective.wrapper = kAsNobody + options.wrapper;
  }
  std::string command = "cd " + shellQuoted(work) + " && " +
                        (options.before.empty() ? "" : options.before + " && ") +
                        probeCommand(probe, platform, effective);
  command += options.stdoutRedirect.empty() ? " >" + shellQuoted(dir / "out")
                                            : " " + options.stdoutRedirect;
  command += " 2>" + shellQuoted(dir / "err");

  ProbeResult run;
  if (options.midRun == nullptr) {
    run.status = exitStatus(std::system(command.c_str()));
  } else {
    // The stand-in makes "paused" and waits for "resume".
    writeFile(platform / "pause", "resume");
    const auto status = dir / "status";
    EXPECT_EQ(std::system(("(" + command + "; echo $? >" + shellQuoted(status) + ") &").c_str()),
              0);
    const auto waitFor = [](const std::filesystem::path& file) {
      for (int tries = 0; tries < 6000 && readFile(file).value_or("").empty(); ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    };
    waitFor(platform / "paused");
    options.midRun(dir.path());
    writeFile(platform / "resume", "");
    waitFor(status);
    run.status = std::stoi(readFile(status).value_or("-1"));
  }
  run.out = readFile(dir / "out").value_or("");
  run.err = readFile(dir / "err").value_or("");
  if (std::error_code error;
      std::filesystem::is_regular_file(work / "ExtensionsSupport.txt", error)) {
    run.report = readFile(work / "ExtensionsSupport.txt");
  }
  run.calls = readFile(platform / "calls").value_or("");
  return run;
}

// The names in a folder, sorted.
std::vector<std::string> filesIn(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

const std::vector<std::string> kReportAlone = {"ExtensionsSupport.txt"};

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
  const ProbeResult run = runProbe(dir, kCases[0].answers);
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
  const ProbeResult run = runProbe(dir, kCases[0].answers, asNobody());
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
  EXPECT_EQ(filesIn(dir / "work"), kReportAlone);
  EXPECT_EQ(readFile(dir / "work" / "ExtensionsSupport.txt"), expected);
}

// The report is replaced whole or not at all.

// A list of about `bytes` bytes with the name at its end.
std::string longList(std::size_t bytes) {
  std::string list;
  for (int i = 0; list.size() < bytes; ++i) list += "GL_EXT_filler_" + std::to_string(i) + " ";
  return list + "GL_ARB_vertex_buffer_object";
}

// Runs a shell command that must succeed and returns how long it took, in seconds.
double timeOf(const std::string& command) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string reportFor(const std::string& extensions) {
  return std::string(kAddressFound) + kSupportFound + sections(extensions);
}

// Two runs at once in one folder, one with a long list that pauses half-way
// through its report and one with a short list, started at offsets spread
// over the long run: the report is always one of the two whole, and nothing
// else is left beside it.
TEST(ConcurrentRuns, LeaveOneOfTheTwoReportsWhole) {
  TempDir dir;
  const std::string longOne = longList(std::size_t{1} << 20);
  const std::string shortOne = "GL_ARB_vertex_buffer_object";
  writeAnswers(dir / "long", {longOne, "R", "V", "W", "BADF00D"});
  writeFile(dir / "long" / "pause", "200");
  writeAnswers(dir / "short", {shortOne, "R", "V", "W", "BADF00D"});
  const std::string expectedLong = reportFor(longOne);
  const std::string expectedShort = reportFor(shortOne);
  std::filesystem::create_directories(dir / "work");
  const std::string work = "cd " + shellQuoted(dir / "work") + " && ";
  const auto whole = timeOf(work + probeCommand(STANDIN_PROBE, dir / "long", {}) + " >/dev/null");
  const int attempts = 12;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    const std::string delay = std::to_string(whole * attempt / attempts);
    const std::string command =
        "{ " + work + probeCommand(STANDIN_PROBE, dir / "long", {}) + " >/dev/null; echo $? >" +
        shellQuoted(dir / "status.long") + "; } & " + work + "sleep " + delay + " && " +
        probeCommand(STANDIN_PROBE, dir / "short", {}) + " >/dev/null; echo $? >" +
        shellQuoted(dir / "status.short") + "; wait";
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(readFile(dir / "status.long"), "0\n") << "short run after " << delay << " s";
    EXPECT_EQ(readFile(dir / "status.short"), "0\n") << "short run after " << delay << " s";
    const auto report = readFile(dir / "work" / "ExtensionsSupport.txt");
    ASSERT_TRUE(report.has_value());
    EXPECT_TRUE(*report == expectedLong || *report == expectedShort)
        << "short run after " << delay << " s: a report of " << report->size()
        << " bytes is neither";
    EXPECT_EQ(filesIn(dir / "work"), kReportAlone) << "short run after " << delay << " s";
  }
}

// A file-size limit below the report's size, with the limit's signal at its
// default: the earlier report is left as it was and nothing else, yet the
// console line is printed and the run says why.
TEST(FailedReplace, FileSizeLimitKeepsTheEarlierReport) {
  TempDir dir;
  std::filesystem::create_directories(dir / "work");
  writeFile(dir / "work" / "ExtensionsSupport.txt", "earlier report\n");
  const std::string list = longList(100000);
  RunOptions options;
  options.wrapper = "prlimit --fsize=4096";
  const ProbeResult run = runProbe(dir, {list, "R", "V", "W", "BADF00D"}, options);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, std::to_string(list.size() - 27) + "\n");
  EXPECT_EQ(run.err, "varnolet: cannot write ExtensionsSupport.txt: File too large\n");
  EXPECT_EQ(run.report, "earlier report\n");
  EXPECT_EQ(filesIn(dir / "work"), kReportAlone);
}

// Killed at points spread over a run that pauses half-way through its
// report: the report is the earlier one or the new one, whole.
TEST(KilledRun, LeavesTheEarlierOrTheNewReportWhole) {
  TempDir dir;
  const std::string list = longList(std::size_t{1} << 20);
  const std::string earlier = "earlier report\n";
  writeAnswers(dir / "platform", {list, "R", "V", "W", "BADF00D"});
  writeFile(dir / "platform" / "pause", "200");
  std::filesystem::create_directories(dir / "work");
  const std::string probe = "cd " + shellQuoted(dir / "work") + " && exec " +
                            probeCommand(STANDIN_PROBE, dir / "platform", {}) + " >/dev/null";
  const double whole = timeOf(probe);
  ASSERT_EQ(readFile(dir / "work" / "ExtensionsSupport.txt"), reportFor(list));

  const int kills = 8;
  int keptEarlier = 0;
  for (int kill = 1; kill <= kills; ++kill) {
    writeFile(dir / "work" / "ExtensionsSupport.txt", earlier);
    const std::string after = std::to_string(whole * kill / (kills + 1));
    // The shell's plain `wait` ends with 0 whatever became of the probe.
    const std::string command = "(" + probe + ") & sleep " + after + "; kill -KILL $!; wait";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const auto report = readFile(dir / "work" / "ExtensionsSupport.txt");
    ASSERT_TRUE(report.has_value());
    EXPECT_TRUE(*report == earlier || *report == reportFor(list))
        << "killed after " << after << " s: a report of " << report->size() << " bytes";
    keptEarlier += *report == earlier ? 1 : 0;
  }
  EXPECT_GT(keptEarlier, 0) << "no kill fell inside a run";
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
  const ProbeResult run = runProbe(dir, kCases[0].answers, options);
  std::signal(SIGPIPE, previous);
  close(9);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "varnolet: cannot write standard output: Broken pipe\n");
  EXPECT_EQ(run.report, kCases[0].report);
}

// What a report's place already held, and how it is treated.
struct KeptCase {
  const char* name;
  // Sets up dir/work before the run; dir/elsewhere exists too.
  void (*prepare)(const TempDir& dir);
  RunOptions options;
  // Checks what the run left, beyond the report's new content.
  void (*check)(const TempDir& dir);
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const KeptCase& c, std::ostream* os) { *os << c.name; }

class KeptBehaviour : public testing::TestWithParam<KeptCase> {};

TEST_P(KeptBehaviour, ReportWrittenWhole) {
  const KeptCase& c = GetParam();
  if (c.options.unprivileged && geteuid() == 0 && !canRunAsNobody()) {
    GTEST_SKIP() << "cannot switch to user nobody";
  }
  TempDir dir;
  std::filesystem::create_directories(dir / "work");
  std::filesystem::create_directories(dir / "elsewhere");
  c.prepare(dir);
  const ProbeResult run = runProbe(dir, kCases[0].answers, c.options);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.report, kCases[0].report);
  c.check(dir);
}

using std::filesystem::perms;

perms modeOf(const std::filesystem::path& path) {
  return std::filesystem::status(path).permissions() & perms::mask;
}

void expectReportAlone(const TempDir& dir) { EXPECT_EQ(filesIn(dir / "work"), kReportAlone); }

// The report's name is still a link, and the report went where it points.
void expectLinkKept(const TempDir& dir) {
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "work" / "ExtensionsSupport.txt"));
  EXPECT_EQ(filesIn(dir / "elsewhere"), std::vector<std::string>{"report.txt"});
}

RunOptions withUmask(const char* mask) {
  RunOptions options;
  options.before = std::string("umask ") + mask;
  return options;
}

const KeptCase kKept[] = {
    {"SymlinkKeptItsTargetReplaced",
     [](const TempDir& dir) {
       writeFile(dir / "elsewhere" / "report.txt", "earlier report\n");
       std::filesystem::create_symlink("../elsewhere/report.txt",
                                       dir / "work" / "ExtensionsSupport.txt");
     },
     {},
     expectLinkKept},
    {"SymlinkToAFileNotThereYet",
     [](const TempDir& dir) {
       std::filesystem::create_symlink("../elsewhere/report.txt",
                                       dir / "work" / "ExtensionsSupport.txt");
     },
     {},
     expectLinkKept},
    {"EarlierModeKept",
     [](const TempDir& dir) {
       writeFile(dir / "work" / "ExtensionsSupport.txt", "earlier report\n");
       std::filesystem::permissions(dir / "work" / "ExtensionsSupport.txt",
                                    perms::owner_read | perms::owner_write | perms::group_read);
     },
     {},
     [](const TempDir& dir) {
       EXPECT_EQ(modeOf(dir / "work" / "ExtensionsSupport.txt"),
                 perms::owner_read | perms::owner_write | perms::group_read);
       expectReportAlone(dir);
     }},
    {"NewReportUnderUmask022", [](const TempDir&) {}, withUmask("022"),
     [](const TempDir& dir) {
       EXPECT_EQ(modeOf(dir / "work" / "ExtensionsSupport.txt"),
                 perms::owner_read | perms::owner_write | perms::group_read | perms::others_read);
       expectReportAlone(dir);
     }},
    {"NewReportUnderUmask077", [](const TempDir&) {}, withUmask("077"),
     [](const TempDir& dir) {
       EXPECT_EQ(modeOf(dir / "work" / "ExtensionsSupport.txt"),
                 perms::owner_read | perms::owner_write);
       expectReportAlone(dir);
     }},
    // nobody may write the report but not the folder it stands in.
    {"ReadOnlyFolderWritableReport",
     [](const TempDir& dir) {
       writeFile(dir / "work" / "ExtensionsSupport.txt", std::string(100000, 'x'));
       std::filesystem::permissions(
           dir / "work" / "ExtensionsSupport.txt",
           perms::owner_all | perms::group_all | perms::others_read | perms::others_write);
     },
     asNobody(), expectReportAlone},
    // In a sticky folder such as /tmp, nobody may write root's world-writable
    // report but not replace it.
    {"StickyFolderOthersReport",
     [](const TempDir& dir) {
       std::filesystem::permissions(dir / "work", perms::all | perms::sticky_bit);
       writeFile(dir / "work" / "ExtensionsSupport.txt", std::string(100000, 'x'));
       std::filesystem::permissions(dir / "work" / "ExtensionsSupport.txt",
                                    perms::owner_read | perms::owner_write | perms::group_read |
                                        perms::group_write | perms::others_read |
                                        perms::others_write);
     },
     asNobody(), expectReportAlone},
};

INSTANTIATE_TEST_SUITE_P(Cases, KeptBehaviour, testing::ValuesIn(kKept), CaseName());

// The report's place as a second user may have set it up, or as odd systems
// have it, with the run started by root. The run reaches nothing that a
// plain open for writing by the same user would not reach on a kernel that
// protects shared sticky folders (whatever this machine's settings), and
// where replacing the report would lose something, it writes it in place.
struct GuardCase {
  const char* name;
  // Sets up dir/work (and more in dir); returns why the case cannot run
  // here, or "".
  std::string (*prepare)(const TempDir& dir);
  RunOptions options;
  int status;
  const char* reason;  // the end of the message on stderr; nullptr for none
  // Checks what the run left; also undoes what prepare did that a plain
  // removal cannot (mounts, attributes).
  void (*check)(const TempDir& dir);
  // Where not 0, the extension list is about this many bytes (the name
  // first), so that the new report needs more room than the earlier one.
  std::size_t listSize = 0;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const GuardCase& c, std::ostream* os) { *os << c.name; }

uid_t nobodyUid() {
  const passwd* user = getpwnam("nobody");
  return user != nullptr ? user->pw_uid : static_cast<uid_t>(-1);
}

void ownByNobody(const std::filesystem::path& path) {
  ASSERT_EQ(lchown(path.c_str(), nobodyUid(), static_cast<gid_t>(-1)), 0) << path;
}

// A user with no name here, neither root nor nobody.
constexpr uid_t kStranger = 4242;

void ownByStranger(const std::filesystem::path& path) {
  ASSERT_EQ(lchown(path.c_str(), kStranger, static_cast<gid_t>(-1)), 0) << path;
}

// The group "users", which a shared folder's group may be.
constexpr gid_t kUsers = 100;

struct stat statOf(const std::filesystem::path& path) {
  struct stat info = {};
  EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
  return info;
}

// Runs a shell command, and says what failed, or "".
std::string tryCommand(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0 ? "" : "cannot " + command;
}

const char* const kEarlier = "earlier report\n";

class Guarded : public testing::TestWithParam<GuardCase> {};

TEST_P(Guarded, ReachesOnlyWhatAPlainOpenWould) {
  const GuardCase& c = GetParam();
  if (geteuid() != 0 || nobodyUid() == static_cast<uid_t>(-1)) {
    SKIP_UNLESS_STRICT("needs root and the user nobody");
  }
  TempDir dir;
  std::filesystem::create_directories(dir / "work");
  std::filesystem::create_directories(dir / "elsewhere");
  if (const std::string skip = c.prepare(dir); !skip.empty()) SKIP_UNLESS_STRICT(skip);
  Answers answers = kCases[0].answers;
  for (int i = 0; answers.extensions->size() < c.listSize; ++i) {
    *answers.extensions += " GL_EXT_filler_" + std::to_string(i);
  }
  const ProbeResult run = runProbe(dir, answers, c.options);
  EXPECT_EQ(run.status, c.status);
  if (c.options.stdoutRedirect.empty()) {
    EXPECT_EQ(run.out, "0\n");
  }
  EXPECT_EQ(run.err,
            c.reason == nullptr
                ? ""
                : std::string("varnolet: cannot write ExtensionsSupport.txt: ") + c.reason + "\n");
  c.check(dir);
}

const std::filesystem::path kReport = "work/ExtensionsSupport.txt";

// The earlier report is still there, nobody's, as nobody left it.
void expectNobodysReportKept(const TempDir& dir) {
  EXPECT_EQ(readFile(dir / kReport), kEarlier);
  EXPECT_EQ(statOf(dir / kReport).st_uid, nobodyUid());
}

void expectFifoKept(const TempDir& dir) { EXPECT_TRUE(S_ISFIFO(statOf(dir / kReport).st_mode)); }

// A sticky folder that everyone may write, as /tmp is, owned by root.
void makeShared(const TempDir& dir) {
  std::filesystem::permissions(dir / "work", perms::all | perms::sticky_bit);
}

// The access control list of a file, as getfacl lists it.
std::string aclOf(const std::filesystem::path& path) {
  std::string listing;
  if (FILE* pipe = popen(("getfacl -cp " + shellQuoted(path) + " 2>&1").c_str(), "r")) {
    for (int c; (c = std::fgetc(pipe)) != EOF;) listing += static_cast<char>(c);
    pclose(pipe);
  }
  return listing;
}

// nobody's own file, which another user's link in a shared folder names.
void linkOfStrangerToNobodysFile(const TempDir& dir) {
  makeShared(dir);
  writeFile(dir / "elsewhere" / "private", "nobody's file\n");
  std::filesystem::permissions(dir / "elsewhere" / "private",
                               perms::owner_read | perms::owner_write);
  ownByNobody(dir / "elsewhere" / "private");
  std::filesystem::create_symlink("../elsewhere/private", dir / kReport);
  ownByStranger(dir / kReport);
}

void expectNobodysFileKept(const TempDir& dir) {
  EXPECT_EQ(readFile(dir / "elsewhere" / "private"), "nobody's file\n");
  EXPECT_TRUE(std::filesystem::is_symlink(dir / kReport));
}

// Runs the probe as nobody in a user namespace that maps nobody alone, as
// rootless containers do: root and every other user show as the overflow id.
RunOptions inUserNamespace(const char* also = "") {
  RunOptions options = asNobody();
  options.wrapper = std::string(also) + " unshare --user --map-current-user";
  return options;
}

std::string userNamespacesWork() {
  return tryCommand(kAsNobody + "unshare --user --map-current-user true");
}

// A sticky folder that the group "users" may write, and nobody's entry in it.
void makeGroupShared(const TempDir& dir) {
  ASSERT_EQ(chown((dir / "work").c_str(), 0, kUsers), 0);
  std::filesystem::permissions(
      dir / "work", perms::owner_all | perms::group_all | perms::sticky_bit | perms::set_gid);
}

RunOptions withWrapper(const std::string& wrapper) {
  RunOptions options;
  options.wrapper = wrapper;
  return options;
}

void expectEarlierReplaced(const TempDir& dir) {
  EXPECT_EQ(readFile(dir / kReport), kCases[0].report);
  expectReportAlone(dir);
}

// dir/shared: a sticky folder that everyone may write, as /tmp is, beside
// the working folder, which stays root's own.
void makeSharedBeside(const TempDir& dir) {
  std::filesystem::create_directories(dir / "shared");
  std::filesystem::permissions(dir / "shared", perms::all | perms::sticky_bit);
}

void expectRootsSecretKept(const TempDir& dir) {
  EXPECT_EQ(readFile(dir / "elsewhere" / "secret"), "root's file\n");
  EXPECT_EQ(filesIn(dir / "elsewhere"), std::vector<std::string>{"secret"});
  EXPECT_TRUE(std::filesystem::is_symlink(dir / kReport));
}

// The file's inode flags, as lsattr shows them.
int inodeFlagsOf(const std::filesystem::path& path) {
  int flags = 0;
  const int fd = open(path.c_str(), O_RDONLY);
  EXPECT_NE(fd, -1) << path;
  EXPECT_EQ(ioctl(fd, FS_IOC_GETFLAGS, &flags), 0) << path;
  close(fd);
  return flags;
}

const GuardCase kGuarded[] = {
    // Another user's link in /tmp is not followed: it could point root's
    // report at any file.
    {"OthersLinkInSharedFolderRefused",
     [](const TempDir& dir) {
       makeShared(dir);
       writeFile(dir / "elsewhere" / "secret", "root's file\n");
       std::filesystem::create_symlink("../elsewhere/secret", dir / kReport);
       ownByNobody(dir / kReport);
       return std::string();
     },
     {},
     1,
     "Permission denied",
     [](const TempDir& dir) {
       EXPECT_EQ(readFile(dir / "elsewhere" / "secret"), "root's file\n");
       EXPECT_EQ(statOf(dir / "elsewhere" / "secret").st_uid, 0u);
       EXPECT_TRUE(std::filesystem::is_symlink(dir / kReport));
       EXPECT_EQ(filesIn(dir / "elsewhere"), std::vector<std::string>{"secret"});
     }},
    // ... while the user's own link there is followed.
    {"OwnLinkInSharedFolderFollowed",
     [](const TempDir& dir) {
       makeShared(dir);
       writeFile(dir / "elsewhere" / "report.txt", kEarlier);
       std::filesystem::create_symlink("../elsewhere/report.txt", dir / kReport);
       return std::string();
     },
     {},
     0,
     nullptr,
     [](const TempDir& dir) {
       EXPECT_EQ(readFile(dir / "elsewhere" / "report.txt"), kCases[0].report);
     }},
    // Another user's FIFO in /tmp is refused at once, not waited on.
    {"OthersFifoInSharedFolderRefused",
     [](const TempDir& dir) {
       makeShared(dir);
       if (mkfifo((dir / kReport).c_str(), 0666) != 0) return std::string("cannot make a FIFO");
       ownByNobody(dir / kReport);
       return std::string();
     },
     [] {
       RunOptions options;
       options.wrapper = "timeout 10";
       return options;
     }(),
     1, "Permission denied", expectFifoKept},
    // Another user's world-writable file in /tmp: root's report would be
    // theirs to forge.
    {"OthersFileInSharedFolderRefused",
     [](const TempDir& dir) {
       makeShared(dir);
       writeFile(dir / kReport, kEarlier);
       std::filesystem::permissions(dir / kReport, perms::all & ~perms::owner_exec &
                                                       ~perms::group_exec & ~perms::others_exec);
       ownByNobody(dir / kReport);
       return std::string();
     },
     {},
     1,
     "Permission denied",
     expectNobodysReportKept},
    // A folder on the way to the report (nobody's) is swapped for a
    // link to a folder only root may enter while the report is half
    // written: the report still goes where the run found it, keeping its
    // owner, and root's file is untouched.
    {"FolderSwappedMidRun",
     [](const TempDir& dir) {
       std::filesystem::create_directories(dir / "theirs");
       writeFile(dir / "theirs" / "passwd", kEarlier);
       ownByNobody(dir / "theirs" / "passwd");
       ownByNobody(dir / "theirs");
       std::filesystem::create_directories(dir / "rootonly");
       std::filesystem::permissions(dir / "rootonly", perms::owner_all);
       writeFile(dir / "rootonly" / "passwd", "root's file\n");
       std::filesystem::create_symlink("../theirs/passwd", dir / kReport);
       return std::string();
     },
     [] {
       RunOptions options;
       options.midRun = [](const std::filesystem::path& dir) {
         std::filesystem::rename(dir / "theirs", dir / "theirs.old");
         std::filesystem::create_symlink("rootonly", dir / "theirs");
       };
       return options;
     }(),
     0, nullptr,
     [](const TempDir& dir) {
       EXPECT_EQ(readFile(dir / "rootonly" / "passwd"), "root's file\n");
       EXPECT_EQ(statOf(dir / "rootonly" / "passwd").st_uid, 0u);
       EXPECT_EQ(filesIn(dir / "rootonly"), std::vector<std::string>{"passwd"});
       EXPECT_EQ(readFile(dir / "theirs.old" / "passwd"), kCases[0].report);
       EXPECT_EQ(statOf(dir / "theirs.old" / "passwd").st_uid, nobodyUid());
       EXPECT_EQ(filesIn(dir / "theirs.old"), std::vector<std::string>{"passwd"});
     }},
    // Root writing nobody's report in nobody's folder: written in place,
    // still nobody's, also without the capability to replace others' files.
    {"OthersReportWrittenInPlaceWithoutFowner",
     [](const TempDir& dir) {
       makeShared(dir);
       ownByNobody(dir / "work");
       writeFile(dir / kReport, kEarlier);
       ownByNobody(dir / kReport);
       return tryCommand("setpriv --bounding-set=-fowner true");
     },
     [] {
       RunOptions options;
       options.wrapper = "setpriv --inh-caps=-fowner --bounding-set=-fowner";
       return options;
     }(),
     0, nullptr,
     [](const TempDir& dir) {
       EXPECT_EQ(readFile(dir / kReport), kCases[0].report);
       EXPECT_EQ(statOf(dir / kReport).st_uid, nobodyUid());
       expectReportAlone(dir);
     }},
    // No inode left for a temporary file: the earlier report stays.
    {"NoInodeLeftKeepsTheEarlierReport",
     [](const TempDir& dir) {
       if (auto skip = tryCommand("mount -t tmpfs -o size=1m,nr_inodes=16 varnolet-test " +
                                  shellQuoted(dir / "work"));
           !skip.empty()) {
         return skip;
       }
       writeFile(dir / kReport, kEarlier);
       for (int i = 0; i < 100; ++i) {
         const auto fill = dir / "work" / ("fill" + std::to_string(i));
         if (!std::ofstream(fill)) break;
       }
       return std::string();
     },
     {},
     1,
     "No space left on device",
     [](const TempDir& dir) {
       EXPECT_EQ(readFile(dir / kReport), kEarlier);
       tryCommand("umount " + shellQuoted(dir / "work"));
     }},
    // An access control list stays, and no one gains a right.
    {"AccessControlListKept",
     [](const TempDir& dir) {
       writeFile(dir / kReport, kEarlier);
       std::filesystem::permissions(dir / kReport,
                                    perms::owner_read | perms::owner_write | perms::group_read);
       return tryCommand("setfacl -m u:nobody:rw " + shellQuoted(dir / kReport));
     },
     {},
     0,
     nullptr,
     [](const TempDir& dir) {
       EXPECT_EQ(aclOf(dir / kReport),
                 "user::rw-\nuser:nobody:rw-\ngroup::r--\nmask::rw-\nother::---\n\n");
       expectReportAlone(dir);
     }},
    // Both names of a file with two show the new report.
    {"SecondHardLinkUpdated",
     [](const TempDir& dir) {
       writeFile(dir / kReport, kEarlier);
       std::filesystem::create_hard_link(dir / kReport, dir / "elsewhere" / "latest.txt");
       return std::string();
     },
     {},
     0,
     nullptr,
     [](const TempDir& dir) {
       EXPECT_EQ(readFile(dir / "elsewhere" / "latest.txt"), kCases[0].report);
       EXPECT_EQ(statOf(dir / kReport).st_ino, statOf(dir / "elsewhere" / "latest.txt").st_ino);
       expectReportAlone(dir);
     }},
    // A file mounted over the report's name, as a container's volume is.
    {"BindMountedReportWritten",
     [](const TempDir& dir) {
       writeFile(dir / "elsewhere" / "volume.txt", kEarlier);
       writeFile(dir / kReport, "");
       return tryCommand("mount --bind " + shellQuoted(dir / "elsewhere" / "volume.txt") + " " +
                         shellQuoted(dir / kReport));
     },
     {},
     0,
     nullptr,
     [](const TempDir& dir) {
       tryCommand("umount " + shellQuoted(dir / kReport));
       EXPECT_EQ(readFile(dir / "elsewhere" / "volume.txt"), kCases[0].report);
       expectReportAlone(dir);
     }},
    // A folder that takes new names and loses none: written in place, and
    // no temporary file is left that could never be removed.
    {"AppendOnlyFolderNothingLeft",
     [](const TempDir& dir) {
       writeFile(dir / kReport, kEarlier);
       return tryCommand("chattr +a " + shellQuoted(dir / "work"));
     },
     {},
     0,
     nullptr,
     [](const TempDir& dir) {
       tryCommand("chattr -a " + shellQuoted(dir / "work"));
       EXPECT_EQ(readFile(dir / kReport), kCases[0].report);
       expectReportAlone(dir);
     }},
    // A report whose name is as long as a name may be.
    {"LongestNameReplaced",
     [](const TempDir& dir) {
       const std::string name(255, 'n');
       writeFile(dir / "elsewhere" / name, kEarlier);
       std::filesystem::create_symlink("../elsewhere/" + name, dir / kReport);
       return std::string();
     },
     {},
     0,
     nullptr,
     [](const TempDir& dir) {
       EXPECT_EQ(readFile(dir / "elsewhere" / std::string(255, 'n')), kCases[0].report);
       EXPECT_EQ(filesIn(dir / "elsewhere"), std::vector<std::string>{std::string(255, 'n')});
     }},
#ifndef VARNOLET_SANITIZED  // the sanitizers' run-time needs /proc
    // Without /proc (a chroot, say) the temporary file has a name from the
    // start; the report is still replaced whole and nothing is left.
    {"WithoutProcNothingLeft",
     [](const TempDir& dir) {
       writeFile(dir / kReport, kEarlier);
       return tryCommand("unshare --mount --propagation private umount /proc");
     },
     [] {
       RunOptions options;
       options.wrapper =
           "unshare --mount --propagation private sh -c 'umount /proc && exec \"$0\" \"$@\"'";
       return options;
     }(),
     0, nullptr,
     [](const TempDir& dir) {
       EXPECT_EQ(readFile(dir / kReport), kCases[0].report);
       expectReportAlone(dir);
     }},
#endif
    // Another user's link in a shared folder, in a user namespace where
    // that user and the folder's owner both show as the overflow id: not
    // taken for the folder owner's.
    {"OthersLinkInUserNamespaceRefused",
     [](const TempDir& dir) {
       linkOfStrangerToNobodysFile(dir);
       return userNamespacesWork();
     },
     inUserNamespace(), 1, "Permission denied", expectNobodysFileKept},
    {"OthersFifoInUserNamespaceRefused",
     [](const TempDir& dir) {
       makeShared(dir);
       if (mkfifo((dir / kReport).c_str(), 0666) != 0) return std::string("cannot make a FIFO");
       std::filesystem::permissions(dir / kReport, perms::all & ~perms::owner_exec &
                                                       ~perms::group_exec & ~perms::others_exec);
       ownByStranger(dir / kReport);
       return userNamespacesWork();
     },
     inUserNamespace("timeout 10"), 1, "Permission denied", expectFifoKept},
    // A mount that follows no links: neither does the report.
    {"LinkOnNoSymfollowMountRefused",
     [](const TempDir& dir) {
       if (auto skip = tryCommand("mount -t tmpfs -o size=1m,nosymfollow varnolet-test " +
                                  shellQuoted(dir / "work"));
           !skip.empty()) {
         return skip;
       }
       writeFile(dir / "elsewhere" / "report.txt", kEarlier);
       std::filesystem::create_symlink("../elsewhere/report.txt", dir / kReport);
       return std::string();
     },
     {},
     1,
     "Too many levels of symbolic links",
     [](const TempDir& dir) {
       tryCommand("umount " + shellQuoted(dir / "work"));
       EXPECT_EQ(readFile(dir / "elsewhere" / "report.txt"), kEarlier);
     }},
    // The report a link to /dev/stdout, which the caller appends to a log:
    // the log is emptied and holds the report alone, as a plain open leaves
    // it.
    {"LinkToStandardOutputAppendedToALog",
     [](const TempDir& dir) {
       std::filesystem::create_symlink("/dev/stdout", dir / kReport);
       std::string log;
       for (int line = 0; line < 100; ++line) log += "an earlier line of the log\n";
       writeFile(dir / "log", log);
       return std::string();
     },
     [] {
       RunOptions options;
       options.stdoutRedirect = ">>../log";
       return options;
     }(),
     0, nullptr, [](const TempDir& dir) { EXPECT_EQ(readFile(dir / "log"), kCases[0].report); }},
    // A default access control list of the folder gives the new report no
    // right that the earlier one did not give.
    {"FolderDefaultAclNotInherited",
     [](const TempDir& dir) {
       writeFile(dir / kReport, kEarlier);
       std::filesystem::permissions(dir / kReport, perms::owner_read | perms::owner_write |
                                                       perms::group_read | perms::group_write);
       EXPECT_EQ(chown((dir / kReport).c_str(), 0, kUsers), 0);
       return tryCommand("setfacl -d -m u:nobody:rw " + shellQuoted(dir / "work"));
     },
     {},
     0,
     nullptr,
     [](const TempDir& dir) {
       EXPECT_EQ(aclOf(dir / kReport), "user::rw-\ngroup::rw-\nother::---\n\n");
       EXPECT_EQ(statOf(dir / kReport).st_gid, kUsers);
       expectEarlierReplaced(dir);
     }},
    // A group's sticky folder: a member's FIFO or file in it is another
    // user's, as in /tmp.
    {"OthersFifoInGroupStickyFolderRefused",
     [](const TempDir& dir) {
       makeGroupShared(dir);
       if (mkfifo((dir / kReport).c_str(), 0666) != 0) return std::string("cannot make a FIFO");
       ownByNobody(dir / kReport);
       return std::string();
     },
     withWrapper("timeout 10"), 1, "Permission denied", expectFifoKept},
    {"OthersFileInGroupStickyFolderRefused",
     [](const TempDir& dir) {
       makeGroupShared(dir);
       writeFile(dir / kReport, kEarlier);
       ownByNobody(dir / kReport);
       return std::string();
     },
     {},
     1,
     "Permission denied",
     expectNobodysReportKept},
    // A chain of links: the user's own link leads through another user's
    // link in a shared folder, to a file or into a folder of the user's own.
    // Every link followed is checked, not just the report's own name.
    {"OthersLinkWithinAChainRefused",
     [](const TempDir& dir) {
       makeSharedBeside(dir);
       writeFile(dir / "elsewhere" / "secret", "root's file\n");
       std::filesystem::permissions(dir / "elsewhere" / "secret",
                                    perms::owner_read | perms::owner_write);
       std::filesystem::create_symlink("../elsewhere/secret", dir / "shared" / "report.txt");
       ownByStranger(dir / "shared" / "report.txt");
       std::filesystem::create_symlink("../shared/report.txt", dir / kReport);
       return std::string();
     },
     {},
     1,
     "Permission denied",
     expectRootsSecretKept},
    {"OthersFolderLinkWithinAChainRefused",
     [](const TempDir& dir) {
       makeSharedBeside(dir);
       writeFile(dir / "elsewhere" / "secret", "root's file\n");
       std::filesystem::create_symlink("../elsewhere", dir / "shared" / "d");
       ownByStranger(dir / "shared" / "d");
       std::filesystem::create_symlink("../shared/d/secret", dir / kReport);
       return std::string();
     },
     {},
     1,
     "Permission denied",
     expectRootsSecretKept},
    // The user's own link to another user's FIFO in a shared folder:
    // refused at once, not waited on.
    {"OthersFifoAtTheEndOfAChainRefused",
     [](const TempDir& dir) {
       makeSharedBeside(dir);
       if (mkfifo((dir / "shared" / "fifo").c_str(), 0666) != 0) {
         return std::string("cannot make a FIFO");
       }
       ownByNobody(dir / "shared" / "fifo");
       std::filesystem::create_symlink("../shared/fifo", dir / kReport);
       return std::string();
     },
     withWrapper("timeout 10"), 1, "Permission denied",
     [](const TempDir& dir) { EXPECT_TRUE(S_ISFIFO(statOf(dir / "shared" / "fifo").st_mode)); }},
    // A report with a second name, written in place, on a disk without room
    // for the new report: both names keep the earlier one whole.
    {"HardLinkedReportOnAFullDiskKept",
     [](const TempDir& dir) {
       if (auto skip =
               tryCommand("mount -t tmpfs -o size=256k varnolet-test " + shellQuoted(dir / "work"));
           !skip.empty()) {
         return skip;
       }
       writeFile(dir / kReport, kEarlier);
       std::filesystem::create_hard_link(dir / kReport, dir / "work" / "also.txt");
       tryCommand("dd if=/dev/zero bs=4096 of=" + shellQuoted(dir / "work" / "fill"));
       return std::string();
     },
     {},
     1,
     "No space left on device",
     [](const TempDir& dir) {
       EXPECT_EQ(readFile(dir / kReport), kEarlier);
       EXPECT_EQ(readFile(dir / "work" / "also.txt"), kEarlier);
       tryCommand("umount " + shellQuoted(dir / "work"));
     },
     64 * 1024},
    // A report with an access control list, written in place, under a
    // file-size limit below the new report's size: kept whole.
    {"AccessControlListUnderAFileSizeLimitKept",
     [](const TempDir& dir) {
       writeFile(dir / kReport, kEarlier);
       return tryCommand("setfacl -m u:nobody:rw " + shellQuoted(dir / kReport));
     },
     withWrapper("prlimit --fsize=4096"), 1, "File too large",
     [](const TempDir& dir) {
       EXPECT_EQ(readFile(dir / kReport), kEarlier);
       expectReportAlone(dir);
     },
     64 * 1024},
    // The report's mode changed while the run writes it: the new mode holds.
    {"ModeChangedDuringTheRunKept",
     [](const TempDir& dir) {
       writeFile(dir / kReport, kEarlier);
       std::filesystem::permissions(dir / kReport, perms::owner_read | perms::owner_write |
                                                       perms::group_read | perms::others_read);
       return std::string();
     },
     [] {
       RunOptions options;
       options.midRun = [](const std::filesystem::path& dir) {
         std::filesystem::permissions(dir / kReport, perms::owner_read | perms::owner_write);
       };
       return options;
     }(),
     0, nullptr,
     [](const TempDir& dir) {
       EXPECT_EQ(modeOf(dir / kReport), perms::owner_read | perms::owner_write);
       expectEarlierReplaced(dir);
     }},
    // Inode flags (no dump, no access times) stay with the report.
    {"InodeFlagsKept",
     [](const TempDir& dir) {
       writeFile(dir / kReport, kEarlier);
       return tryCommand("chattr +d +A " + shellQuoted(dir / kReport));
     },
     {},
     0,
     nullptr,
     [](const TempDir& dir) {
       EXPECT_EQ(inodeFlagsOf(dir / kReport) & (FS_NODUMP_FL | FS_NOATIME_FL),
                 FS_NODUMP_FL | FS_NOATIME_FL);
       expectEarlierReplaced(dir);
     }},
#ifdef OPEN_SPY             // where the probe runs without an emulator
#ifndef VARNOLET_SANITIZED  // the sanitizers' run-time opens files of its own
    // As few open files as the run may have (the standard streams, the
    // report, its folder and one for the platform's own reads): the report
    // is still written.
    {"FewOpenFilesStillWrites",
     [](const TempDir& dir) {
       writeFile(dir / kReport, kEarlier);
       return std::string();
     },
     // Descriptors that the test's own runner left open are closed first.
     withWrapper("env LC_ALL=C bash -c 'for fd in /proc/self/fd/*; do fd=${fd##*/}; "
                 "((fd > 2)) && eval \"exec $fd>&-\"; done; ulimit -n 6 && exec \"$0\" \"$@\"'"),
     0, nullptr, expectEarlierReplaced},
#endif
    // Another user's file renamed onto the report's name after every check
    // of the name and just before the open: what was opened is refused.
    {"OthersFileRenamedInBeforeTheOpenRefused",
     [](const TempDir& dir) {
       makeShared(dir);
       writeFile(dir / "work" / "theirs", kEarlier);
       ownByNobody(dir / "work" / "theirs");
       return std::string();
     },
     withWrapper(std::string("env LD_PRELOAD=") + OPEN_SPY + " VARNOLET_SPY_RENAME=theirs"), 1,
     "Permission denied",
     [](const TempDir& dir) {
       expectNobodysReportKept(dir);
       expectReportAlone(dir);
     }},
    // A sandbox that forbids removing files, or making them: written in
    // place, and nothing is left beside it.
    {"SandboxWithoutRemovingWritesInPlace",
     [](const TempDir& dir) {
       writeFile(dir / kReport, kEarlier);
       return tryCommand(std::string(LANDLOCK_RUN) + " remove-file true");
     },
     withWrapper(std::string(LANDLOCK_RUN) + " remove-file"), 0, nullptr, expectEarlierReplaced},
    {"SandboxWithoutMakingFilesWritesInPlace",
     [](const TempDir& dir) {
       writeFile(dir / kReport, kEarlier);
       return tryCommand(std::string(LANDLOCK_RUN) + " make-reg true");
     },
     withWrapper(std::string(LANDLOCK_RUN) + " make-reg"), 0, nullptr, expectEarlierReplaced},
#ifndef VARNOLET_SANITIZED  // the sanitizers' run-time needs /proc
    // Without /proc the temporary file has a name while it is written: no
    // one but its owner may open it from the start.
    {"WithoutProcTemporaryFileClosedToOthers",
     [](const TempDir& dir) {
       writeFile(dir / kReport, kEarlier);
       std::filesystem::permissions(dir / kReport, perms::owner_read | perms::owner_write);
       return tryCommand("unshare --mount --propagation private umount /proc");
     },
     withWrapper(std::string("env LD_PRELOAD=") + OPEN_SPY +
                 " VARNOLET_SPY_LOG=../modes unshare --mount --propagation private sh -c "
                 "'umount /proc && exec \"$0\" \"$@\"'"),
     0, nullptr,
     [](const TempDir& dir) {
       EXPECT_EQ(readFile(dir / "modes"), "0\n") << "modes of the files made beside the report";
       EXPECT_EQ(modeOf(dir / kReport), perms::owner_read | perms::owner_write);
       expectEarlierReplaced(dir);
     }},
#endif
#endif
};

INSTANTIATE_TEST_SUITE_P(Cases, Guarded, testing::ValuesIn(kGuarded), CaseName());

// The report's name a link to /dev/stdout: the report goes to standard
// output, a pipe here, as a plain open would send it, whole, after the
// console line.
TEST(Guarded, LinkToStandardOutputWritesThere) {
  TempDir dir;
  std::filesystem::create_directories(dir / "work");
  std::filesystem::create_symlink("/dev/stdout", dir / kReport);
  writeAnswers(dir / "platform", kCases[0].answers);
  const std::string command =
      "cd " + shellQuoted(dir / "work") + " && { " +
      probeCommand(STANDIN_PROBE, dir / "platform", {}) + " 2>" + shellQuoted(dir / "err") +
      "; echo $? >" + shellQuoted(dir / "status") + "; } | cat >" + shellQuoted(dir / "out");
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(readFile(dir / "status"), "0\n");
  EXPECT_EQ(readFile(dir / "err"), "");
  EXPECT_EQ(readFile(dir / "out"), "0\n" + kCases[0].report);
}

}  // namespace
