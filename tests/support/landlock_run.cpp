// SPDX-License-Identifier: MIT
// landlock_run RIGHT COMMAND...: runs the command in a Landlock sandbox that
// denies one right on every file: "remove-file" (unlink or rename away a
// file) or "make-reg" (make a regular file). Exits 77 where the kernel has
// no Landlock.
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: landlock_run remove-file|make-reg COMMAND...\n");
    return 2;
  }
  landlock_ruleset_attr ruleset{};
  ruleset.handled_access_fs = std::strcmp(argv[1], "remove-file") == 0
                                  ? LANDLOCK_ACCESS_FS_REMOVE_FILE
                                  : LANDLOCK_ACCESS_FS_MAKE_REG;
  // A handled right that no rule grants is denied everywhere.
  const long fd = syscall(SYS_landlock_create_ruleset, &ruleset, sizeof ruleset, 0);
  if (fd < 0) {
    std::perror("landlock_run: landlock_create_ruleset");
    return 77;
  }
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      syscall(SYS_landlock_restrict_self, fd, 0) != 0) {
    std::perror("landlock_run: landlock_restrict_self");
    return 77;
  }
  close(static_cast<int>(fd));
  execvp(argv[2], argv + 2);
  std::perror("landlock_run: exec");
  return 127;
}
