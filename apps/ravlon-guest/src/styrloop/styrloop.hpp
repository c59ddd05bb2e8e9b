#pragma once
// The control loop of one connected session: greeting, the early hand-over,
// waiting for the technician's introduction, then five sources served in turn
// (power watch, a short timer, window commands, the connection's end report,
// control messages). Its handlers live beside it: styrloop_hanterare.cpp (the
// technician's control messages), styrloop_samtycken.cpp (the consents).
//
// The loop reaches the technician through ControlChannel, the customer's
// desktop through the desktop made for this connection (styrloop_skrivbord.hpp),
// and the privileged side, the technician switch and the service through the
// narrow interfaces below.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "aterkomst.hpp"
#include "ravlon_grund/blockerande.hpp"
#include "ravlon_grund/error.hpp"
#include "ravlon_grund/kanal.hpp"
#include "ravlon_grund/log.hpp"
#include "ravlon_grund/rakning.hpp"
#include "ravlon_proto/meddelanden.hpp"
#include "sessionstyper.hpp"
#include "styrloop/styrloop_skrivbord.hpp"
#include "ui.hpp"

namespace ravlon_guest::styrloop {

// Coroutines here take their class-type arguments by reference: g++ 12 may copy
// a by-value coroutine argument made from a temporary bit for bit, leaving it
// pointing into the caller's frame. The caller's temporary lives until the
// awaited call has finished.

// The session's stream, wallpaper guard and five task slots. The connection
// holds them and lends them to the loop; the runner stops them when the loop
// has returned, and what is still there when they go is stopped then, in the
// same order.
struct SessionResources {
    SessionResources() = default;
    SessionResources(const SessionResources&) = delete;
    SessionResources& operator=(const SessionResources&) = delete;
    ~SessionResources();

    std::unique_ptr<StreamHandle> stream;
    std::unique_ptr<WallpaperGuard> wallpaper;
    TaskPtr input;
    TaskPtr file;
    TaskPtr clipboard;
    TaskPtr view_tiles;   // receives the technician's pictures while he presents
    TaskPtr video_track;  // receives his video track; stays for the session
};

enum class HandoverOutcome { HandedOver, Declined, Failed };
struct HandoverResult {
    HandoverOutcome outcome = HandoverOutcome::Failed;
    std::optional<Error> error;  // with Failed
};

// The privileged side: the hand-over to the elevated agent and the customer
// process's restart preparation.
class Handover {
public:
    virtual ~Handover() = default;
    // Blocking: UAC, installer, record over the install pipe.
    virtual HandoverResult elevate_for_install(const reboot::Aterkomst& record) = 0;
    // Flushes the log upload and ends the process with 0.
    virtual void exit_after_handover() = 0;
    // The customer process's restart preparation (return file, autostart).
    virtual Result<void> prepare_for_restart(const reboot::Aterkomst& record) = 0;
};

// The agent's link to the Windows service; absent in every other process.
class ServiceLink {
public:
    virtual ~ServiceLink() = default;
    virtual void send(main::TjanstMeddelande message) = 0;
    // Writes the record into the protected return file and returns its path.
    virtual Result<std::filesystem::path> write_protected_record(const reboot::Aterkomst& record) = 0;
};

class TechnicianSwitch {
public:
    virtual ~TechnicianSwitch() = default;
    // Joins the new technician's signalling session; the joined client goes to
    // the runner for the next connection. The error is already under "kunde
    // inte ansluta".
    virtual asio::awaitable<Result<main::SignalingClient>> join(std::uint32_t code) = 0;
    virtual std::string user_text(const Error& error) = 0;
};

// ------------------------------------------------------------ the loop's setup

// The session's identity is the runner's return data (endpoint, key, code,
// consents carried in, this connection's deadline); the loop's way out is the
// runner's NextStep slot.
using main::NextStep;
using main::ReturnData;

struct Timings {
    std::chrono::milliseconds power_watch{300};
    std::chrono::milliseconds timer{150};
    std::chrono::milliseconds end_session_wait{300};
};

struct Dependencies {
    ControlChannel& channel;
    ui::SharedUiState& ui;
    ui::CommandReceiver& commands;
    ui::WeakCommandSender weak_commands;
    SessionResources& resources;
    ConnectionDesktop& desktop;  // this connection's
    Handover& handover;
    TechnicianSwitch& switcher;
    ravlon_grund::BlockingPool& pool;
    ServiceLink* service = nullptr;                           // present only in the agent
    std::function<std::string(proto::ConsentKind)> question;  // the window's question per kind
    std::string default_endpoint;                             // the compiled signalling endpoint
    Timings timings{};
    // Told when the technician has introduced himself (the runner's return data).
    std::function<void()> introduced{};
};

// ------------------------------------------------------------------ the loop

// The result: the end text, empty when `next` was filled, or an error.
using LoopEnd = std::optional<Result<std::string>>;  // none: go on

class ControlLoop {
public:
    ControlLoop(Dependencies deps, ReturnData identity, NextStep& next);

