// SPDX-License-Identifier: MIT
// A fault campaign over the report writer: every system call that it makes
// on the report's way, failed in turn with each of a few errors by strace's
// fault injection. A failure of a step that a plain open, write and close
// do not take never fails the run: the report is replaced or written in
// place, whole, status 0. A failure of the plain open's own steps fails the
// run with the error's own words: the open at the start leaves the earlier
// report as it was, and a write or close in place says that the report may
// be part-written. Nothing is left beside the report.
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "support/probe_harness.h"

namespace {

// One system call of a run: its name, which call of that name it is,
// counted from 1 as strace's injection counts them, and its trace line.
// Which of the plain open's steps a call is, if any.
enum class Step {
  kOwn,       // one the plain open does not take
  kOpening,   // the open at the start
  kEmptying,  // the report emptied in place, as the plain open's O_TRUNC empties it
  kWriting,   // a write or close of the report written in place
};

struct Call {
  std::string name;
  int ordinal;
  std::string line;
  Step step;
};

// The calls of the run traced in dir/trace that the writer makes: while it
// opens the report (after the stand-in has noted the extension query, until
// it looks at its folder for the look-up's note) and while it puts the
// report in place (after the stand-in has noted the vendor query, until the
// run exits). The stand-in notes each call by opening its "calls" file.
std::vector<Call> writerCalls(const std::filesystem::path& trace) {
  // Calls that cannot fail, or that only the C library makes for itself:
  // the memory allocator, and the signal mask it sets around its own work
  // (glibc 2.41's getrandom), whatever that call answers.
  const std::set<std::string> skipped = {"geteuid", "getuid",        "getcwd", "exit_group",
                                         "brk",     "mmap",          "munmap", "mremap",
                                         "madvise", "rt_sigprocmask"};
  std::ifstream in(trace);
  std::map<std::string, int> seen;
  std::vector<Call> calls;
  enum { kStandIn, kAfterNote, kWriter } phase = kStandIn;
  std::string noteFd;
  std::string reportFd;
  bool inPlace = false;  // the report's descriptor was emptied, and is written
  int notes = 0;
  for (std::string line; std::getline(in, line);) {
    const std::size_t paren = line.find('(');
    if (paren == std::string::npos || line[0] == '-' || line[0] == '+') continue;
    const std::string name = line.substr(0, paren);
    const int ordinal = ++seen[name];
    const std::size_t equals = line.rfind(" = ");
    const std::string result = equals == std::string::npos ? "" : line.substr(equals + 3);
    if (name == "openat" && line.find("/platform/calls\"") != std::string::npos) {
      ++notes;  // 4: the extension query's, 8: the vendor query's
      if (notes == 4 || notes == 8) {
        phase = kAfterNote;
        noteFd = result;
      }
      continue;
    }
    if (phase == kAfterNote && name == "close" && line.find("close(" + noteFd + ")") == 0) {
      phase = kWriter;
      continue;
    }
    if (phase == kWriter && (name == "getcwd" || name == "exit_group")) phase = kStandIn;
    if (phase != kWriter || skipped.count(name) != 0) continue;
    Step step = Step::kOwn;
    if (reportFd.empty() && name == "openat" &&
        line.find("ExtensionsSupport.txt\", O_WRONLY") != std::string::npos) {
      reportFd = result;
      step = Step::kOpening;
    }
    // In place, the descriptor of the start is emptied, written and closed;
    // replacing, it is only closed.
    if (!reportFd.empty() && line.rfind("ftruncate(" + reportFd + ", 0)", 0) == 0) {
      inPlace = true;
      step = Step::kEmptying;
    }
    if (inPlace && (line.rfind("write(" + reportFd + ",", 0) == 0 ||
                    line.rfind("close(" + reportFd + ")", 0) == 0)) {
      step = Step::kWriting;
    }
    calls.push_back({name, ordinal, line, step});
  }
  return calls;
}

bool isRename(const Call& call) { return call.name.rfind("renameat", 0) == 0; }

struct Scenario {
  const char* name;
  bool earlier;  // an earlier report stands in work
  // Sets up dir/work, where the earlier report already stands.
  void (*prepare)(const TempDir& dir);
  std::vector<std::string> left;  // what work holds after the run, where it holds the report
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

// The earlier report: longer than the new one, so that a report written
// over it in place and not cut shows.
const std::string kLongEarlier = std::string(4096, 'x') + "\n";

const Scenario kScenarios[] = {
    {"Replaced", true, [](const TempDir&) {}, kReportAlone},
    // No report yet: a run that fails to open it leaves nothing.
    {"Made", false, [](const TempDir&) {}, kReportAlone},
    // A report with a second name, written in place.
    {"WrittenInPlace",
     true,
     [](const TempDir& dir) {
       std::filesystem::create_hard_link(dir / kReport, dir / "work" / "also.txt");
     },
     {"ExtensionsSupport.txt", "also.txt"}},
};

// The words before strace in a wrapper: LeakSanitizer cannot check a
// program that another traces, so the sanitized build's check is left out.
#ifdef VARNOLET_SANITIZED
const std::string kTracedEnvironment = "ASAN_OPTIONS=\"${ASAN_OPTIONS}:detect_leaks=0\" ";
#else
const std::string kTracedEnvironment;
#endif

// Why strace cannot trace the probe and fail its calls here, or "".
std::string straceUnusable() {
  const char* check =
      "strace -o /dev/null -qq -e trace=getpid -e inject=getpid:error=EIO true >/dev/null 2>&1";
  return std::system(check) == 0
             ? ""
             : "strace cannot trace or inject faults here (not installed, or ptrace refused)";
}

const std::string kCannot = "varnolet: cannot write ExtensionsSupport.txt: ";
const std::string kPartWritten = " (the report may be part-written)";

// What one injected run ended with.
struct Ending {
  int status;
  std::string err;
  Outcome outcome;  // kReplaced, kWrittenInPlace, kKept, or kTorn for neither report whole
};

class FaultCampaign : public testing::TestWithParam<Scenario> {
 protected:
  void SetUp() override {
    if (const std::string why = straceUnusable(); !why.empty()) SKIP_UNLESS_STRICT(why);
  }

