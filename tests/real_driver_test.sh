#!/usr/bin/env bash
# The probe on a real driver: Mesa's software renderer on a virtual X display.
# Its report must agree with what glxinfo says of the same display.
# Usage: real_driver_test.sh PATH_TO_VARNOLET
set -u
export LC_ALL=C
probe=$(realpath "$1")

fail() { echo "FAIL: $*"; exit 1; }

for tool in xvfb-run Xvfb glxinfo; do
  if ! command -v "$tool" >/dev/null; then
    # Outside CI a missing tool skips the test; in CI it is a broken set-up.
    [ "${CI:-}" = true ] && fail "$tool is not installed"
    echo "SKIP: $tool is not installed"; exit 77
  fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1

PROBE=$probe xvfb-run -a -s "-screen 0 1280x1024x24" bash -c '
  "$PROBE" >out 2>err; echo $? >status
  glxinfo >glxinfo.txt 2>&1' 2>xvfb-run.err || true
[ -f status ] || fail "the probe did not run: $(cat xvfb-run.err)"

[ "$(cat status)" = 0 ] || fail "exit status $(cat status); stderr: $(cat err)"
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
