#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The version comes from project(VERSION) alone: the packages' version, the
# manual page's footer, the changelogs and the README's file names agree.
# Usage: version_test.sh VERSION SOURCE_DIR BUILD_DIR
set -u
. "$(dirname "$0")/lib.sh"
version=$1 source=$2 build=$3

grep -qx "\.Os varnolet $version" "$build/varnolet.1" ||
  fail "manual page footer: $(grep '^\.Os' "$build/varnolet.1")"
newest=$(sed -n 's/^## \[\([^]]*\)\].*/\1/p' "$source/CHANGELOG.md" | head -n 1)
[ "$newest" = "$version" ] || fail "CHANGELOG.md's newest version is $newest"
head -n 1 "$build/changelog" | grep -q "^varnolet ($version) " ||
  fail "Debian changelog: $(head -n 1 "$build/changelog")"
grep -q "^set(CPACK_PACKAGE_VERSION \"$version\")" "$build/CPackConfig.cmake" ||
  fail "package version: $(grep '^set(CPACK_PACKAGE_VERSION ' "$build/CPackConfig.cmake")"
others=$(grep -oE 'varnolet(_[0-9][0-9.]*_(amd64|arm64|armhf)\.deb|-[0-9][0-9.]*-win64\.zip)' "$source/README.md" |
  grep -Fv -e "_${version}_" -e "-${version}-")
[ -z "$others" ] || fail "the README names other versions: $others"
echo "PASS: $version"
