// SPDX-License-Identifier: MIT
// What stood in the report's place is respected: links, modes, umasks,
// owners, access control lists, hard links, mounts, inode flags and
// sandboxes, with the report replaced or, where replacing would lose
// something, written in place.
#include "probe_harness.h"

namespace {

// What a report's place already held, and how it is treated.
struct KeptCase {
  const char* name;
  // Sets up dir/work before the run; dir/elsewhere exists too.
  void (*prepare)(const TempDir& dir);
  RunOptions options;
  // Checks what the run left, beyond the report's new content.
  void (*check)(const TempDir& dir);
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const KeptCase& c, std::ostream* os) { *os << c.name; }

class KeptBehaviour : public testing::TestWithParam<KeptCase> {};

TEST_P(KeptBehaviour, ReportWrittenWhole) {
  const KeptCase& c = GetParam();
  if (c.options.unprivileged && geteuid() == 0 && !canRunAsNobody()) {
    SKIP_UNLESS_STRICT("cannot switch to user nobody");
  }
  TempDir dir;
  std::filesystem::create_directories(dir / "work");
  std::filesystem::create_directories(dir / "elsewhere");
  c.prepare(dir);
  const ProbeResult run = runProbe(dir, kPlainAnswers, c.options);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.report, kPlainReport);
  c.check(dir);
}

// The report's name is still a link, and the report went where it points.
void expectLinkKept(const TempDir& dir) {
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "work" / "ExtensionsSupport.txt"));
  EXPECT_EQ(filesIn(dir / "elsewhere"), std::vector<std::string>{"report.txt"});
}

RunOptions withUmask(const char* mask) {
  RunOptions options;
  options.before = std::string("umask ") + mask;
  return options;
}

const KeptCase kKept[] = {
    {"SymlinkKeptItsTargetReplaced",
     [](const TempDir& dir) {
       writeFile(dir / "elsewhere" / "report.txt", "earlier report\n");
       std::filesystem::create_symlink("../elsewhere/report.txt",
                                       dir / "work" / "ExtensionsSupport.txt");
     },
     {},
     expectLinkKept},
    {"SymlinkToAFileNotThereYet",
     [](const TempDir& dir) {
       std::filesystem::create_symlink("../elsewhere/report.txt",
                                       dir / "work" / "ExtensionsSupport.txt");
     },
     {},
     expectLinkKept},
    {"EarlierModeKept",
     [](const TempDir& dir) {
       writeFile(dir / "work" / "ExtensionsSupport.txt", "earlier report\n");
       std::filesystem::permissions(dir / "work" / "ExtensionsSupport.txt",
                                    perms::owner_read | perms::owner_write | perms::group_read);
     },
     {},
     [](const TempDir& dir) {
       EXPECT_EQ(modeOf(dir / "work" / "ExtensionsSupport.txt"),
                 perms::owner_read | perms::owner_write | perms::group_read);
       expectReportAlone(dir);
     }},
    {"NewReportUnderUmask022", [](const TempDir&) {}, withUmask("022"),
     [](const TempDir& dir) {
       EXPECT_EQ(modeOf(dir / "work" / "ExtensionsSupport.txt"),
                 perms::owner_read | perms::owner_write | perms::group_read | perms::others_read);
       expectReportAlone(dir);
     }},
    {"NewReportUnderUmask077", [](const TempDir&) {}, withUmask("077"),
     [](const TempDir& dir) {
       EXPECT_EQ(modeOf(dir / "work" / "ExtensionsSupport.txt"),
                 perms::owner_read | perms::owner_write);
       expectReportAlone(dir);
     }},
    // nobody may write the report but not the folder it stands in.
    {"ReadOnlyFolderWritableReport",
     [](const TempDir& dir) {
       writeFile(dir / "work" / "ExtensionsSupport.txt", std::string(100000, 'x'));
       std::filesystem::permissions(
           dir / "work" / "ExtensionsSupport.txt",
           perms::owner_all | perms::group_all | perms::others_read | perms::others_write);
     },
     asNobody(), expectReportAlone},
    // In a sticky folder such as /tmp, nobody may write root's world-writable
    // report but not replace it.
    {"StickyFolderOthersReport",
     [](const TempDir& dir) {
       std::filesystem::permissions(dir / "work", perms::all | perms::sticky_bit);
       writeFile(dir / "work" / "ExtensionsSupport.txt", std::string(100000, 'x'));
       std::filesystem::permissions(dir / "work" / "ExtensionsSupport.txt",
                                    perms::owner_read | perms::owner_write | perms::group_read |
                                        perms::group_write | perms::others_read |
                                        perms::others_write);
     },
     asNobody(), expectReportAlone},
};

