#!/usr/bin/env bash
# Fails when C or C++ code outside libs/ravlon-plattform includes an X11, XCB,
# socket or system-random header, or when a public header of the platform
# library does (it would hand them to everyone who includes it). The system's
# include path finds these headers for any target, and a static library's
# private link still reaches the final link, so this check is what keeps the
# calls behind the seam.
#
# Usage: seam_check.sh <source root>
set -euo pipefail
root=${1:?source root}
cd "$root"

banned='^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"](X11/|xcb/|sys/socket\.h|sys/un\.h|netinet/|arpa/|netdb\.h|ifaddrs\.h|sys/random\.h)'

# Files that still do, each with the reason; every entry names work that is
# still to come. Extended regular expressions on the path.
allowed=(
  # Pipe frames: send() with MSG_NOSIGNAL on the descriptor it is given; the
  # message library is pure and cannot depend on the platform library.
  'libs/ravlon-proto/(src|tests)/(.*/)?ror(_test)?\.cpp'
  # Enumerates the machine's network adapters for the ICE agent.
  'libs/ravlon-transport/src/(.*/)?natvag\.cpp'
)

status=0
hits=$(grep -rnE --include='*.cpp' --include='*.hpp' --include='*.h' --include='*.c' --include='*.cc' \
         "$banned" libs apps tests bench tools 2>/dev/null || true)
while IFS= read -r hit; do
  [ -z "$hit" ] && continue
  file=${hit%%:*}
  case "$file" in
    libs/ravlon-plattform/include/*) ;;  # public headers: they would hand the header on
    libs/ravlon-plattform/*) continue ;;
  esac
  for pattern in "${allowed[@]}"; do
    if [[ "$file" =~ ^${pattern}$ ]]; then continue 2; fi
  done
  echo "$hit: OS header outside libs/ravlon-plattform (add an interface there instead)" >&2
  status=1
done <<<"$hits"

exit $status
