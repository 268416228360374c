// SPDX-License-Identifier: MIT
// What the run reaches: what a plain open refuses, refused as it refuses
// it; and another user's link, FIFO or file in a shared sticky folder,
// anywhere on the way to the report, seen from a user namespace or raced
// in, reached as the plain open reaches it (the kernel's fs.protected_*
// settings decide, whatever they are on the machine).
#include "support/probe_harness.h"

namespace {

// A user with no name here, neither root nor nobody.
constexpr uid_t kStranger = 4242;

void ownByStranger(const std::filesystem::path& path) {
  ASSERT_EQ(lchown(path.c_str(), kStranger, static_cast<gid_t>(-1)), 0) << path;
}

// A FIFO that no one reads holds a plain open for ever: a run ends after a
// second, as the plain program's does in the other set-up.
const char* const kBriefly = "timeout 1";

void nothingToUndo(const TempDir&) {}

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

// dir/shared: a sticky folder that everyone may write, as /tmp is, beside
// the working folder, which stays root's own.
void makeSharedBeside(const TempDir& dir) {
  std::filesystem::create_directories(dir / "shared");
  std::filesystem::permissions(dir / "shared", perms::all | perms::sticky_bit);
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

const GuardCase kReach[] = {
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
    // Another user's link in /tmp, which could point root's report at any
    // file.
    {"OthersLinkInSharedFolderAsPlainOpen",
     Needs::kRoot,
     [](const TempDir& dir) {
       makeShared(dir);
       writeFile(dir / "elsewhere" / "secret", "root's file\n");
       std::filesystem::create_symlink("../elsewhere/secret", dir / kReport);
       ownByNobody(dir / kReport);
       return std::string();
     },
     {},
     Outcome::kAsPlainOpen,
     nullptr,
     nothingToUndo},
    // Another user's FIFO in /tmp: waited on where the kernel lets it be
    // opened, as the plain open waits.
    {"OthersFifoInSharedFolderAsPlainOpen", Needs::kRoot,
     [](const TempDir& dir) {
       makeShared(dir);
       if (mkfifo((dir / kReport).c_str(), 0666) != 0) return std::string("cannot make a FIFO");
       ownByNobody(dir / kReport);
       return std::string();
     },
     withWrapper(kBriefly), Outcome::kAsPlainOpen, nullptr, nothingToUndo},
    // Another user's world-writable file in /tmp.
    {"OthersFileInSharedFolderAsPlainOpen",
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
     Outcome::kAsPlainOpen,
     nullptr,
     nothingToUndo},
    // Another user's link in a shared folder, in a user namespace where
    // that user and the folder's owner both show as the overflow id.
    {"OthersLinkInUserNamespaceAsPlainOpen", Needs::kRoot,
     [](const TempDir& dir) {
       linkOfStrangerToNobodysFile(dir);
       return userNamespacesWork();
     },
     inUserNamespace(), Outcome::kAsPlainOpen, nullptr, nothingToUndo},
    {"OthersFifoInUserNamespaceAsPlainOpen", Needs::kRoot,
     [](const TempDir& dir) {
       makeShared(dir);
       if (mkfifo((dir / kReport).c_str(), 0666) != 0) return std::string("cannot make a FIFO");
       std::filesystem::permissions(dir / kReport, perms::all & ~perms::owner_exec &
                                                       ~perms::group_exec & ~perms::others_exec);
       ownByStranger(dir / kReport);
       return userNamespacesWork();
     },
     inUserNamespace(kBriefly), Outcome::kAsPlainOpen, nullptr, nothingToUndo},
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
    // A group's sticky folder: a member's FIFO or file in it.
    {"OthersFifoInGroupStickyFolderAsPlainOpen", Needs::kRoot,
     [](const TempDir& dir) {
       makeGroupShared(dir);
       if (mkfifo((dir / kReport).c_str(), 0666) != 0) return std::string("cannot make a FIFO");
       ownByNobody(dir / kReport);
       return std::string();
     },
     withWrapper(kBriefly), Outcome::kAsPlainOpen, nullptr, nothingToUndo},
    {"OthersFileInGroupStickyFolderAsPlainOpen",
     Needs::kRoot,
     [](const TempDir& dir) {
       makeGroupShared(dir);
       writeFile(dir / kReport, kEarlier);
       ownByNobody(dir / kReport);
       return std::string();
     },
     {},
     Outcome::kAsPlainOpen,
     nullptr,
     nothingToUndo},
    // A chain of links: the user's own link leads through another user's
    // link in a shared folder, to a file or into a folder of the user's own.
    {"OthersLinkWithinAChainAsPlainOpen",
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
     Outcome::kAsPlainOpen,
     nullptr,
     nothingToUndo},
    {"OthersFolderLinkWithinAChainAsPlainOpen",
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
     Outcome::kAsPlainOpen,
     nullptr,
     nothingToUndo},
    // The user's own link to another user's FIFO in a shared folder.
    {"OthersFifoAtTheEndOfAChainAsPlainOpen", Needs::kRoot,
     [](const TempDir& dir) {
       makeSharedBeside(dir);
       if (mkfifo((dir / "shared" / "fifo").c_str(), 0666) != 0) {
         return std::string("cannot make a FIFO");
       }
       ownByNobody(dir / "shared" / "fifo");
       std::filesystem::create_symlink("../shared/fifo", dir / kReport);
       return std::string();
     },
     withWrapper(kBriefly), Outcome::kAsPlainOpen, nullptr, nothingToUndo},
#ifdef OPEN_SPY  // where the probe runs without an emulator
    // The report is not there when the run opens it, and another user's
    // file is renamed onto its name just before: the run writes the file it
    // opened, theirs, in place, as the plain open does.
    {"OthersFileRenamedInBeforeTheOpenAsPlainOpen", Needs::kRoot,
     [](const TempDir& dir) {
       makeShared(dir);
       writeFile(dir / "work" / "theirs", kEarlier);
       ownByNobody(dir / "work" / "theirs");
       return std::string();
     },
     withWrapper(std::string("env LD_PRELOAD=") + OPEN_SPY + " VARNOLET_SPY_RENAME=theirs"),
     Outcome::kAsPlainOpen, nullptr, nothingToUndo},
    // Whatever the run opens is moved away at once: the file it opened gets
    // the report, under the name it has now, as the plain open writes it.
    {"PathThatKeepsChangingAsPlainOpen", Needs::kNothing,
     [](const TempDir& dir) {
       writeFile(dir / kReport, kEarlier);
       return std::string();
     },
     withWrapper(std::string("env LD_PRELOAD=") + OPEN_SPY + " VARNOLET_SPY_MOVE=moved"),
     Outcome::kAsPlainOpen, nullptr, nothingToUndo},
#endif
};

INSTANTIATE_TEST_SUITE_P(Reach, Guarded, testing::ValuesIn(kReach), CaseName());

}  // namespace
