/*
 * Holds the process arguments in a function-local static that set_arguments replaces and arguments
 * reads, and builds the signalling address from the compiled host.
 */
#include "program.hpp"

namespace ravlon_guest::main {
namespace {

std::vector<std::string>& stored_arguments() {
    static std::vector<std::string> args;
    return args;
}

}  // namespace

void set_arguments(std::vector<std::string> args) { stored_arguments() = std::move(args); }
// The span views the stored vector, so a later set_arguments leaves earlier spans dangling.
std::span<const std::string> arguments() { return stored_arguments(); }

std::string default_signaling_url() { return std::string("wss://") + RAVLON_SIGNALING_HOST + "/ws"; }

}  // namespace ravlon_guest::main
