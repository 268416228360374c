#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Writes CHANGELOG.md (Keep a Changelog form) on standard output as a Debian
# changelog, one entry per released version, newest first. The changelog has
# dates only: the newest entry takes its time of day from SOURCE_DATE_EPOCH
# (the last commit's time) when that falls on its date, else noon; older
# entries midnight, so that entries of one day still follow each other.
# Usage: debian-changelog.sh CHANGELOG.md "MAINTAINER <ADDRESS>"
set -euo pipefail
changelog=$1 maintainer=$2

# flush writes the entry gathered so far (version, date, body), once the next
# version or the end of the file is reached.
version='' date='' body='' newest=yes
flush() {
  [ -n "$version" ] || return 0
  local when="$date 00:00"
  if [ "$newest" = yes ]; then
    when="$date 12:00"
    [ "$(date -u -d "@${SOURCE_DATE_EPOCH:-0}" +%F)" != "$date" ] || when="@$SOURCE_DATE_EPOCH"
  fi
  newest=no
  printf 'varnolet (%s) unstable; urgency=medium\n\n%s\n -- %s  %s\n\n' \
    "$version" "$body" "$maintainer" "$(LC_ALL=C TZ=UTC date -R -d "$when")"
}
while IFS= read -r line; do
  if [[ $line =~ ^##\ \[([0-9][^]]*)\]\ -\ ([0-9]{4}-[0-9]{2}-[0-9]{2}) ]]; then
    flush
    version=${BASH_REMATCH[1]} date=${BASH_REMATCH[2]} body=''
  elif [ -n "$version" ]; then
    case $line in
      '### '*) body+="  [ ${line#'### '} ]"$'\n' ;;
      '- '*) body+="  * ${line#'- '}"$'\n' ;;
      '  '*) body+="    ${line#'  '}"$'\n' ;;
    esac
  fi
done <"$changelog"
flush
