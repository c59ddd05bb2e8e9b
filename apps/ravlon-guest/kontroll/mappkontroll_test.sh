#!/usr/bin/env bash
# The folder check itself: each case is a tree of one including file (and the
# folder it reaches) and whether the check must refuse it.
set -uo pipefail
check="$(dirname "$0")/mappkontroll.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# including file | include line | expected exit status
cases=(
  'kund/a.cpp|#include "styrloop/styrloop.hpp"|0'
  'kund/a.cpp|#include "agent/agent.hpp"|1'
  'styrloop/a.hpp|#include "skrivbordsmiljo/skrivbordsmiljo.hpp"|1'
  'skrivbordsmiljo/a.cpp|#include "styrloop/styrloop_skrivbord.hpp"|0'
  'skrivbordsmiljo/a.cpp|#include "styrloop/styrloop.hpp"|1'
  'fonster/a.cpp|#include "kund/session.hpp"|1'
  'installera/a.cpp|#include "tjanst/stadning.hpp"|0'
  'tjanst/a.cpp|#include "installera/installera.hpp"|1'
  'main.cpp|#include "agent/agent.hpp"|0'
  'ui.hpp|#include "kund/session.hpp"|1'
  'agent/a.cpp|#include "ui.hpp"|0'
  'agent/a.cpp|#include "ravlon_grund/log.hpp"|0'
  'nytt/a.cpp|#include "kund/session.hpp"|1'
  'agent/a.cpp|// #include "installera/installera.hpp"|0'
)

failed=0
for c in "${cases[@]}"; do
  IFS='|' read -r path line expected <<<"$c"
  rm -rf "$work/src" && mkdir -p "$work/src/$(dirname "$path")"
  printf '%s\n' "$line" >"$work/src/$path"
  target=$(sed -nE 's/^#include "([^"]+)"$/\1/p' <<<"$line")
  # A role folder exists in the tree; a library's header folder does not.
  [[ "$target" == ravlon_* ]] || mkdir -p "$work/src/$(dirname "$target")"
  "$check" "$work/src" 2>/dev/null
  got=$?
  if [ "$got" != "$expected" ]; then
    echo "FAIL: $path: '$line': exit $got, expected $expected" >&2
    failed=1
  fi
done
exit $failed
