// Threads of the input helper's role: the main thread alone reads the pipe
// and injects. On the session's side "indatahjalpare" writes to that pipe,
// detached: it owns all it uses and reaps the helper itself.
#include "skrivbordsmiljo/elevated.hpp"

#include <thread>
#include <utility>
#include <vector>

#include "ravlon_grund/log.hpp"
#include "ravlon_grund/fristaende.hpp"
#include "ravlon_input/input.hpp"
#include "ravlon_plattform/hjalparror.hpp"
#include "ravlon_plattform/processer.hpp"
#include "ravlon_plattform/ror.hpp"

namespace ravlon_guest::elevated {

namespace {

namespace rlog = ravlon_grund::log;
namespace hjalparror = ravlon_plattform::hjalparror;
namespace hjalpare = ravlon_input::hjalpare;
namespace forhojning = ravlon_plattform::forhojning;
using ravlon_proto::proto::InputEvent;

constexpr std::string_view kLogTarget = hjalpare::kTarget;

std::optional<std::string> refused(std::string_view why) {
    LOG_INFO(kLogTarget, "ingen förhöjd indata den här sessionen", rlog::field("err", why));
    return std::string(kRefusedNotice);
}

// The helper could not be started: the customer was not asked, or said yes.
std::optional<std::string> not_started(const ravlon_grund::Error& error) {
    LOG_WARN(kLogTarget, "kunde inte starta indatahjälparen", rlog::field("err", error.display()));
    return refused(error.display());
}

// A started helper that no writer will serve is ended and reaped here.
void end_unserved_helper(std::int32_t helper) {
    if (auto process = ravlon_plattform::processer::ProcessHandle::open(helper)) (void)process->kill();
    ravlon_plattform::forhojning::wait_for_child(helper);
}

}  // namespace

bool HelperSlot::hand_over(const InputEvent& event) {
    std::lock_guard guard(lock);
    if (!sender) return false;
    if (sender->send(event)) return true;
    sender.reset();
    return false;
}

void HelperSlot::end() {
    std::lock_guard guard(lock);
    sender.reset();
}

std::optional<std::string> request_input_helper(HelperSlot& slot, ravlon_plattform::forhojning::ElevationPrompt& prompt,
                                                std::chrono::milliseconds bound) {
    {
        std::lock_guard guard(slot.lock);
        if (slot.filled) {
            LOG_INFO(kLogTarget, "indatahjälparen är redan igång");
            return std::nullopt;
        }
    }
    auto unguessable = ravlon_plattform::ror::unguessable_part();
    if (!unguessable) return refused(unguessable.error().display());
    const auto own_pid = static_cast<std::int32_t>(ravlon_plattform::processer::own_pid());
    const std::string pipe = hjalparror::pipe_name(own_pid, *unguessable);
    auto listener = hjalparror::create(pipe);
    if (!listener) {
        LOG_WARN(kLogTarget, "kunde inte skapa röret för indatahjälparen",
                 rlog::field("err", listener.error().display()));
        return refused(listener.error().display());
    }
    auto program = hjalparror::executable_of(own_pid);
    if (!program) return not_started(program.error());
    LOG_INFO(kLogTarget, "begär förhöjda rättigheter av kunden");
    auto started = prompt.run_elevated(*program, {"--input-helper", pipe});
    if (std::holds_alternative<forhojning::Declined>(started)) {
        LOG_INFO(kLogTarget, "UAC-rutan avvisades eller kunde inte visas");
        LOG_INFO(kLogTarget, "kunden godkände inte förhöjda rättigheter");
        return refused("kunden godkände inte förhöjda rättigheter");
    }
    if (const auto* failed = std::get_if<forhojning::NotStarted>(&started)) return not_started(failed->error);

    auto [events, received] = ravlon_grund::unbounded_queue<InputEvent>();
    auto notices = slot.notices.first;
    const std::int32_t helper = std::get<forhojning::Started>(started).pid;
    // Not joined: the thread owns everything it uses and reaps its helper itself.
    auto writer = ravlon_grund::try_spawn_detached(
        "indatahjalpare", [received = std::move(received), listener = std::move(*listener), helper, bound,
                           notices = std::move(notices)]() mutable {
            const auto end = hjalpare::run_writer(std::move(received), std::move(listener), helper, bound);
            if (end != hjalpare::WriterEnd::QueueClosed) notices.send(std::string(kHelperLostNotice));
            forhojning::wait_for_child(helper);
        });
    if (!writer) {
        // The pipe closed with the writer's arguments; the queue goes with `events`.
        end_unserved_helper(helper);
        return refused(writer.error().display());
    }

    std::lock_guard guard(slot.lock);
    slot.sender = std::move(events);
    slot.filled = true;
    slot.elevated = true;
    return std::nullopt;
}

ravlon_grund::Result<void> run_input_helper(std::string_view pipe) {
    return hjalpare::serve(pipe, ravlon_input::input::new_input_filter());
}

}  // namespace ravlon_guest::elevated
