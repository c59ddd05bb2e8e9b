/*
 * Helpers shared by the engine's halves. receive_until waits for the channel's next message until
 * a deadline on the given clock and folds the outcome into Received. transfer_of reads the id that
 * any FileMessage alternative carries. belongs_to_send filters what arrives while a file is sent,
 * rejecting offers and dropping messages with another id.
 */
#include "vanta.hpp"

#include "ravlon_grund/log.hpp"
#include "ravlon_grund/vantan.hpp"

namespace ravlon_files::detail {

namespace asio = boost::asio;
namespace proto = ravlon_proto::proto;
using ravlon_grund::log::field;

asio::awaitable<Received> receive_until(session::FileChannel& channel, ravlon_grund::Clock& clock,
                                        ravlon_grund::Clock::Instant deadline) {
    auto next = channel.receive();
    // An empty outer result means the deadline came first; an empty inner one is read as the
    // channel having ended.
    auto r = co_await ravlon_grund::before(std::move(next), deadline, clock);
    if (!r) co_return DeadlinePassed{};
    if (!*r) co_return ChannelEnded{};
    co_return std::move(**r);
}

proto::TransferId transfer_of(const session::FileMessage& m) {
    return std::visit([](const auto& v) { return v.transfer; }, m);
}

// Indexes the name table by the enum's underlying value, so the values must run from zero in
// declaration order.
std::string reason_text(proto::AbortReason r) { return std::string(variant_names(r)[static_cast<std::size_t>(r)]); }
std::string reason_text(proto::RejectReason r) { return std::string(variant_names(r)[static_cast<std::size_t>(r)]); }

asio::awaitable<void> reply(session::FileChannel& channel, session::FileMessage m) {
    (void)co_await channel.send(std::move(m));
}

asio::awaitable<bool> belongs_to_send(session::FileChannel& channel, const session::FileMessage& m,
                                      proto::TransferId transfer) {
    if (const auto* offer = std::get_if<proto::file::Offer>(&m)) {
        // One file at a time each way would let both sides wait for each other.
        proto::FileMessage no = proto::file::Reject{offer->transfer, proto::RejectReason::DeclinedByUser};
        co_await reply(channel, std::move(no));
        co_return false;
    }
    auto id = transfer_of(m);
    if (id.value != transfer.value) {
        LOG_DEBUG("ravlon_files::driver", "meddelande för en annan överföring kastades", field("transfer", id.value));
        co_return false;
    }
    co_return true;
}

}  // namespace ravlon_files::detail
