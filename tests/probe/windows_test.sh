#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Windows build of the probe, run under Wine on a virtual X display with
# Mesa's software renderer: the same report as on Linux with CR LF line ends,
# compared with what glxinfo says of the same display, the report replaced
# whole, the failures it reports, and the DLLs it needs.
# Usage: windows_test.sh PATH_TO_VARNOLET_EXE PATH_TO_HOLD_FILE_EXE (with
# WINEPREFIX set)
set -u
. "$(dirname "$0")/../support/lib.sh"
exe=$(realpath "$1")
hold=$(realpath "$2")
need_tools wine winepath wineserver Xvfb glxinfo
# Either architecture's objdump reads both kinds of program.
objdump=$(command -v x86_64-w64-mingw32-objdump || command -v i686-w64-mingw32-objdump) ||
  skip "no mingw-w64 objdump is installed"
make_work
export WINEDEBUG=-all
# The prefix's Wine server and desktop belong to this run's display: one left
# by an earlier run would still hold that run's display, now gone. Stopped
# again, before the display, when the test ends.
wineserver -k 2>/dev/null
mounted=()
trap 'wineserver -k 2>/dev/null; for m in "${mounted[@]}"; do umount -l "$m"; done; stop_servers' EXIT
start_xvfb display
export DISPLAY=$display
# The prefix is made, or brought up to date, before the first run, whose
# standard error must hold nothing but the program's own lines: Wine says
# there when it makes or updates a prefix, and a program started while
# another is still making it may say so too.
wine wineboot --init >/dev/null 2>&1 || fail "wineboot failed in $WINEPREFIX"
wineserver -w
# One Wine server for every run below, which a run starting as the last one
# ended could otherwise meet on its way out.
wineserver -p </dev/null >/dev/null 2>&1 || fail "the Wine server did not start in $WINEPREFIX"
mkdir "$work/run"
cd "$work/run" || exit 1

# Windows' own DLLs only: the C++ runtime, GLUT and winpthread are linked in.
"$objdump" -p "$exe" | sed -n 's/^\tDLL Name: //p' | tr 'a-z' 'A-Z' >imports
unexpected=$(grep -Evx 'KERNEL32.DLL|USER32.DLL|GDI32.DLL|ADVAPI32.DLL|OPENGL32.DLL|WINMM.DLL|MSVCRT.DLL|API-MS-WIN-CRT-[A-Z0-9-]+.DLL' imports)
[ -z "$unexpected" ] || fail "imports DLLs outside Windows: $unexpected"

# The program reads no variable of its own: the writer's test seam is in the
# tests' build only.
! grep -aq VARNOLET_ "$exe" || fail "the program names a variable of its own: $(grep -ao 'VARNOLET_[A-Z_]*' "$exe")"

# run_exe runs the probe in the current folder, with DISPLAY removed from its
# Windows environment (GLUT for Windows would take it for a display device;
# Wine keeps its own connection to the X display).
windows_exe=$(winepath -w "$exe")
run_exe() { wine cmd /c "set DISPLAY=&& $windows_exe"; }

# A plain run over an earlier, longer report.
head -c 100000 /dev/zero | tr '\0' x >ExtensionsSupport.txt
run_exe >out.crlf 2>err
status=$?
for file in out.crlf ExtensionsSupport.txt; do
  [ "$(tr -cd '\n' <"$file" | wc -c)" = "$(grep -o $'\r$' "$file" | wc -l)" ] ||
    fail "$file has line ends that are not CR LF: $(od -c "$file" | head -n 5)"
done
tr -d '\r' <out.crlf >out
cp ExtensionsSupport.txt report.crlf
tr -d '\r' <report.crlf >ExtensionsSupport.txt
check_real_run "$status"
# Wine's OpenGL adds the names of its WGL extensions to the list.
check_against_glxinfo "$display" '^WGL_'

# A directory in the report's place: the console line, the reason, status 1.
rm ExtensionsSupport.txt
mkdir ExtensionsSupport.txt
run_exe >out.dir 2>err.dir
status=$?
[ "$status" = 1 ] || fail "directory in place: status $status"
[ "$(tr -d '\r' <out.dir)" = "$(cat out)" ] || fail "directory in place: console line $(cat out.dir)"
[ "$(tr -d '\r' <err.dir)" = "varnolet: cannot write ExtensionsSupport.txt: Permission denied" ] ||
  fail "directory in place: stderr $(cat err.dir)"