  void setUpWork() {
    std::filesystem::remove_all(dir_ / "work");
    std::filesystem::create_directories(dir_ / "work");
    if (GetParam().earlier) writeFile(dir_ / kReport, kLongEarlier);
    GetParam().prepare(dir_);
  }

  // Runs the probe under strace with the injection; tells how it ended and
  // checks what holds for every ending.
  Ending runInjected(const std::string& injection, const std::string& what) {
    setUpWork();
    const bool earlier = GetParam().earlier;
    const ino_t before = earlier ? statOf(dir_ / kReport).st_ino : 0;
    RunOptions options;
    options.wrapper = kTracedEnvironment + "strace -o /dev/null -qq " + injection;
    const ProbeResult run = runProbe(dir_, kPlainAnswers, options);
    const auto report = readFile(dir_ / kReport);
    struct stat after = {};
    const bool same = lstat((dir_ / kReport).c_str(), &after) == 0 && after.st_ino == before;
    Outcome outcome = Outcome::kTorn;
    if (report == kPlainReport) outcome = same ? Outcome::kWrittenInPlace : Outcome::kReplaced;
    if (earlier ? report == kLongEarlier && same : !report) outcome = Outcome::kKept;
    EXPECT_EQ(filesIn(dir_ / "work"), report ? GetParam().left : std::vector<std::string>{})
        << what;
    if (GetParam().left.size() > 1) {
      EXPECT_EQ(readFile(dir_ / "work" / "also.txt"), report) << what;
    }
    EXPECT_TRUE(run.status == 0 || run.status == 1) << what;
    EXPECT_EQ(run.status == 0, run.err.empty()) << what << ": " << run.err;
    if (run.status == 0) {
      EXPECT_TRUE(outcome == Outcome::kReplaced || outcome == Outcome::kWrittenInPlace) << what;
    }
    return {run.status, run.err, outcome};
  }

