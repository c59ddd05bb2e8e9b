#include "tjanst/session_start.hpp"

#include <charconv>

#include "reboot.hpp"
#include "ravlon_grund/blanksteg.hpp"
#include "ravlon_grund/log.hpp"
#include "ravlon_grund/tecken.hpp"
#include "ravlon_plattform/identitet.hpp"
#include "ravlon_plattform/inloggning.hpp"
#include "ravlon_plattform/processer.hpp"
#include "ravlon_plattform/simulering.hpp"

namespace ravlon_guest::session_start {

std::string session_user_name(std::string_view user, std::string_view domain) {
    if (user.empty()) return {};
    if (domain.empty()) return std::string(user);
    return std::string(domain) + "\\" + std::string(user);
}

std::optional<std::filesystem::path> customer_session_file_path() {
    auto dir = reboot::protected_dir();
    if (!dir) return std::nullopt;
    return *dir / tjanst::kCustomerSessionFileName;
}

std::vector<std::string> build_command_line(const std::filesystem::path& program, std::string_view argument,
                                            std::optional<std::string_view> second) {
    std::vector<std::string> argv{program.string(), std::string(argument)};
    if (second) argv.emplace_back(*second);
    return argv;
}

}  // namespace ravlon_guest::session_start

namespace ravlon_guest::tjanst {
namespace {

namespace rlog = ravlon_grund::log;
constexpr std::string_view kTarget = "ravlon_guest::tjanst";
constexpr std::string_view kStartTarget = "ravlon_guest::tjanst::session_start";

std::string session_text(std::optional<std::uint32_t> s) { return s ? std::to_string(*s) : "ingen"; }

// The session port over the simulated login manager and its brokers.
class SystemSessionPort final : public SessionPort {
public:
    std::optional<Kundsession> read_customer_session() override {
        auto path = session_start::customer_session_file_path();
        if (!path) return std::nullopt;
        auto text = ravlon_plattform::simulering::read_state_file(*path);
        if (!text || !*text) return std::nullopt;
        return parse_kundsession(**text);
    }
    std::vector<Session> sessions() override {
        std::vector<Session> out;
        auto list = manager_.sessions();
        if (!list) return out;
        for (const auto& s : *list) out.push_back({s.id, s.active, session_start::session_user_name(s.user, s.domain)});
        return out;
    }
    std::optional<std::uint32_t> console_session() override { return manager_.console_session(); }
    Result<ProcessHandle> start_as_system(std::uint32_t session, const std::vector<std::string>& argv) override {
        return manager_.start_in_session(session, {.argv = argv, .env = {}, .as = std::nullopt, .detached = true});
    }
    Result<ProcessHandle> start_as_user(std::uint32_t session, const std::vector<std::string>& argv) override {
        auto list = manager_.sessions();
        if (!list) return tl::unexpected(list.error());
        for (const auto& s : *list) {
            if (s.id != session) continue;
            if (s.user.empty()) return ravlon_grund::fail("ingen inloggad användare i sessionen");
            auto user = lookup(s.user);
            if (!user) return tl::unexpected(user.error());
            // The window runs as the customer and works with his desktop: it
            // gets his session's desktop variables, read from his own
            // processes there, never ours.
            return manager_.start_in_session(
                session, {.argv = argv,
                          .env = ravlon_plattform::processer::session_desktop_environment(session, user->uid),
                          .as = ravlon_plattform::processer::Credentials{user->uid, user->gid, user->groups},
                          .detached = true});
        }
        return ravlon_grund::fail("sessionen {} finns inte", session);
    }

private:
    static Result<ravlon_plattform::identitet::User> lookup(const std::string& name);
    ravlon_plattform::inloggning::LoginManager manager_;
};

Result<ravlon_plattform::identitet::User> SystemSessionPort::lookup(const std::string& name) {
    auto uid = ravlon_plattform::identitet::uid_of_name(name);
    if (!uid) return ravlon_grund::fail("användaren {} finns inte", name);
    return ravlon_plattform::identitet::lookup_user(*uid);
}

}  // namespace

std::unique_ptr<SessionPort> system_session_port() { return std::make_unique<SystemSessionPort>(); }

std::string debug_form(const std::optional<Kundsession>& k) {
    if (!k) return "None";
    return fmt::format("Some(Kundsession {{ session: {}, anvandare: \"{}\" }})", k->session, k->anvandare);
}

std::string debug_form(const std::vector<Session>& list) {
    std::string out = "[";
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i) out += ", ";
        out += fmt::format("Session {{ id: {}, aktiv: {}, anvandare: \"{}\" }}", list[i].id, list[i].aktiv,
                           list[i].anvandare);
    }
    return out + "]";
}

std::string_view debug_form(AgentState s) {
    switch (s) {
        case AgentState::Ok: return "Ok";
        case AgentState::Missing: return "Missing";
        case AgentState::Elsewhere: return "Elsewhere";
    }
    return "?";
}

std::optional<Kundsession> parse_kundsession(std::string_view text) {
    if (!ravlon_grund::tecken::is_valid(text)) return std::nullopt;
    const auto nl = text.find('\n');
    const std::string first(ravlon_grund::blanksteg::trim(text.substr(0, nl)));
    const std::string second =
        nl == std::string_view::npos ? std::string() : std::string(ravlon_grund::blanksteg::trim([&] {
            auto rest = text.substr(nl + 1);
            return rest.substr(0, rest.find('\n'));
        }()));
    std::uint32_t session = 0;
    auto [p, ec] = std::from_chars(first.data(), first.data() + first.size(), session);
    if (first.empty() || ec != std::errc{} || p != first.data() + first.size()) return std::nullopt;
    return Kundsession{session, second};
}

