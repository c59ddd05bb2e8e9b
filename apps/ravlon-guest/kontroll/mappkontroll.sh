#!/usr/bin/env bash
# Keeps the arrows between the program's role folders to the allowed ones, so
# that no role reaches into another behind its back and the folders stay free
# of cycles. An include is written from src/ ("kund/session.hpp"); a file at
# the top of src/ is shared by every role. Behind an allowed arrow, too, what a
# role is lent is used through its interface: no cast down to the class behind
# it, and the transport's receive queues only through the transport's own
# functions, never by their buffer or their unread count.
#
# Usage: mappkontroll.sh <the program's src folder>
set -euo pipefail
src=${1:?src folder}
cd "$src"

# What each folder may include besides itself and the shared files at the top.
# A target with a file name allows that header only.
declare -A allowed=(
  [agent]="kund fonster tjanst"
  [kund]="styrloop skrivbordsmiljo fonster"
  [skrivbordsmiljo]="styrloop/styrloop_skrivbord.hpp styrloop/reglering.hpp fonster/visningsbild.hpp"
  [fonster]=""
  [styrloop]=""
  [installera]="tjanst"
  [tjanst]=""
)
# The start-up at the top reaches every role; the shared files reach none.
start_files='^(entry|main)\.(cpp|hpp)$'

status=0
while IFS= read -r hit; do
  file=${hit%%:*}
  # Bash's own matching: a process per include line makes the check slow.
  [[ "${hit#*:}" =~ \#[[:space:]]*include[[:space:]]*\"([^\"]+)\" ]] || continue
  target=${BASH_REMATCH[1]}
  [[ "$target" == */* ]] || continue                 # a shared file at the top
  to=${target%%/*}
  [[ -d "$to" ]] || continue                         # a library's header
  from=.
  [[ "$file" == */* ]] && from=${file%/*}
  if [[ "$from" == . ]]; then
    [[ "${file##*/}" =~ $start_files ]] && continue
    echo "$file: a shared file includes the role folder $to ($target)" >&2
    status=1
    continue
  fi
  from=${from%%/*}
  [[ "$from" == "$to" ]] && continue
  if [[ ! -v "allowed[$from]" ]]; then
    echo "$file: the folder $from is not in the check's table" >&2
    status=1
    continue
  fi
  for ok in ${allowed[$from]}; do
    if [[ "$ok" == "$to" || "$ok" == "$target" ]]; then continue 2; fi
  done
  echo "$file: $from may not include $target" >&2
  status=1
done < <(grep -rnE --include='*.cpp' --include='*.hpp' '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' . | sed 's|^\./||')

# What no line of the program's own code may say, and why.
forbidden=(
  '(static|dynamic)_cast<[[:space:]]*[A-Za-z_][A-Za-z0-9_:]*[[:space:]]*[&*][[:space:]]*>'
  '(\.|->)(messages|unread)[[:space:]]*->'
)
reasons=(
  'casts down to the class behind an interface'
  "reaches into a transport receive queue (use the transport's functions)"
)
for i in "${!forbidden[@]}"; do
  while IFS= read -r hit; do
    [[ "${hit#*:*:}" =~ ^[[:space:]]*// ]] && continue
    echo "$hit: ${reasons[$i]}" >&2
    status=1
  done < <(grep -rnE --include='*.cpp' --include='*.hpp' "${forbidden[$i]}" . | sed 's|^\./||')
done
exit $status
