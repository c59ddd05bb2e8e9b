#pragma once
// The control loop of one connected session: greeting, the early hand-over,
// waiting for the technician's introduction, then five sources served in turn
// (power watch, a short timer, window commands, the connection's end report,
// control messages). The handlers of the control messages and of the consents
// run inside it.
//
// Everything the loop drives that belongs elsewhere (the connection, the
// screen stream, input, clipboard, file transfer, the elevated helper, the
// hand-over, the service) is reached through the narrow interfaces below.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "aterkomst.hpp"
#include "ravlon_grund/blockerande.hpp"
#include "ravlon_grund/error.hpp"
#include "ravlon_grund/kanal.hpp"
#include "ravlon_proto/meddelanden.hpp"
#include "session.hpp"
#include "skrivbord.hpp"
#include "ui.hpp"

namespace ravlon_guest::styrloop {

namespace asio = boost::asio;
namespace proto = ravlon_proto::proto;
using ravlon_grund::Error;
using ravlon_grund::Result;
using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

// ---------------------------------------------------------------- connection

// Coroutines here take their class-type arguments by reference: g++ 12 may copy
// a by-value coroutine argument made from a temporary bit for bit, leaving it
// pointing into the caller's frame. The caller's temporary lives until the
// awaited call has finished.

class Forbindelse {
public:
    virtual ~Forbindelse() = default;
    // A GuestMessage on "ravlon.control"; fails on a closed channel or a body
    // over 15360 bytes.
    virtual asio::awaitable<Result<void>> send(const proto::GuestMessage& message) = 0;
    // An input event on "ravlon.input" (the customer steering the technician's
    // shown screen); the same limits.
    virtual asio::awaitable<Result<void>> send_input(const proto::InputEvent& event) = 0;
    // The next control message, none once the channel has ended. A cancelled
    // wait takes nothing.
    virtual asio::awaitable<std::optional<proto::ControlMessage>> receive_control() = 0;
    // The connection loop's end report: 0 away, 1 restarting, 2 left, 3 lost;
    // a closed queue gives 3. A cancelled wait takes nothing.
    virtual asio::awaitable<std::uint8_t> receive_exit() = 0;
    // ConnectionCommand ExpectReturn.
    virtual Result<void> expect_return(bool expect) = 0;
    virtual bool has_video_track() const = 0;
    // Puts a control message taken off the channel but never handled back in
    // front of it, for whoever reads the channel next.
    virtual void unread(proto::ControlMessage message) = 0;
};

// -------------------------------------------------------------- the work

// A task the loop started; abort() ends it (an input task releases every
// held key and button first). Dropping the handle does not abort.
class Uppgift {
public:
    virtual ~Uppgift() = default;
    virtual void abort() = 0;
};
using UppgiftPtr = std::unique_ptr<Uppgift>;

// One running screen stream. Destroying it stops the stream and saves its
// bitrate for the next one.
class Skarmstrom {
public:
    virtual ~Skarmstrom() = default;
    virtual void want_keyframe() = 0;
    virtual void set_paused(bool paused) = 0;
    virtual void set_monitor(std::uint32_t monitor) = 0;
    // The regulation from the technician's reports.
    virtual void set_quality(proto::Quality preset, Instant now) = 0;
    virtual void video_delay(std::uint32_t queue_ms, Instant now) = 0;
    virtual void video_loss(std::uint16_t promille, std::uint16_t olagad_promille, Instant now) = 0;
};

// Restores the wallpaper when destroyed.
class Tapetvakt {
public:
    virtual ~Tapetvakt() = default;
};

// The session's stream, wallpaper guard and five task slots. The runner lends
// it to the loop and stops it when the loop has returned.
struct SessionResources {
    std::unique_ptr<Skarmstrom> stream;
    std::unique_ptr<Tapetvakt> wallpaper;
    UppgiftPtr input;
    UppgiftPtr file;
    UppgiftPtr clipboard;
    UppgiftPtr view_tiles;   // receives the technician's pictures while he presents
    UppgiftPtr video_track;  // receives his video track; stays for the session
};

struct StromStart {
    std::uint32_t monitor = 0;
    proto::Quality preset = proto::Quality::Sharp;
    bool follow_input_desktop = false;  // the agent's stream follows the input desktop
};

class Skarm {
public:
    virtual ~Skarm() = default;
    virtual Result<std::vector<proto::MonitorInfo>> list_monitors() = 0;
    // Fills the stream slot (and the wallpaper guard, when it hides the wallpaper).
    virtual void start_stream(const StromStart& start, SessionResources& resources) = 0;
};

class Indata {
public:
    virtual ~Indata() = default;
    virtual UppgiftPtr start_input(bool agent) = 0;
};

class Urklipp {
public:
    virtual ~Urklipp() = default;
    virtual UppgiftPtr start_watcher() = 0;
    // The technician's clipboard message, already checked against the consent.
    virtual void received(const proto::ClipboardMessage& message) = 0;
};

// What the file task publishes about the running transfer, under "framstegslåset".
struct Framsteg {
    std::mutex lock;
    std::optional<ui::TransferProgress> progress;
};

class Filer {
public:
    virtual ~Filer() = default;
    virtual UppgiftPtr start_file_task(ravlon_grund::Receiver<bool> answers,
                                       ravlon_grund::Receiver<std::filesystem::path> files,
                                       std::shared_ptr<Framsteg> progress) = 0;
};

class Forhojning {
public:
    virtual ~Forhojning() = default;
    // Asks for elevation and starts the elevated input helper (or says it runs).
    virtual asio::awaitable<void> request_input_helper() = 0;
};

enum class Overgangsutfall { HandedOver, Declined, Failed };
struct Overgangsresultat {
    Overgangsutfall outcome = Overgangsutfall::Failed;
    std::optional<Error> error;  // with Failed
};

class Overgang {
public:
    virtual ~Overgang() = default;
    // Blocking: UAC, installer, record over the install pipe.
    virtual Overgangsresultat elevate_for_install(const reboot::Aterkomst& record) = 0;
    // Flushes the log upload and ends the process with 0.
    virtual void exit_after_handover() = 0;
    // The customer process's restart preparation (return file, autostart).
    virtual Result<void> prepare_for_restart(const reboot::Aterkomst& record) = 0;
};

// The agent's link to the Windows service; absent in every other process.
class Tjanst {
public:
    virtual ~Tjanst() = default;
    virtual void ateranslot() = 0;
    virtual void send_sas() = 0;
    virtual void overlever_omstart() = 0;
    // Writes the record into the protected return file and returns its path.
    virtual Result<std::filesystem::path> write_protected_record(const reboot::Aterkomst& record) = 0;
};

class Visning {
public:
    virtual ~Visning() = default;
    virtual void reset_view() = 0;
    virtual UppgiftPtr start_tile_receiver() = 0;
    virtual UppgiftPtr start_video_receiver() = 0;
    virtual void set_cursor_shape(const proto::CursorUpdate& update) = 0;
};

class Teknikerbyte {
public:
    virtual ~Teknikerbyte() = default;
    // Joins the new technician's signalling session; the joined client goes to
    // the runner for the next connection. The error is already under "kunde
    // inte ansluta".
    virtual asio::awaitable<Result<main::SignalingClient>> join(std::uint32_t code) = 0;
    virtual std::string user_text(const Error& error) = 0;
};

// The machine around the loop.
class Omgivning {
public:
    virtual ~Omgivning() = default;
    // The host name as the system gives it (not trimmed), none when unknown.
    virtual std::optional<std::string> computer_name() = 0;
    // RAVLON_INGEN_FORHOJNING is set (any value, empty included).
    virtual bool no_elevation() = 0;
    virtual bool shutting_down() = 0;
    virtual proto::Stromlage power_state() = 0;
    virtual skrivbord::LockKeys lock_keys() = 0;
    virtual Instant now() = 0;
    virtual std::uint64_t unix_now() = 0;
};

// gethostname (else COMPUTERNAME), the environment, the power and lock-key
// sources, the steady clock; a shutdown as stromlage::shutting_down says.
Omgivning& linux_omgivning();

// ------------------------------------------------------------ the loop's setup

// The session's identity is the runner's return data (endpoint, key, code,
// consents carried in, this connection's deadline); the loop's way out is the
// runner's NextStep slot.
using main::NextStep;
using main::ReturnData;

struct Tider {
    std::chrono::milliseconds power_watch{300};
    std::chrono::milliseconds timer{150};
    std::chrono::milliseconds end_session_wait{300};
};

struct Beroenden {
    Forbindelse& connection;
    ui::SharedUiState& ui;
    ui::CommandReceiver& commands;
    ui::WeakCommandSender weak_commands;
    SessionResources& resources;
    Skarm& screen;
    Indata& input;
    Urklipp& clipboard;
    Filer& files;
    Forhojning& elevation;
    Overgang& handover;
    Visning& view;
    Teknikerbyte& switcher;
    Omgivning& env;
    ravlon_grund::BlockingPool& pool;
    Tjanst* service = nullptr;  // present only in the agent
    std::function<std::string(proto::ConsentKind)> question;  // the window's question per kind
    std::string default_endpoint;                              // the compiled signalling endpoint
    Tider tider{};
    // Told when the technician has introduced himself (the runner's return data).
    std::function<void()> introduced{};
};

// ------------------------------------------------------------------ the loop

// The result: the end text, empty when `next` was filled, or an error.
using Utgang = std::optional<Result<std::string>>;  // none: go on

class Styrloop {
public:
    Styrloop(Beroenden deps, ReturnData identity, NextStep& next);

