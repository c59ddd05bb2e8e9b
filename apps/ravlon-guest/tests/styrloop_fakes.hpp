/*
 * Journalling implementations of the control loop's interfaces, plus a Harness that runs
 * run_session_loop on a private io_context. Each object appends a text entry to one shared
 * Journal, so tests can assert orders across channel, desktop, stream and service. Harness wires
 * the objects together through deps(). start() spawns the loop, and control() and command() push a
 * message through Conn's queue or the UI command queue. Each of these then calls settle(), which
 * runs every ready handler, so the journal is complete when the call returns. Work serves as
 * desktop, handover, service link and switch at once, and its public fields set the results in
 * advance.
 */
#pragma once
// Stand-ins for everything the control loop drives, each writing what happens
// to it into one journal, so that tests can check orders across them.

#include <spawn.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "ravlon_plattform/forhojning.hpp"
#include "ravlon_proto/codec.hpp"
#include "ravlon_stream/qos.hpp"
#include "ravlon_stream/stream.hpp"
#include "styrloop/reglering.hpp"
#include "styrloop/samtycken.hpp"
#include "ravlon_transport/webrtc/webrtc_channel.hpp"
#include "styrloop/styrloop.hpp"

// Needed by posix_spawnp in VanishingHelper, so the spawned process inherits this process's
// environment.
extern char** environ;

namespace fakes {

namespace asio = boost::asio;
namespace proto = ravlon_proto::proto;
namespace sl = ravlon_guest::styrloop;
namespace ui = ravlon_guest::ui;
using ravlon_grund::Result;

using Journal = std::vector<std::string>;

// Tests compare journal entries against this same form, so a send is matched by text rather than
// by message equality.
inline std::string sent_form(const proto::GuestMessage& m) { return "send " + proto::debug_form(m); }

// Tests push control messages into ctl.first, and receive_control reads from the other end. exits
// feeds receive_exit in the same way. When fail_if matches a message, the send is journalled as
// "fail …", kept out of sent, and returned as an error.
struct Conn final : sl::ControlChannel {
    explicit Conn(Journal& j) : journal(j) {}
    Journal& journal;
    std::function<bool(const proto::GuestMessage&)> fail_if;
    bool video = false;
    std::vector<proto::GuestMessage> sent;
    std::pair<ravlon_grund::Sender<proto::ControlMessage>, ravlon_grund::Receiver<proto::ControlMessage>> ctl =
        ravlon_grund::unbounded_queue<proto::ControlMessage>();
    std::pair<ravlon_grund::Sender<std::uint8_t>, ravlon_grund::Receiver<std::uint8_t>> exits =
        ravlon_grund::unbounded_queue<std::uint8_t>();

