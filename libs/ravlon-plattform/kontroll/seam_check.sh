#!/usr/bin/env bash
# Fails when C or C++ code outside libs/ravlon-plattform includes an OS
# header, or when a public header of the platform library does (it would hand
# them to everyone who includes it). The system's include path finds these
# headers for any target, and a static library's private link still reaches
# the final link, so this check is what keeps the calls behind the seam.
#
#   - X11, XCB, socket and system-random headers: nowhere else, tests included.
#   - POSIX headers for descriptors, waits, processes and users: not in the
#     program, its libraries, the test drivers or the benchmarks. Unit tests
#     and the shared test targets may build their fixtures (child processes,
#     raw pipes, files with exact modes) straight on the system they check.
#   - GLFW: only in the window library (libs/ravlon-fonster) besides the
#     platform library, tests again excepted.
#   - GStreamer, GLib and libnice: only in the transport's WebRTC adapter
#     (libs/ravlon-transport/src/webrtc), tests again excepted, so that the
#     stack's types stay behind the adapter's interface.
#
# Usage: seam_check.sh <source root>
set -euo pipefail
root=${1:?source root}
cd "$root"

include='^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]'
os_headers='X11/|xcb/|sys/socket\.h|sys/un\.h|netinet/|arpa/|netdb\.h|ifaddrs\.h|sys/random\.h'
posix_headers='poll\.h|fcntl\.h|unistd\.h|spawn\.h|pwd\.h|sys/stat\.h|sys/wait\.h'
window_headers='GLFW/'
gst_headers='gst/|glib\.h|glib/|glib-object\.h|gio/|nice/'

# Files that still include one of them, each with the headers it may include
# and the reason. Extended regular expressions: path, then header.
allowed=(
  # The owned descriptor closes what it owns; the base library sits below the
  # platform library and cannot call it.
  'libs/ravlon-grund/src/deskriptor\.cpp|unistd\.h'
  # Measures a fresh process's memory: a forked child reports its figures
  # through a pipe.
  'bench/capture/stream_bench\.cpp|sys/wait\.h|unistd\.h'
  # Preloaded into the program, it runs among the shared libraries'
  # constructors, before the platform library can: system calls only.
  'tests/drivers/konstruktor/main\.cpp|fcntl\.h|unistd\.h'
)

is_test_code() {
  case "$1" in
    libs/*/tests/* | libs/*/testing/* | apps/*/tests/*) return 0 ;;
  esac
  return 1
}

status=0
hits=$(grep -rnE --include='*.cpp' --include='*.hpp' --include='*.h' --include='*.c' --include='*.cc' \
         "${include}(${os_headers}|${posix_headers}|${window_headers}|${gst_headers})" libs apps tests bench 2>/dev/null || true)
while IFS= read -r hit; do
  [ -z "$hit" ] && continue
  file=${hit%%:*}
  line=${hit#*:*:}
  [[ "$line" =~ ${include}([^\>\"]*) ]]
  header=${BASH_REMATCH[1]}
  case "$file" in
    libs/ravlon-plattform/include/*) ;;  # public headers: they would hand the header on
    libs/ravlon-plattform/*) continue ;;
  esac
  if ! [[ "$header" =~ ^(${os_headers}) ]] && [[ "$file" != libs/ravlon-plattform/* ]]; then
    is_test_code "$file" && continue
    [[ "$header" =~ ^(${window_headers}) && "$file" == libs/ravlon-fonster/* ]] && continue
    [[ "$header" =~ ^(${gst_headers}) && "$file" == libs/ravlon-transport/src/webrtc/* ]] && continue
  fi
  for entry in "${allowed[@]}"; do
    pattern=${entry%%|*}
    headers=${entry#*|}
    if [[ "$file" =~ ^${pattern}$ && "$header" =~ ^(${headers}) ]]; then continue 2; fi
  done
  if [[ "$header" =~ ^(${gst_headers}) ]]; then
    echo "$hit: GStreamer header outside libs/ravlon-transport/src/webrtc (the WebRTC adapter holds the stack)" >&2
  else
    echo "$hit: OS header outside libs/ravlon-plattform (add an interface there instead)" >&2
  fi
  status=1
done <<<"$hits"

exit $status
