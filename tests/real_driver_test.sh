#!/usr/bin/env bash
# The probe on a real driver: Mesa's software renderer on a virtual X display.
# Its report must agree with what glxinfo says of the same display.
# Usage: real_driver_test.sh PATH_TO_VARNOLET
set -u
. "$(dirname "$0")/lib.sh"
make_work
use_probe "$1"
need_tools Xvfb glxinfo
start_xvfb display
cd "$work" || exit 1

DISPLAY=$display "${probe[@]}" >out 2>err
status=$?
DISPLAY=$display glxinfo >glxinfo.txt 2>&1 || fail "glxinfo failed: $(cat glxinfo.txt)"

check_real_run "$status"
extensions=${line[5]}

glx() { sed -n "s/^$1: //p" glxinfo.txt; }
[ "${line[7]}" = "$(glx 'OpenGL renderer string')" ] || fail "renderer ${line[7]}"
[ "${line[9]}" = "$(glx 'OpenGL version string')" ] || fail "version ${line[9]}"
[ "${line[11]}" = "$(glx 'OpenGL vendor string')" ] || fail "vendor ${line[11]}"

# glxinfo lists the compatibility profile's extensions, comma-separated over
# indented lines, below "OpenGL extensions:".
sed -n '/^OpenGL extensions:/,/^[^ ]/{/^ /p}' glxinfo.txt | tr ', ' '\n\n' | sed '/^$/d' |
  sort >glxinfo-extensions
tr ' ' '\n' <<<"$extensions" | sed '/^$/d' | sort >report-extensions
[ -s glxinfo-extensions ] || fail "glxinfo listed no extensions"
diff report-extensions glxinfo-extensions >extensions.diff ||
  fail "extension lists differ (< report, > glxinfo): $(cat extensions.diff)"

echo "PASS: $(wc -l <report-extensions) extensions, renderer ${line[7]}"
