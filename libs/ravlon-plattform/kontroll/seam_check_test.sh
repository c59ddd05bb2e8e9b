#!/usr/bin/env bash
# The seam check itself: each case is a one-file tree and whether the check
# must refuse it.
set -uo pipefail
check="$(dirname "$0")/seam_check.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# path | line | expected exit status
cases=(
  'apps/ravlon-guest/src/a.cpp|#include <X11/Xlib.h>|1'
  'apps/ravlon-guest/tests/a_test.cpp|#include <X11/extensions/XTest.h>|1'
  'libs/ravlon-logg/src/a.cpp|  #  include "sys/socket.h"|1'
  'tests/drivers/x/main.cpp|#include <netinet/in.h>|1'
  'libs/ravlon-video/src/a.hpp|#include <sys/random.h>|1'
  'libs/ravlon-plattform/include/ravlon_plattform/a.hpp|#include <sys/un.h>|1'
  'libs/ravlon-plattform/src/linux/a.cpp|#include <X11/Xlib.h>|0'
  'libs/ravlon-plattform/testing/src/a.cpp|#include <X11/extensions/XTest.h>|0'
  # The adapter list and address literals come through the platform library.
  'libs/ravlon-transport/src/peer/natvag.cpp|#include <ifaddrs.h>|1'
  'libs/ravlon-transport/src/peer/natvag.cpp|#include <arpa/inet.h>|1'
  'libs/ravlon-transport/src/peer.cpp|#include <ifaddrs.h>|1'
  'apps/ravlon-guest/src/a.cpp|#include <sys/socketpair_helper.h>|0'
  'apps/ravlon-guest/src/a.cpp|// #include <X11/Xlib.h> is not an include|0'
  'apps/ravlon-guest/src/a.py|#include <X11/Xlib.h>|0'
  # POSIX headers: the program, its libraries, drivers and benchmarks.
  'apps/ravlon-guest/src/kund/a.cpp|#include <poll.h>|1'
  'apps/ravlon-guest/src/tjanst/a.cpp|#include <fcntl.h>|1'
  'apps/ravlon-guest/src/a.cpp|#include <unistd.h>|1'
  'apps/ravlon-guest/src/fonster/a.cpp|#include <spawn.h>|1'
  'apps/ravlon-guest/src/agent/a.cpp|#include <pwd.h>|1'
  'apps/ravlon-guest/src/installera/a.cpp|#include "sys/stat.h"|1'
  'libs/ravlon-input/src/a.cpp|#include <sys/wait.h>|1'
  'libs/ravlon-proto/src/ror.cpp|#include <poll.h>|1'
  'libs/ravlon-proto/src/ror.cpp|#include <sys/socket.h>|1'
  'tests/drivers/start/main.cpp|#include <unistd.h>|1'
  'bench/video/a.cpp|#include <fcntl.h>|1'
  'libs/ravlon-plattform/include/ravlon_plattform/a.hpp|#include <unistd.h>|1'
  'libs/ravlon-plattform/src/linux/a.cpp|#include <spawn.h>|0'
  # Unit tests and shared test targets build their fixtures on the system.
  'libs/ravlon-logg/tests/a_test.cpp|#include <unistd.h>|0'
  'apps/ravlon-guest/tests/a_test.cpp|#include <sys/wait.h>|0'
  'libs/ravlon-grund/testing/src/a.cpp|#include <fcntl.h>|0'
  # An allowance names its headers, not the whole file.
  'libs/ravlon-grund/src/deskriptor.cpp|#include <unistd.h>|0'
  'libs/ravlon-grund/src/deskriptor.cpp|#include <fcntl.h>|1'
  'apps/ravlon-guest/src/fonster/visningsfonster.cpp|#include <unistd.h>|1'
  # GLFW: the window library and the platform library.
  'libs/ravlon-fonster/src/skal.cpp|#include <GLFW/glfw3.h>|0'
  'libs/ravlon-plattform/src/linux/a.cpp|#include <GLFW/glfw3.h>|0'
  'apps/ravlon-guest/src/fonster/kundfonster.cpp|#include <GLFW/glfw3.h>|1'
  # The view window's keys and focus come from the window library.
  'apps/ravlon-guest/src/fonster/visningsfonster.cpp|#include <GLFW/glfw3.h>|1'
  'libs/ravlon-view/src/indata.cpp|#include <GLFW/glfw3.h>|1'
  'tests/drivers/visning/main.cpp|#include <GLFW/glfw3.h>|1'
  'libs/ravlon-view/src/a.cpp|#include <GLFW/glfw3native.h>|1'
  'libs/ravlon-plattform/include/ravlon_plattform/a.hpp|#include <GLFW/glfw3.h>|1'
  # GStreamer and GLib: the transport's WebRTC adapter only.
  'libs/ravlon-transport/src/webrtc/webrtc_kanal.cpp|#include <gst/webrtc/webrtc.h>|0'
  'libs/ravlon-transport/src/webrtc/glib_agande.hpp|#include <glib-object.h>|0'
  'libs/ravlon-transport/tests/webrtc_test.cpp|#include <gst/gst.h>|0'
  'libs/ravlon-transport/src/peer/peer.cpp|#include <gst/gst.h>|1'
  'libs/ravlon-transport/src/signaling/signaling.cpp|#include <glib.h>|1'
  'libs/ravlon-transport/include/ravlon_transport/webrtc/webrtc.hpp|#include <gst/gst.h>|1'
  'libs/ravlon-video/src/a.cpp|#include <nice/agent.h>|1'
  'apps/ravlon-guest/src/kund/a.cpp|#include <gio/gio.h>|1'
  'tests/drivers/webrtc/main.cpp|#include <gst/gst.h>|1'
)

failed=0
for c in "${cases[@]}"; do
  IFS='|' read -r path line expected <<<"$c"
  rm -rf "$work/tree" && mkdir -p "$work/tree/$(dirname "$path")"
  printf '%s\n' "$line" >"$work/tree/$path"
  "$check" "$work/tree" 2>/dev/null
  got=$?
  if [ "$got" != "$expected" ]; then
    echo "FAIL: $path: '$line': exit $got, expected $expected" >&2
    failed=1
  fi
done
exit $failed
