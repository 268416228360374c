// SPDX-License-Identifier: MIT
// A fault campaign over the report writer: every system call that it makes
// on the report's way, failed in turn with each of a few errors by strace's
// fault injection. After every run the report is the earlier one or the new
// one, whole, the exit status and the message say which, and nothing is
// left beside it.
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "probe_harness.h"

namespace {

// One system call of a run: its name and which call of that name it is,
// counted from 1, as strace's injection counts them.
struct Call {
  std::string name;
  int ordinal;
};

// The calls of the run traced in dir/trace that the writer makes: while it
// opens the report (after the stand-in has read the extension list, until
// it looks up the entry point) and while it puts the report in place
// (after the stand-in has read the vendor string, until the run exits).
std::vector<Call> writerCalls(const std::filesystem::path& trace) {
  // Calls that cannot fail, or that only the memory allocator makes.
  const std::set<std::string> skipped = {"geteuid", "getuid", "getcwd", "exit_group", "brk",
                                         "mmap",    "munmap", "mremap", "madvise"};
  std::ifstream in(trace);
  std::map<std::string, int> seen;
  std::vector<Call> calls;
  enum { kStandIn, kAfterAnswer, kWriter } phase = kStandIn;
  std::string answerFd;
  for (std::string line; std::getline(in, line);) {
    const std::size_t paren = line.find('(');
    if (paren == std::string::npos || line[0] == '-' || line[0] == '+') continue;
    const std::string name = line.substr(0, paren);
    const int ordinal = ++seen[name];
    const std::size_t equals = line.rfind(" = ");
    const std::string result = equals == std::string::npos ? "" : line.substr(equals + 3);
    if (name == "openat" && (line.find("/platform/extensions\"") != std::string::npos ||
                             line.find("/platform/vendor\"") != std::string::npos)) {
      phase = kAfterAnswer;
      answerFd = result;
      continue;
    }
    if (phase == kAfterAnswer && name == "close" && line.find("close(" + answerFd + ")") == 0) {
      phase = kWriter;
      continue;
    }
    if (phase == kWriter && (name == "getcwd" || name == "exit_group")) phase = kStandIn;
    if (phase == kWriter && skipped.count(name) == 0) calls.push_back({name, ordinal});
  }
  return calls;
}

struct Scenario {
  const char* name;
  // The earlier report, which the new one replaces or is written over.
  std::string earlier;
  // Sets up dir/work, where the earlier report already stands.
  void (*prepare)(const TempDir& dir);
  std::vector<std::string> left;  // what work holds after the run
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

const Scenario kScenarios[] = {
    // A plain report, replaced by a new file; longer than the new report, so
    // that a report written over it in place and not cut shows.
    {"Replaced", std::string(4096, 'x') + "\n", [](const TempDir&) {}, kReportAlone},
    // A report with a second name, written in place.
    {"WrittenInPlace",
     "earlier report\n",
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

class FaultCampaign : public testing::TestWithParam<Scenario> {};

TEST_P(FaultCampaign, EveryFailedCallKeepsOneReportWhole) {
  const Scenario& scenario = GetParam();
  if (std::system("strace -o /dev/null -qq -e trace=getpid -e inject=getpid:error=EIO true "
                  ">/dev/null 2>&1") != 0) {
    SKIP_UNLESS_STRICT(
        "strace cannot trace or inject faults here (not installed, or ptrace "
        "refused)");
  }
  TempDir dir;
  const auto setUp = [&] {
    std::filesystem::remove_all(dir / "work");
    std::filesystem::create_directories(dir / "work");
    writeFile(dir / kReport, scenario.earlier);
    scenario.prepare(dir);
  };
  setUp();
  RunOptions traced;
  traced.wrapper = kTracedEnvironment + "strace -o ../trace -s 4096 -qq";
  const ProbeResult plain = runProbe(dir, kPlainAnswers, traced);
  ASSERT_EQ(plain.status, 0) << plain.err;
  ASSERT_EQ(readFile(dir / kReport), kPlainReport);
  const std::vector<Call> calls = writerCalls(dir / "trace");
  ASSERT_GT(calls.size(), 10u) << "the trace shows too few of the writer's calls";

  const std::string kCannot = "varnolet: cannot write ExtensionsSupport.txt: ";
  const std::string kInPlaceNote = "the new report is in place, but may not be on disk yet";
  for (const Call& call : calls) {
    for (const char* error : {"EIO", "ENOSPC", "EDQUOT", "EPERM", "EINTR"}) {
      setUp();
      std::ostringstream inject;
      inject << kTracedEnvironment << "strace -o /dev/null -qq -e trace=" << call.name
             << " -e inject=" << call.name << ":error=" << error << ":when=" << call.ordinal;
      RunOptions options;
      options.wrapper = inject.str();
      const ProbeResult run = runProbe(dir, kPlainAnswers, options);
      const std::string what = call.name + " #" + std::to_string(call.ordinal) + " failing with " +
                               error + ": status " + std::to_string(run.status) + ", " + run.err;
      const auto report = readFile(dir / kReport);
      ASSERT_TRUE(run.status == 0 || run.status == 1) << what;
      if (run.status == 0) {
        EXPECT_EQ(run.err, "") << what;
        EXPECT_EQ(report, kPlainReport) << what;
      } else {
        EXPECT_EQ(run.err.rfind(kCannot, 0), 0u) << what;
        const bool newInPlace = run.err.find(kInPlaceNote) != std::string::npos;
        EXPECT_EQ(report, newInPlace ? kPlainReport : scenario.earlier) << what;
      }
      EXPECT_EQ(filesIn(dir / "work"), scenario.left) << what;
      if (scenario.left.size() > 1) {
        EXPECT_EQ(readFile(dir / "work" / "also.txt"), report) << what;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Writer, FaultCampaign, testing::ValuesIn(kScenarios), CaseName());

}  // namespace