    asio::awaitable<Result<std::string>> run();
    // Once the loop has ended: the control messages a lost race took off the
    // channel go back to it, so that the runner's look for an EndSession
    // still finds them.
    void hand_back_unread();

    // One control message, one window command (also usable from tests).
    asio::awaitable<LoopEnd> handle_control(const proto::ControlMessage& message);
    asio::awaitable<LoopEnd> handle_command(const std::optional<ui::SessionCommand>& command);

    // Loop-local state that tests look at.
    const std::vector<proto::MonitorInfo>& monitors() const { return monitors_; }
    proto::Quality preset() const { return preset_; }

private:
    struct Tick {};
    struct Timer {};
    struct Command {
        std::optional<ui::SessionCommand> command;
    };
    struct Exit {
        std::uint8_t code = 3;
    };
    struct Control {
        std::optional<proto::ControlMessage> message;
    };
    using Event = std::variant<std::monostate, Tick, Timer, Command, Exit, Control>;

    // Start-up.
    asio::awaitable<Result<void>> send_status();
    asio::awaitable<LoopEnd> early_handover();
    asio::awaitable<HandoverResult> elevate_on_pool(const reboot::Aterkomst& record);
    asio::awaitable<LoopEnd> wait_for_introduction();
    // The connection ended before the introduction: reconnect within this
    // connection's window, when there is a key.
    Result<std::string> ended_before_introduction(std::string_view reconnect_line);
    void after_introduce(const proto::control::Introduce& intro);
    asio::awaitable<void> tell_agent_runs_elevated();

    // The turns: the next event of the sources from `first` on (0: all five;
    // before the introduction the window, the connection's end report and the
    // control channel).
    asio::awaitable<Event> next_event(int first = 0);
    asio::awaitable<Event> branch(int index, asio::steady_timer& turn_timer);
    asio::awaitable<LoopEnd> handle(const Event& event);

    asio::awaitable<LoopEnd> power_watch();
    void copy_progress();
    asio::awaitable<LoopEnd> connection_exit(std::uint8_t code);
    asio::awaitable<LoopEnd> control_ended();
    asio::awaitable<bool> wait_for_end_session();
    asio::awaitable<LoopEnd> switch_technician(std::uint32_t code);
    asio::awaitable<LoopEnd> end_by_customer(const char* text);
    asio::awaitable<void> send_end(proto::EndReason reason);
    asio::awaitable<LoopEnd> send_or_end(const proto::GuestMessage& message);
    void stop_resources();

    // Window commands, by kind.
    using C = ui::SessionCommand;
    asio::awaitable<LoopEnd> on_command(const C::SendFile& command);
    asio::awaitable<LoopEnd> on_command(const C::Code& command);
    asio::awaitable<LoopEnd> on_command(const C::Resume& command);
    asio::awaitable<LoopEnd> on_command(const C::ConsentAnswer& command);
    asio::awaitable<LoopEnd> on_command(const C::FileAnswer& command);
    asio::awaitable<LoopEnd> on_command(const C::Cancel& command);
    asio::awaitable<LoopEnd> on_command(const C::ViewClosed& command);
    asio::awaitable<LoopEnd> on_command(const C::ViewInput& command);
    asio::awaitable<LoopEnd> on_command(const C::RequestKeyframe& command);
    asio::awaitable<LoopEnd> on_command(const C::ViewDelay& command);
    asio::awaitable<LoopEnd> on_command(const C::SwitchTechnician& command);

