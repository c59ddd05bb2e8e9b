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
  # Past the includes: no cast down, no hand in the transport's queues.
  'kund/a.cpp|auto& link = static_cast<PeerLink&>(connection);|1'
  'kund/a.cpp|auto* link = dynamic_cast<main::PeerLink *>(connection);|1'
  'ui.hpp|f(static_cast<const UiState&>(state_));|0'
  'kund/a.cpp|const auto n = static_cast<std::size_t>(m);|0'
  'kund/a.cpp|// static_cast<PeerLink&>(connection) is not code|0'
  'kund/a.cpp|while (auto bytes = queue.messages->try_pop()) {|1'
  'skrivbordsmiljo/a.cpp|conn_.input.queue.unread->fetch_sub(n);|1'
  'styrloop/a.cpp|d_.channel.unread(std::move(*c->message));|0'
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
