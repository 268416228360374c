#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The version comes from CMakeLists.txt alone: the packages' version, the
# manual page's footer, the changelogs and the file names in the README and
# docs/ agree. Between releases (changes under [Unreleased] in CHANGELOG.md)
# the version is the coming release's with "~dev", newer than the last
# release; a release has no such changes, its version is the newest in
# CHANGELOG.md, the manual page bears its date, and the commit is the one
# whose subject begins "Release X.Y.Z". No link relies on a git tag.
# Usage: version_test.sh VERSION SOURCE_DIR BUILD_DIR
set -u
. "$(dirname "$0")/../support/lib.sh"
version=$1 source=$2 build=$3

grep -q "^\.TH VARNOLET 1 [0-9-]* \"varnolet $version\" " "$build/varnolet.1" ||
  fail "manual page footer: $(grep '^\.TH' "$build/varnolet.1")"
headings=$(sed -n 's/^## \[\([^]]*\)\].*/\1/p' "$source/CHANGELOG.md")
[ "$(sed -n '2,$p' <<<"$headings" | grep -c Unreleased)" = 0 ] ||
  fail "CHANGELOG.md: [Unreleased] is not the first section"
newest=$(grep -vx Unreleased <<<"$headings" | head -n 1)
changes=$(sed -n '/^## \[Unreleased\]/,/^## \[[0-9]/p' "$source/CHANGELOG.md" | grep -c '^- ')
debian=$("$source/packaging/debian-changelog.sh" "$source/CHANGELOG.md" "x <x@example.org>" "$version" |
  head -n 1)
# lintian refuses a Debian changelog line of over 80 characters.
long=$("$source/packaging/debian-changelog.sh" "$source/CHANGELOG.md" "x <x@example.org>" "$version" |
  LC_ALL=C.UTF-8 grep -nE '^.{81,}')
[ -z "$long" ] || fail "CHANGELOG.md gives Debian changelog lines of over 80 characters: $long"
if [ "$changes" -gt 0 ]; then
  [[ $version == *~dev ]] || fail "$version has changes under [Unreleased] but no ~dev mark"
  dpkg --compare-versions "$newest" lt "$version" ||
    fail "$version is not newer than the last release, $newest"
  dpkg --compare-versions "$version" lt "${version%~dev}" || fail "$version sorts after its release"
  [ "$debian" = "varnolet ($version) UNRELEASED; urgency=medium" ] ||
    fail "Debian changelog starts with: $debian"
else
  [ "$newest" = "$version" ] || fail "CHANGELOG.md's newest release is $newest, the build's $version"
  [ "$debian" = "varnolet ($version) unstable; urgency=medium" ] ||
    fail "Debian changelog starts with: $debian"
  released=$(sed -n "s/^## \[$version\] - \([0-9-]*\)\$/\1/p" "$source/CHANGELOG.md")
  grep -q "^\.TH VARNOLET 1 $released " "$build/varnolet.1" ||
    fail "manual page's date is not the release's, $released: $(grep '^\.TH' "$build/varnolet.1")"
fi

# Between releases every commit builds as the coming version marked ~dev:
# only the release's own commit, whose subject begins "Release X.Y.Z",
# builds as X.Y.Z. Sources without their git history (a release's tarball,
# perhaps inside a distribution's own repository) cannot tell, and say so.
toplevel=$(git -C "$source" rev-parse --show-toplevel 2>/dev/null)
if [ "$toplevel" = "$(realpath "$source")" ] && subject=$(git -C "$source" log -1 --format=%s); then
  if [[ $subject =~ ^Release\ ([0-9][^ :]*) ]]; then
    [ "${BASH_REMATCH[1]}" = "$version" ] ||
      fail "the commit \"$subject\" builds as $version, not as its release"
  else
    [[ $version == *~dev ]] ||
      fail "$version has no ~dev mark, but the commit is not its release: \"$subject\""
  fi
else
  echo "not checked: which commit this is (no git history with the sources)"
fi

# Releases are known by their commits, which travel with the branch, not by
# tags, which a clone does not carry: no link in CHANGELOG.md names a tag.
tagged=$(grep -nE '/(compare|releases/tag)/|^\[[^]]*\]: ' "$source/CHANGELOG.md")
[ -z "$tagged" ] || fail "CHANGELOG.md links to tags: $tagged"
grep -qF "set(CPACK_PACKAGE_VERSION \"$version\")" "$build/CPackConfig.cmake" ||
  fail "package version: $(grep '^set(CPACK_PACKAGE_VERSION ' "$build/CPackConfig.cmake")"
others=$(grep -ohE 'varnolet(_[0-9][0-9.]*(~dev)?_(amd64|arm64|armhf)\.deb|-[0-9][0-9.]*(~dev)?-win(64|32)(\.zip|/)?)' \
  "$source/README.md" "$source"/docs/*.md | grep -Fv -e "_${version}_" -e "-${version}-")
[ -z "$others" ] || fail "the README or docs/ name other versions: $others"
echo "PASS: $version"
