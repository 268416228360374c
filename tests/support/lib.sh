# SPDX-License-Identifier: MIT
# Sourced by the shell tests (and bench/run): tools, a scratch directory, and
# Xvfb with Mesa's software renderer.
export LC_ALL=C

fail() {
  echo "FAIL: $*"
  exit 1
}

# skip REASON: the test cannot run here and says why. With the project's own
# switch VARNOLET_STRICT_TESTS=1 (the project's CI, where everything is set
# up) that is a broken set-up, and the test fails instead.
skip() {
  [ "${VARNOLET_STRICT_TESTS:-}" = 1 ] && fail "$*"
  echo "SKIP: $*"
  exit 77
}

# need_tools TOOL...: a missing tool skips the test.
need_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || skip "$tool is not installed"
  done
}

# use_probe PATH sets the array probe to the command that runs the probe under
# test. A sanitized build's tests name Mesa's driver in VARNOLET_TEST_PRELOAD:
# loaded from the start, it stays mapped until the leak check runs, which can
# then name the driver's own leaks and suppress them.
use_probe() {
  # shellcheck disable=SC2206 # the emulator's command is meant to be split
  probe=(${VARNOLET_TEST_EMULATOR:-} "$(realpath "$1")")
  [ -z "${VARNOLET_TEST_PRELOAD:-}" ] || probe=(env "LD_PRELOAD=$VARNOLET_TEST_PRELOAD" "${probe[@]}")
}

# make_work sets work to a scratch directory, removed with the servers that
# start_xvfb started when the script ends.
servers=()
make_work() {
  work=$(mktemp -d)
  trap stop_servers EXIT
}
stop_servers() {
  [ "${#servers[@]}" -eq 0 ] || kill "${servers[@]}" 2>/dev/null
  wait
  rm -rf "$work"
}

# start_xvfb VAR [XVFB_OPTION...] starts Xvfb on a free display with a 24-bit
# screen, whatever the server's default (older ones made an 8-bit screen,
# which has no RGBA visual), and sets VAR to its name.
start_xvfb() {
  local var=$1 number="$work/xvfb.${#servers[@]}" tries=0
  shift
  Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x1024x24 "$@" 3>"$number" 2>"$number.log" &
  servers+=($!)
  until [ -s "$number" ]; do
    kill -0 "${servers[-1]}" 2>/dev/null || fail "Xvfb $* did not start: $(cat "$number.log")"
    ((++tries < 400)) || fail "Xvfb $* did not start within 20 s"
    sleep 0.05
  done
  printf -v "$var" ':%s' "$(head -n 1 "$number")"
}

# free_display VAR sets VAR to a display name no server answers.
free_display() {
  local n=90
  while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do ((++n)); done
  printf -v "$1" ':%s' "$n"
}

# check_real_run STATUS checks, in the current directory, what a run on Mesa
# left: status 0, nothing on stderr ("err"), a report of exactly 12 lines in
# their places, and the console line ("out") at the name's offset. It sets
# the array line to the report's lines.
check_real_run() {
  [ "$1" = 0 ] || fail "exit status $1; stderr: $(cat err)"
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

  local before=${line[5]%%GL_ARB_vertex_buffer_object*}
  [ "$(cat out)" = "${#before}" ] ||
    fail "console line $(cat out), but the name stands at offset ${#before}"
}

# check_against_glxinfo DISPLAY [IGNORED]: after check_real_run, compares the
# report with what glxinfo says of the same display: the renderer, version and
# vendor strings, and the compatibility profile's extensions as a set. Report
# names matching the extended regular expression IGNORED are left out.
check_against_glxinfo() {
  # glxinfo of the probe's architecture, through the same emulator (which
  # wants a path: it does not search PATH).
  # shellcheck disable=SC2206 # the emulator's command is meant to be split
  local glxinfo=(${VARNOLET_TEST_EMULATOR:-} "$(command -v "${VARNOLET_TEST_GLXINFO:-glxinfo}")")
  DISPLAY=$1 "${glxinfo[@]}" >glxinfo.txt 2>&1 || fail "glxinfo failed: $(cat glxinfo.txt)"
  glx() { sed -n "s/^$1: //p" glxinfo.txt; }
  [ "${line[7]}" = "$(glx 'OpenGL renderer string')" ] || fail "renderer ${line[7]}"
  [ "${line[9]}" = "$(glx 'OpenGL version string')" ] || fail "version ${line[9]}"
  [ "${line[11]}" = "$(glx 'OpenGL vendor string')" ] || fail "vendor ${line[11]}"

  # glxinfo lists the compatibility profile's extensions, comma-separated over
  # indented lines, below "OpenGL extensions:".
  sed -n '/^OpenGL extensions:/,/^[^ ]/{/^ /p}' glxinfo.txt | tr ', ' '\n\n' | sed '/^$/d' |
    sort >glxinfo-extensions
  tr ' ' '\n' <<<"${line[5]}" | sed '/^$/d' | grep -Ev "${2:-^$}" | sort >report-extensions
  [ -s glxinfo-extensions ] || fail "glxinfo listed no extensions"
  diff report-extensions glxinfo-extensions >extensions.diff ||
    fail "extension lists differ (< report, > glxinfo): $(cat extensions.diff)"
}
