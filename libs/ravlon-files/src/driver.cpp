/*
 * Streams one prepared outgoing file over a FileChannel as a coroutine. send_prepared builds a
 * Sender whose run sends an Offer, waits for Accept or Reject, streams Chunks while keeping the
 * number of unacknowledged chunks under a window, then sends Complete and waits for Verified or
 * Abort. Sender keeps no transfer state of its own beyond a read buffer: position, acknowledged
 * offset, window, stall count and last progress time all live in the caller's OutgoingTransfer,
 * which it changes in place. wait_for_acks serves the streaming loop by waiting for the first Ack
 * of this transfer and then draining the channel's queue, so a burst folds into the highest
 * offset.
 */
#include "ravlon_files/driver.hpp"

#include <algorithm>
#include <vector>

#include "ravlon_grund/log.hpp"
#include "vanta.hpp"

namespace ravlon_files::driver {
namespace {

namespace asio = boost::asio;
namespace proto = ravlon_proto::proto;
namespace fe = proto::file_error;
using ravlon_grund::Clock;
using ravlon_grund::log::field;
using session::FileChannel;

constexpr std::string_view target = "ravlon_files::driver";

// A step of streaming: carry on, or the send is over.
using Step = std::optional<SendOutcome>;
// The empty Step: any helper returning it lets stream's loop take another turn, while a set
// SendOutcome ends the send.
const Step kGoOn = std::nullopt;

// Holds references only, so the channel, clock and transfer must outlive run; send_prepared keeps
// all three alive across its single co_await.
class Sender {
public:
    Sender(FileChannel& channel, Clock& clock, OutgoingTransfer& t) : ch_(channel), clock_(clock), t_(t) {}

    // The order is fixed. A failed Offer send aborts before any answer is awaited, and a set Step
    // from await_answer ends the send. Otherwise streaming starts from the positions that the
    // Accept set.
    asio::awaitable<SendOutcome> run() {
        proto::FileMessage offer = proto::file::Offer{t_.transfer, t_.name, t_.size, t_.digest};
        if (!co_await ch_.send(std::move(offer))) co_return send_outcome::Aborted{};
        if (auto over = co_await await_answer()) co_return std::move(*over);
        co_return co_await stream();
    }

private:
    // One deadline, kAnswerWait from now, covers the whole loop. Messages for which
    // belongs_to_send is false are skipped without extending it, and other message kinds for this
    // transfer are ignored.
    asio::awaitable<Step> await_answer() {
        const auto deadline = clock_.now() + kAnswerWait;
        for (;;) {
            auto got = co_await detail::receive_until(ch_, clock_, deadline);
            if (std::holds_alternative<detail::ChannelEnded>(got)) co_return send_outcome::Aborted{};
            if (std::holds_alternative<detail::DeadlinePassed>(got)) {
                LOG_WARN(target, "motparten svarade inte om filen, ger upp", field("sekunder", kAnswerWait.count()));
                co_await abort_cancelled();
                co_return send_outcome::Aborted{};
            }
            auto& m = std::get<proto::FileMessage>(got);
            if (!co_await detail::belongs_to_send(ch_, m, t_.transfer)) continue;
            if (std::holds_alternative<proto::file::Reject>(m)) co_return send_outcome::Rejected{};
            if (const auto* accept = std::get_if<proto::file::Accept>(&m)) {
                // A resume_from of zero skips the seek and leaves the file where it was handed
                // over. Any other value goes through seek_resume_offset, which fails with
                // BeyondSize past the file size.
                if (accept->resume_from != 0) {
                    if (auto r = seek_resume_offset(t_, accept->resume_from); !r)
                        co_return send_outcome::Failed{r.error()};
                }
                // Resets flow control: acknowledged starts at the resume point, the window opens
                // fully and the no-progress timer restarts now.
                t_.acknowledged = accept->resume_from;
                t_.stalls = 0;
                t_.last_progress = clock_.now();
                t_.window = kSendWindow;
                co_return kGoOn;
            }
        }
    }

