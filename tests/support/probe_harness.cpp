// SPDX-License-Identifier: MIT
// The guarded cases' one test, and the comparison with the plain program;
// the rows are instantiated by behaviour in tests/report_file/linux/.
#include "probe_harness.h"

#include <map>

namespace {

// What stands at a path, links followed: its identity, and its bytes where
// it is a regular file.
struct Standing {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  std::optional<std::string> bytes;
};

// A path that stat cannot resolve, a dangling link included, comes back as the default Standing
// with exists false.
Standing standingAt(const std::filesystem::path& path) {
  Standing standing;
  struct stat info = {};
  if (stat(path.c_str(), &info) != 0) return standing;
  standing = {true, info.st_dev, info.st_ino, std::nullopt};
  // Only a regular file is read, since a read from a pipe or device could block or never end. For
  // anything else, and for an unreadable file, bytes stays empty.
  if (S_ISREG(info.st_mode)) standing.bytes = readFile(path);
  return standing;
}

// Identity is compared before bytes, so a new inode is kReplaced even with the same bytes. Changed
// bytes under the same inode give kWrittenInPlace whatever they are; whether they are the right
// ones is not told here.
Outcome outcomeOf(const Standing& before, const Standing& after) {
  if (!before.exists) return after.exists ? Outcome::kMade : Outcome::kKept;
  // A report that vanished matches no outcome the guarded test compares, so the row fails.
  if (!after.exists) return Outcome::kNotTold;
  if (before.device != after.device || before.inode != after.inode) return Outcome::kReplaced;
  // Two empty optionals are equal, so a file readable neither before nor after the run counts as
  // kept.
  return before.bytes == after.bytes ? Outcome::kKept : Outcome::kWrittenInPlace;
}

const char* nameOf(Outcome outcome) {
  switch (outcome) {
    case Outcome::kReplaced:
      return "replaced";
    case Outcome::kWrittenInPlace:
      return "written in place";
    case Outcome::kKept:
      return "kept";
    case Outcome::kMade:
      return "made";
    case Outcome::kTorn:
      return "torn";
    case Outcome::kNotTold:
    case Outcome::kAsPlainOpen:
      break;
  }
  return "not told";
}

// What the folders of a scratch directory that a row sets up hold after a
// run, entry by entry: its type, mode and owner, and a file's bytes or a
// link's target, with the scratch directory's own path written {dir}.
std::map<std::string, std::string> treeOf(const TempDir& dir) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> tree;
  const std::string root = dir.path().string();
  for (const char* folder : {"work", "elsewhere", "shared"}) {
    std::error_code error;
    if (!fs::exists(dir / folder, error)) continue;
    // The top folder's own mode and owner are not recorded, only that it exists.
    tree[folder] = "folder";
    for (fs::recursive_directory_iterator it(dir / folder, error), end; !error && it != end;
         it.increment(error)) {
      struct stat info = {};
      // lstat describes a link itself, so a dangling link is still recorded.
      if (lstat(it->path().c_str(), &info) != 0) continue;
      // The mode is decimal and holds the type bits: root's regular file with mode 0644 starts
      // "33188 0:0 ".
      std::string what = std::to_string(info.st_mode) + " " + std::to_string(info.st_uid) + ":" +
                         std::to_string(info.st_gid) + " ";
      if (S_ISREG(info.st_mode)) what += readFile(it->path()).value_or("(unreadable)");
      if (S_ISLNK(info.st_mode)) {
        std::string target = fs::read_symlink(it->path(), error).string();
        // The two compared scratch directories have different names, so absolute targets inside
        // them would never match as they stand. Only the first occurrence is replaced.
        if (const std::size_t at = target.find(root); at != std::string::npos) {
          target.replace(at, root.size(), "{dir}");
        }
        what += "-> " + target;
      }
      tree[fs::relative(it->path(), dir.path()).string()] = what;
    }
  }
  return tree;
}

// The system's words for why writing the report failed, after the
// program's own prefix, or "": what the probe says of a part-written report
// is its own.
std::string errorWords(const std::string& err, const std::string& prefix) {
  const std::size_t at = err.find(prefix);
  if (at == std::string::npos) return "";
  // Without a newline the count comes out huge, and substr stops at the end of the text.
  std::string words = err.substr(at + prefix.size(), err.find('\n', at) - at - prefix.size());
  const std::string partly = " (the report may be part-written)";
  if (words.size() > partly.size() &&
      words.compare(words.size() - partly.size(), partly.size(), partly) == 0) {
    words.resize(words.size() - partly.size());
  }
  return words;
}

}  // namespace

