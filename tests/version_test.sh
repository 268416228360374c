#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The version comes from project(VERSION) alone: the packages' version, the
# manual page's footer, the changelogs and the file names in the README and
# docs/ agree.
# Usage: version_test.sh VERSION SOURCE_DIR BUILD_DIR
set -u
. "$(dirname "$0")/lib.sh"
version=$1 source=$2 build=$3

grep -qx "\.Os varnolet $version" "$build/varnolet.1" ||
  fail "manual page footer: $(grep '^\.Os' "$build/varnolet.1")"
# Changes since the last release stand under [Unreleased], at the top; the
# newest release below it is the project's version. A release is a commit
# without changes under [Unreleased] (or without that section).
headings=$(sed -n 's/^## \[\([^]]*\)\].*/\1/p' "$source/CHANGELOG.md")
[ "$(sed -n '2,$p' <<<"$headings" | grep -c Unreleased)" = 0 ] ||
  fail "CHANGELOG.md: [Unreleased] is not the first section"
newest=$(grep -vx Unreleased <<<"$headings" | head -n 1)
[ "$newest" = "$version" ] || fail "CHANGELOG.md's newest release is $newest"
"$source/packaging/debian-changelog.sh" "$source/CHANGELOG.md" "x <x@example.org>" | head -n 1 |
  grep -q "^varnolet ($version) " || fail "Debian changelog does not start with $version"
grep -q "^set(CPACK_PACKAGE_VERSION \"$version\")" "$build/CPackConfig.cmake" ||
  fail "package version: $(grep '^set(CPACK_PACKAGE_VERSION ' "$build/CPackConfig.cmake")"
others=$(grep -ohE 'varnolet(_[0-9][0-9.]*_(amd64|arm64|armhf)\.deb|-[0-9][0-9.]*-win64\.zip)' "$source/README.md" "$source"/docs/*.md |
  grep -Fv -e "_${version}_" -e "-${version}-")
[ -z "$others" ] || fail "the README or docs/ name other versions: $others"
echo "PASS: $version"