    // Each turn takes one action. While bytes remain to read, it sends a chunk if fewer than
    // window chunks are unacknowledged and otherwise waits for acks. Once all bytes are read, it
    // waits for acks until acknowledged reaches size, then sends Complete.
    asio::awaitable<SendOutcome> stream() {
        for (;;) {
            Step step;
            if (t_.position < t_.size) {
                // The guard keeps the unsigned subtraction from wrapping if acknowledged ever
                // exceeds position.
                std::uint64_t behind = t_.position > t_.acknowledged ? t_.position - t_.acknowledged : 0;
                // Rounds up to whole chunks: with 100-byte chunks, 250 bytes behind counts as 3 in
                // flight.
                std::uint64_t in_flight = (behind + kChunkBytes - 1) / kChunkBytes;
                // Not a conditional expression: g++ 12 runs both awaits of one.
                if (in_flight < t_.window) {
                    step = co_await send_chunk();
                } else {
                    step = co_await take_acks();
                }
            } else if (t_.acknowledged >= t_.size) {
                proto::FileMessage done = proto::file::Complete{t_.transfer};
                if (!co_await ch_.send(std::move(done))) co_return send_outcome::Aborted{};
                co_return co_await await_verdict();
            } else {
                step = co_await take_acks();
            }
            if (step) co_return std::move(*step);
        }
    }

    // Position and the shared sent counter advance even when the send fails, but the send then
    // ends as Aborted.
    asio::awaitable<Step> send_chunk() {
        if (auto room = co_await ch_.wait_for_send_room(); !room) {
            LOG_WARN(target, "kanalen tog inte emot mer", field("err", room.error()));
            co_return send_outcome::Aborted{};
        }
        // The read gets the full buffer, which is trimmed to the bytes actually read before
        // sending.
        buffer_.resize(kChunkBytes);
        auto n = t_.file.read(buffer_);
        if (!n) {
            // Told to the peer, so that it need not wait for its own time-out.
            co_await abort_cancelled();
            co_return send_outcome::Failed{fe::Read{n.error().display()}};
        }
        // No chunk is sent and position stays short of size, so Complete cannot be reached from
        // this branch.
        if (*n == 0) co_return co_await take_acks();  // the file ended early
        buffer_.resize(*n);
        proto::FileMessage chunk = proto::file::Chunk{t_.transfer, t_.position, buffer_};
        auto sent = co_await ch_.send(std::move(chunk));
        t_.position += *n;
        // sent is the atomic that publish_progress reads for the host's display.
        t_.sent->store(t_.position);
        if (!sent) {
            LOG_WARN(target, "kunde inte skicka chunk", field("err", sent.error()), field("offset", t_.position));
            co_return send_outcome::Aborted{};
        }
        co_return kGoOn;
    }

    // A first timeout sends a probe: an Ack carrying our acknowledged offset, which asks the
    // receiver to report. A second timeout counts as a stall. A peer abort or a closed channel
    // after either wait ends the send.
    asio::awaitable<Step> take_acks() {
        auto w = co_await wait_for_acks(ch_, clock_, t_.transfer, kAckWait);
        if (std::holds_alternative<ack_wait::TimedOut>(w)) {
            proto::FileMessage probe = proto::file::Ack{t_.transfer, t_.acknowledged};
            co_await detail::reply(ch_, std::move(probe));
            w = co_await wait_for_acks(ch_, clock_, t_.transfer, kAckWait);
            if (std::holds_alternative<ack_wait::PeerAborted>(w) || std::holds_alternative<ack_wait::Closed>(w))
                co_return send_outcome::Aborted{};
            if (std::holds_alternative<ack_wait::TimedOut>(w)) co_return co_await stall();
        }
        if (std::holds_alternative<ack_wait::PeerAborted>(w)) {
            LOG_WARN(target, "mottagaren avbröt överföringen");
            co_return send_outcome::Aborted{};
        }
        if (std::holds_alternative<ack_wait::Closed>(w)) {
            LOG_WARN(target, "kanalen stängdes under överföringen");
            co_return send_outcome::Aborted{};
        }
        std::uint64_t a = std::get<ack_wait::Acked>(w).through;
        // Progress grows the window by one, capped at kSendWindow, and clears the stall count.
        if (a > t_.acknowledged) {
            t_.acknowledged = a;
            t_.stalls = 0;
            t_.last_progress = clock_.now();
            t_.window = std::min(t_.window + 1, kSendWindow);
            co_return kGoOn;
        }
        // A lower ack means the receiver holds less than assumed. acknowledged moves back, and
        // stall then seeks the file to it; an equal ack falls straight into stall.
        if (a < t_.acknowledged) {
            LOG_DEBUG(target, "mottagaren ligger efter, spolar tillbaka", field("acked", t_.acknowledged),
                      field("through", a));
            t_.acknowledged = a;
        }
        co_return co_await stall();
    }

