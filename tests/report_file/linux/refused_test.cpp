// SPDX-License-Identifier: MIT
// What is refused: another user's link, FIFO or file in a shared sticky
// folder, anywhere on the way to the report, seen from a user namespace or
// raced in; and what a plain open refuses, as it refuses it.
#include "support/probe_harness.h"

namespace {

// A user with no name here, neither root nor nobody.
constexpr uid_t kStranger = 4242;

void ownByStranger(const std::filesystem::path& path) {
  ASSERT_EQ(lchown(path.c_str(), kStranger, static_cast<gid_t>(-1)), 0) << path;
}

// The earlier report is still there, nobody's, as nobody left it.
void expectNobodysReportKept(const TempDir& dir) {
  EXPECT_EQ(readFile(dir / kReport), kEarlier);
  EXPECT_EQ(statOf(dir / kReport).st_uid, nobodyUid());
}

void expectFifoKept(const TempDir& dir) { EXPECT_TRUE(S_ISFIFO(statOf(dir / kReport).st_mode)); }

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

// Nothing was made where the report's link points, and the link stays.
void expectNothingMade(const TempDir& dir) {
  EXPECT_TRUE(std::filesystem::is_symlink(dir / kReport));
  EXPECT_EQ(filesIn(dir / "elsewhere"), std::vector<std::string>{});
}

// The file elsewhere that a link named as a folder leads to stays as it was.
void expectElsewhereReportAlone(const TempDir& dir) {
  EXPECT_EQ(readFile(dir / "elsewhere" / "report.txt"), kEarlier);
  EXPECT_EQ(filesIn(dir / "elsewhere"), std::vector<std::string>{"report.txt"});
}

const GuardCase kRefused[] = {
    // A link whose target ends in a slash names a folder: where there is
    // none, a plain open makes nothing and says "Is a directory".
    {"LinkToAMissingFolderNameRefused",
     Needs::kNothing,
     [](const TempDir& dir) { return linkReportTo(dir, "../elsewhere/missing/"); },
     {},
     Outcome::kKept,
     "Is a directory",
     expectNothingMade},
    {"LinkToAMissingFolderNameWithTwoSlashesRefused",
     Needs::kNothing,
     [](const TempDir& dir) { return linkReportTo(dir, "../elsewhere/missing//"); },
     {},
     Outcome::kKept,
     "Is a directory",
     expectNothingMade},
    {"ChainThroughAFolderNameRefused",
     Needs::kNothing,
     [](const TempDir& dir) {
       std::filesystem::create_symlink("../elsewhere/missing", dir / "work" / "b");
       return linkReportTo(dir, "b/");
     },
     {},
     Outcome::kKept,
     "Is a directory",
     expectNothingMade},
    // A link whose target ends in a slash names a folder: where it names a
    // file, a plain open that may create says "Is a directory", and a file
    // named as a folder on the way says "Not a directory".
    {"LinkEndingInASlashToAFileRefused",
     Needs::kNothing,
     [](const TempDir& dir) {
       writeFile(dir / "elsewhere" / "report.txt", kEarlier);
       return linkReportTo(dir, "../elsewhere/report.txt/");
     },
     {},
     Outcome::kKept,
     "Is a directory",
     expectElsewhereReportAlone},
    {"LinkThroughAFileNamedAsAFolderRefused",
     Needs::kNothing,
     [](const TempDir& dir) {
       writeFile(dir / "elsewhere" / "report.txt", kEarlier);
       return linkReportTo(dir, "../elsewhere/report.txt/ExtensionsSupport.txt");
     },
     {},
     Outcome::kKept,
     "Not a directory",
     expectElsewhereReportAlone},
    // A folder the user may not write, and no report in it: nothing can be
    // made there.
    {"ReadOnlyFolderWithoutAReportRefused", Needs::kNothing,
     [](const TempDir& dir) {
       std::filesystem::permissions(dir / "work", perms::owner_read | perms::owner_exec |
                                                      perms::group_read | perms::group_exec |
                                                      perms::others_read | perms::others_exec);
       return std::string();
     },
     asNobody(), Outcome::kKept, "Permission denied",
     [](const TempDir& dir) {
       EXPECT_EQ(filesIn(dir / "work"), std::vector<std::string>{});
       std::filesystem::permissions(dir / "work", perms::owner_all);
     }},
    // Another user's link in /tmp is not followed: it could point root's
    // report at any file.
    {"OthersLinkInSharedFolderRefused",
     Needs::kRoot,
     [](const TempDir& dir) {
       makeShared(dir);
       writeFile(dir / "elsewhere" / "secret", "root's file\n");
       std::filesystem::create_symlink("../elsewhere/secret", dir / kReport);
       ownByNobody(dir / kReport);
       return std::string();
     },
     {},
     Outcome::kKept,
     "Permission denied (another user's link in the sticky folder {dir}/work)",
     [](const TempDir& dir) {
       EXPECT_EQ(readFile(dir / "elsewhere" / "secret"), "root's file\n");
       EXPECT_EQ(statOf(dir / "elsewhere" / "secret").st_uid, 0u);
       EXPECT_TRUE(std::filesystem::is_symlink(dir / kReport));
       EXPECT_EQ(filesIn(dir / "elsewhere"), std::vector<std::string>{"secret"});
     }},
    // Another user's FIFO in /tmp is refused at once, not waited on.
    {"OthersFifoInSharedFolderRefused", Needs::kRoot,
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
     Outcome::kKept, "Permission denied (another user's FIFO in the sticky folder {dir}/work)",
     expectFifoKept},
    // Another user's world-writable file in /tmp: root's report would be
    // theirs to forge.
    {"OthersFileInSharedFolderRefused",
     Needs::kRoot,
     [](const TempDir& dir) {
       makeShared(dir);
       writeFile(dir / kReport, kEarlier);
       std::filesystem::permissions(dir / kReport, perms::all & ~perms::owner_exec &
                                                       ~perms::group_exec & ~perms::others_exec);
       ownByNobody(dir / kReport);
       return std::string();
     },
     {},
     Outcome::kKept,
     "Permission denied (another user's file in the sticky folder {dir}/work)",
     expectNobodysReportKept},
    // Another user's link in a shared folder, in a user namespace where
    // that user and the folder's owner both show as the overflow id: not
    // taken for the folder owner's.
    {"OthersLinkInUserNamespaceRefused", Needs::kRoot,
     [](const TempDir& dir) {
       linkOfStrangerToNobodysFile(dir);
       return userNamespacesWork();
     },
     inUserNamespace(), Outcome::kKept,
     "Permission denied (another user's link in the sticky folder {dir}/work)",
     expectNobodysFileKept},
    {"OthersFifoInUserNamespaceRefused", Needs::kRoot,
     [](const TempDir& dir) {
       makeShared(dir);
       if (mkfifo((dir / kReport).c_str(), 0666) != 0) return std::string("cannot make a FIFO");
       std::filesystem::permissions(dir / kReport, perms::all & ~perms::owner_exec &
                                                       ~perms::group_exec & ~perms::others_exec);
       ownByStranger(dir / kReport);
       return userNamespacesWork();
     },
     inUserNamespace("timeout 10"), Outcome::kKept,
     "Permission denied (another user's FIFO in the sticky folder {dir}/work)", expectFifoKept},
    // A mount that follows no links: neither does the report.
    {"LinkOnNoSymfollowMountRefused",
     Needs::kRoot,
     [](const TempDir& dir) {
       if (auto skip = mountTmpfs(dir, "size=1m,nosymfollow"); !skip.empty()) return skip;
       writeFile(dir / "elsewhere" / "report.txt", kEarlier);
       std::filesystem::create_symlink("../elsewhere/report.txt", dir / kReport);
       return std::string();
     },
     {},
     Outcome::kKept,
     "Too many levels of symbolic links",
     [](const TempDir& dir) {
       tryCommand("umount " + shellQuoted(dir / "work"));
       EXPECT_EQ(readFile(dir / "elsewhere" / "report.txt"), kEarlier);
     }},
    // A group's sticky folder: a member's FIFO or file in it is another
    // user's, as in /tmp.
    {"OthersFifoInGroupStickyFolderRefused", Needs::kRoot,
     [](const TempDir& dir) {
       makeGroupShared(dir);
       if (mkfifo((dir / kReport).c_str(), 0666) != 0) return std::string("cannot make a FIFO");
       ownByNobody(dir / kReport);
       return std::string();
     },
     withWrapper("timeout 10"), Outcome::kKept,
     "Permission denied (another user's FIFO in the sticky folder {dir}/work)", expectFifoKept},
    {"OthersFileInGroupStickyFolderRefused",
     Needs::kRoot,
     [](const TempDir& dir) {
       makeGroupShared(dir);
       writeFile(dir / kReport, kEarlier);
       ownByNobody(dir / kReport);
       return std::string();
     },
     {},
     Outcome::kKept,
     "Permission denied (another user's file in the sticky folder {dir}/work)",
     expectNobodysReportKept},
    // A chain of links: the user's own link leads through another user's
    // link in a shared folder, to a file or into a folder of the user's own.
    // Every link followed is checked, not just the report's own name.
    {"OthersLinkWithinAChainRefused",
     Needs::kRoot,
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
     Outcome::kKept,
     "Permission denied (another user's link in the sticky folder {dir}/shared)",
     expectRootsSecretKept},
    {"OthersFolderLinkWithinAChainRefused",
     Needs::kRoot,
     [](const TempDir& dir) {
       makeSharedBeside(dir);
       writeFile(dir / "elsewhere" / "secret", "root's file\n");
       std::filesystem::create_symlink("../elsewhere", dir / "shared" / "d");
       ownByStranger(dir / "shared" / "d");
       std::filesystem::create_symlink("../shared/d/secret", dir / kReport);
       return std::string();
     },
     {},
     Outcome::kKept,
     "Permission denied (another user's link in the sticky folder {dir}/shared)",
     expectRootsSecretKept},
    // The user's own link to another user's FIFO in a shared folder:
    // refused at once, not waited on.
    {"OthersFifoAtTheEndOfAChainRefused", Needs::kRoot,
     [](const TempDir& dir) {
       makeSharedBeside(dir);
       if (mkfifo((dir / "shared" / "fifo").c_str(), 0666) != 0) {
         return std::string("cannot make a FIFO");
       }
       ownByNobody(dir / "shared" / "fifo");
       std::filesystem::create_symlink("../shared/fifo", dir / kReport);
       return std::string();
     },
     withWrapper("timeout 10"), Outcome::kKept,
     "Permission denied (another user's FIFO in the sticky folder {dir}/shared)",
     [](const TempDir& dir) { EXPECT_TRUE(S_ISFIFO(statOf(dir / "shared" / "fifo").st_mode)); }},
#ifdef OPEN_SPY  // where the probe runs without an emulator
    // The report is not there when the run looks, and another user's file
    // is renamed onto its name just before the run creates it: the create
    // does not open their file, and the look-up made again refuses it.
    {"OthersFileRenamedInBeforeTheCreateRefused", Needs::kRoot,
     [](const TempDir& dir) {
       makeShared(dir);
       writeFile(dir / "work" / "theirs", kEarlier);
       ownByNobody(dir / "work" / "theirs");
       return std::string();
     },
     withWrapper(std::string("env LD_PRELOAD=") + OPEN_SPY +
                 " VARNOLET_SPY_RENAME=theirs VARNOLET_SPY_WRITES=../writes"),
     Outcome::kNotTold, "Permission denied (another user's file in the sticky folder {dir}/work)",
     [](const TempDir& dir) {
       expectNobodysReportKept(dir);
       expectReportAlone(dir);
       EXPECT_EQ(readFile(dir / "writes"), std::nullopt) << "their file was opened for writing";
     }},
    // Whatever the run opens is moved away at once, every time: after three
    // tries the run gives up.
    {"PathThatKeepsChangingRefused", Needs::kNothing,
     [](const TempDir& dir) {
       writeFile(dir / kReport, kEarlier);
       return std::string();
     },
     withWrapper(std::string("env LD_PRELOAD=") + OPEN_SPY +
                 " VARNOLET_SPY_MOVE=moved VARNOLET_SPY_WRITES=../writes"),
     Outcome::kNotTold, "Permission denied (its path kept changing while it was opened)",
     [](const TempDir& dir) {
       EXPECT_EQ(filesIn(dir / "work"), std::vector<std::string>{"moved"});
       EXPECT_EQ(readFile(dir / "writes"), "opened\nopened\nopened\n") << "not three tries";
     }},
#endif
};

INSTANTIATE_TEST_SUITE_P(Refused, Guarded, testing::ValuesIn(kRefused), CaseName());

}  // namespace
