// Namespace ravlon_transport::video: the collector's waiting loop.
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ravlon_grund/vantan.hpp"
#include "ravlon_transport/bildsamlare/bildsamlare.hpp"

namespace ravlon_transport::video {

namespace asio = boost::asio;
using bildsamlare::AssembledFrame;
using Clock = std::chrono::steady_clock;

asio::awaitable<std::optional<AssembledFrame>> receive_rtp_loop(bildsamlare::Bildsamlare& collector,
                                                                RtpQueue& packets) {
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
        auto packet = packets.pop();
        auto tick = timer.async_wait(asio::use_awaitable);
        auto got = co_await ravlon_grund::first_of(std::move(packet), std::move(tick));
        // A packet taken in the same turn as the tick is kept, not lost.
        auto& popped = std::get<0>(got.values);
        if (!popped) continue;
        if (!*popped) co_return std::nullopt;
        collector.store(std::move(**popped), Clock::now());
    }
}

}  // namespace ravlon_transport::video