    // Halves the window, never below 1 (5 becomes 2, and 1 stays 1), and seeks the file back to
    // acknowledged so the unacknowledged bytes are sent again. The stall count only resets on
    // progress, so only the first stall of a run is logged.
    asio::awaitable<Step> stall() {
        bool first = t_.stalls == 0;
        t_.stalls += 1;
        t_.window = std::max<std::uint32_t>(t_.window / 2, 1);
        if (first)
            LOG_DEBUG(target, "kvittot flyttade sig inte", field("acked", t_.acknowledged), field("sent", t_.position));
        if (t_.acknowledged < t_.position) {
            if (auto r = seek_resume_offset(t_, t_.acknowledged); !r) co_return send_outcome::Failed{r.error()};
        }
        // Truncated to whole seconds; the send is abandoned with an Abort to the peer once this
        // exceeds kNoProgressLimit since acknowledged last advanced.
        auto idle = std::chrono::duration_cast<std::chrono::seconds>(clock_.now() - t_.last_progress);
        if (idle > kNoProgressLimit) {
            LOG_WARN(target, "överföringen kom ingenstans på 30 sekunder", field("acked", t_.acknowledged),
                     field("sent", t_.position), field("varv", t_.stalls));
            co_await abort_cancelled();
            co_return send_outcome::Aborted{};
        }
        co_return kGoOn;
    }

    // No deadline: waits for Verified, for an Abort of this transfer or for the channel to close,
    // skipping everything else.
    asio::awaitable<SendOutcome> await_verdict() {
        for (;;) {
            auto next = ch_.receive();
            auto m = co_await std::move(next);
            if (!m) {
                LOG_WARN(target, "kanalen stängdes innan bekräftelsen kom");
                co_return send_outcome::Aborted{};
            }
            if (!co_await detail::belongs_to_send(ch_, *m, t_.transfer)) continue;
            if (std::holds_alternative<proto::file::Verified>(*m)) co_return send_outcome::Delivered{};
            if (const auto* abort = std::get_if<proto::file::Abort>(&*m)) {
                LOG_WARN(target, "mottagaren avvisade filen", field("reason", detail::reason_text(abort->reason)));
                co_return send_outcome::Aborted{};
            }
        }
    }

    // Whatever detail::reply yields is not inspected; the caller ends the send regardless.
    asio::awaitable<void> abort_cancelled() {
        proto::FileMessage m = proto::file::Abort{t_.transfer, proto::AbortReason::Cancelled};
        co_await detail::reply(ch_, std::move(m));
    }

    FileChannel& ch_;
    Clock& clock_;
    OutgoingTransfer& t_;
    std::vector<std::uint8_t> buffer_;
};

}  // namespace

// Works in two phases. It first blocks until an Ack for this transfer arrives or the deadline
// passes, then drains messages already queued without waiting, keeping the largest
// received_through. An Abort in either phase returns PeerAborted.
asio::awaitable<AckWait> wait_for_acks(FileChannel& channel, Clock& clock, proto::TransferId transfer,
                                       std::chrono::steady_clock::duration wait) {
    const auto deadline = clock.now() + wait;
    std::optional<std::uint64_t> through;
    while (!through) {
        auto got = co_await detail::receive_until(channel, clock, deadline);
        if (std::holds_alternative<detail::ChannelEnded>(got)) co_return ack_wait::Closed{};
        if (std::holds_alternative<detail::DeadlinePassed>(got)) co_return ack_wait::TimedOut{};
        auto& m = std::get<proto::FileMessage>(got);
        if (!co_await detail::belongs_to_send(channel, m, transfer)) continue;
        if (std::holds_alternative<proto::file::Abort>(m)) co_return ack_wait::PeerAborted{};
        if (const auto* ack = std::get_if<proto::file::Ack>(&m)) through = ack->received_through;
    }
    // Everything already queued, so that one wait takes a whole burst.
    for (;;) {
        auto m = channel.try_receive();
        if (!m) {
            // A close found while draining returns Closed even though an ack was already seen; an
            // empty queue returns the highest ack.
            if (m.error() == ravlon_grund::RecvError::Closed) co_return ack_wait::Closed{};
            co_return ack_wait::Acked{*through};
        }
        if (!co_await detail::belongs_to_send(channel, *m, transfer)) continue;
        if (std::holds_alternative<proto::file::Abort>(*m)) co_return ack_wait::PeerAborted{};
        if (const auto* ack = std::get_if<proto::file::Ack>(&*m)) through = std::max(*through, ack->received_through);
    }
}

// Sender lives in this coroutine's frame, so its references stay valid for the whole awaited run.
asio::awaitable<SendOutcome> send_prepared(FileChannel& channel, Clock& clock, OutgoingTransfer& t) {
    Sender sender(channel, clock, t);
    co_return co_await sender.run();
}

}  // namespace ravlon_files::driver
