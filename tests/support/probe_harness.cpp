// SPDX-License-Identifier: MIT
// The guarded cases' one test; their rows are instantiated by behaviour in
// refused_test.cpp, kept_test.cpp and whole_test.cpp.
#include "probe_harness.h"

namespace {

// What stands at a path, links followed: its identity, and its bytes where
// it is a regular file.
struct Standing {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  std::optional<std::string> bytes;
};

Standing standingAt(const std::filesystem::path& path) {
  Standing standing;
  struct stat info = {};
  if (stat(path.c_str(), &info) != 0) return standing;
  standing = {true, info.st_dev, info.st_ino, std::nullopt};
  if (S_ISREG(info.st_mode)) standing.bytes = readFile(path);
  return standing;
}

Outcome outcomeOf(const Standing& before, const Standing& after) {
  if (!before.exists) return after.exists ? Outcome::kMade : Outcome::kKept;
  if (!after.exists) return Outcome::kNotTold;
  if (before.device != after.device || before.inode != after.inode) return Outcome::kReplaced;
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
      break;
  }
  return "not told";
}

}  // namespace

TEST_P(Guarded, EndsAsItsRowSays) {
  const GuardCase& c = GetParam();
  if (c.needs == Needs::kRoot && (geteuid() != 0 || nobodyUid() == static_cast<uid_t>(-1))) {
    SKIP_UNLESS_STRICT("needs root and the user nobody");
  }
  if (c.options.unprivileged && geteuid() == 0 && !canRunAsNobody()) {
    SKIP_UNLESS_STRICT("cannot switch to user nobody");
  }
  TempDir dir;
  std::filesystem::create_directories(dir / "work");
  std::filesystem::create_directories(dir / "elsewhere");
  if (const std::string skip = c.prepare(dir); !skip.empty()) SKIP_UNLESS_STRICT(skip);
  Answers answers = kPlainAnswers;
  for (int i = 0; answers.extensions->size() < c.listSize; ++i) {
    *answers.extensions += " GL_EXT_filler_" + std::to_string(i);
  }
  const bool told = c.outcome != Outcome::kNotTold;
  const Standing before = told ? standingAt(dir / kReport) : Standing{};
  const ProbeResult run = runProbe(dir, answers, c.options);
  if (told) {
    EXPECT_STREQ(nameOf(outcomeOf(before, standingAt(dir / kReport))), nameOf(c.outcome));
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
  const std::string caveat =
      c.caveat == nullptr ? "" : std::string("varnolet: ExtensionsSupport.txt: ") + c.caveat + "\n";
  EXPECT_EQ(run.err, failure + caveat);
  c.check(dir);
}