rmdir ExtensionsSupport.txt

# A read-only report, for a user other than root (whom Wine, like Linux, lets
# write it): refused and left as it was. The user nobody gets a copy of the
# program and a Wine prefix of its own.
if [ "$(id -u)" = 0 ] && setpriv --reuid=nobody true 2>/dev/null; then
  chmod 711 "$work"
  mkdir -p "$work/nobody/run" "$work/nobody/home"
  cp "$exe" "$work/nobody/varnolet.exe"
  printf 'earlier report\r\n' >"$work/nobody/run/ExtensionsSupport.txt"
  chmod 444 "$work/nobody/run/ExtensionsSupport.txt"
  chown -R nobody:"$(id -g nobody)" "$work/nobody"
  (cd "$work/nobody/run" && setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups \
    env HOME="$work/nobody/home" WINEPREFIX="$work/nobody/wine" \
    wine cmd /c "set DISPLAY=&& $(winepath -w "$work/nobody/varnolet.exe")") >out.ro 2>err.ro
  status=$?
  setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups \
    env HOME="$work/nobody/home" WINEPREFIX="$work/nobody/wine" wineserver -k 2>/dev/null
  [ "$status" = 1 ] || fail "read-only report: status $status"
  [ "$(tr -d '\r' <out.ro)" = "$(cat out)" ] || fail "read-only report: console line $(cat out.ro)"
  grep -qx $'varnolet: cannot write ExtensionsSupport.txt: Permission denied\r' err.ro ||
    fail "read-only report: stderr $(cat err.ro)"
  [ "$(cat "$work/nobody/run/ExtensionsSupport.txt")" = $'earlier report\r' ] ||
    fail "read-only report: changed"
else
  echo "read-only report: not checked, since the test cannot run as another user"
fi

# Standard output that cannot be written is reported, and the report written.
run_exe >/dev/full 2>err.full
status=$?
[ "$status" = 1 ] || fail "standard output full: status $status"
[ "$(tr -d '\r' <err.full)" = "varnolet: cannot write standard output: No space left on device" ] ||
  fail "standard output full: stderr $(cat err.full)"
# Line 1, the entry point's address, may change from run to run (32-bit Wine 10's does).
[ "$(tail -n +2 ExtensionsSupport.txt)" = "$(tail -n +2 report.crlf)" ] ||
  fail "standard output full: report differs"

# A pipe whose reader has gone: said as on Linux, the report written whole.
run_exe 2>err.pipe | true
status=${PIPESTATUS[0]}
[ "$status" = 1 ] || fail "broken pipe: status $status"
[ "$(tr -d '\r' <err.pipe)" = "varnolet: cannot write standard output: Broken pipe" ] ||
  fail "broken pipe: stderr $(cat err.pipe)"
[ "$(tail -n +2 ExtensionsSupport.txt)" = "$(tail -n +2 report.crlf)" ] ||
  fail "broken pipe: report differs"

# A symbolic link in the report's place stays a link, and the file it points
# to gets the report.
mkdir ../elsewhere
printf 'earlier report\r\n' >../elsewhere/report.txt
mv ExtensionsSupport.txt report.plain
ln -s ../elsewhere/report.txt ExtensionsSupport.txt
run_exe >/dev/null 2>err.link
status=$?
[ "$status" = 0 ] || fail "symlink: status $status: $(cat err.link)"
[ -L ExtensionsSupport.txt ] || fail "symlink: replaced by a file"
[ "$(ls -A ../elsewhere)" = report.txt ] || fail "symlink: left $(ls -A ../elsewhere)"
[ "$(tail -n +2 ../elsewhere/report.txt)" = "$(tail -n +2 report.crlf)" ] ||
  fail "symlink: the report is not whole"
rm ExtensionsSupport.txt
mv report.plain ExtensionsSupport.txt

