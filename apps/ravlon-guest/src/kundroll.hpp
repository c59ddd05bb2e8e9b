#pragma once
// namespace ravlon_guest::main: the customer role, the program started with
// no role. The session loop runs on a thread of its own; the window runs on
// the main thread; closing the window closes the command queue and ends the
// session, which the role waits for.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "aterkomst.hpp"
#include "ravlon_grund/error.hpp"

namespace ravlon_guest::main {

// The customer's saved return record (reboot::read_customer_return_file),
// read under one attempt at the single-customer lock; none when the lock is
// busy.
std::optional<reboot::Aterkomst> read_customer_return_file(const std::filesystem::path& path);

// The signalling endpoint of this run: RAVLON_SIGNALSERVER when set (a test
// server, a server of one's own), otherwise the compiled one.
std::string customer_signaling_url();

ravlon_grund::Result<void> run_customer_role();

}  // namespace ravlon_guest::main
