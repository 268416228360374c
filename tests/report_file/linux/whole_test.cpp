// SPDX-License-Identifier: MIT
// The report is replaced whole or not at all: runs at once, killed runs, and
// runs that lack room, inodes, a file-size limit, /proc or descriptors.
#include <sstream>

#include "support/file_identity.h"
#include "support/probe_harness.h"

namespace {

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

// The report of a run whose list is extensions, the rest as a plain run's.
std::string reportFor(const std::string& extensions) {
  Answers answers = kPlainAnswers;
  answers.extensions = extensions;
  return reportOf(answers, true);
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

// Standard output appended to a log that is past the file-size limit, as
// `varnolet >>log` under `ulimit -f` meets it: the console line fails with
// File too large, which the run says, rather than the limit's signal ending
// the run before its report is in place.
TEST(FileSizeLimit, LogPastItFailsTheConsoleLineAlone) {
  TempDir dir;
  std::filesystem::create_directories(dir / "work");
  writeFile(dir / "log", std::string(8192, 'x'));
  RunOptions options;
  options.wrapper = "env --default-signal=XFSZ prlimit --fsize=4096";
  options.stdoutRedirect = ">>" + shellQuoted(dir / "log");
  const ProbeResult run = runProbe(dir, kPlainAnswers, options);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "varnolet: cannot write standard output: File too large\n");
  EXPECT_EQ(run.report, kPlainReport);
  EXPECT_EQ(readFile(dir / "log"), std::string(8192, 'x'));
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

#ifdef OPEN_SPY  // where the probe runs without an emulator
// Two runs writing one hard-linked report in place at once, the second
// started while the first pauses just after its write: neither waits for
// the other, and the file ends as two plain programs leave it.
struct TurnCase {
  const char* name;
  std::size_t firstList;
  std::size_t secondList;
};

void PrintTo(const TurnCase& c, std::ostream* os) { *os << c.name; }

class InPlaceRuns : public testing::TestWithParam<TurnCase> {};

// Whether the file appears within so many tenths of a second.
bool appearsWithin(const std::filesystem::path& file, int tenths) {
  for (int tries = 0; tries < tenths * 10 && !std::filesystem::exists(file); ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::filesystem::exists(file);
}

// Two runs of program writing one hard-linked report of 4001 bytes in
// place, "first" and "second", with lists of about the sizes given; each
// one's status and standard error go to status.NAME and err.NAME in the
// scratch folder.
struct TwoRunsInPlace {
  TwoRunsInPlace(std::string runs, std::size_t firstSize, std::size_t secondSize)
      : program(std::move(runs)), firstList(longList(firstSize)), secondList(longList(secondSize)) {
    std::filesystem::create_directories(dir / "work");
    writeFile(dir / kReport, std::string(4000, 'x') + "\n");
    std::filesystem::create_hard_link(dir / kReport, dir / "also.txt");
    writeAnswers(dir / "first", {firstList, "R", "V", "W", "BADF00D"});
    writeAnswers(dir / "second", {secondList, "R", "V", "W", "BADF00D"});
  }

  // Starts the run in the background, with the wrapper's words before it.
  void start(const std::string& run, const std::string& wrapper) const {
    const std::string command = "(cd " + shellQuoted(dir / "work") + " && " +
                                probeCommand(program, dir / run, withWrapper(wrapper)) +
                                " >/dev/null 2>" + shellQuoted(dir / ("err." + run)) +
                                "; echo $? >" + shellQuoted(dir / ("status." + run)) + ") &";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }

  // Runs the two, the second while the first pauses after its write, and
  // returns what the report holds then.
  std::optional<std::string> interleaved() const {
    start("first", spyWith("VARNOLET_SPY_PAUSE_WRITE=" + shellQuoted(dir / "first")));
    EXPECT_TRUE(appearsWithin(dir / "first" / "paused", 300)) << "the first run never wrote";
    start("second", "");
    EXPECT_TRUE(appearsWithin(dir / "status.second", 300)) << "the second run waited";
    writeFile(dir / "first" / "resume", "");
    EXPECT_TRUE(appearsWithin(dir / "status.first", 300));
    for (const std::string run : {"first", "second"}) {
      EXPECT_EQ(readFile(dir / ("status." + run)), "0\n") << program << ", " << run;
      EXPECT_EQ(readFile(dir / ("err." + run)), "") << program << ", " << run;
    }
    return readFile(dir / kReport);
  }

  TempDir dir;
  std::string program;
  std::string firstList;
  std::string secondList;
};

TEST_P(InPlaceRuns, EndAsTwoPlainProgramsEnd) {
  const TwoRunsInPlace probes(STANDIN_PROBE, GetParam().firstList, GetParam().secondList);
  const TwoRunsInPlace plain(PLAIN_OPEN_STANDIN, GetParam().firstList, GetParam().secondList);
  EXPECT_EQ(probes.interleaved(), plain.interleaved());
}

// Another program keeps the report locked: a run writing it in place does
// not wait for the lock, as a plain open does not.
TEST(LockedByAnotherProgram, RunDoesNotWaitForIt) {
  const TwoRunsInPlace runs(STANDIN_PROBE, 3000, 1000);
  const TempDir& dir = runs.dir;
  const int held = open((dir / kReport).c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_NE(held, -1);
  struct flock whole = {};
  whole.l_type = F_WRLCK;
  ASSERT_EQ(fcntl(held, F_SETLK, &whole), 0);
  runs.start("second", "");
  ASSERT_TRUE(appearsWithin(dir / "status.second", 300));
  close(held);
  EXPECT_EQ(readFile(dir / "status.second"), "0\n");
  EXPECT_EQ(readFile(dir / "err.second"), "");
  EXPECT_EQ(readFile(dir / kReport), reportFor(runs.secondList));
}

// A run ended by a signal (any whose default ends a program) while its new
// report has a name of its own beside the report (between naming it and
// renaming it onto the report) removes it: the earlier report stays, alone.
struct SignalCase {
  const char* name;
  int signal;
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class StoppedRun : public testing::TestWithParam<SignalCase> {};

TEST_P(StoppedRun, LeavesNoTemporaryFile) {
  TempDir dir;
  std::filesystem::create_directories(dir / "work");
  writeFile(dir / kReport, kEarlier);
  writeAnswers(dir / "platform", kPlainAnswers);
  // The signal at its default action, whatever the test's runner set.
  const std::string wrapper = "env --default-signal " +
                              spyWith("VARNOLET_SPY_PAUSE_RENAME=" + shellQuoted(dir / "platform"));
  // No core file beside the report from the signals that dump one.
  const std::string command = "cd " + shellQuoted(dir / "work") + " && ulimit -c 0 && exec " +
                              probeCommand(STANDIN_PROBE, dir / "platform", withWrapper(wrapper)) +
                              " >/dev/null 2>&1 & echo $! >" + shellQuoted(dir / "pid");
  ASSERT_EQ(std::system(("sh -c " + shellQuoted(command)).c_str()), 0);
  ASSERT_TRUE(appearsWithin(dir / "platform" / "paused", 300)) << "the run never paused";
  EXPECT_EQ(filesIn(dir / "work").size(), 2u) << "no temporary file beside the report";
  const pid_t probe = std::stoi(readFile(dir / "pid").value_or("0"));
  ASSERT_GT(probe, 0);
  ASSERT_EQ(kill(probe, GetParam().signal), 0);
  // Gone, or a zombie that no one has reaped yet.
  const auto stopped = [&] {
    const std::string stat = readFile("/proc/" + std::to_string(probe) + "/stat").value_or("");
    const std::size_t end = stat.rfind(')');
    return end == std::string::npos || stat.compare(end, 3, ") Z") == 0;
  };
  for (int tries = 0; tries < 3000 && !stopped(); ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(stopped()) << "the run did not stop";
  EXPECT_EQ(readFile(dir / kReport), kEarlier);
  expectReportAlone(dir);
}

// A run over an earlier report in dir/work, started in the background with
// the spy's pause (a setting that names dir/platform) and the wrapper's words
// before it; its status and standard error go to dir/status and dir/err.
// Returns the run's process id once it has paused, or 0.
pid_t startPausedRun(const TempDir& dir, const std::string& pause, const std::string& before) {
  std::filesystem::create_directories(dir / "work");
  writeFile(dir / kReport, kEarlier);
  writeAnswers(dir / "platform", kPlainAnswers);
  const std::string wrapper = before + spyWith(pause + "=" + shellQuoted(dir / "platform"));
  // The shell waits for the run, whose process id it notes first.
  const std::string run = probeCommand(STANDIN_PROBE, dir / "platform", withWrapper(wrapper)) +
                          " >/dev/null 2>" + shellQuoted(dir / "err") + " & echo $! >" +
                          shellQuoted(dir / "pid") + "; wait $!; echo $? >" +
                          shellQuoted(dir / "status");
  const std::string command = "cd " + shellQuoted(dir / "work") + " && sh -c " + shellQuoted(run);
  if (std::system(("(" + command + ") &").c_str()) != 0) return 0;
  if (!appearsWithin(dir / "platform" / "paused", 300)) return 0;
  return std::stoi(readFile(dir / "pid").value_or("0"));
}

// Lets the paused run go on, and expects it to end with status 0 and the new
// report alone.
void expectResumedRunWrites(const TempDir& dir) {
  writeFile(dir / "platform" / "resume", "");
  ASSERT_TRUE(appearsWithin(dir / "status", 300));
  EXPECT_EQ(readFile(dir / "status"), "0\n") << readFile(dir / "err").value_or("");
  expectNewReportAlone(dir);
}

// A run started with SIGHUP ignored, as nohup starts it: the signal stays
// ignored while the temporary file has a name, and the run goes on to put
// the report in place.
TEST(IgnoredHangUp, StaysIgnored) {
  TempDir dir;
  const pid_t probe =
      startPausedRun(dir, "VARNOLET_SPY_PAUSE_RENAME", "env --default-signal --ignore-signal=HUP ");
  ASSERT_GT(probe, 0) << "the run never paused at its rename";
  ASSERT_EQ(kill(probe, SIGHUP), 0);
  expectResumedRunWrites(dir);
}

// A second name given to the report while the new one is written beside
// it: the run writes the report in place, so that both names show it, as
// they would after a plain open.
TEST(SecondNameGivenDuringTheRun, BothNamesShowTheNewReport) {
  TempDir dir;
  ASSERT_GT(startPausedRun(dir, "VARNOLET_SPY_PAUSE_FLUSH", ""), 0) << "the run never flushed";
  const ino_t earlier = statOf(dir / kReport).st_ino;
  std::filesystem::create_hard_link(dir / kReport, dir / "elsewhere.txt");
  expectResumedRunWrites(dir);
  EXPECT_EQ(statOf(dir / kReport).st_ino, earlier) << "replaced: the second name lost it";
  EXPECT_EQ(readFile(dir / "elsewhere.txt"), kPlainReport);
}

// A run killed (SIGKILL, which nothing catches) while it flushes its new
// report: the new file has no name yet, so nothing is left beside the
// earlier report.
TEST(KilledRun, AtTheFlushLeavesNothing) {
  TempDir dir;
  const pid_t probe = startPausedRun(dir, "VARNOLET_SPY_PAUSE_FLUSH", "");
  ASSERT_GT(probe, 0) << "the run never flushed";
  ASSERT_EQ(kill(probe, SIGKILL), 0);
  ASSERT_TRUE(appearsWithin(dir / "status", 300));
  EXPECT_EQ(readFile(dir / kReport), kEarlier);
  expectReportAlone(dir);
}

// What changes while the new report is flushed beside the report is seen
// just before the rename: the report is written in place, keeping it, as
// the plain open would have kept it.
struct FlushChange {
  const char* name;
  void (*change)(const TempDir& dir);
  void (*check)(const TempDir& dir);
};

void PrintTo(const FlushChange& c, std::ostream* os) { *os << c.name; }

class ChangedDuringTheFlush : public testing::TestWithParam<FlushChange> {};

TEST_P(ChangedDuringTheFlush, KeepsWhatChanged) {
  TempDir dir;
  ASSERT_GT(startPausedRun(dir, "VARNOLET_SPY_PAUSE_FLUSH", ""), 0) << "the run never flushed";
  GetParam().change(dir);
  writeFile(dir / "platform" / "resume", "");
  ASSERT_TRUE(appearsWithin(dir / "status", 300));
  EXPECT_EQ(readFile(dir / "status"), "0\n") << readFile(dir / "err").value_or("");
  GetParam().check(dir);
}

const FlushChange kFlushChanges[] = {
    {"ModeMadePrivate",
     [](const TempDir& dir) {
       std::filesystem::permissions(dir / kReport, perms::owner_read | perms::owner_write);
     },
     [](const TempDir& dir) {
       EXPECT_EQ(modeOf(dir / kReport), perms::owner_read | perms::owner_write);
       expectNewReportAlone(dir);
     }},
    {"AccessControlListEntryAdded",
     [](const TempDir& dir) {
       ASSERT_EQ(tryCommand("setfacl -m u:nobody:r " + shellQuoted(dir / kReport)), "");
     },
     [](const TempDir& dir) {
       EXPECT_EQ(
           tryCommand("getfacl -c " + shellQuoted(dir / kReport) + " | grep -qx user:nobody:r--"),
           "");
       expectNewReportAlone(dir);
     }},
    // Moved away, and its name given to a new file: the moved report gets
    // the new one, and the new file stays as it was.
    {"MovedAwayAndItsNameGivenToAnotherFile",
     [](const TempDir& dir) {
       std::filesystem::rename(dir / kReport, dir / "moved.txt");
       writeFile(dir / kReport, "another file\n");
     },
     [](const TempDir& dir) {
       EXPECT_EQ(readFile(dir / kReport), "another file\n");
       EXPECT_EQ(readFile(dir / "moved.txt"), kPlainReport);
       expectReportAlone(dir);
     }},
};

INSTANTIATE_TEST_SUITE_P(Replacing, ChangedDuringTheFlush, testing::ValuesIn(kFlushChanges),
                         CaseName());

const SignalCase kSignalCases[] = {
    {"Interrupted", SIGINT}, {"Terminated", SIGTERM},    {"HungUp", SIGHUP},
    {"Quit", SIGQUIT},       {"UserOne", SIGUSR1},       {"Alarm", SIGALRM},
    {"CpuLimit", SIGXCPU},   {"RealTime", SIGRTMIN + 2},
};

INSTANTIATE_TEST_SUITE_P(Named, StoppedRun, testing::ValuesIn(kSignalCases), CaseName());

const TurnCase kTurnCases[] = {
    {"SecondShorter", 3000, 1000},
    {"SecondLonger", 1000, 3000},
};

INSTANTIATE_TEST_SUITE_P(Linked, InPlaceRuns, testing::ValuesIn(kTurnCases), CaseName());
#endif

#if defined(OPEN_SPY) && !defined(VARNOLET_SANITIZED)  // as the rows that use them
// An earlier report, where no library preloaded into every program holds
// descriptors of its own.
std::string earlierUnlessPreloaded(const TempDir& dir) {
  if (std::string preload = preloadedLibrary(); !preload.empty()) return preload;
  writeFile(dir / kReport, kEarlier);
  return std::string();
}

// Without /proc the temporary file is named from the start; each run draws
// a name of its own, so that two runs at once in one folder do not meet on
// one name (where one would then write in place).
TEST(WithoutProc, EachRunNamesItsTemporaryFileAfresh) {
  if (geteuid() != 0) SKIP_UNLESS_STRICT("needs root to unmount /proc");
  TempDir dir;
  std::filesystem::create_directories(dir / "work");
  if (const std::string skip = procCannotBeUnmounted(); !skip.empty()) SKIP_UNLESS_STRICT(skip);
  const RunOptions options =
      withWrapper(spyWith("VARNOLET_SPY_NAMES=../names") + " " + kWithoutProc);
  for (int run = 0; run < 2; ++run) {
    writeFile(dir / kReport, kEarlier);
    ASSERT_EQ(runProbe(dir, kPlainAnswers, options).status, 0);
  }
  std::istringstream names(readFile(dir / "names").value_or(""));
  std::string first;
  std::string second;
  names >> first >> second;
  EXPECT_EQ(first.rfind(".ExtensionsSupport.txt.", 0), 0u) << first;
  EXPECT_NE(first, second);
}

// Runs the probe with at most limit open files, those that the test's own
// runner left open closed first.
RunOptions withDescriptorLimit(int limit) {
  return withWrapper(
      "env LC_ALL=C bash -c 'for fd in /proc/self/fd/*; do fd=${fd##*/}; "
      "((fd > 2)) && eval \"exec $fd>&-\"; done; ulimit -n " +
      std::to_string(limit) + " && exec \"$0\" \"$@\"'");
}
#endif

const GuardCase kWhole[] = {
    // No inode left for a temporary file: the report is written in place,
    // over the room the earlier one holds, as a plain open writes it.
    {"NoInodeLeftWritesInPlace",
     Needs::kRoot,
     [](const TempDir& dir) {
       if (auto skip = mountTmpfs(dir, "size=1m,nr_inodes=16"); !skip.empty()) return skip;
       writeFile(dir / kReport, kEarlier);
       for (int i = 0; i < 100; ++i) {
         const auto fill = dir / "work" / ("fill" + std::to_string(i));
         if (!std::ofstream(fill)) break;
       }
       return std::string();
     },
     {},
     Outcome::kWrittenInPlace,
     nullptr,
     [](const TempDir& dir) {
       EXPECT_EQ(readFile(dir / kReport), kPlainReport);
       unmount(dir);
     }},
    // A full disk where the earlier report's own room holds the new one: no
    // room for a second copy, so the report is written in place, status 0.
    {"FullDiskWhereTheEarlierReportsRoomHoldsTheNewOneWritesInPlace",
     Needs::kRoot,
     [](const TempDir& dir) {
       if (auto skip = mountTmpfs(dir, "size=256k"); !skip.empty()) return skip;
       writeFile(dir / kReport, std::string(60 * 1024, 'x'));
       tryCommand("dd if=/dev/zero bs=4096 of=" + shellQuoted(dir / "work" / "fill"));
       return std::string();
     },
     {},
     Outcome::kWrittenInPlace,
     nullptr,
     [](const TempDir& dir) {
       EXPECT_GT(readFile(dir / kReport).value_or("").size(), 50u * 1024);
       EXPECT_EQ(filesIn(dir / "work"),
                 (std::vector<std::string>{"ExtensionsSupport.txt", "fill"}));
       unmount(dir);
     },
     50 * 1024},
#ifndef VARNOLET_SANITIZED  // the sanitizers' run-time needs /proc
    // Without /proc (a chroot, say) the temporary file has a name from the
    // start; the report is still replaced whole and nothing is left.
    {"WithoutProcNothingLeft", Needs::kRoot,
     [](const TempDir& dir) {
       writeFile(dir / kReport, kEarlier);
       return procCannotBeUnmounted();
     },
     withWrapper(kWithoutProc), Outcome::kReplaced, nullptr,
     [](const TempDir& dir) {
       EXPECT_EQ(readFile(dir / kReport), kPlainReport);
       expectReportAlone(dir);
     }},
#endif
    // A report with a second name, written in place, on a disk without room
    // for the new report: as the plain open, emptied and part-written, and
    // the run says so.
    {"HardLinkedReportOnAFullDiskAsPlainOpen",
     Needs::kRoot,
     [](const TempDir& dir) {
       if (auto skip = mountTmpfs(dir, "size=256k"); !skip.empty()) return skip;
       writeFile(dir / kReport, kEarlier);
       std::filesystem::create_hard_link(dir / kReport, dir / "work" / "also.txt");
       tryCommand("dd if=/dev/zero bs=4096 of=" + shellQuoted(dir / "work" / "fill"));
       return std::string();
     },
     {},
     Outcome::kAsPlainOpen,
     nullptr,
     unmount,
     64 * 1024},
    // The same, where the user may write the report but not read it.
    {"UnreadableLinkedReportOnAFullDiskAsPlainOpen", Needs::kRoot,
     [](const TempDir& dir) {
       if (auto skip = mountTmpfs(dir, "size=256k"); !skip.empty()) return skip;
       writeFile(dir / kReport, kEarlier);
       std::filesystem::create_hard_link(dir / kReport, dir / "work" / "also.txt");
       ownByNobody(dir / kReport);
       std::filesystem::permissions(dir / kReport, perms::owner_write);
       tryCommand("dd if=/dev/zero bs=4096 of=" + shellQuoted(dir / "work" / "fill"));
       return std::string();
     },
     asNobody(), Outcome::kAsPlainOpen, nullptr, unmount, 64 * 1024},
    // Btrfs copies on write, and the room an emptied file frees comes back
    // only as its transaction ends: on a nearly full disk, a hard-linked
    // report written in place gets the new report, or fails saying that it
    // may be part-written, both names one file.
    {"CopyOnWriteFullDiskWrittenInPlaceOrSaidPartWritten",
     Needs::kRoot,
     [](const TempDir& dir) {
       if (auto skip = mountLoop(dir, "btrfs", 1024, "-q"); !skip.empty()) return skip;
       std::string earlier;
       for (int i = 0; earlier.size() < 2000000; ++i) earlier += std::to_string(i * 7919) + " ";
       writeFile(dir / kReport, earlier);
       std::filesystem::create_hard_link(dir / kReport, dir / "work" / "also.txt");
       writeFile(dir / "elsewhere" / "earlier", earlier);
       // About 0.9 MB left.
       return tryCommand("sync && avail=$(df --output=avail -B1 " + shellQuoted(dir / "work") +
                         " | tail -n 1) && head -c $((avail - 900000)) /dev/zero >" +
                         shellQuoted(dir / "work" / "fill") + " && sync");
     },
     {},
     Outcome::kNotTold,
     kStatusOfItsOwn,
     [](const TempDir& dir) {
       EXPECT_EQ(identityOf(dir / kReport), identityOf(dir / "work" / "also.txt"));
       unmount(dir);
     },
     2000000},
    // A report with an access control list, written in place, under a
    // file-size limit below the new report's size: kept whole.
    {"AccessControlListUnderAFileSizeLimitKept", Needs::kNothing,
     [](const TempDir& dir) {
       writeFile(dir / kReport, kEarlier);
       return tryCommand("setfacl -m u:nobody:rw " + shellQuoted(dir / kReport));
     },
     withWrapper("prlimit --fsize=4096"), Outcome::kKept, "File too large",
     [](const TempDir& dir) {
       EXPECT_EQ(readFile(dir / kReport), kEarlier);
       expectReportAlone(dir);
     },
     64 * 1024},
#ifdef OPEN_SPY  // where the probe runs without an emulator
    // No report before, one made and written in place (a sandbox that
    // forbids renaming onto it), on a store that fills up half-way: as the
    // plain open, part-written, and the run says so.
    {"MadeInPlaceFullHalfWayAsPlainOpen", Needs::kNothing,
     [](const TempDir&) { return tryCommand(std::string(LANDLOCK_RUN) + " remove-file true"); },
     withWrapper(spyWith("VARNOLET_SPY_ROOM=50") + " " + LANDLOCK_RUN + " remove-file"),
     Outcome::kAsPlainOpen, nullptr, [](const TempDir&) {}},
    // A report with a second name on such a store: the same.
    {"LinkedReportOnAStoreThatFillsHalfWayAsPlainOpen", Needs::kNothing,
     [](const TempDir& dir) {
       writeFile(dir / kReport, kEarlier);
       std::filesystem::create_hard_link(dir / kReport, dir / "elsewhere" / "also.txt");
       return std::string();
     },
     withWrapper(spyWith("VARNOLET_SPY_ROOM=50")), Outcome::kAsPlainOpen, nullptr,
     [](const TempDir&) {}},
#ifndef VARNOLET_SANITIZED  // the sanitizers' run-time opens files of its own
    // As few open files as leave room for the report and its folder beside
    // the standard streams: the report is still written, in place, as no
    // descriptor is left for a new file.
    {"FewOpenFilesStillWrites", Needs::kNothing, earlierUnlessPreloaded, withDescriptorLimit(5),
     Outcome::kWrittenInPlace, nullptr, expectNewReportAlone},
    // One fewer, as a real run has with its X connection open: no folder can
    // be held, and the report is written in place, as a plain open writes it.
    {"FewerOpenFilesWrittenInPlace", Needs::kNothing, earlierUnlessPreloaded,
     withDescriptorLimit(4), Outcome::kWrittenInPlace, nullptr, expectNewReportAlone},
    // There, a link to a file that is not there yet: its target is made, as
    // a plain open makes it.
    {"FewerOpenFilesLinkToAMissingFileMade", Needs::kNothing,
     [](const TempDir& dir) {
       if (std::string preload = preloadedLibrary(); !preload.empty()) return preload;
       return linkReportTo(dir, "../elsewhere/target.txt");
     },
     withDescriptorLimit(4), Outcome::kMade, nullptr,
     [](const TempDir& dir) {
       EXPECT_TRUE(std::filesystem::is_symlink(dir / kReport));
       EXPECT_EQ(readFile(dir / "elsewhere" / "target.txt"), kPlainReport);
     }},
#endif
#ifndef VARNOLET_SANITIZED  // the sanitizers' run-time needs /proc
    // Without /proc the temporary file has a name while it is written: no
    // one but its owner may open it from the start.
    {"WithoutProcTemporaryFileClosedToOthers", Needs::kRoot,
     [](const TempDir& dir) {
       writeFile(dir / kReport, kEarlier);
       std::filesystem::permissions(dir / kReport, perms::owner_read | perms::owner_write);
       return procCannotBeUnmounted();
     },
     withWrapper(spyWith("VARNOLET_SPY_LOG=../modes") + " " + kWithoutProc), Outcome::kReplaced,
     nullptr,
     [](const TempDir& dir) {
       EXPECT_EQ(readFile(dir / "modes"), "0\n") << "modes of the files made beside the report";
       EXPECT_EQ(modeOf(dir / kReport), perms::owner_read | perms::owner_write);
       expectNewReportAlone(dir);
     }},
#endif
#endif
};

INSTANTIATE_TEST_SUITE_P(Whole, Guarded, testing::ValuesIn(kWhole), CaseName());

}  // namespace
