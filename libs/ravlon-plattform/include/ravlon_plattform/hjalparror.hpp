#pragma once
// The pipe to the elevated input helper: a user pipe of ror.hpp that only the
// one started helper may use. The customer process creates it as the name's
// only holder and lets in nobody but the process it started, as its own user;
// the helper in turn talks only to its parent running the same executable.
// Both sides tell who is at the other end from the socket's peer credentials.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "ravlon_grund/deskriptor.hpp"
#include "ravlon_grund/error.hpp"
#include "ravlon_plattform/ror.hpp"

namespace ravlon_plattform::hjalparror {

using ravlon_grund::OwnedFd;
using ravlon_grund::Result;

// The helper pipe of the customer process `pid`, with `unguessable` (from
// ror::unguessable_part) before the id so that nobody can take it first.
std::string pipe_name(std::int32_t pid, std::string_view unguessable);

// Listens on `pipe_name`; fails when another socket holds the name.
Result<OwnedFd> create(std::string_view pipe_name);

using WaitEnd = ror::ClientWaitEnd;
using WaitResult = ror::ClientWait;

// Waits at most `bound` for process `helper_pid` to connect to `listener`; a
// connection made before the call counts. A connection from any other
// process or user is closed at once and the wait goes on.
WaitResult wait_for_helper(int listener, std::int32_t helper_pid, std::chrono::milliseconds bound);

// The helper's end: connects to `pipe_name` and checks that the server is the
// parent process, of the same user, running the same executable.
Result<OwnedFd> connect_to_parent(std::string_view pipe_name);

// The executable of process `pid`; an error when it cannot be read.
Result<std::string> executable_of(std::int32_t pid);

}  // namespace ravlon_plattform::hjalparror
