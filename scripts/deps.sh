# SPDX-License-Identifier: MIT
# Sourced by the other scripts: installs the Debian packages that are missing.

# no_options USAGE_FUNCTION ARGUMENT...: for a script that takes no
# arguments: -h or --help prints its usage on standard output and exits 0;
# anything else prints it on standard error and exits 2.
no_options() {
  local usage=$1
  shift
  [ "$#" -eq 0 ] && return 0
  case $1 in
    -h | --help)
      "$usage"
      exit 0
      ;;
  esac
  echo "${0##*/}: unknown argument: $1" >&2
  "$usage" >&2
  exit 2
}

# not_installed NAME... prints, one a line, those of the named packages that
# are not installed.
not_installed() {
  local package
  for package in "$@"; do
    dpkg-query -W -f='${Status}\n' "$package" 2>/dev/null | grep -qx 'install ok installed' ||
      echo "$package"
  done
}

# as_root COMMAND... runs the command as root, through sudo where needed.
as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# apt_update updates the package lists. Another apt at work (a desktop's
# daily job, unattended-upgrades) is waited for, up to 10 minutes: dpkg's
# lock through apt's own option, and the lists' lock, which that option does
# not cover, by trying again.
apt_update() {
  local log waited=0
  log=$(mktemp)
  until as_root apt-get -o DPkg::Lock::Timeout=600 update -qq 2>"$log"; do
    if ! grep -q "Could not get lock" "$log" || [ "$waited" -ge 600 ]; then
      cat "$log" >&2
      rm -f "$log"
      return 1
    fi
    sleep 5
    waited=$((waited + 5))
  done
  rm -f "$log"
}

# need_packages NAME... installs, through apt-get, those of the named packages
# that are not installed yet, saying first which, and how many packages that
# takes with what they need, at what size; it does nothing when all of them
# are installed.
need_packages() {
  local missing install=(install --no-install-recommends)
  mapfile -t missing < <(not_installed "$@")
  [ "${#missing[@]}" -eq 0 ] && return 0
  echo "${0##*/}: installing ${missing[*]}" >&2
  apt_update
  # apt's own summary, in English whatever the locale: the package count,
  # the download and the room on disk. Answering no, apt ends with status 1.
  { as_root env LC_ALL=C apt-get -o DPkg::Lock::Timeout=600 "${install[@]}" --assume-no \
    "${missing[@]}" 2>/dev/null || true; } |
    sed -n 's/^\([0-9]* upgraded, \([0-9]*\) newly installed\).*/\2 packages with what they need:/p
      s/^Need to get \(.*\) of archives.*/\1 to download,/p
      s/^After this operation, \(.*\) of additional disk space.*/\1 on disk/p' |
    paste -sd ' ' | sed "s/^/${0##*/}: /" >&2
  # Quiet but for a line every 30 s, so that a long install shows it is at
  # work; debconf's note that it delays configuring without apt-utils is
  # left out.
  local started=$SECONDS pid status=0
  as_root env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 \
    "${install[@]}" -y -qq "${missing[@]}" >/dev/null 2> >(grep -v '^debconf: delaying' >&2) &
  pid=$!
  while ! wait_for "$pid" 30; do
    echo "${0##*/}: still installing ($((SECONDS - started)) s)" >&2
  done
  wait "$pid" || status=$?
  [ "$status" != 0 ] || echo "${0##*/}: installed in $((SECONDS - started)) s" >&2
  return "$status"
}

# wait_for PID SECONDS tells, by its status, whether the process has ended
# within that many seconds.
wait_for() {
  local tenths
  for ((tenths = 0; tenths < $2 * 10; ++tenths)); do
    kill -0 "$1" 2>/dev/null || return 0
    sleep 0.1
  done
  ! kill -0 "$1" 2>/dev/null
}

# available NAME... prints, one a line, those of the named packages that are
# installed or that apt can install here: a release may lack one for a
# while (Debian testing without rclone or Wine), and the tests that need it
# then skip, saying why.
available() {
  local absent package
  absent=$(uninstallable "$@")
  for package in "$@"; do
    grep -qxF "$package" <<<"$absent" || echo "$package"
  done
}

# uninstallable NAME... prints, one a line, those of the named packages that
# are not installed and that apt has no candidate for here (a package that
# the release does not carry, as Debian testing may lack Wine for a while).
uninstallable() {
  local missing package policy
  mapfile -t missing < <(not_installed "$@")
  [ "${#missing[@]}" -eq 0 ] && return 0
  apt_update
  for package in "${missing[@]}"; do
    # Read whole, not piped into grep -q: under pipefail, apt-cache cut off
    # by grep's early exit would count as a package with no candidate.
    policy=$(apt-cache policy "$package" 2>/dev/null)
    [[ $policy == *"Candidate: "* && $policy != *"Candidate: (none)"* ]] || echo "$package"
  done
}

