#pragma once
// Starting a program the way Windows does: it gets its three standard
// streams and none of the starter's other descriptors. Left to itself a
// child keeps every descriptor not marked close-on-exec, and most are not
// (sockets of the network libraries among them): a service started by an
// installer started by the customer's program would hold that program's
// signalling connection open, so that the server never sees it go.

#include <sys/types.h>

#include <tl/expected.hpp>

namespace ravlon_plattform::barnstart {

// The highest descriptor number to walk when the kernel cannot mark them all
// at once; taken before fork.
int descriptor_limit();

// In the child between fork and exec (async-signal-safe): every descriptor
// from 3 up closes once the new program is loaded. A descriptor the exec
// itself reads (a program run as /proc/self/fd/N) stays open until then.
void close_ours_on_exec(int limit) noexcept;

struct Program {
    const char* file = nullptr;  // a path, or a name looked up in PATH
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    const char* working_dir = nullptr;  // none: the starter's
    bool search_path = false;
};

// posix_spawn without the inheritance: the child's id, or the errno of why
// the program could not be started (its exec's failure included).
tl::expected<pid_t, int> start(const Program& program);

}  // namespace ravlon_plattform::barnstart