  TempDir dir_;
};

// The error's own words, as the run says them.
std::string wordsOf(const char* error) {
  const std::map<std::string, int> numbers = {{"EIO", EIO},       {"ENOSPC", ENOSPC},
                                              {"EDQUOT", EDQUOT}, {"EPERM", EPERM},
                                              {"EINTR", EINTR},   {"EOPNOTSUPP", EOPNOTSUPP}};
  return std::strerror(numbers.at(error));
}

// The rules for a call failing, beyond what holds for every ending.
void expectAsTheRulesSay(const Call& call, const std::string& error, const Ending& end,
                         const std::string& what) {
  switch (call.step) {
    case Step::kOwn:
      // A step the plain open does not take: the run goes on without it.
      EXPECT_EQ(end.status, 0) << what;
      break;
    case Step::kEmptying:
      // A file that refuses to be emptied (EPERM: a flag set during the run)
      // takes the bytes from its start all the same; only a longer earlier
      // report, whose tail stays, fails the run.
      if (error == "EPERM") {
        if (end.status != 0) {
          EXPECT_EQ(end.err, kCannot + wordsOf(error.c_str()) + kPartWritten + "\n") << what;
          EXPECT_EQ(end.outcome, Outcome::kTorn) << what;
        }
        break;
      }
      [[fallthrough]];
    case Step::kOpening:
      // As the plain open fails, before anything is written.
      EXPECT_EQ(end.err, kCannot + wordsOf(error.c_str()) + "\n") << what;
      EXPECT_EQ(end.outcome, Outcome::kKept) << what;
      break;
    case Step::kWriting:
      // An interrupted write is made again; any other failure is the run's,
      // and may have left the report part-written.
      if (error == "EINTR") {
        EXPECT_EQ(end.status, 0) << what;
      } else {
        EXPECT_EQ(end.err, kCannot + wordsOf(error.c_str()) + kPartWritten + "\n") << what;
      }
      break;
  }
}

TEST_P(FaultCampaign, EveryFailedCallEndsAsTheRulesSay) {
  setUpWork();
  RunOptions traced;
  traced.wrapper = kTracedEnvironment + "strace -o ../trace -s 4096 -qq";
  const ProbeResult plain = runProbe(dir_, kPlainAnswers, traced);
  ASSERT_EQ(plain.status, 0) << plain.err;
  ASSERT_EQ(readFile(dir_ / kReport), kPlainReport);
  const std::vector<Call> calls = writerCalls(dir_ / "trace");
  ASSERT_GT(calls.size(), 10u) << "the trace shows too few of the writer's calls";

  for (std::size_t at = 0; at < calls.size(); ++at) {
    const Call& call = calls[at];
    std::vector<const char*> errors = {"EIO", "ENOSPC", "EDQUOT", "EPERM", "EINTR"};
    // A file system that cannot make an unnamed file.
    if (call.line.find("O_TMPFILE") != std::string::npos) errors.push_back("EOPNOTSUPP");
    for (const char* error : errors) {
      std::ostringstream injection;
      injection << "-e trace=" << call.name << " -e inject=" << call.name << ":error=" << error
                << ":when=" << call.ordinal;
      const std::string what = call.line + " failing with " + error;
      const Ending end = runInjected(injection.str(), what);
      const std::string name = error;
      const std::string said = "status " + std::to_string(end.status) + ", " + end.err;
      expectAsTheRulesSay(call, name, end, what + ": " + said);
    }
  }
}

// A write that takes nothing and says no error, a hundred times over: the
// run does not try for ever, and says that the write failed, as the plain
// program does.
TEST_P(FaultCampaign, WriteThatTakesNothingFailsTheRun) {
  setUpWork();
  RunOptions traced;
  traced.wrapper = kTracedEnvironment + "strace -o ../trace -s 64 -qq";
  ASSERT_EQ(runProbe(dir_, kPlainAnswers, traced).status, 0);
  int writes = 0;
  for (const Call& call : writerCalls(dir_ / "trace")) {
    if (call.name != "write" && call.name != "pwrite64") continue;
    ++writes;
    std::ostringstream injection;
    injection << "-e trace=" << call.name << " -e inject=" << call.name
              << ":retval=0:when=" << call.ordinal << ".." << call.ordinal + 99;
    const Ending end = runInjected(injection.str(), call.line + " taking nothing");
    EXPECT_EQ(end.status, 1) << call.line;
    EXPECT_EQ(end.err, kCannot + "Input/output error" + kPartWritten + "\n") << call.line;
  }
  EXPECT_GT(writes, 0) << "the trace shows no write of the report";
}

INSTANTIATE_TEST_SUITE_P(Writer, FaultCampaign, testing::ValuesIn(kScenarios), CaseName());

// The report's emptying refused (EPERM, as for an append-only or immutable
// flag set during the run): the bytes go in from its start through the
// descriptor of the start, as the plain open's would; the run fails, saying
// so, only where the earlier report was longer and its tail stays.
struct RefusedCut {
  const char* name;
  std::string earlier;
  int status;
  std::string err;
};

void PrintTo(const RefusedCut& c, std::ostream* os) { *os << c.name; }

class RefusedEmptying : public testing::TestWithParam<RefusedCut> {};

TEST_P(RefusedEmptying, WritesFromTheStartAndSaysWhatStays) {
  if (const std::string why = straceUnusable(); !why.empty()) SKIP_UNLESS_STRICT(why);
  const RefusedCut& c = GetParam();
  TempDir dir;
  std::filesystem::create_directories(dir / "work");
  writeFile(dir / kReport, c.earlier);
  std::filesystem::create_hard_link(dir / kReport, dir / "work" / "also.txt");
  RunOptions options;
  options.wrapper = kTracedEnvironment +
                    "strace -o /dev/null -qq -e trace=ftruncate -e inject=ftruncate:error=EPERM";
  const ProbeResult run = runProbe(dir, kPlainAnswers, options);
  EXPECT_EQ(run.status, c.status) << run.err;
  EXPECT_EQ(run.err, c.err);
  const std::string tail =
      c.earlier.size() > kPlainReport.size() ? c.earlier.substr(kPlainReport.size()) : "";
  EXPECT_EQ(readFile(dir / kReport), kPlainReport + tail);
}

const RefusedCut kRefusedCuts[] = {
    {"ShorterEarlierReport", kEarlier, 0, ""},
    {"LongerEarlierReport", kLongEarlier, 1,
     kCannot + "Operation not permitted" + kPartWritten + "\n"},
};

INSTANTIATE_TEST_SUITE_P(InPlace, RefusedEmptying, testing::ValuesIn(kRefusedCuts), CaseName());

// The replacing run's trace: the new file is on disk before it takes the
// report's place, and the report's own descriptor is let go before the
// rename, which a store may refuse, or lose the file in refusing, while
// the run holds it open.
TEST(FaultCampaignTrace, FlushesAndLetsTheReportGoBeforeTheRename) {
  if (const std::string why = straceUnusable(); !why.empty()) SKIP_UNLESS_STRICT(why);
  TempDir dir;
  std::filesystem::create_directories(dir / "work");
  writeFile(dir / kReport, kEarlier);
  RunOptions traced;
  traced.wrapper = kTracedEnvironment + "strace -o ../trace -s 64 -qq";
  ASSERT_EQ(runProbe(dir, kPlainAnswers, traced).status, 0);
  const std::vector<Call> calls = writerCalls(dir / "trace");
  std::vector<std::string> steps;
  std::string written;  // the descriptor the new report went to
  std::string report;   // the report's own, opened at the start
  for (const Call& call : calls) {
    if (call.step == Step::kOpening) report = call.line.substr(call.line.rfind(" = ") + 3);
    if (call.name == "write") written = call.line.substr(6, call.line.find(',') - 6);
    if (call.line.rfind("close(" + written + ")", 0) == 0) written.clear();
    if (!report.empty() && call.line.rfind("close(" + report + ")", 0) == 0) {
      steps.push_back("let the report go");
    }
    if (call.name == "fsync") {
      const std::string fd = call.line.substr(6, call.line.find(')') - 6);
      steps.push_back(fd == written ? "flush the new file" : "flush another");
    }
    if (isRename(call) && call.line.find("\"ExtensionsSupport.txt\", ") == std::string::npos) {
      steps.push_back("rename into place");
    }
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"flush the new file", "let the report go",
                                             "rename into place"}));
}

}  // namespace