    asio::awaitable<Result<void>> send(const proto::GuestMessage& m) override {
        if (fail_if && fail_if(m)) {
            journal.push_back("fail " + proto::debug_form(m));
            co_return ravlon_grund::fail("kanalen är stängd");
        }
        journal.push_back(sent_form(m));
        sent.push_back(m);
        co_return Result<void>{};
    }
    asio::awaitable<Result<void>> send_input(const proto::InputEvent& e) override {
        journal.push_back("input " + proto::debug_form(e));
        co_return Result<void>{};
    }
    // As the transport's channel queue: a wait that loses a race ends with
    // channel_cancelled instead of operation_aborted.
    bool cancel_as_channel = false;
    // With cancel_as_channel set, any system_error from the wait is rethrown as channel_cancelled.
    // This lets tests drive the loop's handling of that code instead of operation_aborted.
    asio::awaitable<std::optional<proto::ControlMessage>> receive_control() override {
        if (!cancel_as_channel) {
            auto m = co_await ctl.second.async_recv();
            co_return m;
        }
        try {
            auto m = co_await ctl.second.async_recv();
            co_return m;
        } catch (const boost::system::system_error&) {
            throw boost::system::system_error(asio::experimental::error::channel_cancelled);
        }
    }
    // As the transport's queue: what is there already is taken without waiting.
    bool takes_queued = false;
    // try_recv does not wait, so this returns only what was already queued. It returns nothing
    // when takes_queued is off, even if messages are waiting.
    std::optional<proto::ControlMessage> take_queued_control() override {
        if (!takes_queued) return std::nullopt;
        auto m = ctl.second.try_recv();
        if (!m) return std::nullopt;
        return std::move(*m);
    }
    // An empty receive yields 3.
    asio::awaitable<std::uint8_t> receive_exit() override {
        auto v = co_await exits.second.async_recv();
        co_return v.value_or(3);
    }
    Result<void> expect_return(bool b) override {
        journal.push_back(fmt::format("expect_return {}", b));
        return {};
    }
    bool has_video_track() const override { return video; }
    std::vector<proto::ControlMessage> handed_back;
    // Handed-back messages are kept for assertions and are not put back into ctl, so the loop does
    // not see them again.
    void unread(proto::ControlMessage m) override { handed_back.push_back(std::move(m)); }
};

// The technician's end of a data channel: what arrives is pushed by the test.
class ArrivingChannel final : public ravlon_transport::webrtc::DataChannel {
public:
    // The channel always reports Open and zero buffered bytes, and anything sent on it is dropped.
    // close() closes the event queue, which ends the reader's wait on events().
    ArrivingChannel(asio::any_io_executor ex, std::string label) : label_(std::move(label)), events_(std::move(ex)) {}
    Result<std::string> label() const override { return label_; }
    ravlon_transport::webrtc::DataChannelState ready_state() const override {
        return ravlon_transport::webrtc::DataChannelState::Open;
    }
    Result<std::uint64_t> buffered_amount() const override { return 0; }
    Result<void> send(std::span<const std::uint8_t>) override { return {}; }
    void close() override { events_.close(); }
    ravlon_transport::webrtc::Queue<ravlon_transport::webrtc::ChannelEvent>& events() override { return events_; }

