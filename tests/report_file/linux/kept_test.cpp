// SPDX-License-Identifier: MIT
// What stood in the report's place is respected: links, modes, umasks,
// owners, access control lists, hard links, mounts, inode flags and
// sandboxes, with the report replaced or, where replacing would lose
// something, written in place.
#include <linux/fs.h>
#include <sys/ioctl.h>

#include <csignal>
#include <ctime>

#include "support/probe_harness.h"

namespace {

// The access control list of a file, as getfacl lists it.
std::string aclOf(const std::filesystem::path& path) {
  std::string listing;
  if (FILE* pipe = popen(("getfacl -cp " + shellQuoted(path) + " 2>&1").c_str(), "r")) {
    for (int c; (c = std::fgetc(pipe)) != EOF;) listing += static_cast<char>(c);
    pclose(pipe);
  }
  return listing;
}

// The file's inode flags, as lsattr shows them.
int inodeFlagsOf(const std::filesystem::path& path) {
  int flags = 0;
  const int fd = open(path.c_str(), O_RDONLY);
  EXPECT_NE(fd, -1) << path;
  EXPECT_EQ(ioctl(fd, FS_IOC_GETFLAGS, &flags), 0) << path;
  close(fd);
  return flags;
}

#ifdef OPEN_SPY  // the rows that use it run without an emulator
std::string prepareEarlier(const TempDir& dir) {
  writeFile(dir / kReport, kEarlier);
  return std::string();
}

// An earlier report with a second name, which is written in place.
std::string prepareLinkedEarlier(const TempDir& dir) {
  writeFile(dir / kReport, kEarlier);
  std::filesystem::create_hard_link(dir / kReport, dir / "elsewhere" / "also.txt");
  return std::string();
}

// The file's extended attributes of FS_IOC_FSGETXATTR (XFS, ext4).
struct fsxattr extendedOf(const std::filesystem::path& path) {
  struct fsxattr attributes = {};
  const int fd = open(path.c_str(), O_RDONLY);
  EXPECT_NE(fd, -1) << path;
  EXPECT_EQ(ioctl(fd, FS_IOC_FSGETXATTR, &attributes), 0) << path;
  close(fd);
  return attributes;
}

// The file's project id (XFS, ext4 with projects).
unsigned projectOf(const std::filesystem::path& path) { return extendedOf(path).fsx_projid; }

// The file's extent-size hint (XFS), in bytes.
unsigned extentSizeOf(const std::filesystem::path& path) { return extendedOf(path).fsx_extsize; }
#endif

// Mounts an exFAT image (through FUSE, with the mount options after a
// comma) on dir/work, holding a report spelt in small letters.
std::string mountExfatWithReport(const TempDir& dir, const std::string& options) {
  if (std::system("command -v mkfs.exfat >/dev/null && command -v mount.exfat-fuse "
                  ">/dev/null") != 0) {
    return "mkfs.exfat or mount.exfat-fuse is not installed";
  }
  const std::string image = shellQuoted(dir / "exfat.img");
  if (auto skip = tryCommand("truncate -s 16M " + image + " && mkfs.exfat " + image);
      !skip.empty()) {
    return skip;
  }
  if (auto skip = tryCommand("mount -t exfat-fuse -o loop" + options + " " + image + " " +
                             shellQuoted(dir / "work"));
      !skip.empty()) {
    return skip;
  }
  writeFile(dir / "work" / "extensionssupport.txt", kEarlier);
  return std::string();
}

void expectExfatSpellingKept(const TempDir& dir) {
  EXPECT_EQ(filesIn(dir / "work"), std::vector<std::string>{"extensionssupport.txt"});
  EXPECT_EQ(readFile(dir / "work" / "extensionssupport.txt"), kPlainReport);
  unmount(dir);
}

// The report's name is still a link, and the report went where it points.
void expectLinkKept(const TempDir& dir) {
  EXPECT_TRUE(std::filesystem::is_symlink(dir / kReport));
  EXPECT_EQ(readFile(dir / "elsewhere" / "report.txt"), kPlainReport);
  EXPECT_EQ(filesIn(dir / "elsewhere"), std::vector<std::string>{"report.txt"});
}

// nobody's link in the report's place, to an earlier report elsewhere.
std::string nobodysLinkToAnEarlierReport(const TempDir& dir) {
  writeFile(dir / "elsewhere" / "report.txt", kEarlier);
  std::filesystem::create_symlink("../elsewhere/report.txt", dir / kReport);
  ownByNobody(dir / kReport);
  return std::string();
}

RunOptions withUmask(const char* mask) {
  RunOptions options;
  options.before = std::string("umask ") + mask;
  return options;
}

// The new report, with the mode given, and nothing else.
void expectNewReportWithMode(const TempDir& dir, perms mode) {
  EXPECT_EQ(modeOf(dir / kReport), mode);
  expectNewReportAlone(dir);
}

// A world-writable report of root's, written by nobody.
std::string rootsWorldWritableReport(const TempDir& dir) {
  writeFile(dir / kReport, std::string(100000, 'x'));
  std::filesystem::permissions(dir / kReport, perms::owner_read | perms::owner_write |
                                                  perms::group_read | perms::group_write |
                                                  perms::others_read | perms::others_write);
  return std::string();
}

// Holds a read lease on the file, as the kernel's NFS server and Samba do,
// in a process of its own that gives the lease up 0.1 s after the kernel
// asks for it; returns once the lease is held, or says why it cannot be.
std::string holdReadLease(const std::filesystem::path& file) {
  int ready[2];
  if (pipe(ready) != 0) return "cannot make a pipe";
  const pid_t holder = fork();
  if (holder == 0) {
    // A grandchild holds it, so that no one need wait for it to end.
    if (fork() != 0) _exit(0);
    sigset_t asked;
    sigemptyset(&asked);
    sigaddset(&asked, SIGIO);
    sigprocmask(SIG_BLOCK, &asked, nullptr);
    const int fd = open(file.c_str(), O_RDONLY);
    const char held = fd != -1 && fcntl(fd, F_SETLEASE, F_RDLCK) == 0 ? 'y' : 'n';
    if (write(ready[1], &held, 1) != 1 || held != 'y') _exit(1);
    const struct timespec wait = {30, 0};
    sigtimedwait(&asked, nullptr, &wait);
    const struct timespec later = {0, 100000000};
    nanosleep(&later, nullptr);
    fcntl(fd, F_SETLEASE, F_UNLCK);
    _exit(0);
  }
  close(ready[1]);
  char held = 'n';
  const bool told = holder != -1 && read(ready[0], &held, 1) == 1;
  close(ready[0]);
  if (holder != -1) waitpid(holder, nullptr, 0);
  return told && held == 'y' ? std::string() : "cannot take a read lease (fs.leases-enable off?)";
}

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
  return linkReportTo(dir, target);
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

// nobody's report in nobody's folder.
std::string nobodysReport(const TempDir& dir) {
  ownByNobody(dir / "work");
  writeFile(dir / kReport, kEarlier);
  ownByNobody(dir / kReport);
  return std::string();
}

// Runs as nobody, with change made while the run is under way.
RunOptions asNobodyWhile(void (*change)(const std::filesystem::path& dir)) {
  RunOptions options = asNobody();
  options.midRun = change;
  return options;
}

const GuardCase kKeptGuarded[] = {
    {"SymlinkStaysItsTargetReplaced",
     Needs::kNothing,
     [](const TempDir& dir) {
       writeFile(dir / "elsewhere" / "report.txt", kEarlier);
       std::filesystem::create_symlink("../elsewhere/report.txt", dir / kReport);
       return std::string();
     },
     {},
     Outcome::kReplaced,
     nullptr,
     expectLinkKept},
    {"SymlinkToAFileNotThereYet",
     Needs::kNothing,
     [](const TempDir& dir) {
       std::filesystem::create_symlink("../elsewhere/report.txt", dir / kReport);
       return std::string();
     },
     {},
     Outcome::kMade,
     nullptr,
     expectLinkKept},
    {"ReplacedWithTheEarlierMode",
     Needs::kNothing,
     [](const TempDir& dir) {
       writeFile(dir / kReport, kEarlier);
       std::filesystem::permissions(dir / kReport,
                                    perms::owner_read | perms::owner_write | perms::group_read);
       return std::string();
     },
     {},
     Outcome::kReplaced,
     nullptr,
     [](const TempDir& dir) {
       expectNewReportWithMode(dir, perms::owner_read | perms::owner_write | perms::group_read);
     }},
    {"NewReportUnderUmask022", Needs::kNothing, [](const TempDir&) { return std::string(); },
     withUmask("022"), Outcome::kMade, nullptr,
     [](const TempDir& dir) {
       expectNewReportWithMode(
           dir, perms::owner_read | perms::owner_write | perms::group_read | perms::others_read);
     }},
    {"NewReportUnderUmask077", Needs::kNothing, [](const TempDir&) { return std::string(); },
     withUmask("077"), Outcome::kMade, nullptr,
     [](const TempDir& dir) {
       expectNewReportWithMode(dir, perms::owner_read | perms::owner_write);
     }},
    // nobody may write root's report but not the folder it stands in.
    {"OthersReportInAFolderTheRunMayNotWrite", Needs::kRoot, rootsWorldWritableReport, asNobody(),
     Outcome::kWrittenInPlace, nullptr, expectNewReportAlone},
    // The user's own report in a folder the user may not write: written
    // in place, as a plain open writes it.
    {"OwnReportInAReadOnlyFolderWrittenInPlace", Needs::kNothing,
     [](const TempDir& dir) {
       writeFile(dir / kReport, kEarlier);
       if (geteuid() == 0) ownByNobody(dir / kReport);
       std::filesystem::permissions(dir / "work", perms::owner_read | perms::owner_exec |
                                                      perms::group_read | perms::group_exec |
                                                      perms::others_read | perms::others_exec);
       return std::string();
     },
     asNobody(), Outcome::kWrittenInPlace, nullptr,
     [](const TempDir& dir) {
       std::filesystem::permissions(dir / "work", perms::owner_all);
       expectNewReportAlone(dir);
     }},
    // In a sticky folder such as /tmp, nobody may write root's world-writable
    // report but not replace it.
    {"OthersReportInAStickyFolderWrittenInPlace", Needs::kRoot,
     [](const TempDir& dir) {
       makeShared(dir);
       return rootsWorldWritableReport(dir);
     },
     asNobody(), Outcome::kWrittenInPlace, nullptr, expectNewReportAlone},
    // A folder that everyone may write but without the sticky bit is not
    // shared in the rule's sense: another user's link there is followed, as
    // the plain open follows it.
    {"OthersLinkInAWritableFolderWithoutStickyBitFollowed",
     Needs::kRoot,
     [](const TempDir& dir) {
       std::filesystem::permissions(dir / "work", perms::all);
       return nobodysLinkToAnEarlierReport(dir);
     },
     {},
     Outcome::kReplaced,
     nullptr,
     expectLinkKept},
    // Links are guarded only in sticky folders that others may write; in
    // one that only a group may write, a member's link is followed, as the
    // plain open follows it.
    {"OthersLinkInAGroupStickyFolderFollowed",
     Needs::kRoot,
     [](const TempDir& dir) {
       makeGroupShared(dir);
       return nobodysLinkToAnEarlierReport(dir);
     },
     {},
     Outcome::kReplaced,
     nullptr,
     expectLinkKept},
    // Another program holds a read lease on the report: asked to, it gives
    // it up, and the run waits for that, as a plain open waits.
    {"ReadLeaseWaitedOut",
     Needs::kNothing,
     [](const TempDir& dir) {
       writeFile(dir / kReport, kEarlier);
       return holdReadLease(dir / kReport);
     },
     {},
     Outcome::kReplaced,
     nullptr,
     expectNewReportAlone},
    // A container running as nobody, which the user namespace maps: the
    // overflow id is a real user there, whose own report in /tmp is its own.
    {"OverflowUsersOwnReportInAContainerReplaced", Needs::kRoot,
     [](const TempDir& dir) {
       makeShared(dir);
       writeFile(dir / kReport, kEarlier);
       ownByNobody(dir / kReport);
       return userNamespacesWork();
     },
     inUserNamespace(), Outcome::kReplaced, nullptr,
     [](const TempDir& dir) {
       EXPECT_EQ(statOf(dir / kReport).st_uid, nobodyUid());
       expectNewReportAlone(dir);
     }},
    // A report that the overflow user makes there itself is its own too.
    {"OverflowUserMakesItsReportInAContainer", Needs::kRoot,
     [](const TempDir& dir) {
       makeShared(dir);
       return userNamespacesWork();
     },
     inUserNamespace(), Outcome::kMade, nullptr,
     [](const TempDir& dir) {
       EXPECT_EQ(statOf(dir / kReport).st_uid, nobodyUid());
       expectNewReportAlone(dir);
     }},
    // There, a sticky folder mounted read-only, with the user's own link to
    // a file it may write in a folder it may not: the link is followed, as
    // a plain open follows it, and the file written in place.
    {"OverflowUsersLinkOnAReadOnlyMountFollowed", Needs::kRoot,
     [](const TempDir& dir) {
       std::filesystem::create_directories(dir / "shared");
       std::filesystem::permissions(dir / "shared", perms::all | perms::sticky_bit);
       writeFile(dir / "elsewhere" / "target", kEarlier);
       ownByNobody(dir / "elsewhere" / "target");
       std::filesystem::create_symlink("../elsewhere/target",
                                       dir / "shared" / "ExtensionsSupport.txt");
       ownByNobody(dir / "shared" / "ExtensionsSupport.txt");
       if (auto skip = userNamespacesWork(); !skip.empty()) return skip;
       return tryCommand("mount --bind " + shellQuoted(dir / "shared") + " " +
                         shellQuoted(dir / "work") + " && mount -o remount,bind,ro " +
                         shellQuoted(dir / "work"));
     },
     inUserNamespace(), Outcome::kWrittenInPlace, nullptr,
     [](const TempDir& dir) {
       EXPECT_EQ(readFile(dir / "elsewhere" / "target"), kPlainReport);
       unmount(dir);
     }},
#ifdef OPEN_SPY  // where the probe runs without an emulator: qemu-user passes no
                 // project ioctl (FS_IOC_FSGETXATTR) on
    // XFS: a folder that passes its project on (chattr +P) to new files
    // does not give its project to a report that had another, 0 included.
    // XFS takes no file of another project into such a folder (EXDEV), so
    // the report is written in place.
    {"ProjectIdZeroInAFolderThatPassesItsOwnOnWrittenInPlace",
     Needs::kRoot,
     [](const TempDir& dir) {
       if (auto skip = mountLoop(dir, "xfs", 300, "-q"); !skip.empty()) return skip;
       writeFile(dir / kReport, kEarlier);
       return tryCommand("chattr -p 42 +P " + shellQuoted(dir / "work"));
     },
     {},
     Outcome::kWrittenInPlace,
     nullptr,
     [](const TempDir& dir) {
       EXPECT_EQ(projectOf(dir / kReport), 0u);
       expectNewReportAlone(dir);
       unmount(dir);
     }},
    // And one with a project of its own keeps it, written in place: a new
    // file would not get it.
    // An XFS folder whose extent-size hint a new file would get, and the
    // report lacks: written in place, the report without the hint.
    {"FolderExtentSizeHintNotGivenToTheReport",
     Needs::kRoot,
     [](const TempDir& dir) {
       if (auto skip = mountLoop(dir, "xfs", 300, "-q"); !skip.empty()) return skip;
       writeFile(dir / kReport, kEarlier);
       return tryCommand("xfs_io -c 'extsize 1m' " + shellQuoted(dir / "work"));
     },
     {},
     Outcome::kWrittenInPlace,
     nullptr,
     [](const TempDir& dir) {
       EXPECT_EQ(extentSizeOf(dir / kReport), 0u);
       expectNewReportAlone(dir);
       unmount(dir);
     }},
    {"ProjectIdOfItsOwnWrittenInPlace",
     Needs::kRoot,
     [](const TempDir& dir) {
       if (auto skip = mountLoop(dir, "xfs", 300, "-q"); !skip.empty()) return skip;
       writeFile(dir / kReport, kEarlier);
       return tryCommand("chattr -p 7 " + shellQuoted(dir / kReport));
     },
     {},
     Outcome::kWrittenInPlace,
     nullptr,
     [](const TempDir& dir) {
       EXPECT_EQ(projectOf(dir / kReport), 7u);
       expectNewReportAlone(dir);
       unmount(dir);
     }},
#endif
    // A file system that shows the run's own files as another user's (NFS
    // with root squashed, FUSE with owners mapped, here bindfs), in a sticky
    // folder that others may write: the report the run makes there is its
    // own, whoever it shows as.
    {"ReportTheRunMadeIsItsOwnWhoeverItShowsAs",
     Needs::kRoot,
     [](const TempDir& dir) {
       if (std::system("command -v bindfs >/dev/null") != 0) return std::string("no bindfs");
       std::filesystem::create_directories(dir / "source");
       std::filesystem::permissions(dir / "source", perms::all | perms::sticky_bit);
       EXPECT_EQ(chown((dir / "source").c_str(), 4242, 0), 0);
       return tryCommand("bindfs --map=0/" + std::to_string(nobodyUid()) + " " +
                         shellQuoted(dir / "source") + " " + shellQuoted(dir / "work"));
     },
     {},
     Outcome::kMade,
     nullptr,
     [](const TempDir& dir) {
       EXPECT_EQ(statOf(dir / kReport).st_uid, nobodyUid());
       expectNewReportAlone(dir);
       unmount(dir);
     }},
    // A file system that ignores case (exFAT, here through FUSE): the
    // report keeps the folder's spelling of its name, as a plain open
    // keeps it, written in place (FUSE's exFAT gives a file a new inode
    // number under each spelling, so the identity cannot tell).
    {"CaseIgnoringFolderKeepsItsSpelling",
     Needs::kRoot,
     [](const TempDir& dir) { return mountExfatWithReport(dir, ""); },
     {},
     Outcome::kNotTold,
     nullptr,
     expectExfatSpellingKept},
    // Spelt there as the run spells it: replaced, as anywhere else.
    {"CaseIgnoringFolderSpellingItAsTheRunReplaced",
     Needs::kRoot,
     [](const TempDir& dir) {
       const std::string skip = mountExfatWithReport(dir, "");
       if (skip.empty())
         std::filesystem::rename(dir / "work" / "extensionssupport.txt", dir / kReport);
       return skip;
     },
     {},
     Outcome::kReplaced,
     nullptr,
     [](const TempDir& dir) {
       expectNewReportAlone(dir);
       unmount(dir);
     }},
    // Where the user may not list that folder (it may write there), the
    // spelling cannot be told: written in place, which keeps it.
    {"CaseIgnoringFolderThatCannotBeListedKeepsItsSpelling", Needs::kRoot,
     [](const TempDir& dir) {
       return mountExfatWithReport(dir,
                                   ",dmask=0444,allow_other,uid=" + std::to_string(nobodyUid()));
     },
     asNobody(), Outcome::kNotTold, nullptr, expectExfatSpellingKept},
    // In a shared sticky folder, the user's own link is followed.
    {"OwnLinkInSharedFolderFollowed",
     Needs::kNothing,
     [](const TempDir& dir) {
       makeShared(dir);
       writeFile(dir / "elsewhere" / "report.txt", kEarlier);
       std::filesystem::create_symlink("../elsewhere/report.txt", dir / kReport);
       return std::string();
     },
     {},
     Outcome::kReplaced,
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
     Outcome::kNotTold, nullptr,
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
     Outcome::kWrittenInPlace, nullptr,
     [](const TempDir& dir) {
       EXPECT_EQ(readFile(dir / kReport), kPlainReport);
       EXPECT_EQ(statOf(dir / kReport).st_uid, nobodyUid());
       expectReportAlone(dir);
     }},
    // An access control list stays, and no one gains a right.
    {"AccessControlListWrittenInPlace",
     Needs::kNothing,
     [](const TempDir& dir) {
       writeFile(dir / kReport, kEarlier);
       std::filesystem::permissions(dir / kReport,
                                    perms::owner_read | perms::owner_write | perms::group_read);
       return tryCommand("setfacl -m u:nobody:rw " + shellQuoted(dir / kReport));
     },
     {},
     Outcome::kWrittenInPlace,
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
     Outcome::kWrittenInPlace,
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
     Outcome::kWrittenInPlace,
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
     Outcome::kWrittenInPlace,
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
     Outcome::kReplaced,
     nullptr,
     [](const TempDir& dir) {
       EXPECT_EQ(readFile(dir / "elsewhere" / std::string(255, 'n')), kPlainReport);
       EXPECT_EQ(filesIn(dir / "elsewhere"), std::vector<std::string>{std::string(255, 'n')});
     }},
    // The report a link to /dev/stdout, which the caller appends to a log,
    // as `{ varnolet; echo after; } >>log` does: the log is emptied and
    // holds the report, as a plain open leaves it, and is still the file
    // that the caller writes on to.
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
       options.wrapper = "sh -c '\"$0\" \"$@\"; status=$?; echo after; exit $status'";
       return options;
     }(),
     Outcome::kNotTold, nullptr,
     [](const TempDir& dir) { EXPECT_EQ(readFile(dir / "log"), kPlainReport + "after\n"); }},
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
     Outcome::kReplaced,
     nullptr,
     [](const TempDir& dir) {
       EXPECT_EQ(aclOf(dir / kReport), "user::rw-\ngroup::rw-\nother::---\n\n");
       EXPECT_EQ(statOf(dir / kReport).st_gid, kUsers);
       expectNewReportAlone(dir);
     }},
    // The report's mode changed while the run writes it: the new mode holds.
    {"ReplacedWithTheModeChangedDuringTheRun", Needs::kNothing,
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
     Outcome::kReplaced, nullptr,
     [](const TempDir& dir) {
       EXPECT_EQ(modeOf(dir / kReport), perms::owner_read | perms::owner_write);
       expectNewReportAlone(dir);
     }},
    // Inode flags (no dump, no access times) stay with the report, written
    // in place: a new file would not get them.
    {"InodeFlagsWrittenInPlace",
     Needs::kNothing,
     [](const TempDir& dir) {
       writeFile(dir / kReport, kEarlier);
       return tryCommand("chattr +d +A " + shellQuoted(dir / kReport));
     },
     {},
     Outcome::kWrittenInPlace,
     nullptr,
     [](const TempDir& dir) {
       EXPECT_EQ(inodeFlagsOf(dir / kReport) & (FS_NODUMP_FL | FS_NOATIME_FL),
                 FS_NODUMP_FL | FS_NOATIME_FL);
       expectNewReportAlone(dir);
     }},
    // What changes between the open at the start and the end of the run,
    // held to the plain open, which asked for its rights once, at the start:
    // the report's mode, owner, access control list or flags, the folder's
    // mode, a read-only mount over the report. The run writes through what
    // it opened at the start, as the plain open does.
    {"LinkedReportMadeReadOnlyDuringTheRunAsPlainOpen", Needs::kRoot,
     [](const TempDir& dir) {
       nobodysReport(dir);
       std::filesystem::create_hard_link(dir / kReport, dir / "work" / "also.txt");
       return std::string();
     },
     asNobodyWhile([](const std::filesystem::path& dir) {
       std::filesystem::permissions(dir / kReport,
                                    perms::owner_read | perms::group_read | perms::others_read);
     }),
     Outcome::kAsPlainOpen, nullptr, [](const TempDir&) {}},
    {"ReportGivenToAnotherUserDuringTheRunAsPlainOpen", Needs::kRoot, nobodysReport,
     asNobodyWhile([](const std::filesystem::path& dir) {
       EXPECT_EQ(chown((dir / kReport).c_str(), 0, 0), 0);
     }),
     Outcome::kAsPlainOpen, nullptr, [](const TempDir&) {}},
    {"AccessControlListEntryTakenAwayDuringTheRunAsPlainOpen", Needs::kRoot,
     [](const TempDir& dir) {
       writeFile(dir / kReport, kEarlier);
       std::filesystem::permissions(dir / kReport, perms::owner_read | perms::owner_write);
       return tryCommand("setfacl -m u:nobody:rw " + shellQuoted(dir / kReport));
     },
     asNobodyWhile([](const std::filesystem::path& dir) {
       EXPECT_EQ(tryCommand("setfacl -x u:nobody " + shellQuoted(dir / kReport)), "");
     }),
     Outcome::kAsPlainOpen, nullptr, [](const TempDir&) {}},
    {"FolderMadeReadOnlyDuringTheRunAsPlainOpen", Needs::kRoot, nobodysReport,
     asNobodyWhile([](const std::filesystem::path& dir) {
       EXPECT_EQ(tryCommand("chmod -R a-w " + shellQuoted(dir / "work")), "");
     }),
     Outcome::kAsPlainOpen, nullptr,
     [](const TempDir& dir) { tryCommand("chmod -R u+w " + shellQuoted(dir / "work")); }},
    {"AppendOnlyFlagSetDuringTheRunAsPlainOpen", Needs::kRoot,
     [](const TempDir& dir) {
       writeFile(dir / kReport, kEarlier);
       return tryCommand("chattr +d " + shellQuoted(dir / kReport) + " && chattr -d " +
                         shellQuoted(dir / kReport));
     },
     [] {
       RunOptions options;
       options.midRun = [](const std::filesystem::path& dir) {
         EXPECT_EQ(tryCommand("chattr +a " + shellQuoted(dir / kReport)), "");
       };
       return options;
     }(),
     Outcome::kAsPlainOpen, nullptr,
     [](const TempDir& dir) { tryCommand("chattr -a " + shellQuoted(dir / kReport)); }},
    {"ReadOnlyMountOverTheReportDuringTheRunAsPlainOpen", Needs::kRoot,
     [](const TempDir& dir) {
       writeFile(dir / kReport, kEarlier);
       return std::string();
     },
     [] {
       RunOptions options;
       options.midRun = [](const std::filesystem::path& dir) {
         EXPECT_EQ(tryCommand("mount --bind -o ro " + shellQuoted(dir / kReport) + " " +
                              shellQuoted(dir / kReport)),
                   "");
       };
       return options;
     }(),
     Outcome::kAsPlainOpen, nullptr,
     [](const TempDir& dir) { tryCommand("umount " + shellQuoted(dir / kReport)); }},
    // A new report under umask 0222 (made read-only) in a folder that sends
    // it in place: written through the descriptor that made it.
    {"NewReadOnlyReportInAnAppendOnlyFolderAsPlainOpen", Needs::kRoot,
     [](const TempDir& dir) {
       ownByNobody(dir / "work");
       // Open to all already: the harness need not change the mode of a
       // folder that refuses it.
       std::filesystem::permissions(dir / "work", perms::all);
       return tryCommand("chattr +a " + shellQuoted(dir / "work"));
     },
     [] {
       RunOptions options = asNobody();
       options.before = "umask 0222";
       return options;
     }(),
     Outcome::kAsPlainOpen, nullptr,
     [](const TempDir& dir) { tryCommand("chattr -a " + shellQuoted(dir / "work")); }},
    // A folder whose flag (no dump) a new file would get, and the report
    // lacks: written in place, so that the report gains nothing.
    {"FolderFlagNotGivenToTheReport",
     Needs::kNothing,
     [](const TempDir& dir) {
       writeFile(dir / kReport, kEarlier);
       return tryCommand("chattr +d " + shellQuoted(dir / "work"));
     },
     {},
     Outcome::kWrittenInPlace,
     nullptr,
     [](const TempDir& dir) {
       EXPECT_EQ(inodeFlagsOf(dir / kReport) & FS_NODUMP_FL, 0);
       expectNewReportAlone(dir);
     }},
