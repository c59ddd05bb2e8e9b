#!/usr/bin/env bash
# The format check itself: each case is a one-file source and whether the
# check must refuse it; every refused file must pass once --fix has run.
set -uo pipefail
check="$(dirname "$0")/format"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# text (printf %b) | expected exit status
cases=(
  'int main() { return 0; }\n|0'
  'int  main( ) {return 0;}\n|1'
  'class A {\npublic:\n    int x = 0;\n};\n|0'
  'class A {\n  public:\n    int x = 0;\n};\n|1'
  'switch (x) {\n    case 1: return 2;\n}\n|0'
  '#include "ravlon_grund/log.hpp"\n|0'
  '#include <ravlon_grund/log.hpp>\n|1'
  '  #  include <ravlon_proto/kod.hpp>\n|1'
  '#include <vector>\n\n#include <boost/asio/post.hpp>\n|0'
  '#include <vector>\n#include <algorithm>\n|0'
  'namespace rlog = ravlon_grund::log;\n|0'
  'namespace log = ravlon_grund::log;\nvoid f() { LOG_INFO(k, "x", log::field("a", 1)); }\n|1'
  'void f() { std::string x(130, '"'"'x'"'"'); g(x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x); }\n|1'
)

failed=0
for c in "${cases[@]}"; do
  text=${c%|*}
  expected=${c##*|}
  file=$work/a.cpp
  printf '%b' "$text" >"$file"
  "$check" "$file" >/dev/null 2>&1
  got=$?
  if [ "$got" != "$expected" ]; then
    echo "FAIL: '$text': exit $got, expected $expected" >&2
    failed=1
    continue
  fi
  if [ "$got" = 1 ]; then
    "$check" --fix "$file" >/dev/null 2>&1
    if ! "$check" "$file" >/dev/null 2>&1; then
      echo "FAIL: '$text': still refused after --fix" >&2
      failed=1
    fi
  fi
done
exit $failed
