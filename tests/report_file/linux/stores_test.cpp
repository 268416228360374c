// SPDX-License-Identifier: MIT
// The stores where people keep files, each held to the plain open in the
// same place: sshfs over an sshd of the test's own on 127.0.0.1, and rclone
// mounts of a local folder without and with its write cache, all through
// FUSE; and, through the spy, the stores that need a kernel client this
// machine may lack (SMB, NFS) or that fail in ways no local store does on
// demand.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>

#include "support/probe_harness.h"

namespace {

// A TCP port on 127.0.0.1 that nothing listens on now, or 0.
int freePort() {
  const int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  int port = 0;
  if (probe != -1 && bind(probe, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
      getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  if (probe != -1) close(probe);
  return port;
}

// Whether something accepts connections on the port within about 10 s.
bool listening(int port) {
  for (int tries = 0; tries < 1000; ++tries) {
    const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool up = connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(client);
    if (up) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// An sshd of the test program's own on 127.0.0.1, with host and user keys
// made for it, that lets the test's user in by key and serves SFTP; it
// stops when the test program ends.
class Sshd {
 public:
  // The one of this test program, started at its first use.
  static Sshd& instance() {
    static Sshd sshd;
    return sshd;
  }

  ~Sshd() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  Sshd(const Sshd&) = delete;
  Sshd& operator=(const Sshd&) = delete;

  // Why it could not be started, or "".
  const std::string& why() const { return why_; }

  // Mounts the folder source on mount through sshfs; says why where it cannot.
  std::string mount(const std::filesystem::path& source, const std::filesystem::path& mount) {
    if (!why_.empty()) return why_;
    const passwd* user = getpwuid(geteuid());
    return tryCommand("sshfs -p " + std::to_string(port_) +
                      " -o IdentityFile=" + shellQuoted(keys_ / "user") +
                      ",StrictHostKeyChecking=no,UserKnownHostsFile=/dev/null,BatchMode=yes,"
                      "LogLevel=ERROR " +
                      std::string(user != nullptr ? user->pw_name : "root") +
                      "@127.0.0.1:" + shellQuoted(source) + " " + shellQuoted(mount));
  }

 private:
  Sshd() {
    if (std::system("command -v sshfs >/dev/null && test -x /usr/sbin/sshd") != 0) {
      why_ =
          "sshfs or openssh-server is not installed (scripts/test installs openssh-server, "
          "whose package starts the system's SSH server, only where CI=true)";
      return;
    }
    why_ = tryCommand("ssh-keygen -q -t ed25519 -N '' -f " + shellQuoted(keys_ / "host") +
                      " && ssh-keygen -q -t ed25519 -N '' -f " + shellQuoted(keys_ / "user"));
    if (!why_.empty()) return;
    std::filesystem::copy_file(keys_ / "user.pub", keys_ / "authorized");
    // Root's sshd wants the folder its unprivileged part works in.
    if (geteuid() == 0) std::filesystem::create_directories("/run/sshd");
    for (int tries = 0; tries < 5 && pid_ <= 0; ++tries) start();
    if (pid_ <= 0)
      why_ = "cannot start an sshd on 127.0.0.1 (see " + (keys_ / "log").string() + ")";
  }

  // Starts sshd on a free port; pid_ is its process where it listens.
  void start() {
    port_ = freePort();
    const std::string options =
        " -o ListenAddress=127.0.0.1 -o AuthorizedKeysFile=" + (keys_ / "authorized").string() +
        " -o PermitRootLogin=prohibit-password -o StrictModes=no -o UsePAM=no"
        " -o PidFile=none -o 'Subsystem=sftp internal-sftp'";
    const std::string command = "exec /usr/sbin/sshd -D -e -f /dev/null -p " +
                                std::to_string(port_) + " -h " + shellQuoted(keys_ / "host") +
                                options + " 2>>" + shellQuoted(keys_ / "log");
    pid_ = fork();
    if (pid_ == 0) {
      execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    if (pid_ > 0 && !listening(port_)) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  TempDir keys_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::string why_;
};

// A store, mounted on dir/work over the folder dir/source.
struct Store {
  const char* name;
  std::string (*mount)(const TempDir& dir);
};

std::string mountSshfs(const TempDir& dir) {
  return Sshd::instance().mount(dir / "source", dir / "work");
}

// rclone's mount of a local folder with the cache mode given; its cache
// lives in the scratch directory.
std::string mountRclone(const TempDir& dir, const char* cacheMode) {
  if (std::system("command -v rclone >/dev/null") != 0) return "rclone is not installed";
  return tryCommand("rclone mount --config /dev/null --vfs-cache-mode " + std::string(cacheMode) +
                    " --cache-dir " + shellQuoted(dir / "cache") + " --daemon --daemon-wait 10s " +
                    shellQuoted(dir / "source") + " " + shellQuoted(dir / "work"));
}

const Store kSshfs = {"Sshfs", mountSshfs};
const Store kRcloneUncached = {"RcloneUncached",
                               [](const TempDir& dir) { return mountRclone(dir, "off"); }};
const Store kRcloneCached = {"RcloneCached",
                             [](const TempDir& dir) { return mountRclone(dir, "writes"); }};

// Why FUSE cannot be mounted here, or "".
std::string fuseMissing() {
  if (access("/dev/fuse", R_OK | W_OK) != 0) return "no FUSE here (/dev/fuse cannot be opened)";
  return "";
}

// A situation on a store, set up through the mount.
struct Situation {
  const char* name;
  bool full;  // the store's folder is a tmpfs with little room left (root only)
  std::string (*prepare)(const TempDir& dir);
};

const Situation kAbsent = {"Absent", false, [](const TempDir&) { return std::string(); }};
const Situation kPresent = {"Present", false, [](const TempDir& dir) {
                              writeFile(dir / kReport, kEarlier);
                              return std::string();
                            }};
const Situation kReadOnly = {"ReadOnly", false, [](const TempDir& dir) {
                               writeFile(dir / kReport, kEarlier);
                               std::filesystem::permissions(dir / kReport, perms::owner_read |
                                                                               perms::group_read |
                                                                               perms::others_read);
                               return std::string();
                             }};
const Situation kSymbolicLink = {"SymbolicLink", false, [](const TempDir& dir) {
                                   writeFile(dir / "work" / "target.txt", kEarlier);
                                   return linkReportTo(dir, "target.txt");
                                 }};
// The earlier report's room holds the new report, and there is no other.
const Situation kFull = {
    "Full", true, [](const TempDir& dir) {
      writeFile(dir / kReport, std::string(60 * 1024, 'x'));
      // dd stops, failing, once the store is full.
      tryCommand("dd if=/dev/zero bs=4096 of=" + shellQuoted(dir / "source" / "fill"));
      return std::string();
    }};

struct StoreCase {
  const Store* store;
  const Situation* situation;
};

void PrintTo(const StoreCase& c, std::ostream* os) { *os << c.store->name << c.situation->name; }

struct StoreCaseName {
  std::string operator()(const testing::TestParamInfo<StoreCase>& info) const {
    return std::string(info.param.store->name) + info.param.situation->name;
  }
};

// Unmounts the store and, for a full one, the tmpfs beneath it.
void takeDown(const TempDir& dir) {
  tryCommand("fusermount3 -u -z " + shellQuoted(dir / "work") + " || umount -l " +
             shellQuoted(dir / "work"));
  tryCommand("mountpoint -q " + shellQuoted(dir / "source") + " && umount -l " +
             shellQuoted(dir / "source"));
}

class OnStore : public testing::TestWithParam<StoreCase> {};

TEST_P(OnStore, EndsAsThePlainOpen) {
  if (const std::string why = fuseMissing(); !why.empty()) SKIP_UNLESS_STRICT(why);
  const StoreCase& c = GetParam();
  if (c.situation->full && geteuid() != 0) SKIP_UNLESS_STRICT("needs root to mount a tmpfs");
  const auto prepare = [&c](const TempDir& dir) {
    std::filesystem::create_directories(dir / "source");
    if (c.situation->full) {
      if (auto skip = tryCommand("mount -t tmpfs -o size=256k varnolet-test " +
                                 shellQuoted(dir / "source"));
          !skip.empty()) {
        return skip;
      }
    }
    if (auto skip = c.store->mount(dir); !skip.empty()) return skip;
    return c.situation->prepare(dir);
  };
  Answers answers = kPlainAnswers;
  if (c.situation->full) {
    for (int i = 0; answers.extensions->size() < 50 * 1024; ++i) {
      *answers.extensions += " GL_EXT_filler_" + std::to_string(i);
    }
  }
  expectAsPlainOpen(prepare, takeDown, {}, answers);
}

const StoreCase kStoreCases[] = {
    {&kSshfs, &kAbsent},
    {&kSshfs, &kPresent},
    {&kSshfs, &kReadOnly},
    {&kSshfs, &kSymbolicLink},
    {&kSshfs, &kFull},
    {&kRcloneUncached, &kAbsent},
    {&kRcloneUncached, &kPresent},
    {&kRcloneUncached, &kReadOnly},
    {&kRcloneUncached, &kFull},
    {&kRcloneCached, &kAbsent},
    {&kRcloneCached, &kPresent},
    {&kRcloneCached, &kReadOnly},
    {&kRcloneCached, &kFull},
};

INSTANTIATE_TEST_SUITE_P(Stores, OnStore, testing::ValuesIn(kStoreCases), StoreCaseName());

void PrintTo(const Store* store, std::ostream* os) { *os << store->name; }

class RunsAtOnce : public testing::TestWithParam<const Store*> {};

// How six runs of the program at once on the store ended, over an earlier
// report: each run's status and words, then what the folder held.
struct SixRuns {
  std::vector<std::string> endings;
  std::optional<std::string> report;
  std::vector<std::string> left;
};

SixRuns runSixAtOnce(const Store& store, const std::filesystem::path& program) {
  SixRuns six;
  TempDir dir;
  std::filesystem::create_directories(dir / "source");
  std::filesystem::create_directories(dir / "work");
  if (const std::string skip = store.mount(dir); !skip.empty()) {
    takeDown(dir);
    ADD_FAILURE() << skip;
    return six;
  }
  writeFile(dir / kReport, kEarlier);
  writeAnswers(dir / "platform", kPlainAnswers);
  std::string command = "cd " + shellQuoted(dir / "work") + " && ";
  for (int run = 0; run < 6; ++run) {
    const std::string name = std::to_string(run);
    command += "{ " + probeCommand(program, dir / "platform", {}) + " >/dev/null 2>" +
               shellQuoted(dir / ("err." + name)) + "; echo $? >" +
               shellQuoted(dir / ("status." + name)) + "; } & ";
  }
  EXPECT_EQ(std::system((command + "wait").c_str()), 0);
  for (int run = 0; run < 6; ++run) {
    const std::string name = std::to_string(run);
    six.endings.push_back(readFile(dir / ("status." + name)).value_or("?") +
                          readFile(dir / ("err." + name)).value_or(""));
  }
  six.report = readFile(dir / kReport);
  six.left = filesIn(dir / "work");
  takeDown(dir);
  return six;
}

// Six runs at once on the store, over an earlier report, beside six plain
// programs at once on a mount of its own: each run ends with status 0, and
// the report is whole, with nothing beside it, as the plain programs leave
// it.
TEST_P(RunsAtOnce, AllWriteTheReportWhole) {
  if (const std::string why = fuseMissing(); !why.empty()) SKIP_UNLESS_STRICT(why);
  {
    TempDir probe;
    std::filesystem::create_directories(probe / "source");
    std::filesystem::create_directories(probe / "work");
    const std::string skip = GetParam()->mount(probe);
    takeDown(probe);
    if (!skip.empty()) SKIP_UNLESS_STRICT(skip);
  }
  const SixRuns runs = runSixAtOnce(*GetParam(), STANDIN_PROBE);
  const SixRuns plain = runSixAtOnce(*GetParam(), PLAIN_OPEN_STANDIN);
  for (const std::string& ending : runs.endings) EXPECT_EQ(ending, "0\n");
  EXPECT_EQ(runs.report, kPlainReport);
  EXPECT_EQ(runs.report, plain.report);
  EXPECT_EQ(runs.left, kReportAlone);
  EXPECT_EQ(runs.left, plain.left);
}

std::string storeName(const testing::TestParamInfo<const Store*>& store) {
  return store.param->name;
}

INSTANTIATE_TEST_SUITE_P(Stores, RunsAtOnce,
                         testing::Values(&kSshfs, &kRcloneUncached, &kRcloneCached), storeName);

// A store that shows every file with one name (sshfs, whose protocol does
// not carry the count, and rclone): a report with a second name there is
// replaced, as any report of one name, and the other name keeps the
// earlier report, where a plain open would write both.
TEST(StoreShowingOneName, ReplacesAHardLinkedReport) {
  if (const std::string why = fuseMissing(); !why.empty()) SKIP_UNLESS_STRICT(why);
  TempDir dir;
  std::filesystem::create_directories(dir / "source");
  std::filesystem::create_directories(dir / "work");
  if (const std::string skip = mountSshfs(dir); !skip.empty()) {
    takeDown(dir);
    SKIP_UNLESS_STRICT(skip);
  }
  writeFile(dir / kReport, kEarlier);
  std::filesystem::create_hard_link(dir / "source" / "ExtensionsSupport.txt",
                                    dir / "source" / "also.txt");
  EXPECT_EQ(statOf(dir / kReport).st_nlink, 1u) << "the store shows the second name";
  const ProbeResult run = runProbe(dir, kPlainAnswers);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(readFile(dir / kReport), kPlainReport);
  EXPECT_EQ(readFile(dir / "source" / "also.txt"), kEarlier);
  takeDown(dir);
}

#ifdef OPEN_SPY  // where the probe runs without an emulator
// Situations of stores that need a kernel client, or that fail so only now
// and then, stood in for by the spy.
const GuardCase kStandIns[] = {
    // SMB: a rename onto a file held open fails, and the client deletes the
    // file in failing; the report there is written in place, never lost.
    {"SmbReportWrittenInPlace", Needs::kNothing,
     [](const TempDir& dir) {
       writeFile(dir / kReport, kEarlier);
       return std::string();
     },
     withWrapper(spyWith("VARNOLET_SPY_SMB=1")), Outcome::kWrittenInPlace, nullptr,
     expectNewReportAlone},
    {"SmbReportMade", Needs::kNothing, [](const TempDir&) { return std::string(); },
     withWrapper(spyWith("VARNOLET_SPY_SMB=1")), Outcome::kMade, nullptr, expectNewReportAlone},
    // NFS after another client replaced the report: its handle is stale to
    // fstat. Looking is a step the plain open does not take: the run writes
    // in place all the same.
    // NFS once another client replaced the report: the file opened at the
    // start is gone, and the report is written by its name, as the plain
    // open would write it at that moment.
    {"StaleHandleWrittenInPlace", Needs::kNothing,
     [](const TempDir& dir) {
       writeFile(dir / kReport, kEarlier);
       return std::string();
     },
     withWrapper(spyWith("VARNOLET_SPY_STALE=1")), Outcome::kWrittenInPlace, nullptr,
     expectNewReportAlone},
    // NFS without its lock manager: a lock call never returns. A run writing
    // a hard-linked report in place takes no lock, and ends.
    {"LockThatNeverComesNotWaitedFor", Needs::kNothing,
     [](const TempDir& dir) {
       writeFile(dir / kReport, kEarlier);
       std::filesystem::create_hard_link(dir / kReport, dir / "elsewhere" / "also.txt");
       return std::string();
     },
     withWrapper("timeout 60 " + spyWith("VARNOLET_SPY_LOCKS_HANG=1")), Outcome::kWrittenInPlace,
     nullptr,
     [](const TempDir& dir) {
       EXPECT_EQ(readFile(dir / "elsewhere" / "also.txt"), kPlainReport);
       expectNewReportAlone(dir);
     }},
    // rclone without its cache: the report's attributes cannot be listed
    // (EIO), and an existing file takes writes only through an open that
    // empties it. Written in place, as the plain open writes it.
    {"AttributesUnlistedOnAStoreThatWritesOnlyWhatItEmptiesWrittenInPlace", Needs::kNothing,
     [](const TempDir& dir) {
       writeFile(dir / kReport, kEarlier);
       return std::string();
     },
     withWrapper(spyWith("VARNOLET_SPY_XATTR_EIO=1 VARNOLET_SPY_TRUNC_ONLY=1")),
     Outcome::kWrittenInPlace, nullptr, expectNewReportAlone},
    // sshfs on a full store: the temporary file's flush fails with EIO;
    // the report is written in place, over the room the earlier one holds.
    {"FlushFailingWithEioWritesInPlace", Needs::kNothing,
     [](const TempDir& dir) {
       writeFile(dir / kReport, kEarlier);
       return std::string();
     },
     withWrapper(spyWith("VARNOLET_SPY_FSYNC_EIO=1")), Outcome::kWrittenInPlace, nullptr,
     expectNewReportAlone},
};

INSTANTIATE_TEST_SUITE_P(StandIns, Guarded, testing::ValuesIn(kStandIns), CaseName());
#endif

}  // namespace
