#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The probe on a real driver: Mesa's software renderer on a virtual X display.
# Its report must agree with what glxinfo says of the same display.
# Usage: real_driver_test.sh PATH_TO_VARNOLET PATH_TO_PLAIN_OPEN
set -u
. "$(dirname "$0")/../support/lib.sh"
make_work
use_probe "$1"
need_tools Xvfb "${VARNOLET_TEST_GLXINFO:-glxinfo}" ${VARNOLET_TEST_EMULATOR:-}
start_xvfb display
cd "$work" || exit 1

DISPLAY=$display "${probe[@]}" >out 2>err
status=$?
check_real_run "$status"
check_against_glxinfo "$display"
echo "PASS: $(wc -l <report-extensions) extensions, renderer ${line[7]}"

# Standard error closed, with the driver asked to speak (LIBGL_DEBUG): its
# messages must not reach the X connection or the report that would take
# the stream's number, so the run still ends whole, with status 0.
rm -f ExtensionsSupport.txt
DISPLAY=$display LIBGL_DEBUG=verbose timeout 60 "${probe[@]}" >out 2>&-
status=$?
: >err
check_real_run "$status"
echo "PASS: whole with standard error closed"

# At the lowest descriptor limit at which the plain program (plain_open.cpp:
# the same GLUT set-up and queries, then a plain fopen) writes its report,
# the probe writes its report too, with status 0; where that leaves it too
# few descriptors to check the links on the report's way, stderr says only
# that. Under an emulator, or in the sanitized build, whose run-time holds
# and opens files of its own, the limit is not the programs'.
# limited LIMIT COMMAND...: runs the command with at most LIMIT open files,
# those that this script holds closed first.
limited() {
  DISPLAY=$display bash -c 'for fd in /proc/self/fd/*; do fd=${fd##*/}
    ((fd > 2)) && eval "exec $fd>&-"; done; ulimit -n "$0" && exec "$@"' "$@"
}
if [ -n "${VARNOLET_TEST_EMULATOR:-}${VARNOLET_TEST_PRELOAD:-}" ]; then
  echo "not checked: the lowest descriptor limit (an emulator's or a sanitizer's run-time holds files)"
else
  plain=$(realpath "$2")
  lowest=''
  for limit in $(seq 3 32); do
    rm -f ExtensionsSupport.txt
    if limited "$limit" "${probe[@]:0:${#probe[@]}-1}" "$plain" >/dev/null 2>&1; then
      lowest=$limit
      break
    fi
  done
  [ -n "$lowest" ] || fail "the plain program wrote no report at any limit up to 32"
  echo earlier >ExtensionsSupport.txt
  limited "$lowest" "${probe[@]}" >out 2>err
  status=$?
  sed -i '/^varnolet: ExtensionsSupport.txt: too few descriptors were left/d' err
  check_real_run "$status"
  echo "PASS: written at the lowest descriptor limit at which a plain program writes, $lowest"
fi
