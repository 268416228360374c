#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The real probe against displays it cannot use and with options GLUT reads.
# What GLUT rejects ends with GLUT's (or Xlib's) message and status 1 before
# the report is opened: nothing on stdout, no report made, an earlier one
# untouched. What GLUT accepts leaves the run as a plain one: the same console
# line and the same report but for the address, which moves from run to run.
# Usage: glut_test.sh PATH_TO_VARNOLET
set -u
. "$(dirname "$0")/../support/lib.sh"
make_work
use_probe "$1"
need_tools Xvfb timeout
start_xvfb display
start_xvfb no_glx -extension GLX
# A later -screen replaces the 24-bit one: an 8-bit screen has no RGBA visual.
start_xvfb eight_bit -screen 0 640x480x8
free_display dead
cd "$work" || exit 1

failed=0
bad() {
  echo "FAIL: $*"
  failed=1
}

# run DISPLAY [ARG...] runs the probe in a fresh folder "run" with DISPLAY set
# to the given name, or unset when it is empty, and sets status. An earlier
# report is put in place first when earlier=yes.
run() {
  local name=$1
  shift
  rm -rf run && mkdir run
  [ "${earlier:-no}" = no ] || printf 'earlier report\n' >run/ExtensionsSupport.txt
  (
    cd run || exit 1
    if [ -n "$name" ]; then export DISPLAY=$name; else unset DISPLAY; fi
    exec timeout 30 "${probe[@]}" "$@" >../out 2>../err
  )
  status=$?
}

# Everything but the address line, and that line's shape.
report_body() { sed 1d run/ExtensionsSupport.txt; }
address_ok() {
  head -n 1 run/ExtensionsSupport.txt | grep -qE '^Address of glBindBufferARB is [0-9A-F]{8,16}$'
}

earlier=no run "$display"
[ "$status" = 0 ] && [ ! -s err ] || fail "a plain run failed with status $status: $(cat err)"
cp out plain.out
report_body >plain.report

# rejected CASE DISPLAY MESSAGE [ARG...]: MESSAGE is the first line on stderr.
rejected() {
  local case=$1 name=$2 message=$3
  shift 3
  for earlier in no yes; do
    run "$name" "$@"
    [ "$status" = 1 ] || bad "$case: status $status, not 1; stderr: $(cat err)"
    [ ! -s out ] || bad "$case: printed $(cat out)"
    [ "$(head -n 1 err)" = "$message" ] || bad "$case: stderr begins $(head -n 1 err)"
    if [ "$earlier" = no ]; then
      [ ! -e run/ExtensionsSupport.txt ] || bad "$case: a report was made"
    else
      [ "$(cat run/ExtensionsSupport.txt)" = "earlier report" ] || bad "$case: the earlier report changed"
    fi
  done
}

# accepted CASE DISPLAY [ARG...]
accepted() {
  local case=$1 name=$2
  shift 2
  earlier=yes run "$name" "$@"
  same_as_plain "$case"
}

same_as_plain() {
  local case=$1
  [ "$status" = 0 ] || bad "$case: status $status; stderr: $(cat err)"
  [ ! -s err ] || bad "$case: stderr $(cat err)"
  cmp -s out plain.out || bad "$case: printed $(cat out), a plain run $(cat plain.out)"
  address_ok || bad "$case: address entry $(head -n 1 run/ExtensionsSupport.txt)"
  report_body | cmp -s - plain.report || bad "$case: the report differs from a plain run's"
}

glut="freeglut (${probe[-1]})"
x_error="X Error of failed request:  BadValue (integer parameter out of range for operation)"

rejected "no DISPLAY" "" "$glut: failed to open display ''"
rejected "no server on DISPLAY" "$dead" "$glut: failed to open display '$dead'"
rejected "server without GLX" "$no_glx" "$glut: OpenGL GLX extension not supported by display '$no_glx'"
rejected "8-bit screen" "$eight_bit" "$glut: OpenGL GLX extension not supported by display '$eight_bit'"
rejected "-display without a value" "$display" "$glut: -display parameter must be followed by display name" -display
rejected "-display naming no server" "$display" "$glut: failed to open display '$dead'" -display "$dead"
rejected "-geometry without a value" "$display" \
  "$glut: -geometry parameter must be followed by window geometry settings" -geometry
# Xvfb, like most X servers now, refuses indirect GLX contexts.
rejected "-indirect" "$display" "$glut: Unable to create OpenGL 1.0 context (flags 0, profile 0)" -indirect
rejected "-direct with -indirect" "$display" \
  "$glut: parameters ambiguity, -direct and -indirect cannot be both specified" -direct -indirect

accepted "-display naming the server" "" -display "$display"
accepted "-display overriding DISPLAY" "$dead" -display "$display"
accepted "-geometry" "$display" -geometry 64x48+10+10
accepted "-iconic" "$display" -iconic
accepted "-direct" "$display" -direct
accepted "-sync and -gldebug" "$display" -sync -gldebug
accepted "options GLUT does not know" "$display" --frobnicate -x "two words" ""

# GLUT leaves the window size unset when -geometry holds junk, so the server
# may or may not refuse the window: either outcome must be a clean one.
for attempt in 1 2 3 4 5; do
  earlier=yes run "$display" -geometry junk
  if [ "$status" = 0 ]; then
    same_as_plain "-geometry with junk, accepted"
  else
    [ "$status" = 1 ] && [ "$(head -n 1 err)" = "$x_error" ] && [ ! -s out ] &&
      [ "$(cat run/ExtensionsSupport.txt)" = "earlier report" ] ||
      bad "-geometry with junk: status $status, stderr $(head -n 1 err)"
  fi
done

# Standard output closed: the display connection must not take its number.
# A library preloaded into every program (faketime's) may take it first.
if [ -n "${LD_PRELOAD:-}" ]; then
  echo "closed stdout skipped: LD_PRELOAD is set, and its library may take the number"
else
  rm -rf run && mkdir run
  (
    cd run || exit 1
    export DISPLAY=$display
    exec timeout 30 "${probe[@]}" >&- 2>../err
  )
  status=$?
  [ "$status" = 1 ] || bad "closed stdout: status $status (124: it hung)"
  [ "$(cat err)" = "varnolet: cannot write standard output: Bad file descriptor" ] ||
    bad "closed stdout: stderr $(cat err)"
  address_ok && report_body | cmp -s - plain.report || bad "closed stdout: the report is not complete"
fi

[ "$failed" = 0 ] || exit 1
echo "PASS"