# Runs at once in one folder: each ends with status 0 and leaves a whole
# report, and nothing else. Their standard error is kept outside the folder.
mkdir ../together
cd ../together || exit 1
for attempt in 1 2 3; do
  run_exe >/dev/null 2>"$work/err.together.1" &
  run_exe >/dev/null 2>"$work/err.together.2"
  status=$?
  wait $!
  other=$?
  [ "$status/$other" = 0/0 ] ||
    fail "runs at once, attempt $attempt: status $status and $other: $(cat "$work"/err.together.*)"
  [ "$(ls -A)" = ExtensionsSupport.txt ] || fail "runs at once left: $(ls -A)"
  # The first line is the address, which may differ from run to run.
  [ "$(tail -n +2 ExtensionsSupport.txt)" = "$(tail -n +2 ../run/report.crlf)" ] ||
    fail "runs at once, attempt $attempt: the report is not whole"
done
cd ../run || exit 1

# The report lands in the working folder whatever its name: names that the
# ANSI code page cannot carry, that look like another folder's in it, or that
# hold a full-width backslash and "..". Each folder has an earlier report, and
# so has its look-alike sibling, which stays as it was. (A working folder
# whose name ends in a dot cannot be had: Wine, like Windows, drops the dot
# from the working folder before the program starts, and fopen writes there
# too; a link into such a folder is checked below.) Wine takes file names as
# UTF-8 under a UTF-8 locale.
export LC_ALL=C.UTF-8
mkdir ../names
while IFS='|' read -r name sibling; do
  mkdir -p "../names/$name" "../names/$sibling"
  printf 'earlier report\r\n' >"../names/$name/ExtensionsSupport.txt"
  printf 'earlier report\r\n' >"../names/$sibling/ExtensionsSupport.txt"
  (cd "../names/$name" && run_exe >/dev/null 2>err)
  status=$?
  [ "$status" = 0 ] || fail "folder $name: status $status: $(cat "../names/$name/err")"
  rm "../names/$name/err"
  [ "$(tail -n +2 "../names/$name/ExtensionsSupport.txt")" = "$(tail -n +2 report.crlf)" ] ||
    fail "folder $name: the report is not the new one"
  [ "$(ls -A "../names/$name")" = ExtensionsSupport.txt ] ||
    fail "folder $name: left $(ls -A "../names/$name")"
  [ "$(cat "../names/$sibling/ExtensionsSupport.txt")" = $'earlier report\r' ] ||
    fail "folder $name: its sibling $sibling was written"
  rm -r "../names"/*
done <<'NAMES'
ā|a
ｗｏｒｋ|work
x＼..＼victim|victim
Отчёт за год|plain
NAMES

# A working folder so deep that the report's full path, Z:\...\
# ExtensionsSupport.txt, is 255 characters, just short of MAX_PATH, with an
# earlier report: replaced, and nothing left beside it.
deep=$work/deep
while [ "$((${#deep} + 22))" -le 231 ]; do deep+=/folder-of-a-deep-tree; done
deep+=/$(printf '%*s' "$((231 - ${#deep} - 1))" '' | tr ' ' d)
mkdir -p "$deep"
printf 'earlier report\r\n' >"$deep/ExtensionsSupport.txt"
(cd "$deep" && run_exe >/dev/null 2>"$work/err.deep")
status=$?
[ "$status" = 0 ] || fail "deep folder (${#deep} characters): status $status: $(cat "$work/err.deep")"
[ "$(tail -n +2 "$deep/ExtensionsSupport.txt")" = "$(tail -n +2 report.crlf)" ] ||
  fail "deep folder: the report is not the new one"
[ "$(ls -A "$deep")" = ExtensionsSupport.txt ] || fail "deep folder: left $(ls -A "$deep")"

# Links: one to a file deeper than MAX_PATH, one to a file not there yet, and
# one into a folder whose name ends in a dot, beside a folder of the name
# without it, which stays as it was. Each stays a link, and the file it leads
# to gets the report.
mkdir ../links
cd ../links || exit 1
far=$work/far
while [ "${#far}" -lt 300 ]; do far+=/folder-of-a-deep-tree; done
mkdir -p "$far" ../later ../dot. ../dot
printf 'earlier report\r\n' | tee "$far/report.txt" ../dot./report.txt ../dot/report.txt >/dev/null
for target in "$far/report.txt" ../later/report.txt ../dot./report.txt; do
  ln -sfn "$target" ExtensionsSupport.txt
  run_exe >/dev/null 2>err
  status=$?
  [ "$status" = 0 ] || fail "link to $target: status $status: $(cat err)"
  [ -L ExtensionsSupport.txt ] || fail "link to $target: replaced by a file"
  [ "$(tail -n +2 "$target")" = "$(tail -n +2 ../run/report.crlf)" ] ||
    fail "link to $target: the report is not there"
  [ "$(ls -A "$(dirname "$target")")" = report.txt ] ||
    fail "link to $target: left $(ls -A "$(dirname "$target")")"
done
[ "$(cat ../dot/report.txt)" = $'earlier report\r' ] || fail "link into dot.: dot was written"
cd ../run || exit 1

# start_holder FOLDER [alone] puts an earlier report in the new FOLDER and
# starts another program that holds it open (tests/report_file/windows/hold_file.cpp) longer
# than any run takes, in the background as $holder, once it holds it;
# stop_holder stops it.
start_holder() {
  mkdir "$1"
  printf 'earlier report\r\n' >"$1/ExtensionsSupport.txt"
  (cd "$1" && exec wine "$hold" ExtensionsSupport.txt 60000 "${@:2}" >/dev/null 2>&1) &
  holder=$!
  for ((tries = 0; tries < 200; ++tries)); do
    [ -e "$1/ExtensionsSupport.txt.held" ] && return 0
    sleep 0.05
  done
  fail "the holder did not open the report in $1"
}
stop_holder() {
  kill "$holder" 2>/dev/null
  wait "$holder"
}

# Another program holds the report open, sharing reading and writing but not
# its removal, as fopen does: the report is written in place, as fopen would
# write it.
start_holder ../held
(cd ../held && run_exe >/dev/null 2>err)
status=$?
stop_holder
[ "$status" = 0 ] || fail "report held open: status $status: $(cat ../held/err)"
[ "$(tail -n +2 ../held/ExtensionsSupport.txt)" = "$(tail -n +2 report.crlf)" ] ||
  fail "report held open: the report is not the new one"

# Another program holds the report open and shares nothing with anyone: the
# run waits about a second, then says so in English words of its own and
# Windows' number, which read right in any console whatever its code page,
# here under a Russian locale.
start_holder ../alone alone
(cd ../alone && LC_ALL=ru_RU.UTF-8 LANG=ru_RU.UTF-8 run_exe >/dev/null 2>err)
status=$?
stop_holder
[ "$status" = 1 ] || fail "report held alone: status $status"
[ "$(tr -d '\r' <../alone/err)" = "varnolet: cannot write ExtensionsSupport.txt: The file is in use by another program (Windows error 32)" ] ||
  fail "report held alone: stderr $(od -c ../alone/err | head -n 5)"
[ "$(cat ../alone/ExtensionsSupport.txt)" = $'earlier report\r' ] ||
  fail "report held alone: the earlier report was changed"

# A full disk with room only where the earlier, longer report stands (a
# small tmpfs, filled but for one page): no temporary file fits, so the new
# report is written over the earlier one, as fopen writes it.
mkdir ../full
if [ "$(id -u)" = 0 ] && mount -t tmpfs -o size=1m tmpfs ../full 2>/dev/null; then
  mounted+=("$(realpath ../full)")
  head -c "$(($(wc -c <report.crlf) + 20000))" /dev/zero | tr '\0' x >../full/ExtensionsSupport.txt
  head -c 2m /dev/zero >../full/filler 2>/dev/null
  truncate -s "-$(getconf PAGESIZE)" ../full/filler
  before=$(stat -c %i ../full/ExtensionsSupport.txt)
  (cd ../full && run_exe >/dev/null 2>"$work/err.full")
  status=$?
  [ "$status" = 0 ] || fail "full disk: status $status: $(cat "$work/err.full")"
  [ "$(stat -c %i ../full/ExtensionsSupport.txt)" = "$before" ] || fail "full disk: not written in place"
  [ "$(tail -n +2 ../full/ExtensionsSupport.txt)" = "$(tail -n +2 report.crlf)" ] ||
    fail "full disk: the report is not the new one"
  [ "$(ls -A ../full)" = "$(printf 'ExtensionsSupport.txt\nfiller')" ] || fail "full disk: left $(ls -A ../full)"
  # The earlier report shorter, so that the new one finds no room: Wine's
  # write takes what fits, and the next says why no more fits.
  printf 'earlier report\r\n' >../full/ExtensionsSupport.txt
  head -c 2m /dev/zero >>../full/filler 2>/dev/null
  (cd ../full && run_exe >/dev/null 2>"$work/err.full")
  status=$?
  [ "$status" = 1 ] || fail "full disk, no room: status $status"
  [ "$(tr -d '\r' <"$work/err.full")" = "varnolet: cannot write ExtensionsSupport.txt: No space left on device (the report may be part-written)" ] ||
    fail "full disk, no room: stderr $(cat "$work/err.full")"
else
  echo "full disk: not checked, since the test cannot mount a file system here"
fi

# A link whose target differs from its own path only in letter case: it
# stays a link (in a folder that tells case apart, as Linux's do under
# Wine), and the file it leads to gets the report.
mkdir -p ../case/run ../case/Run
printf 'earlier report\r\n' >../case/Run/ExtensionsSupport.txt
ln -s ../Run/ExtensionsSupport.txt ../case/run/ExtensionsSupport.txt
(cd ../case/run && run_exe >/dev/null 2>err) || fail "link in another case: $(cat ../case/run/err)"
[ -L ../case/run/ExtensionsSupport.txt ] || fail "link in another case: replaced by a file"
[ "$(tail -n +2 ../case/Run/ExtensionsSupport.txt)" = "$(tail -n +2 report.crlf)" ] ||
  fail "link in another case: the report is not where the link leads"

# What a file keeps when written: under Wine a file is a Unix file, whose
# group, group bits, access control list, extended attributes and flags a
# Windows program cannot see, so the report is written in place, as fopen
# writes it, and keeps all of them: its mode, owner and group, an ACL entry
# of its own, a user.* attribute, an inode flag, and the rights it gave
# under a umask that would give a new file more, or a default ACL that the
# folder got after it. Only root may write a read-only file, give a file to
# another user or group, and set the rows' flags.
mkdir ../modes
cd ../modes || exit 1
me=$(id -un)
# kept_by FILE: what a file keeps when written.
kept_by() {
  stat -c '%i %a %U %G' "$1"
  getfacl -cp "$1" 2>/dev/null
  getfattr -d "$1" 2>/dev/null
  lsattr "$1" 2>/dev/null | cut -d' ' -f1
}
while IFS='|' read -r name mask set_up needs; do
  if [ "$needs" = root ] && [ "$(id -u)" != 0 ]; then
    echo "$name: not checked, since the test does not run as root"
    continue
  fi
  printf 'earlier report\r\n' >ExtensionsSupport.txt
  if ! (eval "$set_up") 2>/dev/null; then
    echo "$name: not checked, since this file system does not take: $set_up"
    rm -f ExtensionsSupport.txt
    setfacl -k . 2>/dev/null
    continue
  fi
  before=$(kept_by ExtensionsSupport.txt)
  (umask "$mask" && run_exe >/dev/null 2>"$work/err.modes") || fail "$name: $(cat "$work/err.modes")"
  after=$(kept_by ExtensionsSupport.txt)
  [ "$after" = "$before" ] || fail "$name: was $before, now $after"
  [ "$(tail -n +2 ExtensionsSupport.txt)" = "$(tail -n +2 ../run/report.crlf)" ] ||
    fail "$name: the report is not the new one"
  chattr -d ExtensionsSupport.txt 2>/dev/null
  rm ExtensionsSupport.txt
  setfacl -k . 2>/dev/null
done <<MODES
0644 like a new file|022|chmod 644 ExtensionsSupport.txt|-
0600|022|chmod 600 ExtensionsSupport.txt|-
0644 under umask 002|002|chmod 644 ExtensionsSupport.txt|-
0600 under umask 027|027|chmod 600 ExtensionsSupport.txt|-
an ACL entry of its own|022|setfacl -m u:nobody:rw ExtensionsSupport.txt|-
a user.* attribute|022|setfattr -n user.note -v kept ExtensionsSupport.txt|-
a default ACL the folder got later|022|setfacl -d -m u:nobody:rw .|-
0444|022|chmod 444 ExtensionsSupport.txt|root
another user's|022|chown nobody ExtensionsSupport.txt|root
the group users|022|chgrp users ExtensionsSupport.txt|root
an inode flag (no dump)|022|chattr +d ExtensionsSupport.txt|root
MODES
cd ../run || exit 1

# An exFAT stick, which ignores letter case, with the report spelt
# otherwise: it keeps the folder's spelling, as fopen keeps it. FUSE's exFAT
# may give a reader the earlier bytes for a moment after the run (as after
# fopen's), so the stick is mounted again to be read, once the Wine server
# has let go of the finished run's folder.
mkdir ../exfat
mount_exfat() { mount -t exfat-fuse -o loop "$work/exfat.img" ../exfat 2>/dev/null; }
remount_exfat() {
  for ((tries = 0; tries < 100; ++tries)); do
    umount ../exfat 2>/dev/null && mount_exfat && return 0
    sleep 0.1
  done
  return 1
}
if [ "$(id -u)" = 0 ] && command -v mkfs.exfat >/dev/null && command -v mount.exfat-fuse >/dev/null &&
  truncate -s 16M "$work/exfat.img" && mkfs.exfat "$work/exfat.img" >/dev/null 2>&1 && mount_exfat; then
  mounted+=("$(realpath ../exfat)")
  printf 'earlier report\r\n' >../exfat/extensionssupport.txt
  (cd ../exfat && run_exe >/dev/null 2>"$work/err.exfat") || fail "exFAT: $(cat "$work/err.exfat")"
  remount_exfat || fail "exFAT: not mounted again"
  [ "$(ls -A ../exfat)" = extensionssupport.txt ] || fail "exFAT: now $(ls -A ../exfat)"
  [ "$(tail -n +2 ../exfat/extensionssupport.txt)" = "$(tail -n +2 report.crlf)" ] ||
    fail "exFAT: the report is not the new one"
else
  echo "exFAT: not checked, since the test cannot mount an exFAT image here (root, exfatprogs and exfat-fuse)"
fi

# A hidden report stays hidden; a report with a second name is written in
# place, so that both names show it.
mkdir ../kept
cd ../kept || exit 1
printf 'earlier report\r\n' >ExtensionsSupport.txt
wine cmd /c attrib +h ExtensionsSupport.txt >/dev/null 2>&1
run_exe >/dev/null 2>err || fail "hidden report: $(cat err)"
# attrib lists the attribute letters, then the path.
wine cmd /c attrib ExtensionsSupport.txt 2>/dev/null | sed 's/[A-Z]:.*//' | grep -q H ||
  fail "hidden report: $(wine cmd /c attrib ExtensionsSupport.txt 2>&1)"
ln ExtensionsSupport.txt ../latest.txt
run_exe >/dev/null 2>err || fail "second name: $(cat err)"
[ ExtensionsSupport.txt -ef ../latest.txt ] || fail "second name: no longer the same file"
[ "$(tail -n +2 ../latest.txt)" = "$(tail -n +2 ../run/report.crlf)" ] ||
  fail "second name: the report is not there"
cd ../run || exit 1
export LC_ALL=C

# With DISPLAY in its environment, as under Cygwin or MSYS2, GLUT for Windows
# warns that it is no display device; the run is otherwise the same.
wine "$exe" >out.display 2>err.display
status=$?
[ "$status" = 0 ] || fail "with DISPLAY: status $status: $(cat err.display)"
! grep -q '^varnolet' err.display || fail "with DISPLAY: $(cat err.display)"
[ "$(tr -d '\r' <out.display)" = "$(cat out)" ] || fail "with DISPLAY: console line"

echo "PASS: $(wc -l <report-extensions) extensions, renderer ${line[7]}"
