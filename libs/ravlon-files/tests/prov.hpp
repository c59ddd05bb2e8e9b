#pragma once
// What the engine's tests share: a virtual clock that jumps when nothing else
// can run, a host that answers from a script, and a runner
// that drives the engine and a scripted peer on one io_context.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "ravlon_files/lib.hpp"
#include "ravlon_files/session.hpp"
#include "ravlon_grund/testing/tempmapp.hpp"

namespace ravlon_files::testing {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace proto = ravlon_proto::proto;

// Unlike the shared fake clock, it jumps to the earliest sleeper only when
// nothing else can run: the sender's timers race a scripted peer that answers
// at once, and the order of their deadlines is what the tests are about.
class VirtualClock final : public ravlon_grund::Clock {
public:
    Instant now() override { return now_; }
    WallTime wall_now() override { return WallTime(std::chrono::seconds(1'700'000'000)) + (now_ - start_); }
    asio::awaitable<void> sleep_until(Instant t) override;
    // Threads never wait on it: the time jumps.
    void wait_until(std::condition_variable&, std::unique_lock<std::mutex>&, Instant when) override {
        now_ = std::max(now_, when);
    }
    // Jumps to the earliest sleeper and wakes every one that is due; false
    // when nobody sleeps.
    bool advance();
    std::chrono::milliseconds elapsed() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(now_ - start_);
    }

private:
    struct Sleeper;
    Instant start_ = Instant(std::chrono::hours(1000));
    Instant now_ = start_;
    std::list<Sleeper*> sleepers_;
};

class ScriptedHost final : public session::Host {
public:
    asio::awaitable<bool> ask_about_file(std::string shown_name, std::uint64_t size) override;
    void file_received(std::string name) override { received.push_back(std::move(name)); }
    void file_not_stored(std::string name, session::NotStored why) override {
        not_stored.emplace_back(std::move(name), why);
    }
    void set_progress(std::optional<FileProgress> p) override {
        progress = std::move(p);
        ++progress_writes;
        if (progress) last_progress = *progress;
    }

    std::deque<bool> answers;  // empty: decline
    std::vector<std::pair<std::string, std::uint64_t>> questions;
    std::vector<std::string> received;
    std::vector<std::pair<std::string, session::NotStored>> not_stored;
    std::optional<FileProgress> progress;
    std::optional<FileProgress> last_progress;
    int progress_writes = 0;
};

using ravlon_grund::testing::TempDir;

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed = 0);
void write_file(const fs::path& p, const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> read_file(const fs::path& p);
// The names in a folder, sorted.
std::vector<std::string> names_in(const fs::path& dir);

// "Accept 1 0", "Ack 1 14336", "Chunk 1 0 14336", "Reject 1 TooLarge", …
std::string describe(const proto::FileMessage& m);

// The technician's end of the file channel, as a test script uses it.
class Peer {
public:
    explicit Peer(std::unique_ptr<session::MemoryChannel> end, VirtualClock& clock)
        : end_(std::move(end)), clock_(clock) {}
    void send(proto::FileMessage m) { end_->send_now(std::move(m)); }
    // The next message; none when the channel ended or nothing came for ten
    // virtual minutes.
    asio::awaitable<std::optional<proto::FileMessage>> next();
    // Lets everything that can run run, then takes what has arrived.
    asio::awaitable<std::vector<std::string>> settle();
    void close() { end_.reset(); }
    session::MemoryChannel& end() { return *end_; }
    bool open() const { return end_ != nullptr; }
    std::vector<std::string> seen;  // every message taken, described

private:
    std::unique_ptr<session::MemoryChannel> end_;
    VirtualClock& clock_;
};

// Runs the engine against a scripted peer until both have ended. False
// (with a test failure) when they got stuck.
struct Rig {
    Rig();
    asio::io_context io;
    VirtualClock clock;
    ScriptedHost host;
    TempDir dir;
    fs::path folder;
    session::Options options;
    std::unique_ptr<session::MemoryChannel> guest_end;
    std::optional<Peer> peer;
    std::optional<ravlon_grund::Sender<fs::path>> files;
    std::optional<ravlon_grund::Receiver<fs::path>> files_rx;
    bool engine_done = false;

    void run(std::function<asio::awaitable<void>(Rig&)> script);
};

}  // namespace ravlon_files::testing
