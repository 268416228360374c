#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The probe on a real driver: Mesa's software renderer on a virtual X display.
# Its report must agree with what glxinfo says of the same display.
# Usage: real_driver_test.sh PATH_TO_VARNOLET
set -u
. "$(dirname "$0")/lib.sh"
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

# At the lowest descriptor limit at which the probe gets past GLUT to its
# console line (the standard streams and the X connection held), the one
# descriptor left is enough for a plain open of the report, and so for the
# probe: the report is written, status 0, and stderr says only that the
# links on its way were not checked. Under an
# emulator, which holds descriptors of its own, the limit is not the
# probe's.
if [ -z "${VARNOLET_TEST_EMULATOR:-}" ]; then
  echo earlier >ExtensionsSupport.txt
  for limit in 3 4 5 6 7 8 9 10; do
    DISPLAY=$display bash -c 'for fd in /proc/self/fd/*; do fd=${fd##*/}
      ((fd > 2)) && eval "exec $fd>&-"; done; ulimit -n "$0" && exec "$@"' \
      "$limit" "${probe[@]}" >out 2>err
    status=$?
    [ ! -s out ] || break
  done
  sed -i '/^varnolet: ExtensionsSupport.txt: too few descriptors were left/d' err
  check_real_run "$status"
  echo "PASS: written at the lowest descriptor limit that gets past GLUT, $limit"
fi