    // Control messages, by type (styrloop_hanterare.cpp); a type without its
    // own handler is logged at debug level and dropped.
    asio::awaitable<LoopEnd> on_control(const proto::control::RequestConsent& message);
    asio::awaitable<LoopEnd> on_control(const proto::control::SelectMonitor& message);
    asio::awaitable<LoopEnd> on_control(const proto::control::SetQuality& message);
    asio::awaitable<LoopEnd> on_control(const proto::control::RequestKeyframe& message);
    asio::awaitable<LoopEnd> on_control(const proto::control::Clipboard& message);
    asio::awaitable<LoopEnd> on_control(const proto::control::EndSession& message);
    asio::awaitable<LoopEnd> on_control(const proto::control::Ping& message);
    asio::awaitable<LoopEnd> on_control(const proto::control::SetViewPaused& message);
    asio::awaitable<LoopEnd> on_control(const proto::control::RequestElevation& message);
    asio::awaitable<LoopEnd> on_control(const proto::control::VideoDelay& message);
    asio::awaitable<LoopEnd> on_control(const proto::control::SendSas& message);
    asio::awaitable<LoopEnd> on_control(const proto::control::Presentation& message);
    asio::awaitable<LoopEnd> on_control(const proto::control::PresentationControl& message);
    asio::awaitable<LoopEnd> on_control(const proto::control::Cursor& message);
    asio::awaitable<LoopEnd> on_control(const proto::control::VideoLoss& message);
    asio::awaitable<LoopEnd> not_handled(const proto::ControlMessage& message);
    // A handler's log line, tallied per kind (`apart` as in LineTally).
    void note(ravlon_grund::log::Level level, std::string_view message,
              std::initializer_list<ravlon_grund::log::Field> fields = {}, std::string_view apart = {});
    void start_stream();
    // A stream whose sender could not send is started again once; an H.264
    // stream that fails again goes on as tiles; after that it stays stopped.
    void restart_failed_stream();

    // Consents (styrloop_samtycken.cpp).
    asio::awaitable<LoopEnd> on_consent_answer(proto::ConsentKind kind, bool granted);
    void save_consents_in_agent();
    asio::awaitable<LoopEnd> grant_effect(proto::ConsentKind kind);
    asio::awaitable<LoopEnd> withdraw_effect(proto::ConsentKind kind, bool control_revoked);
    asio::awaitable<LoopEnd> show_monitors_and_stream();
    asio::awaitable<void> prepare_restart();
    std::optional<reboot::Aterkomst> record_now();

    Dependencies d_;
    Environment& env_;
    ReturnData id_;
    NextStep& next_;
    bool agent_;
    bool video_path_ = false;
    std::optional<Instant> deadline_copy_;
    proto::Stromlage last_power_{};
    LockKeys last_keys_{};
    std::uint32_t selected_monitor_ = 0;
    std::uint32_t stream_failures_ = 0;
    bool tiles_only_ = false;
    std::vector<proto::MonitorInfo> monitors_;
    proto::Quality preset_ = proto::Quality::Sharp;

    // A queue to the file task; the loop holds the task's end until the task
    // starts, so that what comes earlier waits in it.
    template <typename T>
    struct FileTaskQueue {
        ravlon_grund::Sender<T> tx;
        std::optional<ravlon_grund::Receiver<T>> rx;
        static FileTaskQueue make() {
            auto [t, r] = ravlon_grund::unbounded_queue<T>();
            return FileTaskQueue{std::move(t), std::move(r)};
        }
    };

    std::shared_ptr<ProgressSlot> progress_ = std::make_shared<ProgressSlot>();
    FileTaskQueue<bool> file_answers_ = FileTaskQueue<bool>::make();
    FileTaskQueue<std::filesystem::path> files_to_send_ = FileTaskQueue<std::filesystem::path>::make();

    // The handlers' lines, at most one per kind and interval with the count: a
    // flood of valid messages cannot wipe the log.
    ravlon_grund::LineTally lines_{ravlon_grund::kRepeatedLineInterval};
    std::optional<asio::steady_timer> power_timer_;
    std::deque<Event> pending_;
    int queued_run_ = 0;  // control messages taken in a row without a race
    // Window commands that came before the introduction, for the loop.
    std::deque<Command> held_commands_;
    std::minstd_rand random_;
};

}  // namespace ravlon_guest::styrloop

// namespace ravlon_guest::main: the loop as the runner starts and stops it.
namespace ravlon_guest::main {

// Runs one connected session's control loop to its end.
boost::asio::awaitable<ravlon_grund::Result<std::string>> run_session_loop(const styrloop::Dependencies& deps,
                                                                           const main::ReturnData& identity,
                                                                           main::NextStep& next);

// Drops the stream (its bitrate is saved), restores the wallpaper, aborts and
// empties the five task slots.
void stop_session_resources(styrloop::SessionResources& resources);

// Closes the technician's-screen view: aborts the tiles task, clears the view
// flags and lets the customer's own picture go on unless he paused it.
void clear_session_handle(styrloop::TaskPtr& view_tiles, ui::SharedUiState& ui, styrloop::StreamHandle* stream);

}  // namespace ravlon_guest::main
