// SPDX-License-Identifier: MIT
// The guarded cases' one test; their rows are instantiated by behaviour in
// refused_test.cpp, kept_test.cpp and whole_test.cpp.
#include "probe_harness.h"

TEST_P(Guarded, ReachesOnlyWhatAPlainOpenWould) {
  const GuardCase& c = GetParam();
  if (c.needs == Needs::kRoot && (geteuid() != 0 || nobodyUid() == static_cast<uid_t>(-1))) {
    SKIP_UNLESS_STRICT("needs root and the user nobody");
  }
  TempDir dir;
  std::filesystem::create_directories(dir / "work");
  std::filesystem::create_directories(dir / "elsewhere");
  // A non-empty answer ends the test here, so neither the probe nor check runs.
  if (const std::string skip = c.prepare(dir); !skip.empty()) SKIP_UNLESS_STRICT(skip);
  Answers answers = kPlainAnswers;
  // Fillers go after the existing text, so the name's offset, the 0 expected below, does not move;
  // a listSize of 0 adds none.
  for (int i = 0; answers.extensions->size() < c.listSize; ++i) {
    *answers.extensions += " GL_EXT_filler_" + std::to_string(i);
  }
  const ProbeResult run = runProbe(dir, answers, c.options);
  EXPECT_EQ(run.status, c.status);
  if (c.options.stdoutRedirect.empty()) {
    EXPECT_EQ(run.out, "0\n");
  }
  std::string reason = c.reason == nullptr ? "" : c.reason;
  // 5 is the length of the {dir} marker, which stands for a scratch path known only at run time.
  if (const std::size_t at = reason.find("{dir}"); at != std::string::npos) {
    reason.replace(at, 5, dir.path().string());
  }
  EXPECT_EQ(run.err, c.reason == nullptr
                         ? ""
                         : "varnolet: cannot write ExtensionsSupport.txt: " + reason + "\n");
  // EXPECT_ failures above do not return, so check still runs and can undo what prepare set up,
  // such as a mount.
  c.check(dir);
}