    // The message is encoded the way the data channel carries it. value() throws on a failed
    // encoding instead of pushing an empty event.
    void arrive(const proto::ControlMessage& m) { push(proto::encode_for_data_channel(m).value()); }
    void arrive(const proto::TileFrame& f) { push(proto::encode_for_data_channel(f).value()); }

private:
    void push(proto::Bytes bytes) {
        events_.push({ravlon_transport::webrtc::ChannelEvent::Kind::Message, std::move(bytes), {}});
    }
    std::string label_;
    ravlon_transport::webrtc::Queue<ravlon_transport::webrtc::ChannelEvent> events_;
};

// Construction journals "start name" and abort() journals "abort name". Destruction journals
// nothing, so the journal shows only explicit aborts.
struct Task final : sl::Task {
    Task(Journal& j, std::string n) : journal(j), name(std::move(n)) { journal.push_back("start " + name); }
    Journal& journal;
    std::string name;
    void abort() override { journal.push_back("abort " + name); }
};

// The real stream state and regulation, with its flag writes journalled in order.
struct Stream final : sl::RegulatedStream {
    // Wraps a real RegulatedStream over a new StreamShared begun at start, so regulation behaves
    // as in production. shared holds the base's pointer so tests can inspect stream state. Each
    // override journals first and then delegates. The destructor's "stream stop" marks when the
    // loop drops the stream relative to other events.
    Stream(Journal& j, sl::Instant start, proto::Quality preset)
        : sl::RegulatedStream(std::make_shared<ravlon_stream::stream::StreamShared>(start), 2500, false, preset, start),
          journal(j),
          shared(sl::RegulatedStream::shared()) {}
    ~Stream() override { journal.push_back("stream stop"); }
    Journal& journal;
    std::shared_ptr<ravlon_stream::stream::StreamShared> shared;
    void want_keyframe() override {
        journal.push_back("keyframe_wanted");
        sl::RegulatedStream::want_keyframe();
    }
    void set_paused(bool p) override {
        journal.push_back(fmt::format("paused {}", p));
        sl::RegulatedStream::set_paused(p);
    }
    void set_monitor(std::uint32_t m) override {
        journal.push_back(fmt::format("monitor {}", m));
        sl::RegulatedStream::set_monitor(m);
    }
    // These answer from the test's fields, not from the base state.
    bool send_failed() const override { return failed; }
    bool sends_video() const override { return video; }
    bool failed = false;
    bool video = false;
};

// Hiding finds a wallpaper only while one is shown, as on the real desktop.
struct Wallpaper final : sl::WallpaperGuard {
    // Construction marks the wallpaper hidden, and destruction shows it again and journals the
    // restore. Work::start_stream creates a guard only while shown is true, so a second stream
    // started while a guard lives gets none.
    Wallpaper(Journal& j, bool& s) : journal(j), shown(s) { shown = false; }
    ~Wallpaper() override {
        shown = true;
        journal.push_back("wallpaper restored");
    }
    Journal& journal;
    bool& shown;
};

struct Env final : sl::Environment {
    std::optional<std::string> name = std::string("kundens-dator");
    bool no_elev = true;
    bool shutting = false;
    std::function<bool()> shutdown_query;  // asked besides `shutting` when set
    proto::Stromlage power = proto::stromlage::Pa{};
    sl::LockKeys keys{};
    sl::Instant clock = sl::Instant{} + std::chrono::hours(1);
    std::optional<std::string> computer_name() override { return name; }
    bool no_elevation() override { return no_elev; }
    // Either the flag or, when set, the query makes this true, so a test can change the answer
    // partway through a run.
    bool shutting_down() override { return shutting || (shutdown_query && shutdown_query()); }
    proto::Stromlage power_state() override { return power; }
    sl::LockKeys lock_keys() override { return keys; }
    // The clock stands still until a test assigns it, which makes timeouts depend only on explicit
    // steps.
    sl::Instant now() override { return clock; }
    std::uint64_t unix_now() override { return 1'700'000'000; }
};

// Two monitors; the second is the primary one.
inline std::vector<proto::MonitorInfo> default_monitors() {
    return {{0, "vänster", 1920, 1080, 0, 0, 100, false}, {1, "mitten", 2560, 1440, 1920, 0, 100, true}};
}

// The desktop of one connection, the privileged side, the service and the
// switch, journalled.
struct Work final : sl::ConnectionDesktop, sl::Handover, sl::ServiceLink, sl::TechnicianSwitch {
    explicit Work(Journal& j, Env& e) : journal(j), env(e) {}
    Journal& journal;
    Env& env;
    Result<std::vector<proto::MonitorInfo>> monitors = default_monitors();
    Stream* stream = nullptr;
    sl::HandoverResult handover{sl::HandoverOutcome::Declined, std::nullopt};
    Result<void> restart_prep{};
    Result<std::filesystem::path> protected_write = std::filesystem::path("/var/lib/ravlon/ravlon-aterkomst");
    Result<void> join_result{};  // success hands over an empty client

    sl::Environment& environment() override { return env; }
    Result<std::vector<proto::MonitorInfo>> list_monitors() override { return monitors; }
    // The parameters are journalled before the stream is built. The stream field keeps a raw
    // pointer for assertions, valid only while the loop holds the returned object.
    sl::StartedStream start_stream(const sl::StreamStart& s) override {
        journal.push_back(fmt::format("stream start monitor {} preset {} follow {}", s.monitor,
                                      static_cast<int>(s.preset), s.follow_input_desktop));
        if (s.tiles_only) journal.push_back("tiles only");
        auto st = std::make_unique<Stream>(journal, env.clock, s.preset);
        stream = st.get();
        if (!wallpaper_shown) return {std::move(st), nullptr};
        return {std::move(st), std::make_unique<Wallpaper>(journal, wallpaper_shown)};
    }
    bool wallpaper_shown = true;
    sl::TaskPtr start_input(bool agent, const sl::InputFeed&) override {
        return std::make_unique<Task>(journal, agent ? "input(agent)" : "input");
    }
    sl::TaskPtr start_clipboard_watcher() override { return std::make_unique<Task>(journal, "clipboard"); }
    void receive_clipboard(const proto::ClipboardMessage& m) override {
        journal.push_back("clipboard in " + proto::debug_form(m));
    }
    // The receivers and progress slot are kept, so a test can read the answers and files the loop
    // sends and watch progress.
    sl::TaskPtr start_file_task(ravlon_grund::Receiver<bool> a, ravlon_grund::Receiver<std::filesystem::path> f,
                                std::shared_ptr<sl::ProgressSlot> p) override {
        answers.emplace(std::move(a));
        files.emplace(std::move(f));
        progress = std::move(p);
        return std::make_unique<Task>(journal, "files");
    }
    std::optional<ravlon_grund::Receiver<bool>> answers;
    std::optional<ravlon_grund::Receiver<std::filesystem::path>> files;
    std::shared_ptr<sl::ProgressSlot> progress;