#ifdef OPEN_SPY  // where the probe runs without an emulator
    // A sandbox that forbids removing files, or making them: written in
    // place, and nothing is left beside it.
    {"SandboxWithoutRemovingWritesInPlace", Needs::kNothing,
     [](const TempDir& dir) {
       writeFile(dir / kReport, kEarlier);
       return tryCommand(std::string(LANDLOCK_RUN) + " remove-file true");
     },
     withWrapper(std::string(LANDLOCK_RUN) + " remove-file"), Outcome::kWrittenInPlace, nullptr,
     expectNewReportAlone},
    {"SandboxWithoutMakingFilesWritesInPlace", Needs::kNothing,
     [](const TempDir& dir) {
       writeFile(dir / kReport, kEarlier);
       return tryCommand(std::string(LANDLOCK_RUN) + " make-reg true");
     },
     withWrapper(std::string(LANDLOCK_RUN) + " make-reg"), Outcome::kWrittenInPlace, nullptr,
     expectNewReportAlone},
    // Another's file planted at the name that the run draws for its
    // temporary file, where it makes no unnamed one: the run never opens
    // it (O_EXCL), and writes the report in place once no fresh name comes.
    {"FilePlantedAtTheTemporaryNameLeftAlone", Needs::kNothing,
     [](const TempDir& dir) {
       writeFile(dir / kReport, kEarlier);
       writeFile(dir / "work" / ".ExtensionsSupport.txt.00000000", "theirs\n");
       std::filesystem::permissions(dir / "work" / ".ExtensionsSupport.txt.00000000", perms::all);
       return std::string();
     },
     withWrapper(spyWith("VARNOLET_SPY_NO_TMPFILE=1 VARNOLET_SPY_ZERO_RANDOM=1")),
     Outcome::kWrittenInPlace, nullptr,
     [](const TempDir& dir) {
       EXPECT_EQ(readFile(dir / "work" / ".ExtensionsSupport.txt.00000000"), "theirs\n");
       EXPECT_EQ(filesIn(dir / "work"), (std::vector<std::string>{".ExtensionsSupport.txt.00000000",
                                                                  "ExtensionsSupport.txt"}));
     }},
    // A store that answers read-write opens with EPERM (a network mount
    // without its cache) or EINVAL: opening for reading too is only a
    // safety step, so the report is opened for writing alone, as a plain
    // open opens it, and replaced.
    {"StoreRefusingReadWriteOpensWithEpermReplaced", Needs::kNothing, prepareEarlier,
     withWrapper(spyWith("VARNOLET_SPY_NO_RDWR=" + std::to_string(EPERM))), Outcome::kReplaced,
     nullptr, expectNewReportAlone},
    {"StoreRefusingReadWriteOpensWithEinvalWrittenInPlace", Needs::kNothing, prepareLinkedEarlier,
     withWrapper(spyWith("VARNOLET_SPY_NO_RDWR=" + std::to_string(EINVAL))),
     Outcome::kWrittenInPlace, nullptr, expectNewReportAlone},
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
     Outcome::kNotTold,
     nullptr,
     [](const TempDir& dir) { expectTraced(dir, "debug/tracing/trace", "umount -R "); }},
    // A regular file that takes writes but cannot seek (tracefs'
    // trace_marker; some proc, sys and FUSE files) gets the report in order,
    // as a plain write gives it.
    {"FileThatCannotSeekWritten",
     Needs::kRoot,
     [](const TempDir& dir) { return mountAndLinkReport(dir, "tracefs", "../trace/trace_marker"); },
     {},
     Outcome::kNotTold,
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
       return procCannotBeUnmounted();
     },
     [] {
       RunOptions options = asNobody();
       options.nobodyAfterWrapper = true;
       options.wrapper = kWithoutProc;
       return options;
     }(),
     Outcome::kWrittenInPlace, nullptr,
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
