#pragma once
// namespace ravlon_guest::tjanst (and ::session_start): which login session
// is the customer's, and starting the agent and the customer window there.
//
// The agent runs as root inside the customer's session; the window runs as
// the session's user. Both start through the session's broker, which hands
// back a pidfd, so the service can watch and end the agent without racing on
// its process id. Commands are argument lists; nothing is quoted or parsed.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ravlon_grund/error.hpp"
#include "ravlon_plattform/processer.hpp"

namespace ravlon_guest::tjanst {

using ravlon_grund::Result;
using ravlon_plattform::processer::ProcessHandle;

inline constexpr std::string_view kCustomerSessionFileName = "ravlon-kundsession";

// The customer-session file's content.
struct Kundsession {
    std::uint32_t session = 0;
    std::string anvandare;
    bool operator==(const Kundsession&) const = default;
};

// One entry of the session list.
struct Session {
    std::uint32_t id = 0;
    bool aktiv = false;
    std::string anvandare;
    bool operator==(const Session&) const = default;
};

std::string debug_form(const std::optional<Kundsession>& k);
std::string debug_form(const std::vector<Session>& list);

// The first line, trimmed, as a decimal u32, the second (trimmed, may be
// missing) as the user; none for text that is not UTF-8 or a bad first line.
std::optional<Kundsession> parse_kundsession(std::string_view text);

// Whether `entry` is the customer's. User names compare exactly (Linux names
// differ by case), and a file without a user matches nobody: the session id
// alone may by now belong to someone else.
bool session_entry_eq(const std::optional<Kundsession>& kund, const Session& entry);

// The list without session 0.
std::vector<Session> user_sessions(const std::vector<Session>& all);

// The choice of the customer's session from the file, the list and the
// console session (none when there is no console session).
std::optional<std::uint32_t> choose_session(const std::optional<Kundsession>& kund, const std::vector<Session>& all,
                                            std::optional<std::uint32_t> console);

// The system's sessions as this module needs them.
class SessionPort {
public:
    virtual ~SessionPort() = default;
    virtual std::optional<Kundsession> read_customer_session() = 0;
    // A failed enumeration gives an empty list.
    virtual std::vector<Session> sessions() = 0;
    virtual std::optional<std::uint32_t> console_session() = 0;
    // As root, inside `session`.
    virtual Result<ProcessHandle> start_as_system(std::uint32_t session, const std::vector<std::string>& argv) = 0;
    // As the user logged on in `session`; an error when nobody is.
    virtual Result<ProcessHandle> start_as_user(std::uint32_t session, const std::vector<std::string>& argv) = 0;
};

// The login manager's sessions and brokers.
std::unique_ptr<SessionPort> system_session_port();

enum class AgentState { Ok, Missing, Elsewhere };
std::string_view debug_form(AgentState s);

struct AgentProcess {
    ProcessHandle handle;
    std::uint32_t session = 0;
};

// The operations of the service's main thread.
class SessionStarter {
public:
    SessionStarter(SessionPort& port, std::filesystem::path program) : port_(port), program_(std::move(program)) {}

    std::optional<std::uint32_t> choose_customer_session();
    AgentState agent_state(const std::optional<AgentProcess>& agent);
    std::optional<AgentProcess> start_agent();
    // Starts, keeps or moves the agent; a moved agent clears `pending_window`.
    void ensure_agent_in_session(std::optional<AgentProcess>& agent, std::optional<std::string>& pending_window);
    bool start_window(const std::string& ror);

private:
    SessionPort& port_;
    std::filesystem::path program_;
};

}  // namespace ravlon_guest::tjanst

namespace ravlon_guest::session_start {

// "" without a user, the user without a domain, else "DOMAIN\user".
std::string session_user_name(std::string_view user, std::string_view domain);

// The customer-session file in the protected directory.
std::optional<std::filesystem::path> customer_session_file_path();

// The program, its argument and an optional second one, as an argument list.
std::vector<std::string> build_command_line(const std::filesystem::path& program, std::string_view argument,
                                            std::optional<std::string_view> second = std::nullopt);

}  // namespace ravlon_guest::session_start
