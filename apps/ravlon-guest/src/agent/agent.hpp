#pragma once
// The agent role (`--agent`): the session after the hand-over, run as root in
// the customer's login session. It resumes from the protected return record,
// tells the service how the session goes over the service pipe, and serves
// the customer's window process over the three window pipes: snapshots of
// its window state out, the customer's answers in, the technician's pictures
// out. The window's messages are the session's only full command sender, so
// a window that goes away ends the session: a privileged session never goes
// on where the customer cannot see or withdraw his consents.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <sys/types.h>

#include "fonster/fonsterror.hpp"
#include "ravlon_grund/deskriptor.hpp"
#include "ravlon_grund/error.hpp"
#include "ravlon_grund/kanal.hpp"
#include "ravlon_grund/klocka.hpp"
#include "ravlon_plattform/ror.hpp"
#include "ravlon_plattform/simulering.hpp"
#include "reboot.hpp"
#include "sessionstyper.hpp"
#include "tjanst/protokoll.hpp"
#include "ui.hpp"

namespace ravlon_guest::agent {

using ravlon_grund::OwnedFd;
using ravlon_grund::Result;

inline constexpr int kServicePipeAttempts = 50;
inline constexpr std::chrono::milliseconds kServicePipePause{100};
inline constexpr std::chrono::milliseconds kSnapshotPeriod{150};
inline constexpr std::size_t kPictureQueue = 64;
// How long the window may take to connect to all three pipes; without it
// the session does not go on.
inline constexpr std::chrono::seconds kWindowConnectBound{60};
// How long the role's end waits for the window to be shown how the session ended.
inline constexpr std::chrono::milliseconds kLastSnapshotBound{2000};

// The service queue: none ends its writer once everything before it is written.
using ServiceItem = std::optional<tjanst::TjanstMeddelande>;
using TellService = std::function<void(tjanst::TjanstMeddelande)>;

// A login session and the user logged on in it.
struct SessionUser {
    std::uint32_t session = 0;
    uid_t uid = 0;
};

// Who may be the window: a process of the customer's login session running
// as the session's user. That is the agent's own session, or the one the
// service now chooses as the customer's, where it starts his window.
struct WindowPeerRule {
    std::uint32_t session = 0;
    uid_t uid = 0;
    std::optional<SessionUser> chosen;  // only when it is not the agent's own
};
// Why the client (pid, uid, its login session when readable) is not the
// window; none when it is.
std::optional<std::string> window_peer_refusal(const WindowPeerRule& rule, std::int32_t pid, std::uint32_t uid,
                                               std::optional<std::uint32_t> session);

// Refused clients of a window pipe are logged at most once per this.
inline constexpr std::chrono::seconds kWindowRefusalLogInterval{5};

// Waits on `listener` for the window until `deadline`; other clients are
// disconnected, the first logged at once and then at most one line per
// interval on `clock` with their count, and the wait goes on. None when the
// time is up or the accept itself fails, which is logged unless `waker` woke
// the wait.
std::optional<OwnedFd> accept_window_client(int listener, const WindowPeerRule& rule,
                                            std::chrono::steady_clock::time_point deadline,
                                            ravlon_grund::Clock& clock = ravlon_grund::real_clock(),
                                            const ravlon_plattform::ror::PipeWaker* waker = nullptr);

// The snapshot writer's memory between turns: what was last sent and what
// the service was told.
struct SnapshotTracker {
    std::optional<fonsterror::Ogonblicksbild> last;
    bool was_in_session = false;
    bool end_reported = false;

    struct Turn {
        std::optional<fonsterror::Ogonblicksbild> write;       // when it changed (always the first)
        std::optional<tjanst::TjanstMeddelande> tell_service;  // SessionSlut or ReconnectAvvisad, once
    };
    Turn step(const ui::UiState& state, fonsterror::Instant now, std::vector<std::string> log_session_ids);
};

// The snapshot writer's turns, waited on before the service is told that the
// session is over: the service then ends the agent, and a window that has not
// seen the end by then takes the agent for lost in the middle of the session
// and closes instead of showing the ended screen.
class SnapshotTurns {
public:
    void begin();   // the writer runs
    void turned();  // it finished a turn
    void end();     // it stopped
    // Until a turn begun after this call is finished, the writer has stopped
    // or `bound` has passed; at once when no writer runs.
    void wait_for_fresh_turn(std::chrono::milliseconds bound);

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::uint64_t turns_ = 0;
    bool running_ = false;
};

// What becomes of one picture message for the picture pipe: its frame body,
// or none when it must not be written (a video frame above the pipe's
// ceiling, after which the technician is asked for a keyframe).
std::optional<ravlon_proto::proto::Bytes> picture_body(const fonsterror::BildMeddelande& message);

// Thread bodies.
void run_service_pipe_writer(ravlon_grund::Receiver<ServiceItem> queue, OwnedFd pipe);
void run_snapshot_writer(std::shared_ptr<ui::SharedUiState> state, TellService tell, OwnedFd pipe,
                         std::function<bool()> keep_going, std::shared_ptr<SnapshotTurns> turns);
void run_frame_writer(ravlon_grund::Receiver<fonsterror::BildMeddelande> pictures, OwnedFd pipe,
                      ui::WeakCommandSender commands);
// What the window's two writers are given once the window has connected.
struct WindowWriters {
    std::shared_ptr<ui::SharedUiState> state;
    TellService tell;
    OwnedFd view_pipe;
    OwnedFd picture_pipe;
    ravlon_grund::Receiver<fonsterror::BildMeddelande> pictures;
    ui::WeakCommandSender commands;
    std::function<bool()> keep_going;  // the snapshot writer's, false once the window went
    std::shared_ptr<SnapshotTurns> turns;
};
// Starts "agent-fonster-skriv" and "agent-fonster-bild", not joined but
// counted, so that the process's end waits for them. A writer
// the system cannot start is left out with its pipe closed; the other and
// the bridge go on.
void start_window_writers(WindowWriters writers);
// Reads the window's messages into the session's commands until the window
// goes; `commands` is the session's full sender and goes with it.
void read_window_messages(int pipe, ui::CommandSender commands);

// The capture-stall hook: logs, flushes and ends the process with code 3.
[[noreturn]] void capture_hang_exit();
Result<void> run_agent_role();

}  // namespace ravlon_guest::agent