    asio::awaitable<Result<std::string>> run();
    // Once the loop has ended: the control messages a lost race took off the
    // channel go back to it, so that the runner's look for an EndSession
    // still finds them.
    void hand_back_unread();

    // One control message, one window command (also usable from tests).
    asio::awaitable<Utgang> handle_control(const proto::ControlMessage& message);
    asio::awaitable<Utgang> handle_command(const std::optional<ui::SessionCommand>& command);

    // Loop-local state that tests look at.
    std::uint32_t selected_monitor() const { return selected_monitor_; }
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

    asio::awaitable<Result<std::string>> greet_and_wait();
    asio::awaitable<Utgang> early_handover();
    // The connection ended before the introduction: reconnect within this
    // connection's window, when there is a key.
    Result<std::string> ended_before_introduction(std::string_view reconnect_line);
    void after_introduce(const proto::control::Introduce& intro);
    // The next event of the sources from `first` on (0: all five; before the
    // introduction only the connection's end report and the control channel).
    asio::awaitable<Event> next_event(int first = 0);
    asio::awaitable<Event> branch(int index, asio::steady_timer& turn_timer);
    asio::awaitable<Utgang> handle(const Event& event);

    asio::awaitable<Utgang> power_watch();
    void copy_progress();
    asio::awaitable<Utgang> connection_exit(std::uint8_t code);
    asio::awaitable<Utgang> control_ended();
    asio::awaitable<bool> wait_for_end_session();
    asio::awaitable<Utgang> switch_technician(std::uint32_t code);
    asio::awaitable<Utgang> end_by_customer(const char* text);
    asio::awaitable<Utgang> send_or_end(const proto::GuestMessage& message);
    void stop_resources();

