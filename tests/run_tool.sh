#!/usr/bin/env bash
# run_tool.sh TOOL ARG... runs TOOL. When TOOL is not installed the test is
# skipped, except in CI, where that is a broken set-up.
if ! command -v "$1" >/dev/null; then
  [ "${CI:-}" = true ] && { echo "FAIL: $1 is not installed"; exit 1; }
  echo "SKIP: $1 is not installed"
  exit 77
fi
exec "$@"
