#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Writes CHANGELOG.md (Keep a Changelog form) on standard output as a Debian
# changelog, one entry per released version, newest first. The changelog has
# dates only: the newest entry takes its time of day from SOURCE_DATE_EPOCH
# (the last commit's time) when that falls on its date, else noon; older
# entries midnight, so that entries of one day still follow each other.
# Changes under [Unreleased] make an entry of their own at the top, for the
# build's version (1.3.0~dev, say), dated at SOURCE_DATE_EPOCH and meant for
# no distribution (UNRELEASED).
# Usage: debian-changelog.sh CHANGELOG.md "MAINTAINER <ADDRESS>" VERSION
set -euo pipefail
usage() {
  echo 'usage: packaging/debian-changelog.sh CHANGELOG.md "MAINTAINER <ADDRESS>" [VERSION]'
  echo "Writes CHANGELOG.md as a Debian changelog on standard output."
}
case ${1:-} in
  -h | --help)
    usage
    exit 0
    ;;
esac
if [ "$#" -lt 2 ] || [ "$#" -gt 3 ]; then
  usage >&2
  exit 2
fi
changelog=$1 maintainer=$2 build_version=${3:-}

# flush writes the entry gathered so far (version, date, body), once the next
# version or the end of the file is reached.
version='' date='' body='' newest=yes distribution=unstable
flush() {
  [ -n "$version" ] || return 0
  [ -n "$body" ] || [ "$distribution" != UNRELEASED ] || return 0
  local when="$date 00:00"
  if [ "$distribution" = UNRELEASED ]; then
    when="@${SOURCE_DATE_EPOCH:-0}"
  elif [ "$newest" = yes ]; then
    when="$date 12:00"
    [ "$(date -u -d "@${SOURCE_DATE_EPOCH:-0}" +%F)" != "$date" ] || when="@$SOURCE_DATE_EPOCH"
  fi
  [ "$distribution" = UNRELEASED ] || newest=no
  printf 'varnolet (%s) %s; urgency=medium\n\n%s\n -- %s  %s\n\n' \
    "$version" "$distribution" "$body" "$maintainer" "$(LC_ALL=C TZ=UTC date -R -d "$when")"
}
while IFS= read -r line; do
  if [[ $line =~ ^##\ \[Unreleased\] ]]; then
    flush
    version=$build_version date='' body='' distribution=UNRELEASED
  elif [[ $line =~ ^##\ \[([0-9][^]]*)\]\ -\ ([0-9]{4}-[0-9]{2}-[0-9]{2}) ]]; then
    flush
    version=${BASH_REMATCH[1]} date=${BASH_REMATCH[2]} body='' distribution=unstable
  elif [[ $line =~ ^\[ ]]; then
    # The link definitions at the end.
    flush
    version=''
  elif [ -n "$version" ]; then
    case $line in
      '### '*) body+="  [ ${line#'### '} ]"$'\n' ;;
      '- '*) body+="  * ${line#'- '}"$'\n' ;;
      '  '*) body+="    ${line#'  '}"$'\n' ;;
    esac
  fi
done <"$changelog"
flush