    // Control message handlers.
    asio::awaitable<Utgang> on_select_monitor(std::uint32_t id);
    asio::awaitable<Utgang> on_set_view_paused(bool paused);
    asio::awaitable<Utgang> on_send_sas();
    asio::awaitable<Utgang> on_presentation(bool on);
    void on_clipboard(const proto::ClipboardMessage& message);
    void start_stream();

    // Consents.
    asio::awaitable<Utgang> on_request_consent(proto::ConsentKind kind);
    asio::awaitable<Utgang> on_consent_answer(proto::ConsentKind kind, bool granted);
    asio::awaitable<Utgang> grant_effect(proto::ConsentKind kind);
    asio::awaitable<void> prepare_restart();
    std::optional<reboot::Aterkomst> record_now();
    asio::awaitable<Utgang> on_file_answer(bool accept);

    Beroenden d_;
    ReturnData id_;
    NextStep& next_;
    bool agent_;
    bool video_path_ = false;
    std::optional<Instant> deadline_copy_;
    proto::Stromlage last_power_{};
    skrivbord::LockKeys last_keys_{};
    std::uint32_t selected_monitor_ = 0;
    std::vector<proto::MonitorInfo> monitors_;
    proto::Quality preset_ = proto::Quality::Sharp;

    // A queue to the file task; the loop holds the task's end until the task
    // starts, so that what comes earlier waits in it.
    template <typename T>
    struct Ko {
        ravlon_grund::Sender<T> tx;
        std::optional<ravlon_grund::Receiver<T>> rx;
        static Ko make() {
            auto [t, r] = ravlon_grund::unbounded_queue<T>();
            return Ko{std::move(t), std::move(r)};
        }
    };

    std::shared_ptr<Framsteg> progress_ = std::make_shared<Framsteg>();
    Ko<bool> file_answers_ = Ko<bool>::make();
    Ko<std::filesystem::path> files_to_send_ = Ko<std::filesystem::path>::make();

    std::optional<asio::steady_timer> power_timer_;
    std::deque<Event> pending_;
    std::minstd_rand random_;
};

}  // namespace ravlon_guest::styrloop

namespace ravlon_guest::main {

// Runs one connected session's control loop to its end.
boost::asio::awaitable<ravlon_grund::Result<std::string>> run_session_loop(const styrloop::Beroenden& deps,
                                                                           const main::ReturnData& identity,
                                                                           main::NextStep& next);

// Drops the stream (its bitrate is saved), restores the wallpaper, aborts and
// empties the five task slots.
void stop_session_resources(styrloop::SessionResources& resources);

// Closes the technician's-screen view: aborts the tiles task, clears the view
// flags and lets the customer's own picture go on unless he paused it.
void clear_session_handle(styrloop::UppgiftPtr& view_tiles, ui::SharedUiState& ui, styrloop::Skarmstrom* stream);

}  // namespace ravlon_guest::main
