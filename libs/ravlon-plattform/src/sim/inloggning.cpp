/*
 * Simulates a login manager in which each session is a root broker process. The broker is
 * described by a file under the sim root's sessions folder and listens for spawn requests on a
 * Unix socket beside it. start_session forks a grandchild broker. The broker sets its login uid,
 * asks for its session id, writes the record and the socket, and reports the id or a negated errno
 * through a pipe. start_in_session sends an encoded request over the socket; the broker starts the
 * program and sends back its pid and descriptor, while set_active, set_console and end_session
 * rewrite or remove the shared files.
 */
#include "ravlon_plattform/inloggning.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ravlon_plattform/identitet.hpp"
#include "unixuttag.hpp"

namespace ravlon_plattform::inloggning {
namespace {

namespace fs = std::filesystem;
using ravlon_grund::OwnedFd;

// The most read_texts may take from one client for a single request.
constexpr std::size_t kRequestLimit = 65536;

fs::path record_path(const SimRoot& root, std::uint32_t id) { return root.sessions() / std::to_string(id); }
// For id 7 these are sessions/7 and sessions/7.sock; sessions() skips the socket because its name
// is not all digits.
fs::path broker_socket(const SimRoot& root, std::uint32_t id) {
    return root.sessions() / (std::to_string(id) + ".sock");
}
fs::path console_path(const SimRoot& root) { return root.sessions() / "konsol"; }

// Five lines, in this order: the active flag, the broker pid, user, domain and display.
// parse_record reads them back in the same order, so a newline inside a field would shift them,
// and start_session refuses such text.
std::string record_text(const Session& s) {
    return fmt::format("{}\n{}\n{}\n{}\n{}\n", s.active ? 1 : 0, s.broker, s.user, s.domain, s.display);
}

std::optional<Session> parse_record(std::uint32_t id, const std::string& text) {
    std::istringstream in(text);
    std::string active, broker;
    Session s;
    s.id = id;
    // Only the flag and broker lines are required; missing later lines leave user, domain or
    // display empty.
    if (!std::getline(in, active) || !std::getline(in, broker)) return std::nullopt;
    std::getline(in, s.user);
    std::getline(in, s.domain);
    std::getline(in, s.display);
    // Anything but exactly "1" is inactive; a broker line without a number gives pid 0, which
    // alive treats as dead.
    s.active = active == "1";
    s.broker = static_cast<pid_t>(std::strtol(broker.c_str(), nullptr, 10));
    return s;
}

Result<Session> read_session(const SimRoot& root, std::uint32_t id) {
    auto text = simulering::read_state_file(record_path(root, id));
    if (!text) return tl::unexpected(text.error());
    // A read error passes through unchanged; an absent file, seen as an empty value, becomes a
    // "does not exist" failure.
    if (!*text) return ravlon_grund::fail("sessionen {} finns inte", id);
    auto s = parse_record(id, **text);
    if (!s) return ravlon_grund::fail("sessionen {} är skadad", id);
    return *s;
}

bool alive(pid_t pid) {
    if (pid <= 0) return false;
    auto handle = processer::ProcessHandle::open(pid);
    return handle && handle->running();
}

// ---- the broker

std::vector<std::string> session_environment(const Session& s, const processer::SpawnRequest& request) {
    // The child gets a fresh environment, not the broker's. It holds a fixed PATH, the session's
    // DISPLAY when set, and HOME, USER and LOGNAME when the target uid can be looked up, with the
    // request's own entries appended last.
    std::vector<std::string> env = {"PATH=/usr/local/bin:/usr/bin:/bin"};
    if (!s.display.empty()) env.push_back("DISPLAY=" + s.display);
    if (request.as) {
        if (auto user = identitet::lookup_user(request.as->uid)) {
            env.push_back("HOME=" + user->home.string());
            env.push_back("USER=" + user->name);
            env.push_back("LOGNAME=" + user->name);
        }
    }
    env.insert(env.end(), request.env.begin(), request.env.end());
    return env;
}

// A request: "-" or "uid:gid:g1,g2,...", "detached" or "attached", the argv
// count, the argv, then the environment.
std::vector<std::string> encode_request(const processer::SpawnRequest& r) {
    // For uid 1000, gid 1000, groups 4 and 27, detached, argv {"/bin/x","-v"} and env {"A=1"}, the
    // texts are "1000:1000:4,27", "detached", "2", "/bin/x", "-v", "A=1".
    std::vector<std::string> out;
    if (r.as) {
        std::string groups;
        for (std::size_t i = 0; i < r.as->groups.size(); ++i)
            groups += (i ? "," : "") + std::to_string(r.as->groups[i]);
        out.push_back(fmt::format("{}:{}:{}", r.as->uid, r.as->gid, groups));
    } else {
        out.emplace_back("-");
    }
    out.emplace_back(r.detached ? "detached" : "attached");
    // The count is what lets decode_request tell where argv ends and the environment starts, since
    // both are plain strings.
    out.push_back(std::to_string(r.argv.size()));
    out.insert(out.end(), r.argv.begin(), r.argv.end());
    out.insert(out.end(), r.env.begin(), r.env.end());
    return out;
}

std::optional<processer::SpawnRequest> decode_request(const std::vector<std::string>& in) {
    if (in.size() < 3) return std::nullopt;
    processer::SpawnRequest r;
    if (in[0] != "-") {
        processer::Credentials c;
        std::istringstream s(in[0]);
        char colon = 0;
        // Reads uid, a separator, gid and a separator; the rest is the comma-separated group list,
        // with empty items skipped.
        if (!(s >> c.uid >> colon >> c.gid >> colon)) return std::nullopt;
        for (std::string g; std::getline(s, g, ',');)
            if (!g.empty()) c.groups.push_back(static_cast<gid_t>(std::strtoul(g.c_str(), nullptr, 10)));
        r.as = c;
    }
    // Any text other than "detached" decodes as attached.
    r.detached = in[1] == "detached";
    std::size_t argc = std::strtoul(in[2].c_str(), nullptr, 10);
    // An empty argv, or a count beyond the texts present, rejects the request; count 2 with only
    // four texts fails because 3 + 2 > 4.
    if (argc == 0 || 3 + argc > in.size()) return std::nullopt;
    r.argv.assign(in.begin() + 3, in.begin() + 3 + static_cast<long>(argc));
    r.env.assign(in.begin() + 3 + static_cast<long>(argc), in.end());
    return r;
}

void serve_request(const SimRoot& root, std::uint32_t id, int client) {
    auto uid = sim_detail::peer_uid(client);
    // Each request comes from the client's connection, and a non-root peer is dropped without an
    // answer.
    if (!uid || *uid != 0) return;  // only root may start processes in a session
    auto texts = sim_detail::read_texts(client, kRequestLimit);
    if (!texts) return;
    auto request = decode_request(*texts);
    auto session = read_session(root, id);
    if (!request || !session) {
        // A bad request or an unreadable record is answered with -EINVAL and no descriptor, which
        // start_in_session reports as a failed start.
        sim_detail::send_with_fd(client, -EINVAL, -1);
        return;
    }
    // The decoded environment is replaced by the session's, which keeps the request's entries at
    // its end.
    request->env = session_environment(*session, *request);
    auto child = processer::spawn(*request);
    if (!child) {
        sim_detail::send_with_fd(client, -EAGAIN, -1);
        return;
    }
    // The pid goes back together with the child's descriptor, which the client wraps in a
    // ProcessHandle.
    sim_detail::send_with_fd(client, child->pid(), child->fd());
}

[[noreturn]] void run_broker(const SimRoot& root, const SessionSetup& setup, uid_t login_uid, int report) {
    ::setsid();
    // Children are reaped by the kernel; their pidfds still tell when they end.
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sa.sa_flags = SA_NOCLDWAIT;
    ::sigaction(SIGCHLD, &sa, nullptr);
    // Any setup failure writes the negated errno as a 64-bit value into the pipe, where
    // start_session sees a non-positive answer, and then the broker ends.
    auto fail = [&](int code) {
        std::int64_t v = -code;
        (void)!::write(report, &v, sizeof v);
        ::_exit(1);
    };
    {
        // The login uid is written before the session id is asked for; a failed write ends setup
        // with EPERM.
        std::ofstream loginuid("/proc/self/loginuid");
        loginuid << login_uid;
        loginuid.flush();
        if (!loginuid) fail(EPERM);
    }
    auto id = processer::login_session(::getpid());
    // An id of 0 counts as no session.
    if (!id || *id == 0) fail(EPERM);
    Session s{*id, setup.active, setup.user, setup.domain, setup.display, ::getpid()};
    // The socket and record both exist before the id is reported, so start_session can read the
    // record as soon as it has the id.
    auto listener = sim_detail::listen_at(broker_socket(root, *id));
    if (!listener || !simulering::write_state_file(record_path(root, *id), record_text(s))) fail(EIO);
    // A console session also overwrites the console file; a failure there does not stop setup.
    if (setup.console) (void)simulering::write_state_file(console_path(root), std::to_string(*id) + "\n");
    std::int64_t v = *id;
    (void)!::write(report, &v, sizeof v);
    ::close(report);
    int null = ::open("/dev/null", O_RDWR);
    // Once the answer is sent, standard input, output and error all point at /dev/null, so the
    // broker keeps none of its starter's streams open.
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
    for (;;) {
        // Connections are served one at a time on this thread and closed when client goes out of
        // scope; a failed accept just loops.
        OwnedFd client(::accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (client) serve_request(root, *id, client.get());
    }
}

}  // namespace

Result<std::vector<Session>> LoginManager::sessions() const {
    std::vector<Session> out;
    std::error_code ec;
    // An unreadable or missing folder leaves the loop with ec set and yields an empty list, not an
    // error.
    for (const auto& e : fs::directory_iterator(root_.sessions(), ec)) {
        const std::string name = e.path().filename().string();
        // Only all-digit names are records, so the .sock files and the konsol file are skipped.
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        auto s = read_session(root_, static_cast<std::uint32_t>(std::strtoul(name.c_str(), nullptr, 10)));
        // Unreadable records and records whose broker has ended are left out of the list, but
        // their files stay on disk.
        if (s && alive(s->broker)) out.push_back(*s);
    }
    // Directory order is unspecified, so the list is sorted by id.
    std::sort(out.begin(), out.end(), [](const Session& a, const Session& b) { return a.id < b.id; });
    return out;
}

std::optional<std::uint32_t> LoginManager::console_session() const {
    auto text = simulering::read_state_file(console_path(root_));
    if (!text || !*text) return std::nullopt;
    char* end = nullptr;
    unsigned long id = std::strtoul((*text)->c_str(), &end, 10);
    // Text without a leading number counts as no console session; the trailing newline stops
    // strtoul harmlessly.
    if (end == (*text)->c_str()) return std::nullopt;
    return static_cast<std::uint32_t>(id);
}

Result<Session> LoginManager::start_session(const SessionSetup& setup) const {
    uid_t login_uid = 0;
    // An empty user name keeps login uid 0.
    if (!setup.user.empty()) {
        struct passwd* pw = ::getpwnam(setup.user.c_str());
        if (!pw) return ravlon_grund::fail("användaren {} finns inte", setup.user);
        login_uid = pw->pw_uid;
    }
    for (const auto* text : {&setup.user, &setup.domain, &setup.display})
        if (text->find('\n') != std::string::npos) return ravlon_grund::fail("radbrytning i sessionens uppgifter");
    if (auto r = simulering::ensure_state_dir(root_.sessions()); !r) return tl::unexpected(r.error());
    int pipe_fds[2];
    // Both ends are close-on-exec, so neither stays open in a program that is exec'd later.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return ravlon_grund::fail("pipe: {}", std::strerror(errno));
    OwnedFd reader(pipe_fds[0]), writer(pipe_fds[1]);
    pid_t first = ::fork();
    if (first < 0) return ravlon_grund::fail("fork: {}", std::strerror(errno));
    if (first == 0) {
        // The broker is a grandchild, so nobody has to reap it.
        reader.reset();
        // run_broker never returns; the first child exits at once, so the waitpid below does not
        // wait on the broker.
        if (::fork() == 0) run_broker(root_, setup, login_uid, writer.get());
        ::_exit(0);
    }
    // With the parent's write end closed, only the broker holds one; if it dies before writing,
    // the read below sees end-of-file instead of waiting.
    writer.reset();
    int status = 0;
    ::waitpid(first, &status, 0);
    std::int64_t answer = 0;
    if (!sim_detail::read_all(reader.get(), &answer, sizeof answer) || answer <= 0)
        return ravlon_grund::fail("sessionens förmedlare startade inte: {}", std::strerror(static_cast<int>(-answer)));
    // The record is read back from the file the broker wrote, so the Session carries the broker's
    // pid.
    return read_session(root_, static_cast<std::uint32_t>(answer));
}

Result<void> LoginManager::set_active(std::uint32_t id, bool active) const {
    auto s = read_session(root_, id);
    if (!s) return tl::unexpected(s.error());
    // Only the flag changes; the other lines are written back as they were read.
    s->active = active;
    return simulering::write_state_file(record_path(root_, id), record_text(*s));
}

Result<void> LoginManager::set_console(std::optional<std::uint32_t> id) const {
    if (!id) {
        std::error_code ec;
        // No id removes the console file; a failed removal is ignored.
        fs::remove(console_path(root_), ec);
        return {};
    }
    return simulering::write_state_file(console_path(root_), std::to_string(*id) + "\n");
}

Result<void> LoginManager::end_session(std::uint32_t id) const {
    auto s = read_session(root_, id);
    if (!s) return tl::unexpected(s.error());
    // The broker is killed and given up to five seconds to end; its files are removed whether or
    // not it could be opened.
    if (auto broker = processer::ProcessHandle::open(s->broker)) {
        (void)broker->kill();
        broker->wait_for(std::chrono::milliseconds(5000));
    }
    std::error_code ec;
    fs::remove(record_path(root_, id), ec);
    fs::remove(broker_socket(root_, id), ec);
    // The console file is removed only when it names this session.
    if (console_session() == id) fs::remove(console_path(root_), ec);
    return {};
}

Result<processer::ProcessHandle> LoginManager::start_in_session(std::uint32_t id,
                                                                const processer::SpawnRequest& request) const {
    auto s = read_session(root_, id);
    if (!s) return tl::unexpected(s.error());
    auto fd = sim_detail::connect_to(broker_socket(root_, id));
    if (!fd) return tl::unexpected(fd.error().context(fmt::format("sessionen {} går inte att nå", id)));
    auto uid = sim_detail::peer_uid(fd->get());
    // The peer on the socket must be root too, just as the broker checks its client.
    if (!uid || *uid != 0) return ravlon_grund::fail("sessionens förmedlare är inte root");
    if (!sim_detail::write_texts(fd->get(), encode_request(request)))
        return ravlon_grund::fail("kunde inte skicka till sessionens förmedlare");
    auto answer = sim_detail::receive_with_fd(fd->get());
    if (!answer) return ravlon_grund::fail("sessionens förmedlare svarade inte");
    // A non-positive pid or a missing descriptor is a failure; the broker's negated errno gives
    // the message.
    if (answer->first <= 0 || !answer->second)
        return ravlon_grund::fail("kunde inte starta processen i sessionen: {}", std::strerror(-answer->first));
    // The handle takes ownership of the received descriptor together with the pid.
    return processer::ProcessHandle(std::move(answer->second), answer->first);
}

}  // namespace ravlon_plattform::inloggning
