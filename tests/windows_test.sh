#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Windows build of the probe, run under Wine on a virtual X display with
# Mesa's software renderer: the same report as on Linux with CR LF line ends,
# compared with what glxinfo says of the same display, the report replaced
# whole, the failures it reports, and the DLLs it needs.
# Usage: windows_test.sh PATH_TO_VARNOLET_EXE (with WINEPREFIX set)
set -u
. "$(dirname "$0")/lib.sh"
exe=$(realpath "$1")
need_tools wine winepath wineserver Xvfb glxinfo x86_64-w64-mingw32-objdump
make_work
export WINEDEBUG=-all
# The prefix's Wine server and desktop belong to this run's display: one left
# by an earlier run would still hold that run's display, now gone. Stopped
# again, before the display, when the test ends.
wineserver -k 2>/dev/null
trap 'wineserver -k 2>/dev/null; stop_servers' EXIT
start_xvfb display
export DISPLAY=$display
mkdir "$work/run"
cd "$work/run" || exit 1

# Windows' own DLLs only: the C++ runtime, GLUT and winpthread are linked in.
x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\tDLL Name: //p' | tr 'a-z' 'A-Z' >imports
unexpected=$(grep -Evx 'KERNEL32.DLL|USER32.DLL|GDI32.DLL|ADVAPI32.DLL|OPENGL32.DLL|WINMM.DLL|MSVCRT.DLL|API-MS-WIN-CRT-[A-Z0-9-]+.DLL' imports)
[ -z "$unexpected" ] || fail "imports DLLs outside Windows: $unexpected"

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
cmp -s ExtensionsSupport.txt report.crlf || fail "standard output full: report differs"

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

# Runs at once in one folder: each leaves a whole report, and nothing else.
mkdir ../together
cd ../together || exit 1
for attempt in 1 2 3; do
  run_exe >/dev/null 2>&1 &
  run_exe >/dev/null 2>&1
  wait $!
  [ "$(ls -A)" = ExtensionsSupport.txt ] || fail "runs at once left: $(ls -A)"
  # The first line is the address, which may differ from run to run.
  [ "$(tail -n +2 ExtensionsSupport.txt)" = "$(tail -n +2 ../run/report.crlf)" ] ||
    fail "runs at once, attempt $attempt: the report is not whole"
done
cd ../run || exit 1

# With DISPLAY in its environment, as under Cygwin or MSYS2, GLUT for Windows
# warns that it is no display device; the run is otherwise the same.
wine "$exe" >out.display 2>err.display
status=$?
[ "$status" = 0 ] || fail "with DISPLAY: status $status: $(cat err.display)"
! grep -q '^varnolet' err.display || fail "with DISPLAY: $(cat err.display)"
[ "$(tr -d '\r' <out.display)" = "$(cat out)" ] || fail "with DISPLAY: console line"

echo "PASS: $(wc -l <report-extensions) extensions, renderer ${line[7]}"