INSTANTIATE_TEST_SUITE_P(Cases, KeptBehaviour, testing::ValuesIn(kKept), CaseName());

// Mounts a file system of the type on dir/NAME, where the report's link,
// to ../NAME/..., leads; says why where it cannot.
std::string mountAndLinkReport(const TempDir& dir, const char* type, const std::string& target) {
  const std::string folder = target.substr(3, target.find('/', 3) - 3);
  std::filesystem::create_directories(dir / folder);
  if (auto skip = tryCommand(std::string("mount -t ") + type + " varnolet-test " +
                             shellQuoted(dir / folder));
      !skip.empty()) {
    return skip;
  }
  std::filesystem::create_symlink(target, dir / kReport);
  return std::string();
}

// The report reached tracefs' marker: the trace holds its first line. Then
// unmounts what mountAndLinkReport() mounted.
void expectTraced(const TempDir& dir, const std::string& trace, const std::string& umount) {
  EXPECT_NE(readFile(dir / trace)
                .value_or("")
                .find("tracing_mark_write: Address of glBindBufferARB is 0BADF00D"),
            std::string::npos);
  tryCommand(umount + shellQuoted(dir / trace.substr(0, trace.find('/'))));
}

const GuardCase kKeptGuarded[] = {
    // ... while the user's own link there is followed.
    {"OwnLinkInSharedFolderFollowed",
     Needs::kNothing,
     [](const TempDir& dir) {
       makeShared(dir);
       writeFile(dir / "elsewhere" / "report.txt", kEarlier);
       std::filesystem::create_symlink("../elsewhere/report.txt", dir / kReport);
       return std::string();
     },
     {},
     0,
     nullptr,
     [](const TempDir& dir) {
       EXPECT_EQ(readFile(dir / "elsewhere" / "report.txt"), kPlainReport);
     }},
    // A folder on the way to the report (nobody's) is swapped for a
    // link to a folder only root may enter while the report is half
    // written: the report still goes where the run found it, keeping its
    // owner, and root's file is untouched.
    {"FolderSwappedMidRun", Needs::kRoot,
     [](const TempDir& dir) {
       std::filesystem::create_directories(dir / "theirs");
       writeFile(dir / "theirs" / "passwd", kEarlier);
       ownByNobody(dir / "theirs" / "passwd");
       ownByNobody(dir / "theirs");
       std::filesystem::create_directories(dir / "rootonly");
       std::filesystem::permissions(dir / "rootonly", perms::owner_all);
       writeFile(dir / "rootonly" / "passwd", "root's file\n");
       std::filesystem::create_symlink("../theirs/passwd", dir / kReport);
       return std::string();
     },
     [] {
       RunOptions options;
       options.midRun = [](const std::filesystem::path& dir) {
         std::filesystem::rename(dir / "theirs", dir / "theirs.old");
         std::filesystem::create_symlink("rootonly", dir / "theirs");
       };
       return options;
     }(),
     0, nullptr,
     [](const TempDir& dir) {
       EXPECT_EQ(readFile(dir / "rootonly" / "passwd"), "root's file\n");
       EXPECT_EQ(statOf(dir / "rootonly" / "passwd").st_uid, 0u);
       EXPECT_EQ(filesIn(dir / "rootonly"), std::vector<std::string>{"passwd"});
       EXPECT_EQ(readFile(dir / "theirs.old" / "passwd"), kPlainReport);
       EXPECT_EQ(statOf(dir / "theirs.old" / "passwd").st_uid, nobodyUid());
       EXPECT_EQ(filesIn(dir / "theirs.old"), std::vector<std::string>{"passwd"});
     }},
    // Root writing nobody's report in nobody's folder: written in place,
    // still nobody's, also without the capability to replace others' files.
    {"OthersReportWrittenInPlaceWithoutFowner", Needs::kRoot,
     [](const TempDir& dir) {
       makeShared(dir);
       ownByNobody(dir / "work");
       writeFile(dir / kReport, kEarlier);
       ownByNobody(dir / kReport);
       return tryCommand("setpriv --bounding-set=-fowner true");
     },
     [] {
       RunOptions options;
       options.wrapper = "setpriv --inh-caps=-fowner --bounding-set=-fowner";
       return options;
     }(),
     0, nullptr,
     [](const TempDir& dir) {
       EXPECT_EQ(readFile(dir / kReport), kPlainReport);
       EXPECT_EQ(statOf(dir / kReport).st_uid, nobodyUid());
       expectReportAlone(dir);
     }},
    // An access control list stays, and no one gains a right.
    {"AccessControlListKept",
     Needs::kNothing,
     [](const TempDir& dir) {
       writeFile(dir / kReport, kEarlier);
       std::filesystem::permissions(dir / kReport,
                                    perms::owner_read | perms::owner_write | perms::group_read);
       return tryCommand("setfacl -m u:nobody:rw " + shellQuoted(dir / kReport));
     },
     {},
     0,
     nullptr,
     [](const TempDir& dir) {
       EXPECT_EQ(aclOf(dir / kReport),
                 "user::rw-\nuser:nobody:rw-\ngroup::r--\nmask::rw-\nother::---\n\n");
       expectReportAlone(dir);
     }},
    // Both names of a file with two show the new report.
    {"SecondHardLinkUpdated",
     Needs::kNothing,
     [](const TempDir& dir) {
       writeFile(dir / kReport, kEarlier);
       std::filesystem::create_hard_link(dir / kReport, dir / "elsewhere" / "latest.txt");
       return std::string();
     },
     {},
     0,
     nullptr,
     [](const TempDir& dir) {
       EXPECT_EQ(readFile(dir / "elsewhere" / "latest.txt"), kPlainReport);
       EXPECT_EQ(statOf(dir / kReport).st_ino, statOf(dir / "elsewhere" / "latest.txt").st_ino);
       expectReportAlone(dir);
     }},
    // A file mounted over the report's name, as a container's volume is.
    {"BindMountedReportWritten",
     Needs::kRoot,
     [](const TempDir& dir) {
       writeFile(dir / "elsewhere" / "volume.txt", kEarlier);
       writeFile(dir / kReport, "");
       return tryCommand("mount --bind " + shellQuoted(dir / "elsewhere" / "volume.txt") + " " +
                         shellQuoted(dir / kReport));
     },
     {},
     0,
     nullptr,
     [](const TempDir& dir) {
       tryCommand("umount " + shellQuoted(dir / kReport));
       EXPECT_EQ(readFile(dir / "elsewhere" / "volume.txt"), kPlainReport);
       expectReportAlone(dir);
     }},
    // A folder that takes new names and loses none: written in place, and
    // no temporary file is left that could never be removed.
    {"AppendOnlyFolderNothingLeft",
     Needs::kRoot,
     [](const TempDir& dir) {
       writeFile(dir / kReport, kEarlier);
       return tryCommand("chattr +a " + shellQuoted(dir / "work"));
     },
     {},
     0,
     nullptr,
     [](const TempDir& dir) {
       tryCommand("chattr -a " + shellQuoted(dir / "work"));
       EXPECT_EQ(readFile(dir / kReport), kPlainReport);
       expectReportAlone(dir);
     }},
    // A report whose name is as long as a name may be.
    {"LongestNameReplaced",
     Needs::kNothing,
     [](const TempDir& dir) {
       const std::string name(255, 'n');
       writeFile(dir / "elsewhere" / name, kEarlier);
       std::filesystem::create_symlink("../elsewhere/" + name, dir / kReport);
       return std::string();
     },
     {},
     0,
     nullptr,
     [](const TempDir& dir) {
       EXPECT_EQ(readFile(dir / "elsewhere" / std::string(255, 'n')), kPlainReport);
       EXPECT_EQ(filesIn(dir / "elsewhere"), std::vector<std::string>{std::string(255, 'n')});
     }},
    // The report a link to /dev/stdout, which the caller appends to a log:
    // the log is emptied and holds the report alone, as a plain open leaves
    // it.
    {"LinkToStandardOutputAppendedToALog", Needs::kNothing,
     [](const TempDir& dir) {
       std::filesystem::create_symlink("/dev/stdout", dir / kReport);
       std::string log;
       for (int line = 0; line < 100; ++line) log += "an earlier line of the log\n";
       writeFile(dir / "log", log);
       return std::string();
     },
     [] {
       RunOptions options;
       options.stdoutRedirect = ">>../log";
       return options;
     }(),
     0, nullptr, [](const TempDir& dir) { EXPECT_EQ(readFile(dir / "log"), kPlainReport); }},
    // A default access control list of the folder gives the new report no
    // right that the earlier one did not give.
    {"FolderDefaultAclNotInherited",
     Needs::kRoot,
     [](const TempDir& dir) {
       writeFile(dir / kReport, kEarlier);
       std::filesystem::permissions(dir / kReport, perms::owner_read | perms::owner_write |
                                                       perms::group_read | perms::group_write);
       EXPECT_EQ(chown((dir / kReport).c_str(), 0, kUsers), 0);
       return tryCommand("setfacl -d -m u:nobody:rw " + shellQuoted(dir / "work"));
     },
     {},
     0,
     nullptr,
     [](const TempDir& dir) {
       EXPECT_EQ(aclOf(dir / kReport), "user::rw-\ngroup::rw-\nother::---\n\n");
       EXPECT_EQ(statOf(dir / kReport).st_gid, kUsers);
       expectEarlierReplaced(dir);
     }},
    // The report's mode changed while the run writes it: the new mode holds.
    {"ModeChangedDuringTheRunKept", Needs::kNothing,
     [](const TempDir& dir) {
       writeFile(dir / kReport, kEarlier);
       std::filesystem::permissions(dir / kReport, perms::owner_read | perms::owner_write |
                                                       perms::group_read | perms::others_read);
       return std::string();
     },
     [] {
       RunOptions options;
       options.midRun = [](const std::filesystem::path& dir) {
         std::filesystem::permissions(dir / kReport, perms::owner_read | perms::owner_write);
       };
       return options;
     }(),
     0, nullptr,
     [](const TempDir& dir) {
       EXPECT_EQ(modeOf(dir / kReport), perms::owner_read | perms::owner_write);
       expectEarlierReplaced(dir);
     }},
    // Inode flags (no dump, no access times) stay with the report.
    {"InodeFlagsKept",
     Needs::kNothing,
     [](const TempDir& dir) {
       writeFile(dir / kReport, kEarlier);
       return tryCommand("chattr +d +A " + shellQuoted(dir / kReport));
     },
     {},
     0,
     nullptr,
     [](const TempDir& dir) {
       EXPECT_EQ(inodeFlagsOf(dir / kReport) & (FS_NODUMP_FL | FS_NOATIME_FL),
                 FS_NODUMP_FL | FS_NOATIME_FL);
       expectEarlierReplaced(dir);
     }},
#ifdef OPEN_SPY  // where the probe runs without an emulator
    // A sandbox that forbids removing files, or making them: written in
    // place, and nothing is left beside it.
    {"SandboxWithoutRemovingWritesInPlace", Needs::kNothing,
     [](const TempDir& dir) {
       writeFile(dir / kReport, kEarlier);
       return tryCommand(std::string(LANDLOCK_RUN) + " remove-file true");
     },
     withWrapper(std::string(LANDLOCK_RUN) + " remove-file"), 0, nullptr, expectEarlierReplaced},
    {"SandboxWithoutMakingFilesWritesInPlace", Needs::kNothing,
     [](const TempDir& dir) {
       writeFile(dir / kReport, kEarlier);
       return tryCommand(std::string(LANDLOCK_RUN) + " make-reg true");
     },
     withWrapper(std::string(LANDLOCK_RUN) + " make-reg"), 0, nullptr, expectEarlierReplaced},
#endif
    // A link through an automount point not yet mounted (debugfs mounts
    // tracefs on "tracing" when it is first looked up) is followed, as the
    // kernel follows it.
    {"LinkThroughAnAutomountPointFollowed",
     Needs::kRoot,
     [](const TempDir& dir) {
       return mountAndLinkReport(dir, "debugfs", "../debug/tracing/trace_marker");
     },
     {},
     0,
     nullptr,
     [](const TempDir& dir) { expectTraced(dir, "debug/tracing/trace", "umount -R "); }},
    // A regular file that takes writes but cannot seek (tracefs'
    // trace_marker; some proc, sys and FUSE files) gets the report in order,
    // as a plain write gives it.
    {"FileThatCannotSeekWritten",
     Needs::kRoot,
     [](const TempDir& dir) { return mountAndLinkReport(dir, "tracefs", "../trace/trace_marker"); },
     {},
     0,
     nullptr,
     [](const TempDir& dir) { expectTraced(dir, "trace/trace", "umount "); }},
#ifndef VARNOLET_SANITIZED  // the sanitizers' run-time needs /proc
    // Without /proc nothing tells whether a user namespace hides ids: the
    // user nobody, whose id is the overflow id, still follows its own link
    // in a shared folder to its own file.
    {"WithoutProcOverflowUsersOwnLinkFollowed", Needs::kRoot,
     [](const TempDir& dir) {
       makeShared(dir);
       writeFile(dir / "elsewhere" / "report.txt", kEarlier);
       ownByNobody(dir / "elsewhere" / "report.txt");
       std::filesystem::create_symlink("../elsewhere/report.txt", dir / kReport);
       ownByNobody(dir / kReport);
       return tryCommand("unshare --mount --propagation private umount /proc");
     },
     [] {
       RunOptions options = asNobody();
       options.nobodyAfterWrapper = true;
       options.wrapper =
           "unshare --mount --propagation private sh -c 'umount /proc && exec \"$0\" \"$@\"'";
       return options;
     }(),
     0, nullptr,
     [](const TempDir& dir) {
       EXPECT_EQ(readFile(dir / "elsewhere" / "report.txt"), kPlainReport);
     }},
#endif
};

INSTANTIATE_TEST_SUITE_P(Kept, Guarded, testing::ValuesIn(kKeptGuarded), CaseName());

// The report's name a link to /dev/stdout: the report goes to standard
// output, a pipe here, as a plain open would send it, whole, after the
// console line.
TEST(Guarded, LinkToStandardOutputWritesThere) {
  TempDir dir;
  std::filesystem::create_directories(dir / "work");
  std::filesystem::create_symlink("/dev/stdout", dir / kReport);
  writeAnswers(dir / "platform", kPlainAnswers);
  const std::string command =
      "cd " + shellQuoted(dir / "work") + " && { " +
      probeCommand(STANDIN_PROBE, dir / "platform", {}) + " 2>" + shellQuoted(dir / "err") +
      "; echo $? >" + shellQuoted(dir / "status") + "; } | cat >" + shellQuoted(dir / "out");
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(readFile(dir / "status"), "0\n");
  EXPECT_EQ(readFile(dir / "err"), "");
  EXPECT_EQ(readFile(dir / "out"), "0\n" + kPlainReport);
}

}  // namespace
