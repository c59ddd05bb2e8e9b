/*
 * Provides what the engine tests share: a virtual clock whose time moves only when asked, a host
 * that answers from a queue, byte and folder helpers, a scripted peer, and a runner. Each sleeper
 * parks a timer that never expires on its own and lists itself with the clock. `advance()` jumps
 * to the earliest deadline and cancels the timers that are due. `Rig::run` alternates between
 * running every ready handler and advancing the clock, until both the engine and the script have
 * ended or nobody sleeps.
 */
#include "prov.hpp"

#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

namespace ravlon_files::testing {

struct VirtualClock::Sleeper {
    Instant at;
    asio::steady_timer* timer;
    bool fired = false;
};

asio::awaitable<void> VirtualClock::sleep_until(Instant t) {
    if (t <= now_) co_return;
    // The deadline is max, so real time never wakes this timer; only a cancel from `advance()` or
    // from an outer cancellation ends the wait.
    asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    // The sleeper lives on the coroutine frame and the list holds only its address, so Unlist must
    // remove it on every exit, including a throw or a frame destroyed by `||`.
    Sleeper s{t, &timer};
    sleepers_.push_back(&s);
    struct Unlist {
        std::list<Sleeper*>& list;
        Sleeper* s;
        ~Unlist() { list.remove(s); }
    } unlist{sleepers_, &s};
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // A wait that ended without `advance()` marking it was cancelled from outside, and it surfaces
    // as `operation_aborted` rather than as time having passed.
    if (!s.fired) throw boost::system::system_error(asio::error::operation_aborted);
}

bool VirtualClock::advance() {
    if (sleepers_.empty()) return false;
    Instant earliest = Instant::max();
    for (auto* s : sleepers_) earliest = std::min(earliest, s->at);
    // `wait_until` can move `now_` past a listed deadline. With now at 5 s and the earliest
    // sleeper at 3 s, time stays at 5 s instead of going back.
    now_ = std::max(now_, earliest);
    for (auto* s : sleepers_) {
        // A sleeper already marked stays listed until its coroutine resumes, so it is skipped
        // rather than cancelled twice.
        if (s->at <= now_ && !s->fired) {
            s->fired = true;
            s->timer->cancel();
        }
    }
    // Returns true even when every sleeper was already marked, so the caller polls again and lets
    // them resume.
    return true;
}

asio::awaitable<bool> ScriptedHost::ask_about_file(std::string shown_name, std::uint64_t size) {
    questions.emplace_back(std::move(shown_name), size);
    // The question is still recorded when no answer is queued.
    if (answers.empty()) co_return false;
    bool a = answers.front();
    answers.pop_front();
    co_return a;
}

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
    std::vector<std::uint8_t> v(n);
    // The values cycle with period 251, so n=3 with seed 250 gives 250, 0, 1.
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((i + seed) % 251);
    return v;
}

void write_file(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::uint8_t> read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error-code form, a missing folder gives an empty list instead of throwing. Sorting
    // is needed because directory order is unspecified.
    for (auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

std::string describe(const proto::FileMessage& m) {
    using namespace proto::file;
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            // Every alternative carries a transfer id, so it is read before the type is known.
            auto id = v.transfer.value;
            if constexpr (std::is_same_v<T, Offer>) return fmt::format("Offer {} {} {}", id, v.name, v.size_bytes);
            if constexpr (std::is_same_v<T, Accept>) return fmt::format("Accept {} {}", id, v.resume_from);
            if constexpr (std::is_same_v<T, Reject>)
                return fmt::format("Reject {} {}", id, variant_names(v.reason)[static_cast<int>(v.reason)]);
            if constexpr (std::is_same_v<T, Chunk>) return fmt::format("Chunk {} {} {}", id, v.offset, v.data.size());
            if constexpr (std::is_same_v<T, Ack>) return fmt::format("Ack {} {}", id, v.received_through);
            if constexpr (std::is_same_v<T, Complete>) return fmt::format("Complete {}", id);
            if constexpr (std::is_same_v<T, Verified>) return fmt::format("Verified {}", id);
            if constexpr (std::is_same_v<T, proto::file::Abort>)
                return fmt::format("Abort {} {}", id, variant_names(v.reason)[static_cast<int>(v.reason)]);
        },
        m);
}

asio::awaitable<std::optional<proto::FileMessage>> Peer::next() {
    using namespace asio::experimental::awaitable_operators;
    // Ten virtual minutes: longer than any wait of the engine.
    auto message = end_->receive();
    auto timer = clock_.sleep_until(clock_.now() + std::chrono::minutes(10));
    // Whichever side finishes first cancels the other. Index 1 means the ten minutes ran out.
    auto r = co_await (std::move(message) || std::move(timer));
    if (r.index() == 1) co_return std::nullopt;
    auto& m = std::get<0>(r);
    // An empty result means the channel ended, and it is not recorded in seen.
    if (m) seen.push_back(describe(*m));
    co_return std::move(m);
}

asio::awaitable<std::vector<std::string>> Peer::settle() {
    // A zero-length sleep still yields to every ready handler first.
    for (int i = 0; i < 64; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    std::vector<std::string> got;
    for (;;) {
        // Takes only what is already queued and stops at the first empty try.
        auto m = end_->try_receive();
        if (!m) break;
        got.push_back(describe(*m));
        seen.push_back(got.back());
    }
    co_return got;
}

Rig::Rig() : folder(dir.path() / "ravlon") {
    // The guest end goes to the engine in `run` and the other end to the scripted peer.
    auto [guest, tech] = session::MemoryChannel::pair();
    guest_end = std::move(guest);
    peer.emplace(std::move(tech), clock);
    auto [tx, rx] = ravlon_grund::unbounded_queue<fs::path>();
    // Scripts reset `files` when they are done queuing; the engine reads the other half.
    files.emplace(std::move(tx));
    files_rx.emplace(std::move(rx));
}

void Rig::run(std::function<asio::awaitable<void>(Rig&)> script) {
    bool script_done = false;
    std::exception_ptr failure;
    asio::co_spawn(io, session::run_file_transfers(*guest_end, clock, host, folder, std::move(*files_rx), options),
                   [&](std::exception_ptr e) {
                       // Kept as a member so tests can check after `run` whether the engine ended.
                       engine_done = true;
                       if (e) failure = e;
                   });
    asio::co_spawn(io, script(*this), [&](std::exception_ptr e) {
        script_done = true;
        if (e) failure = e;
    });
    for (int turns = 0; turns < 2'000'000; ++turns) {
        // `poll` leaves the context stopped once it runs out of work, so each turn must restart it
        // first.
        io.restart();
        io.poll();
        // A failure from either the engine or the script ends the run at once and propagates to
        // the test.
        if (failure) std::rethrow_exception(failure);
        if (script_done && engine_done) return;
        // No sleeper means nothing can ever wake, so the loop is stuck.
        if (!clock.advance()) break;
    }
    ADD_FAILURE() << "stuck: engine " << (engine_done ? "ended" : "running") << ", script "
                  << (script_done ? "ended" : "running") << ", peer saw "
                  << fmt::format("{}", fmt::join(peer->seen, "; "));
    // Stops the context so the coroutines still suspended are not resumed.
    io.stop();
}

}  // namespace ravlon_files::testing