bool session_entry_eq(const std::optional<Kundsession>& kund, const Session& entry) {
    if (!kund || kund->anvandare.empty()) return false;
    return entry.anvandare == kund->anvandare;
}

std::vector<Session> user_sessions(const std::vector<Session>& all) {
    std::vector<Session> out;
    for (const auto& s : all)
        if (s.id != 0) out.push_back(s);
    return out;
}

std::optional<std::uint32_t> choose_session(const std::optional<Kundsession>& kund, const std::vector<Session>& all,
                                            std::optional<std::uint32_t> console) {
    const auto candidates = user_sessions(all);
    if (kund)
        for (const auto& s : candidates)
            if (s.id == kund->session && s.aktiv && session_entry_eq(kund, s)) return s.id;
    bool customer_has_one = false;
    for (const auto& s : candidates) {
        if (!session_entry_eq(kund, s)) continue;
        if (s.aktiv) return s.id;
        customer_has_one = true;
    }
    if (customer_has_one) return std::nullopt;
    if (!console) return std::nullopt;
    for (const auto& s : candidates)
        if (s.id == *console) return s.anvandare.empty() ? console : std::nullopt;
    return console;
}

std::optional<std::uint32_t> SessionStarter::choose_customer_session() {
    const auto kund = port_.read_customer_session();
    const auto list = port_.sessions();
    const auto console = port_.console_session();
    const auto chosen = choose_session(kund, list, console);
    LOG_DEBUG(kTarget, "valde kundens session", rlog::field("kund", debug_form(kund)),
              rlog::field("sessioner", debug_form(list)), rlog::field("valt", session_text(chosen)));
    return chosen;
}

AgentState SessionStarter::agent_state(const std::optional<AgentProcess>& agent) {
    if (!agent) return AgentState::Missing;
    const bool running = agent->handle.running();
    const auto chosen = choose_customer_session();
    if (!running) return AgentState::Missing;
    if (!chosen || *chosen == agent->session) return AgentState::Ok;
    return AgentState::Elsewhere;
}

std::optional<AgentProcess> SessionStarter::start_agent() {
    const auto chosen = choose_customer_session();
    if (!chosen) {
        LOG_WARN(kTarget, "kundens session går inte att nå -- agenten startas inte nu");
        return std::nullopt;
    }
    const auto argv = session_start::build_command_line(program_, "--agent");
    auto handle = port_.start_as_system(*chosen, argv);
    if (!handle) {
        auto err = handle.error();
        err.context("kunde inte starta agenten i sessionen");
        LOG_WARN(kTarget, "kunde inte starta agenten", rlog::field("err", err.display()),
                 rlog::field("session", *chosen));
        return std::nullopt;
    }
    LOG_INFO(kStartTarget, "startade en process i kundens session",
             rlog::field("kommandorad", argv[0] + " " + argv[1]));
    LOG_INFO(kTarget, "startade agenten i kundens session", rlog::field("session", *chosen));
    return AgentProcess{std::move(*handle), *chosen};
}

void SessionStarter::ensure_agent_in_session(std::optional<AgentProcess>& agent,
                                             std::optional<std::string>& pending_window) {
    switch (agent_state(agent)) {
        case AgentState::Ok:
            LOG_DEBUG(kTarget, "agenten kör redan där den ska", rlog::field("session", debug_form(AgentState::Ok)));
            return;
        case AgentState::Missing:
            if (auto started = start_agent()) agent = std::move(started);
            return;
        case AgentState::Elsewhere: {
            AgentProcess old = std::move(*agent);
            agent.reset();
            LOG_INFO(kTarget, "kunden bytte session -- flyttar agenten", rlog::field("fran", old.session));
            if (auto killed = old.handle.kill(); !killed)
                LOG_WARN(kTarget, "kunde inte avsluta agenten", rlog::field("err", killed.error().display()),
                         rlog::field("session", old.session));
            else
                old.handle.wait_for(std::chrono::milliseconds(5000));
            pending_window.reset();
            agent = start_agent();
            return;
        }
    }
}

bool SessionStarter::start_window(const std::string& ror) {
    const auto chosen = choose_customer_session();
    if (!chosen) {
        LOG_WARN(kTarget, "kundens session går inte att nå -- fönstret startas inte");
        return false;
    }
    const auto argv = session_start::build_command_line(program_, "--fonster", ror);
    auto handle = port_.start_as_user(*chosen, argv);
    if (!handle) {
        auto err = handle.error();
        err.context("kunde inte starta kundfönstret i sessionen");
        LOG_WARN(kTarget, "kunde inte starta kundfönstret", rlog::field("err", err.display()),
                 rlog::field("session", *chosen));
        return false;
    }
    // The window is not watched: its handle closes here.
    LOG_INFO(kStartTarget, "startade en process i kundens session",
             rlog::field("kommandorad", argv[0] + " " + argv[1] + " " + argv[2]));
    LOG_INFO(kTarget, "startade kundfönstret i kundens session", rlog::field("session", *chosen));
    return true;
}

}  // namespace ravlon_guest::tjanst
