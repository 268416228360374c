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

[ "$status" = 0 ] || fail "exit status $status; stderr: $(cat err)"
[ ! -s err ] || fail "stderr is not empty: $(cat err)"
[ -f ExtensionsSupport.txt ] || fail "no report"
[ "$(tail -c 1 ExtensionsSupport.txt | od -An -c | tr -d ' ')" != '\n' ] ||
  fail "the report ends with a newline"

mapfile -t line <ExtensionsSupport.txt
[ "${#line[@]}" = 12 ] || fail "the report has ${#line[@]} lines, not 12"

# GLX answers the look-up for any name it knows, so on Mesa it always succeeds.
[[ ${line[0]} =~ ^Address\ of\ glBindBufferARB\ is\ [0-9A-F]{8,16}$ ]] ||
  fail "address entry: ${line[0]}"
[ "${line[1]}" = "Found GL_ARB_vertex_buffer_object support for this card" ] ||
  fail "support entry: ${line[1]}"
[ -z "${line[2]}${line[3]}" ] || fail "lines 3 and 4 are not empty"
[ "${line[4]}|${line[6]}|${line[8]}|${line[10]}" = \
  "Supported Extensions: |Renderer: |Version: |Vender: " ] || fail "section labels are wrong"

extensions=${line[5]}
before=${extensions%%GL_ARB_vertex_buffer_object*}
[ "$(cat out)" = "${#before}" ] ||
  fail "console line $(cat out), but the name stands at offset ${#before}"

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
