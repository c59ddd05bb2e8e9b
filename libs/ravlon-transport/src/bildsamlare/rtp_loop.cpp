// Namespace ravlon_transport::video: the collector's waiting loop.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ravlon_transport/bildsamlare/bildsamlare.hpp"

namespace ravlon_transport::video {

namespace asio = boost::asio;
using bildsamlare::AssembledFrame;
using Clock = std::chrono::steady_clock;

asio::awaitable<std::optional<AssembledFrame>> receive_rtp_loop(bildsamlare::Bildsamlare& collector,
                                                                RtpQueue& packets) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // Each call starts its own ticker, due at once; missed ticks are skipped.
    auto next_tick = Clock::now();
    for (;;) {
        if (auto frame = collector.pop_ready()) co_return frame;
        const auto now = Clock::now();
        if (now >= next_tick) {
            collector.tick(now);
            next_tick += bildsamlare::kTick;
            if (next_tick <= now) next_tick = now + bildsamlare::kTick;
            continue;
        }
        timer.expires_at(next_tick);
        // A read that loses the race takes nothing from the queue.
        auto got = co_await (packets.pop() || timer.async_wait(asio::use_awaitable));
        if (got.index() == 1) continue;
        auto& packet = std::get<0>(got);
        if (!packet) co_return std::nullopt;
        collector.store(std::move(*packet), Clock::now());
    }
}

}  // namespace ravlon_transport::video
