// SPDX-License-Identifier: MIT
// What the probe tests share: the stand-in's answers and the report they
// make, running the probe from start to exit in a scratch folder and reading
// what it left, running it as another user or in a user namespace, loop file
// systems, the strict switch, and the table of guarded cases (what a second
// user or an odd system may put in the report's place), whose rows live in
// the test files by behaviour.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "outcome.h"
#include "support.h"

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

inline std::string shellQuoted(const std::string& text) {
  std::string result = "'";
  for (char c : text) result += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return result + "'";
}

struct RunOptions {
  std::vector<std::string> args;
  // Replaces the capture of standard output, e.g. ">/dev/full" or ">&-".
  std::string stdoutRedirect;
  // Replaces the capture of standard error, e.g. "2>&-".
  std::string stderrRedirect;
  // Runs the probe as user nobody when the test runs as root.
  bool unprivileged = false;
  // With unprivileged: the wrapper runs as root, and nobody only the probe.
  bool nobodyAfterWrapper = false;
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
inline const std::string kAsNobody = [] {
  const passwd* user = getpwnam("nobody");
  return "setpriv --reuid=nobody --regid=" + std::to_string(user != nullptr ? user->pw_gid : 0) +
         " --clear-groups ";
}();

// Runs the probe as user nobody, where the tests run as root.
inline RunOptions asNobody() {
  RunOptions options;
  options.unprivileged = true;
  return options;
}

inline bool canRunAsNobody() { return std::system((kAsNobody + "true 2>/dev/null").c_str()) == 0; }

inline void writeAnswers(const std::filesystem::path& platform, const Answers& answers) {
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
inline std::string probeCommand(const std::string& probe, const std::filesystem::path& platform,
                                const RunOptions& options) {
  std::string command = "env VARNOLET_STANDIN=" + shellQuoted(platform) + " " + options.wrapper +
                        " " + STANDIN_EMULATOR + " " + shellQuoted(probe);
  for (const auto& arg : options.args) command += " " + shellQuoted(arg);
  return command;
}

inline int exitStatus(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1; }

// Runs the probe in dir/work with the stand-in answering from dir/platform;
// program may name another program on the stand-in (the plain program).
inline ProbeResult runProbe(const TempDir& dir, const Answers& answers,
                            const RunOptions& options = {},
                            const std::filesystem::path& program = STANDIN_PROBE) {
  const auto platform = dir / "platform";
  const auto work = dir / "work";
  writeAnswers(platform, answers);
  std::filesystem::create_directories(work);
  std::string probe = program;
  RunOptions effective = options;
  if (options.unprivileged && geteuid() == 0) {
    // A copy in the scratch directory, so that nobody can reach it wherever
    // the build tree is; nobody may read the answers and write the trace.
    using std::filesystem::perms;
    probe = dir / program.filename();
    std::filesystem::copy_file(program, probe);
    std::filesystem::permissions(dir.path(),
                                 perms::owner_all | perms::group_exec | perms::others_exec);
    std::filesystem::permissions(platform, perms::all);
    if ((std::filesystem::status(work).permissions() & perms::others_write) == perms::none) {
      std::filesystem::permissions(work, perms::owner_all | perms::group_exec | perms::others_exec);
    }
    effective.wrapper = options.nobodyAfterWrapper ? options.wrapper + " " + kAsNobody
                                                   : kAsNobody + options.wrapper;
  }
  std::string command = "cd " + shellQuoted(work) + " && " +
                        (options.before.empty() ? "" : options.before + " && ") +
                        probeCommand(probe, platform, effective);
  command += options.stdoutRedirect.empty() ? " >" + shellQuoted(dir / "out")
                                            : " " + options.stdoutRedirect;
  command += options.stderrRedirect.empty() ? " 2>" + shellQuoted(dir / "err")
                                            : " " + options.stderrRedirect;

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
inline std::vector<std::string> filesIn(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The report that answers make: the address line from the look-up's
// answer, the support line as the console line says the name was found or
// not, and each string as given, a null one as empty.
inline std::string reportOf(const Answers& answers, bool found) {
  std::string report = "Failed to get address of glBindBufferARB function\n";
  if (answers.address) {
    std::string digits = *answers.address;
    for (char& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    report = "Address of glBindBufferARB is " +
             std::string(digits.size() < 8 ? 8 - digits.size() : 0, '0') + digits + "\n";
  }
  report += found ? "Found GL_ARB_vertex_buffer_object support for this card\n\n"
                  : "Failed to find GL_ARB_vertex_buffer_object support\n\n";
  const auto text = [](const std::optional<std::string>& answer) { return answer.value_or(""); };
  return report + "\nSupported Extensions: \n" + text(answers.extensions) + "\nRenderer: \n" +
         text(answers.renderer) + "\nVersion: \n" + text(answers.version) + "\nVender: \n" +
         text(answers.vendor);
}

// The answers of a plain run, and the report they make.
inline const Answers kPlainAnswers = {"GL_ARB_vertex_buffer_object GL_ARB_multitexture ", "R", "V",
                                      "W", "BADF00D"};
inline const std::string kPlainReport = reportOf(kPlainAnswers, true);

inline const std::vector<std::string> kReportAlone = {"ExtensionsSupport.txt"};

using std::filesystem::perms;

inline perms modeOf(const std::filesystem::path& path) {
  return std::filesystem::status(path).permissions() & perms::mask;
}

inline void expectReportAlone(const TempDir& dir) {
  EXPECT_EQ(filesIn(dir / "work"), kReportAlone);
}

inline const char* const kEarlier = "earlier report\n";

inline const std::filesystem::path kReport = "work/ExtensionsSupport.txt";

// What a guarded case needs beyond the tests' own user.
enum class Needs {
  kNothing,
  kRoot,  // root, and the user nobody to run as or to own files
};

// The report's place as a second user may have set it up, or as odd systems
// have it. The run reaches what a plain open for writing by the same user
// reaches, and nothing else, and where replacing the report would lose
// something, it writes it in place. The status is 1 where there is a
// reason, else 0. A row whose outcome is kAsPlainOpen is set up twice, and
// the run is held to the plain program's (plain_open.cpp on the stand-in)
// in the other set-up: the same status, the same error, the same files
// with the same bytes afterwards.
struct GuardCase {
  const char* name;
  Needs needs;
  // Sets up dir/work (and more in dir); returns why the case cannot run
  // here, or "".
  std::string (*prepare)(const TempDir& dir);
  RunOptions options;
  Outcome outcome;
  // The end of the message on stderr, "{dir}" standing for the scratch
  // folder; nullptr for none.
  const char* reason;
  // Checks what the run left; also undoes what prepare did that a plain
  // removal cannot (mounts, attributes, modes).
  void (*check)(const TempDir& dir);
  // Where not 0, the extension list is about this many bytes (the name
  // first), so that the new report needs more room than the earlier one.
  std::size_t listSize = 0;
};

// Sets up two scratch directories with prepare (dir/work and dir/elsewhere
// made first), runs the probe in one and the plain program (plain_open.cpp
// on the stand-in) in the other, with the same options and answers, and
// expects the same ending: the same status, the same error, the same files
// with the same bytes, modes and owners. undo then takes down what prepare
// set up that a plain removal cannot (mounts). A set-up that cannot be made
// here skips, saying why.
void expectAsPlainOpen(const std::function<std::string(const TempDir&)>& prepare,
                       const std::function<void(const TempDir&)>& undo, const RunOptions& options,
                       const Answers& answers = kPlainAnswers);

// A row's reason where a store that frees room only in its own time may
// take the new report or not: status 0, or status 1 with "No space left on
// device (the report may be part-written)".
inline constexpr char kStatusOfItsOwn[] = "(written, or part-written for want of room)";

class Guarded : public testing::TestWithParam<GuardCase> {};

// Names the case in test output instead of dumping its bytes.
inline void PrintTo(const GuardCase& c, std::ostream* os) { *os << c.name; }

inline uid_t nobodyUid() {
  const passwd* user = getpwnam("nobody");
  return user != nullptr ? user->pw_uid : static_cast<uid_t>(-1);
}

inline void ownByNobody(const std::filesystem::path& path) {
  ASSERT_EQ(lchown(path.c_str(), nobodyUid(), static_cast<gid_t>(-1)), 0) << path;
}

inline struct stat statOf(const std::filesystem::path& path) {
  struct stat info = {};
  EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
  return info;
}

// Runs a shell command, and says what failed, or "".
inline std::string tryCommand(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0 ? "" : "cannot " + command;
}

// A sticky folder that everyone may write, as /tmp is, owned by root.
inline void makeShared(const TempDir& dir) {
  std::filesystem::permissions(dir / "work", perms::all | perms::sticky_bit);
}

// Runs the probe as nobody in a user namespace that maps nobody alone, as
// rootless containers do: root and every other user show as the overflow id.
inline RunOptions inUserNamespace(const char* also = "") {
  RunOptions options = asNobody();
  options.wrapper = std::string(also) + " unshare --user --map-current-user";
  return options;
}

inline std::string userNamespacesWork() {
  return tryCommand(kAsNobody + "unshare --user --map-current-user true");
}

// The group "users", which a shared folder's group may be.
inline constexpr gid_t kUsers = 100;

// A sticky folder that the group "users" may write, but not others.
inline void makeGroupShared(const TempDir& dir) {
  ASSERT_EQ(chown((dir / "work").c_str(), 0, kUsers), 0);
  std::filesystem::permissions(
      dir / "work", perms::owner_all | perms::group_all | perms::sticky_bit | perms::set_gid);
}

// The shell words that run the probe without /proc, as in a chroot: in a
// mount namespace of its own, where /proc is unmounted.
inline const std::string kWithoutProc =
    "unshare --mount --propagation private sh -c 'umount /proc && exec \"$0\" \"$@\"'";

// Why the probe cannot be run without /proc here, or "".
inline std::string procCannotBeUnmounted() {
  return tryCommand("unshare --mount --propagation private umount /proc");
}

// Why a library preloaded into every program (LD_PRELOAD, as faketime sets
// it) would spoil a row that counts or closes descriptors, or "".
inline std::string preloadedLibrary() {
  const char* preload = std::getenv("LD_PRELOAD");
  if (preload == nullptr || *preload == '\0') return "";
  return "a library preloaded into every program (LD_PRELOAD, as faketime sets) holds "
         "descriptors of its own";
}

// Makes the report's name a link to target; returns "" for a row's prepare.
inline std::string linkReportTo(const TempDir& dir, const std::string& target) {
  std::filesystem::create_symlink(target, dir / kReport);
  return std::string();
}

inline RunOptions withWrapper(const std::string& wrapper) {
  RunOptions options;
  options.wrapper = wrapper;
  return options;
}

// The report is the new one, and nothing stands beside it.
inline void expectNewReportAlone(const TempDir& dir) {
  EXPECT_EQ(readFile(dir / kReport), kPlainReport);
  expectReportAlone(dir);
}

#ifdef OPEN_SPY
// The shell words that preload the spy into the probe with the settings
// (see open_spy.cpp), e.g. "VARNOLET_SPY_ROOM=50".
inline std::string spyWith(const std::string& settings) {
  return std::string("env LD_PRELOAD=") + OPEN_SPY + " " + settings;
}
#endif

// Makes a file system of the type (mkfs.TYPE with the options) in an image
// of size MiB in dir and mounts it on dir/work through a loop device; says
// why where it cannot.
inline std::string mountLoop(const TempDir& dir, const std::string& type, int size,
                             const std::string& options = "") {
  const std::string image = shellQuoted(dir / (type + ".img"));
  if (std::system(("command -v mkfs." + type + " >/dev/null").c_str()) != 0) {
    return "mkfs." + type + " is not installed";
  }
  if (auto skip = tryCommand("truncate -s " + std::to_string(size) + "M " + image + " && mkfs." +
                             type + " " + options + " " + image);
      !skip.empty()) {
    return skip;
  }
  return tryCommand("mount -o loop " + image + " " + shellQuoted(dir / "work"));
}

// Mounts a tmpfs with the options on dir/work; says why where it cannot.
inline std::string mountTmpfs(const TempDir& dir, const std::string& options) {
  return tryCommand("mount -t tmpfs -o " + options + " varnolet-test " + shellQuoted(dir / "work"));
}

inline void unmount(const TempDir& dir) { tryCommand("umount " + shellQuoted(dir / "work")); }