# runs_ia32 FOLDER tells, by its status, whether this machine's kernel runs
# 32-bit x86 (IA-32) programs: it runs a static one of 93 bytes, which only
# exits, from FOLDER, where files may be run. Neither the word size nor
# binfmt_misc tells: a 64-bit kernel may be booted without IA-32 support.
runs_ia32() {
  local program=$1/ia32-exits
  mkdir -p "$1"
  # An ELF header and one loadable segment, then: xor ebx,ebx; mov eax,1; int 0x80.
  printf '\177ELF\1\1\1\0\0\0\0\0\0\0\0\0\2\0\3\0\1\0\0\0\124\200\4\10\64\0\0\0'\
'\0\0\0\0\0\0\0\0\64\0\40\0\1\0\0\0\0\0\0\0\1\0\0\0\0\0\0\0\0\200\4\10'\
'\0\200\4\10\135\0\0\0\135\0\0\0\5\0\0\0\0\20\0\0\61\333\270\1\0\0\0\315\200' \
    >"$program"
  chmod +x "$program"
  "$program" 2>/dev/null
}

# What building varnolet takes.
build_packages=(cmake make g++ freeglut3-dev libgl-dev)
# A virtual X display with Mesa's software renderer, for machines without one.
virtual_display_packages=(xvfb xauth libgl1-mesa-dri)

# skips_of BUILD_DIR prints, for each test that the last ctest run in
# BUILD_DIR skipped, "skipped: NAME: WHY" (the test's own words, which ctest
# keeps in its log only).
skips_of() {
  local log=$1/Testing/Temporary/LastTest.log
  [ -f "$log" ] || return 0
  awk '
    /^[0-9]+\/[0-9]+ Testing: / { name = $0; sub(/^[0-9]+\/[0-9]+ Testing: /, "", name)
      why = ""; skip = 0; after = 0; next }
    after { why = $0; after = 0 }
    /: Skipped$/ { after = 1; skip = 1 }
    /^SKIP: / { why = substr($0, 7); skip = 1 }
    /^\[  SKIPPED \] [0-9]+ test/ { skip = 1 }
    /" end time: / { if (skip) printf "skipped: %s: %s\n", name, why == "" ? "(no reason given)" : why }
  ' "$log"
}

# say_skips BUILD_DIR prints, for each test that the last ctest run in
# BUILD_DIR skipped, its name and why, then how to run the skipped ones.
say_skips() {
  local skipped
  skipped=$(skips_of "$1")
  [ -n "$skipped" ] || return 0
  echo "$skipped"
  local count
  count=$(wc -l <<<"$skipped")
  echo "$count $([ "$count" = 1 ] && echo test || echo tests) skipped in $1, for the" \
    "$([ "$count" = 1 ] && echo reason || echo reasons) above$(skip_hint "$skipped")."
}

# skip_hint SKIPPED says how to run the tests that need root, to a user who
# is not root, where a reason in SKIPPED says that a test needs it.
skip_hint() {
  [ "$(id -u)" = 0 ] || ! grep -q 'needs root' <<<"$1" ||
    echo "; those that need root run under sudo scripts/test"
}

# run_on_display COMMAND... runs the command on the user's display, or on a
# virtual one when DISPLAY is not set.
run_on_display() {
  if [ -n "${DISPLAY:-}" ]; then
    "$@"
  else
    xvfb-run -a -s "-screen 0 1280x1024x24" "$@"
  fi
}

# build_root prints where the builds go: build/ in the clone, or, for root
# in a clone that another user owns (sudo scripts/test), a folder of root's
# own outside it, so that the clone stays its owner's and nothing of root's
# stands in that user's way; a Wine prefix there is root's, as Wine wants.
build_root() {
  if [ "$(id -u)" = 0 ] && [ "$(stat -c %u "$root")" != 0 ]; then
    echo "/var/tmp/varnolet-root/$(printf %s "$root" | md5sum | cut -c1-12)"
  else
    echo "$root/build"
  fi
}

# build DIR CMAKE_OPTION... configures and builds into DIR, quietly unless it fails.
build() {
  local dir=$1 log
  shift
  log=$(mktemp)
  if ! { cmake -S "$root" -B "$dir" "$@" && cmake --build "$dir" -j "$(nproc)"; } >"$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log"
    return 1
  fi
  rm -f "$log"
}

# Packages carry the last commit's time, or a fixed one outside git, for
# their timestamps, so that two builds of one commit are byte-identical.
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct 2>/dev/null ||
  echo 1797292800)}
