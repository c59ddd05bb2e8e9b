#pragma once
// Starting this program with raised rights after asking the customer. This
// desktop has no rights to raise for input (every client of the X server may
// inject), so the prompt is simulated: it approves or refuses and, approved,
// starts the program as a child of the asking process, which the started
// helper checks its pipe's server against.

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "ravlon_grund/error.hpp"

namespace ravlon_plattform::forhojning {

using ravlon_grund::Result;

// What asking for raised rights came to: the started child, the customer's
// no, or a program that could not be started (its error names the file
// without the code its name may carry).
struct Started {
    std::int32_t pid = 0;
};
struct Declined {};
struct NotStarted {
    ravlon_grund::Error error;
};
using StartOutcome = std::variant<Started, Declined, NotStarted>;

class ElevationPrompt {
public:
    virtual ~ElevationPrompt() = default;
    // Asks the customer, then starts `program` with `args` (without the
    // program name). Its command line and process name never show the
    // file's name, which may carry the session code.
    virtual StartOutcome run_elevated(const std::string& program, const std::vector<std::string>& args) = 0;
};

// The simulated prompt: refuses, or approves and spawns directly.
std::unique_ptr<ElevationPrompt> simulated_prompt(bool approve);

// The desktop's prompt: the simulation, answering each question as
// RAVLON_UAC_SVAR says when it is asked: "ja" (also when unset), "nej", or
// "dor" (approves, but the started process dies before it does anything, as
// a crashing program would), each optionally followed by ":<ms>", the time
// the customer takes to answer. Anything else refuses.
std::unique_ptr<ElevationPrompt> desktop_prompt();

// Collects the ended child `pid` (blocking); its exit status, or -1.
int wait_for_child(std::int32_t pid);

}  // namespace ravlon_plattform::forhojning
