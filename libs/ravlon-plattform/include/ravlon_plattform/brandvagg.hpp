#pragma once
// The firewall tool. Linux firewalls have no per-program inbound rule, so the
// tool is a configured program (its path is fixed, in the simulation's state
// directory) run with an argument list, never through a shell; its output is
// discarded and only its exit code counts.

#include <string>
#include <vector>

#include "ravlon_grund/error.hpp"
#include "ravlon_plattform/simulering.hpp"

namespace ravlon_plattform::brandvagg {

using ravlon_grund::Result;
using simulering::SimRoot;

// Runs the tool with `args` and waits for it; its exit code (a process ended
// by a signal counts as 128 + the signal).
Result<int> run_tool(const std::vector<std::string>& args, const SimRoot& root = SimRoot::standard());

}  // namespace ravlon_plattform::brandvagg
