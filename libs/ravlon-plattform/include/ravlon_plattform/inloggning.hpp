#pragma once
// Login sessions: which exist, who is logged on in each, which is at the
// console, and starting a process inside one of them.
//
// A session's id is the kernel's audit session id, the number that
// /proc/<pid>/sessionid shows for every process in it. A root process cannot
// move into another audit session, so each session has a broker: a root
// process that lives inside the session and starts processes there on
// request, handing back a pidfd of each. The login manager itself is
// simulated (the session table lives in the simulation's state directory and
// the brokers are started by it); the sessions, ids, user ids and pidfds are
// the kernel's own.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "ravlon_grund/error.hpp"
#include "ravlon_plattform/processer.hpp"
#include "ravlon_plattform/simulering.hpp"

namespace ravlon_plattform::inloggning {

using ravlon_grund::Result;
using simulering::SimRoot;

struct Session {
    std::uint32_t id = 0;
    bool active = false;
    std::string user;     // empty: nobody logged on (the logon screen)
    std::string domain;   // empty on this system; kept for the "DOMAIN\user" form
    std::string display;  // the X display of the session, empty without one
    pid_t broker = 0;
    bool operator==(const Session&) const = default;
};

struct SessionSetup {
    std::string user;  // a name from the password database, or empty
    std::string domain;
    std::string display;
    bool active = true;
    bool console = false;
};

class LoginManager {
public:
    explicit LoginManager(SimRoot root = SimRoot::standard()) : root_(std::move(root)) {}

    // The sessions in the order of their ids; sessions whose broker has gone
    // are left out.
    Result<std::vector<Session>> sessions() const;
    // The session at the console; none when there is none.
    std::optional<std::uint32_t> console_session() const;

    // Starts a session: its broker, a daemon of its own, takes a new audit
    // session with the user's login uid (root's for the logon screen). The
    // broker goes on from a fork without exec, so the caller must have no
    // other threads (the command-line tool and the tests).
    Result<Session> start_session(const SessionSetup& setup) const;
    Result<void> set_active(std::uint32_t id, bool active) const;
    Result<void> set_console(std::optional<std::uint32_t> id) const;
    // Ends the broker (the processes it started go on, as after a log-off
    // that leaves them) and forgets the session.
    Result<void> end_session(std::uint32_t id) const;

    // Starts a process inside session `id` through its broker: as root when
    // `request.as` is none, else with those ids. The session's display and,
    // for a user, HOME, USER and LOGNAME come first in its environment,
    // followed by `request.env`. The handle is a pidfd the broker made.
    Result<processer::ProcessHandle> start_in_session(std::uint32_t id, const processer::SpawnRequest& request) const;

private:
    SimRoot root_;
};

}  // namespace ravlon_plattform::inloggning
