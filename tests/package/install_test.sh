#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A plain install under a scratch prefix puts the program, the manual page,
# the README with docs/, the licence and the changelog in place, and the
# uninstall removes all of it, varnolet's own folders included, leaving only
# the shared folders the install made. The install's list goes to a
# manifest of its own (--component), so that the build's
# install_manifest.txt, which the README's uninstall reads, stays as it was.
# Usage: install_test.sh BUILD_DIR SOURCE_DIR
set -u
. "$(dirname "$0")/../support/lib.sh"
build=$1 source=$2
make_work
prefix=$work/prefix
manifest=$build/install_manifest_Unspecified.txt
cmake --install "$build" --prefix "$prefix" --component Unspecified >"$work/install.log" 2>&1 ||
  fail "install failed: $(cat "$work/install.log")"
for file in bin/varnolet share/man/man1/varnolet.1 share/doc/varnolet/README.md \
  share/doc/varnolet/LICENSE share/doc/varnolet/CHANGELOG.md \
  share/doc/varnolet/docs/report-file.md; do
  [ -f "$prefix/$file" ] || fail "not installed: $file"
done
cmake -DMANIFEST="$manifest" -P "$source/cmake/uninstall.cmake" >"$work/uninstall.log" 2>&1 ||
  fail "uninstall failed: $(cat "$work/uninstall.log")"
rm -f "$manifest"
left=$(cd "$prefix" && find . -mindepth 1 ! -type d | sort)
[ -z "$left" ] || fail "left after the uninstall: $left"
folders=$(cd "$prefix" && find . -mindepth 1 -type d | sort | tr '\n' ' ')
[ "$folders" = "./bin ./share ./share/doc ./share/man ./share/man/man1 " ] ||
  fail "folders left after the uninstall: $folders"
echo "PASS: installed and uninstalled, the shared folders left: $folders"
