// ravlon-sim: the administrator's (and the tests') handle on the simulated
// service manager, login manager and registry.
//
//   ravlon-sim scm create <name> <auto|manuell> <program> [args...]
//   ravlon-sim scm start|stop|delete|status|interrogate <name>
//   ravlon-sim scm control <name> <code> [event type] [session]
//   ravlon-sim shutdown [bound ms] | boot
//   ravlon-sim session start <user|-> <display|-> [--inaktiv] [--konsol]
//   ravlon-sim session list | console <id|-> | end <id>
//   ravlon-sim session activate|disconnect <id>   (with the session-change notification)
//   ravlon-sim session run <id> <user|-> <program> [args...]   (prints the pid)
//   ravlon-sim reg get <key> <name> | reg set-dword <key> <name> <n> | reg delete <key> <name>
//   ravlon-sim sas events

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <pwd.h>

#include "ravlon_plattform/identitet.hpp"
#include "ravlon_plattform/inloggning.hpp"
#include "ravlon_plattform/maskinregister.hpp"
#include "ravlon_plattform/sas.hpp"
#include "ravlon_plattform/tjanstehanterare.hpp"

namespace {

namespace scm = ravlon_plattform::tjanstehanterare;
namespace login = ravlon_plattform::inloggning;
namespace reg = ravlon_plattform::maskinregister;

// Exit status 2 marks a malformed command. It is kept apart from 1, which `report` gives for a
// failed operation, and 3, which `reg get` gives when no value is found.
int usage() {
    std::fputs("användning: se kommentaren överst i ravlon_sim.cpp\n", stderr);
    return 2;
}

// Turns a Result into the exit status. Success gives 0; a failure prints the error's display text
// to stderr and gives 1.
template <typename T>
int report(const ravlon_grund::Result<T>& r) {
    if (r) return 0;
    std::fprintf(stderr, "fel: %s\n", r.error().display().c_str());
    return 1;
}

// Base 0 lets strtoul take "0x10" as 16 and "010" as 8. Text without digits gives 0 with no error,
// and larger values are cut to 32 bits.
std::uint32_t number(const std::string& s) { return static_cast<std::uint32_t>(std::strtoul(s.c_str(), nullptr, 0)); }

// Every subcommand needs a[1], the service name.
int scm_command(const std::vector<std::string>& a) {
    scm::Manager m;
    if (a.size() < 2) return usage();
    const std::string& name = a[1];
    if (a[0] == "create" && a.size() >= 4) {
        // The name fills both leading fields, a[3] onward is the program with its arguments, and
        // any start word other than "auto" gives false.
        scm::ServiceConfig c{name, name, {a.begin() + 3, a.end()}, a[2] == "auto"};
        return report(m.create(c));
    }
    if (a[0] == "start") return report(m.start(name));
    // Stop and interrogate are only fixed control codes sent through the same control call.
    if (a[0] == "stop") return report(m.control(name, scm::kControlStop));
    if (a[0] == "interrogate") return report(m.control(name, scm::kControlInterrogate));
    if (a[0] == "delete") return report(m.remove(name));
    // The code is a[2], the event type is a[3] (0 when absent), and a session id is passed only
    // when a[4] is given.
    if (a[0] == "control" && a.size() >= 3) {
        std::optional<std::uint32_t> session;
        if (a.size() >= 5) session = number(a[4]);
        return report(m.control(name, number(a[2]), a.size() >= 4 ? number(a[3]) : 0, session));
    }
    if (a[0] == "status") {
        auto s = m.status(name);
        if (!s) return report(s);
        // The line holds the state name, the accepted value, the pid and, when the service is
        // marked for deletion, " radera".
        std::printf("%s %u %d%s\n", std::string(scm::state_name(s->state)).c_str(), s->accepted, s->pid,
                    m.marked_for_deletion(name) ? " radera" : "");
        return 0;
    }
    return usage();
}

int session_command(const std::vector<std::string>& a) {
    login::LoginManager lm;
    scm::Manager m;
    if (a.empty()) return usage();
    if (a[0] == "list") {
        auto list = lm.sessions();
        if (!list) return report(list);
        // The console session is fetched once and compared with each listed id to tag that line "
        // konsol".
        auto console = lm.console_session();
        for (const auto& s : *list)
            std::printf("%u %s %s %s%s\n", s.id, s.active ? "aktiv" : "frånkopplad",
                        s.user.empty() ? "-" : s.user.c_str(), s.display.empty() ? "-" : s.display.c_str(),
                        console == s.id ? " konsol" : "");
        return 0;
    }
    // "-" stands for an empty user or display. The flags may follow in any order.
    if (a[0] == "start" && a.size() >= 3) {
        login::SessionSetup setup;
        setup.user = a[1] == "-" ? "" : a[1];
        setup.display = a[2] == "-" ? "" : a[2];
        for (std::size_t i = 3; i < a.size(); ++i) {
            if (a[i] == "--inaktiv") setup.active = false;
            if (a[i] == "--konsol") setup.console = true;
        }
        auto s = lm.start_session(setup);
        if (!s) return report(s);
        std::printf("%u\n", s->id);
        return 0;
    }
    // Every remaining subcommand takes an id or "-" in a[1].
    if (a.size() < 2) return usage();
    // "-" clears the console session by passing nullopt.
    if (a[0] == "console") return report(lm.set_console(a[1] == "-" ? std::nullopt : std::optional(number(a[1]))));
    const std::uint32_t id = number(a[1]);
    // The logoff notification is sent even when ending the session failed; the result of ending is
    // reported afterwards.
    if (a[0] == "end") {
        auto r = lm.end_session(id);
        m.notify_session_change(scm::kSessionLogoff, id);
        return report(r);
    }
    // Unlike `end`, the connect or disconnect notification is sent only when changing the
    // session's state succeeded.
    if (a[0] == "activate" || a[0] == "disconnect") {
        const bool on = a[0] == "activate";
        auto r = lm.set_active(id, on);
        if (r) m.notify_session_change(on ? scm::kConsoleConnect : scm::kConsoleDisconnect, id);
        return report(r);
    }
    if (a[0] == "run" && a.size() >= 4) {
        ravlon_plattform::processer::SpawnRequest request;
        request.argv.assign(a.begin() + 3, a.end());
        // The user name is looked up with getpwnam only to get a uid, which lookup_user turns into
        // uid, gid and groups. With "-", `request.as` stays unset.
        if (a[2] != "-") {
            struct passwd* pw = ::getpwnam(a[2].c_str());
            if (!pw) return report(ravlon_grund::Result<void>(ravlon_grund::fail("okänd användare")));
            auto user = ravlon_plattform::identitet::lookup_user(pw->pw_uid);
            if (!user) return report(user);
            request.as = ravlon_plattform::processer::Credentials{user->uid, user->gid, user->groups};
        }
        auto h = lm.start_in_session(id, request);
        if (!h) return report(h);
        std::printf("%d\n", h->pid());
        return 0;
    }
    return usage();
}

// Every subcommand needs a key in a[1] and a value name in a[2].
int reg_command(const std::vector<std::string>& a) {
    reg::Registry r;
    if (a.size() < 3) return usage();
    if (a[0] == "get") {
        auto v = r.read(a[1], a[2]);
        if (!v) return report(v);
        // The read itself worked but the name holds no value.
        if (!*v) return 3;
        // Each kind of value prints differently: a number, a text, or a list with one item per
        // line.
        if (auto* d = std::get_if<std::uint32_t>(&**v))
            std::printf("%u\n", *d);
        else if (auto* s = std::get_if<std::string>(&**v))
            std::printf("%s\n", s->c_str());
        else
            for (const auto& item : std::get<std::vector<std::string>>(**v)) std::printf("%s\n", item.c_str());
        return 0;
    }
    // Only a DWORD value can be written from here.
    if (a[0] == "set-dword" && a.size() >= 4) return report(r.write(a[1], a[2], reg::Value(number(a[3]))));
    if (a[0] == "delete") return report(r.remove(a[1], a[2]));
    return usage();
}

}  // namespace

// The first word picks the group and is erased, so each group handler sees its own subcommand at
// a[0].
int main(int argc, char** argv) {
    std::vector<std::string> a(argv + 1, argv + argc);
    if (a.empty()) return usage();
    const std::string group = a[0];
    a.erase(a.begin());
    if (group == "scm") return scm_command(a);
    if (group == "session") return session_command(a);
    if (group == "reg") return reg_command(a);
    if (group == "shutdown") {
        // The bound defaults to 20000 ms. Shutdown gives no result here, so the exit status is
        // always 0.
        scm::Manager().shutdown(std::chrono::milliseconds(a.empty() ? 20000 : number(a[0])));
        return 0;
    }
    if (group == "boot") return report(scm::Manager().boot());
    if (group == "sas" && !a.empty() && a[0] == "events") {
        auto events = ravlon_plattform::sas::recorded_events();
        if (!events) return report(events);
        for (const auto& e : *events) std::printf("%s\n", e.c_str());
        return 0;
    }
    return usage();
}