    asio::awaitable<void> request_input_helper(sl::ControlChannel&) override {
        journal.push_back("elevation asked");
        co_return;
    }
    // Runs on the pool's thread: kept out of the journal.
    sl::HandoverResult elevate_for_install(const ravlon_guest::reboot::Aterkomst& r) override {
        // This runs on the pool's thread, so the lock guards elevated_with against the test thread
        // reading it.
        std::lock_guard g(elevated_lock);
        elevated_with = r;
        return handover;
    }
    std::mutex elevated_lock;
    std::optional<ravlon_guest::reboot::Aterkomst> elevated_with;
    void exit_after_handover() override { journal.push_back("exit 0"); }
    Result<void> prepare_for_restart(const ravlon_guest::reboot::Aterkomst&) override {
        journal.push_back("prepare_for_restart");
        return restart_prep;
    }
    // Any value other than the first three is journalled as "service SessionSlut".
    void send(ravlon_guest::main::TjanstMeddelande m) override {
        using T = ravlon_guest::main::TjanstMeddelande;
        journal.push_back(m == T::Ateranslot         ? "service Ateranslot"
                          : m == T::SendSas          ? "service SendSas"
                          : m == T::OverleverOmstart ? "service OverleverOmstart"
                                                     : "service SessionSlut");
    }
    // Journals the granted kinds joined by commas with a trailing comma, for example "write record
    // a,b,".
    Result<std::filesystem::path> write_protected_record(const ravlon_guest::reboot::Aterkomst& r) override {
        std::string kinds;
        for (auto k : r.granted) kinds += std::string(ravlon_guest::samtycken::kind_name(k)) + ",";
        journal.push_back("write record " + kinds);
        return protected_write;
    }
    void reset_view() override { journal.push_back("view reset"); }
    sl::TaskPtr start_tile_receiver() override { return std::make_unique<Task>(journal, "tiles"); }
    sl::TaskPtr start_video_receiver() override { return std::make_unique<Task>(journal, "video_track"); }
    void set_cursor_shape(const proto::CursorUpdate&) override { journal.push_back("cursor"); }
    void request_view_keyframe() override { journal.push_back("view keyframe"); }
    // The code is journalled whether or not the join fails. A failure carries join_result's error,
    // and a success gives a default client.
    asio::awaitable<Result<ravlon_guest::main::SignalingClient>> join(std::uint32_t code) override {
        journal.push_back(fmt::format("join {}", code));
        if (!join_result) co_return tl::unexpected(join_result.error());
        co_return ravlon_guest::main::SignalingClient{};
    }
    std::string user_text(const ravlon_grund::Error& e) override { return "Koden fungerade inte: " + e.display(); }
};

// One control loop on its own io_context, driven step by step.
struct Harness {
    Journal journal;
    Conn conn{journal};
    Env env;
    Work work{journal, env};
    ui::SharedUiState ui;
    std::pair<ui::CommandSender, ui::CommandReceiver> queue = ui::command_queue();
    // Held in an optional so the sending end can be reset while weak and the receiver remain.
    std::optional<ui::CommandSender> window{std::move(queue.first)};
    ui::WeakCommandSender weak = window->downgrade();
    sl::SessionResources resources;
    sl::NextStep next;
    sl::ReturnData id = [] {
        sl::ReturnData d;
        d.endpoint = "wss://signal.test/ws";
        d.reconnect_key = "nyckel";
        d.code = 1234;
        return d;
    }();
    bool agent = false;
    bool introduced = false;
    sl::Timings timings{std::chrono::hours(1), std::chrono::hours(1), std::chrono::milliseconds(5)};
    std::optional<Result<std::string>> result;
    asio::io_context io;  // goes before what its handlers point at
    // Last, so it is joined first: a finished job still posts to `io`.
    ravlon_grund::BlockingPool pool{"prov-pool", 1};