void expectAsPlainOpen(const std::function<std::string(const TempDir&)>& prepare,
                       const std::function<void(const TempDir&)>& undo, const RunOptions& options,
                       const Answers& answers) {
  TempDir dir;
  TempDir plainDir;
  for (const TempDir* each : {&dir, &plainDir}) {
    std::filesystem::create_directories(*each / "work");
    std::filesystem::create_directories(*each / "elsewhere");
    // The skip macro returns from this function, so undo must run first. It also gets the
    // directory whose prepare gave up part-way and has to cope with that; plainDir is undone only
    // once its own prepare was tried.
    if (const std::string skip = prepare(*each); !skip.empty()) {
      undo(dir);
      if (each == &plainDir) undo(plainDir);
      SKIP_UNLESS_STRICT(skip);
    }
  }
  const ProbeResult run = runProbe(dir, answers, options);
  const ProbeResult plain = runProbe(plainDir, answers, options, PLAIN_OPEN_STANDIN);
  EXPECT_EQ(run.status, plain.status)
      << "the probe said: " << run.err << "the plain program said: " << plain.err;
  EXPECT_EQ(errorWords(run.err, "varnolet: cannot write ExtensionsSupport.txt: "),
            errorWords(plain.err, "plain_open: ExtensionsSupport.txt: "));
  EXPECT_EQ(treeOf(dir), treeOf(plainDir));
  // Undoing waits until both trees are read, because unmounting would take the files away.
  undo(dir);
  undo(plainDir);
}

TEST_P(Guarded, EndsAsItsRowSays) {
  const GuardCase& c = GetParam();
  if (c.needs == Needs::kRoot && (geteuid() != 0 || nobodyUid() == static_cast<uid_t>(-1))) {
    SKIP_UNLESS_STRICT("needs root and the user nobody");
  }
  if (c.options.unprivileged && geteuid() == 0 && !canRunAsNobody()) {
    SKIP_UNLESS_STRICT("cannot switch to user nobody");
  }
  Answers answers = kPlainAnswers;
  // Whole names are added until the size is reached. The plain list has 48 bytes and each of the
  // first ten fillers adds 16, so a listSize of 100 ends at 112; 0 adds nothing.
  for (int i = 0; answers.extensions->size() < c.listSize; ++i) {
    *answers.extensions += " GL_EXT_filler_" + std::to_string(i);
  }
  // The row's check serves as undo here, and its reason is not looked at.
  if (c.outcome == Outcome::kAsPlainOpen) {
    expectAsPlainOpen(c.prepare, c.check, c.options, answers);
    return;
  }
  TempDir dir;
  std::filesystem::create_directories(dir / "work");
  std::filesystem::create_directories(dir / "elsewhere");
  if (const std::string skip = c.prepare(dir); !skip.empty()) SKIP_UNLESS_STRICT(skip);
  const bool told = c.outcome != Outcome::kNotTold;
  // Taken after prepare and before the run, so it shows the row's set-up.
  const Standing before = told ? standingAt(dir / kReport) : Standing{};
  const ProbeResult run = runProbe(dir, answers, c.options);
  if (told) {
    EXPECT_STREQ(nameOf(outcomeOf(before, standingAt(dir / kReport))), nameOf(c.outcome));
  }
  if (c.reason != nullptr && std::string(c.reason) == kStatusOfItsOwn) {
    if (run.status != 0) {
      EXPECT_EQ(run.err,
                "varnolet: cannot write ExtensionsSupport.txt: No space left on device (the "
                "report may be part-written)\n");
    }
    // Standard error must be empty exactly when the status is 0.
    EXPECT_EQ(run.err.empty(), run.status == 0) << run.err;
    c.check(dir);
    return;
  }
  EXPECT_EQ(run.status, c.reason == nullptr ? 0 : 1);
  if (c.options.stdoutRedirect.empty()) {
    EXPECT_EQ(run.out, "0\n");
  }
  std::string reason = c.reason == nullptr ? "" : c.reason;
  if (const std::size_t at = reason.find("{dir}"); at != std::string::npos) {
    reason.replace(at, 5, dir.path().string());
  }
  const std::string failure =
      c.reason == nullptr ? "" : "varnolet: cannot write ExtensionsSupport.txt: " + reason + "\n";
  EXPECT_EQ(run.err, failure);
  // The expectations above do not stop the test on failure, so the check still runs and undoes the
  // set-up.
  c.check(dir);
}
