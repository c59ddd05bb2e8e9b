/*
 * Implements both ends of the helper pipe. The helper side (serve, then read_and_inject) opens the
 * parent's pipe, feeds every decoded event through the input filter and finishes with a
 * release-all through the same filter. The customer side (run_writer) waits for the one helper,
 * closes the listener, then forwards queued events as frames until the queue closes or a write
 * fails. The event queue is always dropped before the connected pipe is closed.
 */
#include "ravlon_input/hjalpare.hpp"

#include "ravlon_grund/log.hpp"
#include "ravlon_plattform/hjalparror.hpp"
#include "ravlon_plattform/rorram.hpp"

namespace ravlon_input::hjalpare {
namespace {

namespace proto = ravlon_proto::proto;
namespace rorram = ravlon_plattform::rorram;
using ravlon_grund::log::field;

}  // namespace

proto::ReaderEnd read_and_inject(int fd, input::InputFilter& filter) {
    // The callback always returns true, so a refused injection is only logged at debug level and
    // never stops the reader; only read_frames' own end conditions end the loop.
    const auto end = rorram::read_frames<input::InputEvent>(fd, proto::Ror::Indata, kTarget, [&](input::InputEvent e) {
        if (auto r = input::filter_and_inject(filter, e); !r)
            LOG_DEBUG(kTarget, "indata gick inte fram", field("err", r.error()));
        return true;
    });
    // Sent through filter_and_inject rather than straight to the desktop, so the filter's blocked
    // sets are cleared too and only keys and buttons it actually pressed are released.
    const input::InputEvent all = proto::input::ReleaseAll{};
    if (auto r = input::filter_and_inject(filter, all); !r)
        LOG_WARN(kTarget, "kunde inte släppa nedtryckta tangenter", field("err", r.error()));
    // The reader's end comes from read_frames alone; a failed release is logged but does not
    // change it.
    return end;
}

ravlon_grund::Result<void> serve(std::string_view pipe_name, input::InputFilter filter) {
    LOG_INFO(kTarget, "indatahjälparen startar", field("ror", pipe_name));
    input::set_dpi_awareness();
    auto pipe = ravlon_plattform::hjalparror::connect_to_parent(pipe_name);
    if (!pipe) return ravlon_grund::fail("kunde inte ansluta till {}: {}", pipe_name, pipe.error());
    // The reader's end is not inspected, so serve succeeds whenever the pipe could be opened.
    read_and_inject(pipe->get(), filter);
    LOG_INFO(kTarget, "indatahjälparen avslutas");
    return {};
}

WriterEnd run_writer(ravlon_grund::Receiver<input::InputEvent> events, ravlon_grund::OwnedFd listener,
                     std::int32_t helper_pid, std::chrono::milliseconds bound) {
    auto waited = ravlon_plattform::hjalparror::wait_for_helper(listener.get(), helper_pid, bound);
    // One connection is all there is to be: nobody else may queue up.
    listener.reset();
    // Stays QueueClosed when the loop ends because recv yields nothing, which happens once every
    // sender is gone.
    WriterEnd end = WriterEnd::QueueClosed;
    if (waited.end != ravlon_plattform::hjalparror::WaitEnd::Connected) {
        LOG_WARN(kTarget, "indatahjälparen anslöt aldrig");
        end = WriterEnd::NeverConnected;
    } else {
        LOG_INFO(kTarget, "indatahjälparen är ansluten, indata går nu förhöjt");
        while (auto event = events.recv()) {
            // Each frame gets its own kWriteBound; a write that fails or runs over it ends
            // forwarding for good, with no retry.
            if (auto w = rorram::write_message(waited.fd.get(), proto::Ror::Indata, *event, kWriteBound); !w) {
                LOG_INFO(kTarget, "indatahjälparen försvann");
                end = WriterEnd::HelperGone;
                break;
            }
        }
    }
    // The queue closes before the pipe, so no event is handed to a writer
    // that will never write it.
    { auto dropped = std::move(events); }
    return end;
}

}  // namespace ravlon_input::hjalpare
