#pragma once
// namespace ravlon_guest::tjanst: the service role. It keeps the agent in the
// customer's session, starts the window process and Ctrl+Alt+Del when the
// agent asks, survives a restart when the customer consented, and cleans up
// when the session is over.
//
// All decisions are taken on the service main thread by ServiceLoop, which
// owns the state; the control handler and the pipe thread only put items on
// its channel. The loop's outside world is one interface, so its tests run
// it on a virtual clock.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "aterkomst.hpp"
#include "ravlon_grund/kanal.hpp"
#include "ravlon_grund/klocka.hpp"
#include "ravlon_plattform/ror.hpp"
#include "ravlon_plattform/tjanstehanterare.hpp"
#include "tjanst/protokoll.hpp"
#include "tjanst/session_start.hpp"

namespace ravlon_guest::tjanst {

using ravlon_plattform::tjanstehanterare::State;

inline constexpr std::uint32_t kAcceptedWhileRunning = ravlon_plattform::tjanstehanterare::kAcceptStop |
                                                       ravlon_plattform::tjanstehanterare::kAcceptPreshutdown |
                                                       ravlon_plattform::tjanstehanterare::kAcceptSessionChange;
inline constexpr std::chrono::seconds kRestartWait{600};
inline constexpr std::chrono::milliseconds kAgentEndWait{3000};
inline constexpr std::chrono::milliseconds kAgentStopWait{5000};
// An agent that dies this soon after its start, again and again, is started
// again only after a pause that doubles up to a minute, from the third time.
inline constexpr std::chrono::seconds kQuickExit{10};
inline constexpr int kQuickExitsBeforePause = 3;
inline constexpr std::chrono::seconds kLongestPause{60};

// What the loop does to the world besides starting processes.
class ServiceSystem {
public:
    virtual ~ServiceSystem() = default;
    virtual void report(State state, std::uint32_t accepted) = 0;
    virtual std::optional<reboot::Aterkomst> read_record(const std::filesystem::path& path) = 0;
    virtual Result<void> write_record(const std::filesystem::path& path, const reboot::Aterkomst& record) = 0;
    virtual void send_sas() = 0;
    virtual void cleanup() = 0;
    // Arranges for input::AgentAvslutad when the process ends.
    virtual void watch_agent(const ProcessHandle& agent) = 0;
};

class ServiceLoop {
public:
    enum class Turn { Go, Stop };

    ServiceLoop(ServiceSystem& system, SessionStarter& starter, ravlon_grund::Clock& clock,
                std::filesystem::path return_file, std::optional<reboot::Aterkomst> record)
        : system_(system),
          starter_(starter),
          clock_(clock),
          return_file_(std::move(return_file)),
          record_(std::move(record)) {}

    // The safety net and the first agent.
    Turn start();
    Turn handle(ServiceInput item);
    // When the loop wants to be woken without an item: the end of the
    // restart wait, a paused agent start, or the moment the record grows
    // too old.
    std::optional<ravlon_grund::Clock::Instant> deadline() const;
    Turn on_deadline();

    const std::optional<AgentProcess>& agent() const { return agent_; }
    const std::optional<std::string>& pending_window() const { return pending_window_; }
    const std::optional<reboot::Aterkomst>& record() const { return record_; }
    bool awaiting_restart() const { return restart_wait_.has_value(); }

private:
    Turn session_changed();
    Turn decide_and_act(const TjanstHandelse& event);
    Turn end();
    void ensure_agent();
    void agent_gone();

    ServiceSystem& system_;
    SessionStarter& starter_;
    ravlon_grund::Clock& clock_;
    std::filesystem::path return_file_;
    std::optional<reboot::Aterkomst> record_;
    std::optional<AgentProcess> agent_;
    std::optional<std::string> pending_window_;
    std::optional<ravlon_grund::Clock::Instant> restart_wait_;
    bool deferred_start_ = false;
    std::optional<ravlon_grund::Clock::Instant> agent_started_;
    int quick_exits_ = 0;
    std::optional<ravlon_grund::Clock::Instant> paused_start_;
};

// Refused clients on the service pipe are logged at most once per this.
inline constexpr std::chrono::seconds kRefusalLogInterval{5};

// Runs the loop on `items` until it stops.
void run_loop(ServiceLoop& loop, ravlon_grund::Receiver<ServiceInput>& items, ravlon_grund::Clock& clock);

// The service main function, its control handler and the pipe thread's body.
void service_main();
std::uint32_t control_handler(std::uint32_t control, std::uint32_t event_type, std::optional<std::uint32_t> session);
// The pipe thread ends once `waker` is woken.
void run_control_pipe(ravlon_grund::Sender<ServiceInput> events, ravlon_plattform::ror::PipeWaker& waker);

// The role: connects to the service manager as "RAVLON" and runs service_main.
Result<void> run_service_role();

}  // namespace ravlon_guest::tjanst
