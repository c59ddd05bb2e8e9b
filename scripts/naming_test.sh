#!/usr/bin/env bash
# The naming check itself: each case is a one-file source and whether the
# check must refuse it. A name on the known list passes; the same name
# elsewhere does not.
set -uo pipefail
check="$(dirname "$0")/naming"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# source line | expected exit status
cases=(
  'struct GoodName { int member_name = 0; };|0'
  'struct bad_name {};|1'
  'void DoIt() {}|1'
  'void do_it(int Count) { (void)Count; }|1'
  'constexpr int kLimit = 3;|0'
  'constexpr int limit = 3;|1'
  'const int kTable[] = {1}; int f() { const int kCount = 2; const int sum = 1; return kTable[0] + kCount + sum; }|0'
  'const int table = 1;|1'
  'class A { public: int get() const { return value_; } private: int value_ = 0; };|0'
  'class A { public: int get() const { return value; } private: int value = 0; };|1'
  'class A { protected: int dir_ = 0; int io = 0; };|0'
  'enum class Colour { Red, DarkGreen };|0'
  'enum class Colour { dark_green };|1'
  'namespace Bad { int x = 0; }|1'
  'template <typename Item> struct Box { using value_type = Item; Item item; };|0'
  'template <typename item> struct Box { item i; };|1'
  'using my_alias = int;|1'
  '#define RAVLON_GOOD 1|0'
  '#define ravlon_bad 1|1'
)

run() {  # source text, known list -> exit status of the check
  rm -rf "$work/tree" "$work/build" && mkdir -p "$work/tree/libs/ravlon-x/src" "$work/build"
  # The tree's own rule beside the file, as in a checkout.
  cp "$(dirname "$0")/../.clang-tidy" "$work/tree/"
  printf '%s\n' "$1" >"$work/tree/libs/ravlon-x/src/a.cpp"
  printf '[{"directory": "%s", "command": "clang++ -std=c++20 -c libs/ravlon-x/src/a.cpp", "file": "%s"}]\n' \
    "$work/tree" "$work/tree/libs/ravlon-x/src/a.cpp" >"$work/build/compile_commands.json"
  printf '%s\n' "$2" >"$work/known"
  NAMING_KNOWN="$work/known" JOBS=1 "$check" "$work/build" "$work/tree" >/dev/null 2>&1
}

failed=0
for c in "${cases[@]}"; do
  line=${c%|*}
  expected=${c##*|}
  run "$line" ''
  got=$?
  if [ "$got" != "$expected" ]; then
    echo "FAIL: '$line': exit $got, expected $expected" >&2
    failed=1
  fi
done

# The known list lets exactly its own entries pass.
run 'struct bad_name {};' "libs/ravlon-x/src/a.cpp: struct 'bad_name'" || { echo "FAIL: a known name was refused" >&2; failed=1; }
run 'struct bad_name {}; struct other_bad {};' "libs/ravlon-x/src/a.cpp: struct 'bad_name'" &&
  { echo "FAIL: a new name passed beside a known one" >&2; failed=1; }
run 'struct bad_name {};' "libs/ravlon-x/src/b.cpp: struct 'bad_name'" &&
  { echo "FAIL: a known name passed in another file" >&2; failed=1; }
exit $failed
