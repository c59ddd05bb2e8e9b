#pragma once
// The customer process's side of the hand-over to the elevated service: it
// asks for elevation, starts the installer role, checks that the process on
// the install pipe is that installer running as root from this very program
// file, hands it the return record and waits for its answer that the service
// runs. Every wait is bounded and watches the started process, so a dead or
// hung installer never holds the session; one that has not connected or
// answered within its bound is ended, so it installs nothing afterwards.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "aterkomst.hpp"
#include "ravlon_grund/error.hpp"
#include "ravlon_plattform/forhojning.hpp"
#include "styrloop/styrloop.hpp"

namespace ravlon_guest::overgang {

using ravlon_grund::Result;
using styrloop::HandoverOutcome;
using styrloop::HandoverResult;

inline constexpr std::string_view kUacOffText =
    "UAC är avstängd på datorn och användaren är inte administratör, så rättigheterna går inte att höja";
inline constexpr std::string_view kNeverConnected = "installationen anslöt aldrig till röret";
inline constexpr std::string_view kNotStarted = "kunde inte starta installationen";

// The install pipe of the customer process `pid`, with `unguessable` before
// the id: the installer still finds the id after the last "-", and nobody can
// take the name before the customer makes it.
std::string install_pipe_name(std::int32_t pid, std::string_view unguessable);

// The installer's answer after the record: an empty body says the service
// runs; otherwise the body is the installer's error text.
inline constexpr std::uint32_t kAnswerCeiling = 4096;

struct Bounds {
    std::chrono::milliseconds connect{std::chrono::seconds(60)};
    // Covers the installer's own waits: an older service's stop (10 s), ended
    // processes (3 s each), the copy attempts (5 s) and the service's start.
    std::chrono::milliseconds answer{std::chrono::seconds(120)};
};

// What the hand-over reaches outside itself; system_handover_system() is the
// machine's, tests fake it.
class HandoverSystem {
public:
    virtual ~HandoverSystem() = default;
    // EnableLUA; none when missing or unreadable.
    virtual std::optional<std::uint32_t> enable_lua() = 0;
    virtual bool is_admin() = 0;
    virtual std::int32_t own_pid() = 0;
    // A part of the install pipe's name that nobody can guess before it is made.
    virtual Result<std::string> unguessable_part() = 0;
    virtual Result<std::string> own_path() = 0;
    // Asks the customer and starts `program` with `args`.
    virtual ravlon_plattform::forhojning::StartOutcome run_elevated(const std::string& program,
                                                                    const std::vector<std::string>& args) = 0;
    // The image of a running process.
    virtual Result<std::string> image_of(std::int32_t pid) = 0;
    // Collects the started process once it has ended (without blocking the caller).
    virtual void reap(std::int32_t pid) = 0;
};

std::unique_ptr<HandoverSystem> system_handover_system(
    std::unique_ptr<ravlon_plattform::forhojning::ElevationPrompt> prompt);

HandoverResult elevate_for_install(const reboot::Aterkomst& record, HandoverSystem& system, const Bounds& bounds = {});

}  // namespace ravlon_guest::overgang
