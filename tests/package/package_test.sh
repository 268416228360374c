#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks the Debian package with lintian (no error, no warning), installs it,
# runs the installed varnolet on Xvfb in a temporary directory, checks its
# report, and removes the package again.
# Usage: package_test.sh PATH_TO_DEB [-DOPTION=VALUE...] (as root, or with
# sudo at hand), with the -D options the package was built with.
set -u
. "$(dirname "$0")/../support/lib.sh"
make_work
deb=$(realpath "$1")
shift
need_tools Xvfb lintian hardening-check

# The maintainer and web page are the ones given, and otherwise the project's
# own: nothing of an earlier build's options.
contact="varnolet maintainers <maintainers@varnolet.invalid>"
maintainer=$contact homepage=""
for option in "$@"; do
  case $option in
    -DVARNOLET_MAINTAINER=*) maintainer=${option#*=} ;;
    -DVARNOLET_HOMEPAGE=*) homepage=${option#*=} ;;
  esac
done
[ "$(dpkg-deb -f "$deb" Maintainer)" = "$maintainer" ] ||
  fail "Maintainer is $(dpkg-deb -f "$deb" Maintainer), not $maintainer"
[ "$(dpkg-deb -f "$deb" Homepage)" = "$homepage" ] ||
  fail "Homepage is $(dpkg-deb -f "$deb" Homepage), not $homepage"

# The architecture in the name is the package's, and its program is built for
# that machine; dpkg-shlibdeps named the GLUT, GL and C and C++ runtime
# packages. A package of another architecture runs through qemu-user.
arch=$(dpkg-deb -f "$deb" Architecture)
[ "$(basename "$deb" .deb | cut -d_ -f3)" = "$arch" ] || fail "Architecture $arch, file $(basename "$deb")"
case $arch in
  amd64) machine="Advanced Micro Devices X86-64" emulator=() ;;
  arm64) machine=AArch64 emulator=(qemu-aarch64-static) ;;
  armhf) machine=ARM emulator=(qemu-arm-static) ;;
  *) fail "no check for the architecture $arch" ;;
esac
[ "$arch" = "$(dpkg --print-architecture)" ] || need_tools "${emulator[@]}"
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/bin/varnolet >"$work/varnolet"
[ "$(LC_ALL=C readelf -h "$work/varnolet" | sed -n 's/^ *Machine: *//p')" = "$machine" ] ||
  fail "the program is for $(LC_ALL=C readelf -h "$work/varnolet" | sed -n 's/^ *Machine: *//p')"
depends=$(dpkg-deb -f "$deb" Depends)
for needed in 'libglut[0-9.]*' 'libglx0|libgl1' 'libc6' 'libstdc\+\+6'; do
  grep -Eq "(^|, )($needed)[ ,(]" <<<"$depends, " || fail "Depends names no $needed: $depends"
done
lintian --fail-on error,warning "$deb" >"$work/lintian.log" 2>&1 ||
  fail "lintian: $(cat "$work/lintian.log")"
# Hardened as Debian's own programs are: position independent, stack
# protector, fortified functions, read-only relocations bound at once, and
# control-flow protection where a program built here can have it.
# hardening-check asks every program, whatever its architecture, for x86's
# (IBT and shadow stacks) and, from Debian 13 on, for AArch64's (BTI and
# PAC). A program has it only where every object linked in has it, the C
# library's start files too (Debian 12's x86-64 ones lack it), which an
# empty program built with it shows.
# can_have ARCH COMPILER FLAG NOTE: whether the package is for ARCH and an
# empty program built with FLAG gets the NOTE.
can_have() {
  [ "$arch" = "$1" ] && echo 'int main() {}' | "$2" "$3" -x c++ - -o "$work/empty" 2>/dev/null &&
    LC_ALL=C readelf -n "$work/empty" | grep -q "$4"
}
hardening=()
can_have amd64 g++ -fcf-protection 'x86 feature: IBT, SHSTK' || hardening+=(--nocfprotection)
if hardening-check --help 2>&1 | grep -q nobranchprotection; then
  can_have arm64 aarch64-linux-gnu-g++ -mbranch-protection=standard 'AArch64 feature: BTI, PAC' ||
    hardening+=(--nobranchprotection)
fi
hardening-check ${hardening[@]+"${hardening[@]}"} "$work/varnolet" >"$work/hardening.log" 2>&1 ||
  fail "hardening-check: $(cat "$work/hardening.log")"
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)

remove() { "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 remove -y -qq varnolet >/dev/null; }

# apt-get installs the runtime dependencies the package declares.
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq "$deb" >"$work/apt.log" 2>&1 ||
  fail "the package did not install: $(cat "$work/apt.log")"
trap 'remove; stop_servers' EXIT

[ "$(command -v varnolet)" = /usr/bin/varnolet ] || fail "varnolet is not /usr/bin/varnolet"
[ -f /usr/share/man/man1/varnolet.1.gz ] || fail "no manual page"
zcat /usr/share/man/man1/varnolet.1.gz | grep -q '^\.SH EXIT STATUS' || fail "the manual page is not varnolet's"
[ -f /usr/share/doc/varnolet/copyright ] || fail "no copyright file"
# The manual page names the documentation where the package puts it.
named=$(zcat /usr/share/man/man1/varnolet.1.gz | sed -n 's/^\.I \(\/usr\/share\/doc\/.*\)$/\1/p' | sed 's/\\-/-/g')
[ "$named" = /usr/share/doc/varnolet/docs/report-file.md ] || fail "the manual page names $named"
for doc in README.md docs/report-file.md docs/failures.md docs/windows.md; do
  [ -f "/usr/share/doc/varnolet/$doc" ] || fail "no $doc in /usr/share/doc/varnolet"
done
# The copyright file names the project's contact, not the package's maintainer.
grep -qxF "Upstream-Contact: $contact" /usr/share/doc/varnolet/copyright ||
  fail "$(grep Upstream-Contact /usr/share/doc/varnolet/copyright), not $contact"
zcat /usr/share/doc/varnolet/changelog.gz | head -n 1 | grep -q "^varnolet ($(basename "$deb" | cut -d_ -f2))" ||
  fail "the changelog does not start with this version"
dpkg-query -W -f='${Version}' varnolet | grep -qx "$(basename "$deb" | cut -d_ -f2)" ||
  fail "installed version $(dpkg-query -W -f='${Version}' varnolet)"

start_xvfb display
mkdir "$work/run" && cd "$work/run" || exit 1
DISPLAY=$display ${emulator[@]+"${emulator[@]}"} /usr/bin/varnolet >out 2>err
status=$?
check_real_run "$status"

cd / && remove || fail "the package did not remove"
trap stop_servers EXIT
[ ! -e /usr/bin/varnolet ] || fail "/usr/bin/varnolet is still there after removal"
echo "PASS: installed, ran (renderer ${line[7]}), removed"
