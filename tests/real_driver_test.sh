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