    Harness() { ravlon_guest::samtycken::clear_synthetic(); }
    // When the loop has not ended, this ends the session and settles. That lets the coroutine
    // finish before the members it references are destroyed.
    ~Harness() {
        if (!result) {
            control(proto::control::EndSession{});
            settle();
        }
    }

    // The service link is passed only when agent is set, and otherwise is null. The question text
    // is just the kind's number, so tests can match it.
    sl::Dependencies deps() {
        return sl::Dependencies{
            .channel = conn,
            .ui = ui,
            .commands = queue.second,
            .weak_commands = weak,
            .resources = resources,
            .desktop = work,
            .handover = work,
            .switcher = work,
            .pool = pool,
            .service = agent ? static_cast<sl::ServiceLink*>(&work) : nullptr,
            .question = [](proto::ConsentKind k) { return fmt::format("fråga {}", static_cast<int>(k)); },
            .default_endpoint = "wss://signal.test/ws",
            .timings = timings,
            .introduced = [this] { introduced = true; }};
    }

    void start() {
        asio::co_spawn(
            io,
            [this]() -> asio::awaitable<void> {
                const sl::Dependencies d = deps();
                auto r = co_await ravlon_guest::main::run_session_loop(d, id, next);
                result = std::move(r);
            },
            asio::detached);
        settle();
    }
    // poll stops the context when it runs out of work, so restart is needed before each pass.
    // Handlers can post more handlers, so passes repeat until one runs nothing.
    void settle() {
        for (;;) {
            io.restart();
            if (io.poll() == 0) break;
        }
    }
    // Runs until `done` holds, for work that ends on other threads or timers;
    // the bound only ends a hang, as those threads may be slow on a busy machine.
    void run_for(std::chrono::milliseconds d) {
        io.restart();
        io.run_for(d);
    }
    // Polls in 5 ms slices and gives up after 60 seconds, whether or not done() holds.
    void run_until(const std::function<bool()>& done) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done() && std::chrono::steady_clock::now() < give_up) {
            io.restart();
            io.run_for(std::chrono::milliseconds(5));
        }
    }
    // The message is queued and then settle runs every handler it wakes.
    void control(proto::ControlMessage m) {
        conn.ctl.first.send(std::move(m));
        settle();
    }
    void command(ui::SessionCommand::Kind c) {
        window->send(ui::SessionCommand{std::move(c)});
        settle();
    }
    // The journal is cleared after the introduction, so assertions see only what comes after it.
    void introduce() {
        start();
        control(proto::control::Introduce{"Tove", "Hjälpen AB", std::nullopt});
        journal.clear();
    }
    // "<inget>" means no result yet, or a result of the other kind.
    std::string end_text() const { return result && *result ? **result : std::string("<inget>"); }
    std::string end_error() const { return result && !*result ? result->error().display() : std::string("<inget>"); }
};

inline void nothing(Harness&) {}
inline void no_key(Harness& h) { h.id.reconnect_key.reset(); }
// Runs until the loop coroutine has stored its result, or until run_until gives up.
inline void until_end(Harness& h) {
    h.run_until([&] { return h.result.has_value(); });
}

// Approves and starts a stand-in that ends at once without connecting.
class VanishingHelper final : public ravlon_plattform::forhojning::ElevationPrompt {
public:
    // Spawns the "true" program through PATH, which exits at once. The child's pid is reported as
    // Started, and a spawn error becomes NotStarted.
    ravlon_plattform::forhojning::StartOutcome run_elevated(const std::string&,
                                                            const std::vector<std::string>&) override {
        char name[] = "true";
        char* argv[] = {name, nullptr};
        pid_t pid = 0;
        if (::posix_spawnp(&pid, "true", nullptr, nullptr, argv, environ) != 0)
            return ravlon_plattform::forhojning::NotStarted{ravlon_grund::Error("spawn")};
        return ravlon_plattform::forhojning::Started{static_cast<std::int32_t>(pid)};
    }
};

// The technician asks and the customer says yes.
inline void grant(Harness& h, proto::ConsentKind k) {
    // Each step settles, so the consent is granted by the time this returns.
    h.control(proto::control::RequestConsent{k});
    h.command(ui::SessionCommand::ConsentAnswer{k, true});
}

}  // namespace fakes
