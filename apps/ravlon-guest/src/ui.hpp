#pragma once
// What the customer window shows, shared by the session and the window behind
// one mutex, and the queue of commands from the window to the session.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "aterkomst.hpp"
#include "ravlon_grund/kanal.hpp"
#include "ravlon_proto/meddelanden.hpp"

namespace ravlon_guest::ui {

using ravlon_proto::proto::ConsentKind;
using Instant = std::chrono::steady_clock::time_point;

// What the window's central panel shows. Compared by variant and text.
struct WindowState {
    struct CodeEntry {
        bool operator==(const CodeEntry&) const = default;
    };
    struct Updating {
        std::string version;
        bool operator==(const Updating&) const = default;
    };
    struct Connecting {
        bool operator==(const Connecting&) const = default;
    };
    struct Failed {
        std::string message;
        bool operator==(const Failed&) const = default;
    };
    struct InSession {
        bool operator==(const InSession&) const = default;
    };
    struct Ended {
        std::string reason;
        bool operator==(const Ended&) const = default;
    };
    using Kind = std::variant<CodeEntry, Updating, Connecting, Failed, InSession, Ended>;
    Kind kind;

    bool operator==(const WindowState&) const = default;
};

struct PendingConsent {
    std::string question;
    ConsentKind kind = ConsentKind::View;
    bool operator==(const PendingConsent&) const = default;
};

// The two also travel to the window process inside its snapshot.
struct FileOffer {
    std::string name;
    std::uint64_t size_bytes = 0;
    RAVLON_RECORD(FileOffer, ravlon_proto::proto::field("name", &FileOffer::name),
                  ravlon_proto::proto::field("size_bytes", &FileOffer::size_bytes));
};

struct TransferProgress {
    std::string name;
    std::uint64_t total_bytes = 0;
    std::uint64_t done_bytes = 0;
    std::uint8_t direction = 0;  // 0 receiving, 1 sending
    RAVLON_RECORD(TransferProgress, ravlon_proto::proto::field("name", &TransferProgress::name),
                  ravlon_proto::proto::field("total_bytes", &TransferProgress::total_bytes),
                  ravlon_proto::proto::field("done_bytes", &TransferProgress::done_bytes),
                  ravlon_proto::proto::field("direction", &TransferProgress::direction));
};

// The fields the window process shows as the agent's session holds them: its
// copy comes whole in the agent's snapshot (fonster/fonsterror.hpp), where a
// field added here is also named once, at the end of the snapshot's record.
struct MirroredState {
    std::string operator_name;
    std::string organization;
    std::optional<std::string> case_reference;
    std::vector<ConsentKind> granted_consents;  // no duplicates
    std::optional<FileOffer> file_offer;
    std::vector<std::string> received_files;  // newest last
    // What the customer is told of received files that could not be stored,
    // newest last.
    std::vector<std::string> file_failures;
    std::optional<TransferProgress> transfer;
    bool elevated = false;
    bool survives_restart = false;
    bool view_paused = false;
    bool presenting = false;
    bool presentation_control = false;
    bool switching_technician = false;
    std::optional<std::string> switch_error;

    bool operator==(const MirroredState&) const = default;
};

// The fields. A fresh value is the process's first state: no technician,
// nothing pending, every flag off, the code entry.
struct UiState : MirroredState {
    std::vector<PendingConsent> pending_consents;  // oldest first; the first is the one asked
    // Where each received file was written, as the file task reported it;
    // only these may be opened from the window.
    std::vector<std::filesystem::path> received_paths;
    std::optional<Instant> reconnect_deadline;
    // The length of the reconnect window the deadline closes.
    std::chrono::seconds reconnect_window{1800};
    WindowState window_state{WindowState::CodeEntry{}};
    // Set by every way a session starts; the self-update waits while it is set.
    bool joined = false;
    // The server refused this program version: a failed start offers the download.
    bool client_too_old = false;

    bool operator==(const UiState&) const = default;
};

// The one state per process. Every change runs under the mutex and is
// followed by a repaint request, made after the mutex is released.
class SharedUiState {
public:
    explicit SharedUiState(std::function<void()> repaint = {});
    SharedUiState(const SharedUiState&) = delete;
    SharedUiState& operator=(const SharedUiState&) = delete;

    // The window's repaint request; may be set once the window exists.
    void set_repaint(std::function<void()> repaint);

