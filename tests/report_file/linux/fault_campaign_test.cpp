// SPDX-License-Identifier: MIT
// A fault campaign over the report writer: every system call that it makes
// on the report's way, failed in turn with each of a few errors by strace's
// fault injection. After every run the report is the earlier one or the new
// one, whole, the exit status and the message say which, and nothing is
// left beside it. Where the rules say which way a failure goes, the run must
// go that way: a step of replacing that fails with an I/O error keeps the
// earlier report and says so in the error's own words, one that fails for
// want of room or that the system refuses writes the report in place, a
// failed flush of the folder after the rename says that the new report may
// not be on disk, reading the earlier bytes that fails goes on without them,
// and writing in place that fails half-way puts the earlier report back.
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "support/probe_harness.h"

namespace {

// One system call of a run: its name, which call of that name it is,
// counted from 1 as strace's injection counts them, and its trace line.
struct Call {
  std::string name;
  int ordinal;
  std::string line;
  bool opening;   // made while the report is opened, not while it is put in place
  bool onReport;  // made on the descriptor of the report as opened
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
    const bool opensReport = line.find("ExtensionsSupport.txt\", O_RDWR") != std::string::npos ||
                             line.find("ExtensionsSupport.txt\", O_WRONLY") != std::string::npos;
    if (phase == kWriter && reportFd.empty() && name == "openat" && opensReport &&
        result[0] != '-') {
      reportFd = result;
    }
    if (phase == kWriter && skipped.count(name) == 0) {
      const bool onReport = !reportFd.empty() && line.rfind(name + "(" + reportFd + ",", 0) == 0;
      calls.push_back({name, ordinal, line, notes == 4, onReport});
    }
  }
  return calls;
}

bool isRename(const Call& call) { return call.name.rfind("renameat", 0) == 0; }

// Where a call stands among the steps of putting the report in place.
enum class Stage {
  kBefore,     // opening and looking: any failure may go either way
  kReplacing,  // from the rename onto itself to the rename into place
  kAfter,      // once the new report is in place
  kInPlace,    // writing in place: reading, reserving, writing, cutting
};

std::vector<Stage> stagesOf(const std::vector<Call>& calls) {
  std::vector<Stage> stages;
  int renames = 0;
  for (const Call& call : calls) {
    const bool rename = isRename(call);
    renames += rename ? 1 : 0;
    Stage stage = renames == 0 ? Stage::kBefore : renames == 1 ? Stage::kReplacing : Stage::kAfter;
    if (rename && renames == 2) stage = Stage::kReplacing;
    if (renames == 0 &&
        (call.name == "pread64" || call.name == "fallocate" || call.name == "pwrite64" ||
         call.name == "ftruncate" || call.line.find("F_OFD_SETLK") != std::string::npos)) {
      stage = Stage::kInPlace;
    }
    stages.push_back(stage);
  }
  return stages;
}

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
    // No report yet: one the run made and then failed leaves nothing.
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
// What a run that went on without a step says.
const std::string kCaveat = "varnolet: ExtensionsSupport.txt: ";
const std::string kNotOnDisk = "the new report is in place, but may not be on disk yet";

// What one injected run ended with.
struct Ending {
  int status;
  std::string err;
  Outcome outcome;  // kReplaced, kWrittenInPlace or kKept; kNotTold for a torn report
  bool left;        // a file stands in the report's place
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
    Outcome outcome = Outcome::kNotTold;
    if (report == kPlainReport) outcome = same ? Outcome::kWrittenInPlace : Outcome::kReplaced;
    // Where there was none, a failed run leaves none, or the empty file
    // that its open made.
    if (earlier ? report == kLongEarlier && same : report.value_or("").empty()) {
      outcome = Outcome::kKept;
    }
    EXPECT_NE(outcome, Outcome::kNotTold) << what << ": the report is neither, whole";
    EXPECT_EQ(filesIn(dir_ / "work"), report ? GetParam().left : std::vector<std::string>{})
        << what;
    if (GetParam().left.size() > 1) {
      EXPECT_EQ(readFile(dir_ / "work" / "also.txt"), report) << what;
    }
    EXPECT_TRUE(run.status == 0 || run.status == 1) << what;
    if (run.status == 0) {
      EXPECT_TRUE(run.err.empty() || run.err.rfind(kCaveat, 0) == 0) << what << ": " << run.err;
      EXPECT_NE(outcome, Outcome::kKept) << what;
    } else {
      EXPECT_EQ(run.err.rfind(kCannot, 0), 0u) << what;
      const bool newInPlace = run.err.find(kNotOnDisk) != std::string::npos;
      EXPECT_EQ(outcome == Outcome::kKept, !newInPlace) << what;
    }
    return {run.status, run.err, outcome, report.has_value()};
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

// Calls of replacing whose failure is meant to change nothing: the earlier
// report's inode flags and project id that cannot be read are not there to
// be copied, a random name's digits that cannot be drawn are taken from the
// clock (a name taken is drawn again), a handler that cannot be set up for
// the stopping signals only leaves a named temporary file to a run that is
// stopped, and a close that is interrupted closes all the same on Linux.
bool failureIgnored(const Call& call, const std::string& error) {
  const bool readsFlags = call.line.find("FS_IOC_GETFLAGS") != std::string::npos ||
                          call.line.find("FS_IOC_FSGETXATTR") != std::string::npos;
  return (readsFlags && call.onReport) || call.name == "getrandom" || call.name == "rt_sigaction" ||
         (call.name == "close" && error == "EINTR");
}

// The rules for a call failing at its stage, beyond what holds for every
// ending.
void expectAsTheRulesSay(const Scenario& scenario, Stage stage, const Call& call,
                         const std::string& error, const Ending& end, const std::string& what) {
  const bool io = error == "EIO";
  const bool noRoom = error == "ENOSPC" || error == "EDQUOT";
  const bool replacedBefore = scenario.earlier && scenario.left.size() == 1;
  switch (stage) {
    case Stage::kReplacing:
      if (failureIgnored(call, error)) {
        EXPECT_EQ(end.outcome, Outcome::kReplaced) << what;
      } else if (io) {
        EXPECT_EQ(end.status, 1) << what;
        EXPECT_EQ(end.err, kCannot + wordsOf("EIO") + "\n") << what;
      } else {
        // No room for a second copy, or refused: written in place.
        EXPECT_EQ(end.status, 0) << what;
        if (replacedBefore && error != "EOPNOTSUPP" && error != "EINTR") {
          EXPECT_EQ(end.outcome, Outcome::kWrittenInPlace) << what;
        }
        if (error == "EOPNOTSUPP") {
          EXPECT_EQ(end.outcome, Outcome::kReplaced) << what;
        }
      }
      break;
    case Stage::kAfter:
      EXPECT_EQ(end.outcome, Outcome::kReplaced) << what;
      if (call.name == "fsync" && (io || noRoom)) {
        EXPECT_EQ(end.err, kCannot + wordsOf(error.c_str()) + " (" + kNotOnDisk + ")\n") << what;
      } else {
        EXPECT_EQ(end.status, 0) << what;
      }
      break;
    case Stage::kInPlace:
      if (call.name == "pread64" || call.line.find("F_OFD_SETLK") != std::string::npos) {
        // Steps taken for safety alone: the run goes on without them.
        EXPECT_EQ(end.status, 0) << what;
        EXPECT_EQ(end.outcome, Outcome::kWrittenInPlace) << what;
      } else if (io || noRoom || (error == "EPERM" && call.name == "ftruncate")) {
        // A refused cut (an append-only file) too: the earlier bytes go
        // back, and the file is whole again without another cut.
        EXPECT_EQ(end.err, kCannot + wordsOf(error.c_str()) + "\n") << what;
        EXPECT_EQ(end.outcome, Outcome::kKept) << what;
      } else if (error == "EPERM" && call.name == "fallocate") {
        // A sandbox that will not reserve leaves it to the writing.
        EXPECT_EQ(end.status, 0) << what;
      }
      break;
    case Stage::kBefore:
      // A file the run made is not left by a run that then failed to open it.
      if (!scenario.earlier && call.opening && end.status == 1) {
        EXPECT_FALSE(end.left) << what;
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
  const std::vector<Stage> stages = stagesOf(calls);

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
      expectAsTheRulesSay(GetParam(), stages[at], call, name, end, what + ": " + said);
    }
  }
}

// A write that takes nothing and says no error, a hundred times over: the
// run does not try for ever, and the earlier report is kept.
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
    EXPECT_EQ(end.err, kCannot + "Input/output error\n") << call.line;
    EXPECT_EQ(end.outcome, Outcome::kKept) << call.line;
  }
  EXPECT_GT(writes, 0) << "the trace shows no write of the report";
}

INSTANTIATE_TEST_SUITE_P(Writer, FaultCampaign, testing::ValuesIn(kScenarios), CaseName());

// Every cut refused, as for a file made append-only during the run or a
// store that cuts only to nothing: a report written in place over a longer
// one is put back byte for byte, and since it has its earlier size again it
// is whole, which the run does not deny.
TEST(FaultCampaignCut, RefusedEveryTimeLeavesTheEarlierReportWholeAndSaysSo) {
  if (const std::string why = straceUnusable(); !why.empty()) SKIP_UNLESS_STRICT(why);
  TempDir dir;
  std::filesystem::create_directories(dir / "work");
  writeFile(dir / kReport, kLongEarlier);
  std::filesystem::create_hard_link(dir / kReport, dir / "work" / "also.txt");
  RunOptions options;
  options.wrapper = kTracedEnvironment +
                    "strace -o /dev/null -qq -e trace=ftruncate -e inject=ftruncate:error=EPERM";
  const ProbeResult run = runProbe(dir, kPlainAnswers, options);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, kCannot + wordsOf("EPERM") + "\n");
  EXPECT_EQ(readFile(dir / kReport), kLongEarlier);
}

// The replacing run's trace: the new file is on disk before it takes the
// report's place, and the rename that put it there is on disk too.
TEST(FaultCampaignTrace, FlushesBeforeAndAfterTheRename) {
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
  for (const Call& call : calls) {
    if (call.name == "write") written = call.line.substr(6, call.line.find(',') - 6);
    if (call.line.rfind("close(" + written + ")", 0) == 0) written.clear();
    if (call.name == "fsync") {
      const std::string fd = call.line.substr(6, call.line.find(')') - 6);
      steps.push_back(fd == written ? "flush the new file" : "flush another");
    }
    if (isRename(call) && call.line.find("\"ExtensionsSupport.txt\", ") == std::string::npos) {
      steps.push_back("rename into place");
    }
  }
  EXPECT_EQ(steps,
            (std::vector<std::string>{"flush the new file", "rename into place", "flush another"}));
}

}  // namespace