    // Changes the state with `f(UiState&)` and requests a repaint.
    template <typename F>
    decltype(auto) modify(F&& f) {
        if constexpr (std::is_void_v<std::invoke_result_t<F, UiState&>>) {
            {
                Guard g(*this);
                std::forward<F>(f)(state_);
                g.done();
            }
            repaint();
        } else {
            auto result = [&] {
                Guard g(*this);
                auto r = std::forward<F>(f)(state_);
                g.done();
                return r;
            }();
            repaint();
            return result;
        }
    }

    // Reads under the mutex; no repaint.
    template <typename F>
    auto read(F&& f) const {
        Guard g(const_cast<SharedUiState&>(*this));
        auto r = std::forward<F>(f)(static_cast<const UiState&>(state_));
        g.done();
        return r;
    }

    UiState snapshot() const;

    void set_window_state(WindowState s);
    // Screen Connecting; clears what the previous technician put there and the
    // reconnect deadline; the consents given stay.
    void begin_new_technician();
    // Screen Connecting with the deadline of a reconnect window of that
    // length; clears the pending questions and the file offer; the consents
    // given stay.
    void begin_reconnect(Instant deadline, std::chrono::seconds window = std::chrono::seconds(1800));
    // Screen Failed with `text`; the download flag; no pending questions and no
    // consents given.
    void show_connect_error(std::string text, bool client_too_old);

private:
    // Marks the state poisoned when left by an exception: the state may be half
    // changed, and whoever takes the lock next stops the program.
    class Guard {
    public:
        explicit Guard(SharedUiState& s);
        ~Guard();
        void done() { ok_ = true; }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

    private:
        SharedUiState& s_;
        std::unique_lock<std::mutex> lock_;
        bool ok_ = false;
    };

    void repaint();

    mutable std::mutex mutex_;
    bool poisoned_ = false;
    UiState state_;
    std::mutex repaint_mutex_;
    std::function<void()> repaint_;
};

// Stops the program: the state lock was left by a failure while held.
[[noreturn]] void state_lock_poisoned();

// The window's question for a consent.
std::string consent_question(ConsentKind kind);

// ---------------------------------------------------------------------------
// Commands from the window (and the view and the program entry) to the session.

struct SessionCommand {
    struct SendFile {
        std::filesystem::path path;
        bool operator==(const SendFile&) const = default;
    };
    struct Code {
        std::uint32_t code = 0;
        bool operator==(const Code&) const = default;
    };
    struct Resume {
        reboot::Aterkomst record;
        bool operator==(const Resume&) const = default;
    };
    struct ConsentAnswer {
        ConsentKind kind = ConsentKind::View;
        bool granted = false;
        bool operator==(const ConsentAnswer&) const = default;
    };
    struct FileAnswer {
        bool accept = false;
        bool operator==(const FileAnswer&) const = default;
    };
    struct Cancel {
        bool operator==(const Cancel&) const = default;
    };
    struct ViewClosed {
        bool operator==(const ViewClosed&) const = default;
    };
    struct ViewInput {
        ravlon_proto::proto::InputEvent event;
        bool operator==(const ViewInput&) const = default;
    };
    struct RequestKeyframe {
        bool operator==(const RequestKeyframe&) const = default;
    };
    struct ViewDelay {
        std::uint32_t queue_ms = 0;
        bool operator==(const ViewDelay&) const = default;
    };
    struct SwitchTechnician {
        std::uint32_t code = 0;
        bool operator==(const SwitchTechnician&) const = default;
    };
    using Kind = std::variant<SendFile, Code, Resume, ConsentAnswer, FileAnswer, Cancel, ViewClosed, ViewInput,
                              RequestKeyframe, ViewDelay, SwitchTechnician>;
    Kind kind;

    bool operator==(const SessionCommand&) const = default;
};

// The unbounded queue: many senders, one receiver. Full senders keep it open;
// weak ones can send but do not, so the queue closes with the last full
// sender (the window's) and the session loop returns.
using CommandSender = ravlon_grund::Sender<SessionCommand>;
using WeakCommandSender = ravlon_grund::WeakSender<SessionCommand>;
using CommandReceiver = ravlon_grund::Receiver<SessionCommand>;

std::pair<CommandSender, CommandReceiver> command_queue();

// Sends through a weak sender; false when the queue has closed.
bool send_weak(const WeakCommandSender& sender, SessionCommand command);

// The window's send: a failure (the session has gone) is ignored.
void send_window_command(CommandSender& sender, SessionCommand command);

}  // namespace ravlon_guest::ui
