// Threads of this role: the main thread alone; every step runs on it in turn.
#include "installera/installera.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "program.hpp"
#include "ravlon_grund/log.hpp"
#include "ravlon_plattform/brandvagg.hpp"
#include "ravlon_plattform/hjalparror.hpp"
#include "ravlon_plattform/inloggning.hpp"
#include "ravlon_plattform/maskinregister.hpp"
#include "ravlon_plattform/processer.hpp"
#include "ravlon_plattform/programfil.hpp"
#include "ravlon_plattform/ror.hpp"
#include "ravlon_plattform/rorram.hpp"
#include "ravlon_plattform/skyddad.hpp"
#include "ravlon_plattform/sokvag.hpp"
#include "ravlon_plattform/tjanstehanterare.hpp"
#include "ravlon_proto/kod.hpp"
#include "ravlon_proto/ror.hpp"
#include "reboot.hpp"
#include "sakerhet.hpp"
#include "tjanst/protokoll.hpp"
#include "tjanst/session_start.hpp"
#include "tjanst/stadning.hpp"

namespace ravlon_guest::installera {

namespace {

namespace rlog = ravlon_grund::log;
namespace fs = std::filesystem;
namespace reg = ravlon_plattform::maskinregister;
namespace scm = ravlon_plattform::tjanstehanterare;
namespace processer = ravlon_plattform::processer;
namespace skyddad = ravlon_plattform::skyddad;
namespace proto = ravlon_proto::proto;
namespace rorram = ravlon_plattform::rorram;
using ravlon_grund::Error;
using ravlon_grund::OwnedFd;

constexpr std::string_view kLogTarget = "ravlon_guest::installera";
constexpr std::string_view kFirewallRule = "RAVLON";
// How long each killed process is given to die before the copy proceeds anyway.
constexpr std::chrono::milliseconds kKillWait{3000};
// Ten attempts 500 ms apart, so a locked target is retried for about five seconds.
constexpr int kCopyAttempts = 10;
constexpr std::chrono::milliseconds kCopyPause{500};
// Upper bound for start_service's wait for the Running state.
constexpr std::chrono::milliseconds kServiceRunningWait{30000};
constexpr std::chrono::milliseconds kLockRetry{200};

// Adds the text as context only on failure; a success passes through untouched.
template <typename T>
Result<T> ctx(Result<T> r, std::string_view text) {
    if (!r) r.error().context(std::string(text));
    return r;
}

// ------------------------------------------------------------- receiving

struct Received {
    OwnedFd pipe;
    reboot::Aterkomst record;
};

// The server is checked before anything is read. Its pid from the peer credentials must equal the
// number at the end of the pipe name, and its executable must be this process's own. Only then is
// one install frame read, within 30 seconds, and decoded. A decode failure is wrapped with the
// "incomprehensible install" context.
Result<Received> receive(std::string_view pipe, const InstallerPorts& ports) {
    auto conn = ports.connect(pipe);
    if (!conn)
        return ravlon_grund::fail("kunde inte ansluta till installationsröret {}: {}", pipe, conn.error().display());
    auto pid = ports.server_pid(conn->get());
    if (!pid) return ravlon_grund::fail("kunde inte läsa vem som serverar röret: {}", pid.error().display());
    auto server_image = ports.image_of(*pid);
    if (!server_image)
        return ravlon_grund::fail("kunde inte läsa filen bakom process {}: {}", *pid, server_image.error().display());
    auto own = ctx(ports.own_image(), "hittar inte den egna exe-filen");
    if (!own) return tl::unexpected(std::move(own.error()));
    if (auto ok = check_server(pipe, *pid, *server_image, *own); !ok) return tl::unexpected(std::move(ok.error()));

    auto body = rorram::read_install_frame(conn->get(), std::chrono::seconds(30));
    if (!body) return tl::unexpected(std::move(body.error()));
    auto record = reboot::decode_aterkomst(*body);
    if (!record)
        return tl::unexpected(
            Error(proto::codec_error_display(record.error())).context(std::string(proto::kInstallObegriplig)));
    // The connection is kept open so answer can reply on the same pipe.
    return Received{std::move(*conn), std::move(*record)};
}

// The answer to the customer process: empty for a running service, the
// error's text otherwise. Nobody may be listening any more; that is no error.
void answer(int fd, const Result<void>& outcome) {
    const std::string text = outcome ? std::string() : outcome.error().display();
    // Truncated to at most 4000 bytes so the body fits the 4096 frame limit passed below. An empty
    // body means success.
    std::string body = text.substr(0, 4000);
    (void)rorram::write_frame(fd, std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()), 4096,
                              std::chrono::seconds(5));
}

// ------------------------------------------------------------- the steps

Result<void> install(const reboot::Aterkomst& record, const InstallerPorts& ports) {
    // The directory first: the installers' lock lives in it.
    if (auto r = ports.prepare_protected_dir(); !r) return r;
    // Another hand-over's installer runs either wholly before this check or
    // wholly after this install: it never sees the service half made, and
    // its failure never undoes this one's.
    auto lock = ports.lock_installation();
    // On failure nothing has been changed yet except the protected directory, so no cleanup is
    // needed.
    if (!lock) return tl::unexpected(std::move(lock.error()).context("kunde inte låsa installationen"));
    // Fails while an older service is running or starting, so an active session's service is never
    // replaced.
    if (auto r = ports.remove_old_service(); !r)
        return tl::unexpected(std::move(r.error()).context("kunde inte ta bort en tidigare tjänst"));
    if (auto r = ports.write_return_file(record); !r) return r;
    if (auto r = ports.write_customer_session(); !r) return r;
    if (auto r = ports.copy_program(); !r)
        return tl::unexpected(std::move(r.error()).context("kunde inte kopiera programmet till Program Files"));
    // Only a warning: the copy already succeeded, and the install goes on.
    if (auto r = ports.undo_pending_deletions(); !r)
        LOG_WARN(kLogTarget, "kunde inte ångra den schemalagda borttagningen av programmet",
                 rlog::field("err", r.error().display()));
    if (auto r = ports.save_and_set_sas(); !r) {
        // The value may already be 1 with its original saved: undo it all.
        // The service is not this run's.
        ports.cleanup(stadning::ServiceToo::No);
        return tl::unexpected(std::move(r.error()).context("kunde inte sätta SAS-policyn"));
    }
    // Also only a warning; a missing rule does not stop the service being registered.
    if (auto r = ports.add_firewall_rule(); !r)
        LOG_WARN(kLogTarget, "kunde inte lägga till brandväggsregeln", rlog::field("err", r.error().display()));
    // A registration this run did not make is not its to remove.
    if (auto r = ports.register_service(); !r) {
        ports.cleanup(stadning::ServiceToo::No);
        return tl::unexpected(std::move(r.error()).context("kunde inte registrera och starta tjänsten"));
    }
    // This run registered the service, so a failed start removes it as well.
    if (auto r = ports.start_service(); !r) {
        ports.cleanup(stadning::ServiceToo::Yes);
        return tl::unexpected(std::move(r.error()).context("kunde inte registrera och starta tjänsten"));
    }
    LOG_INFO(kLogTarget, "registrerade och startade tjänsten RAVLON");
    return {};
}

// ------------------------------------------------------ the system's steps

Result<void> prepare_protected_dir() {
    // An absent directory path is an error; otherwise the directory is created or checked by
    // ensure_protected_dir.
    auto dir = reboot::protected_dir();
    if (!dir) return ravlon_grund::fail("hittar inte den skyddade katalogen");
    return ctx(sakerhet::ensure_protected_dir(*dir), "kunde inte skapa den skyddade katalogen");
}

Result<void> write_return_file(const reboot::Aterkomst& record) {
    auto path = reboot::return_file_path();
    if (!path) return ravlon_grund::fail("hittar inte återkomstfilen");
    return ctx(reboot::write_return_record_file(*path, record), "kunde inte skriva återkomsten");
}

// The user name comes from whichever login session has this process's session id. If listing
// sessions fails or none matches, the name stays empty and the file is still written with an empty
// second line.
Result<void> write_customer_session() {
    auto session = processer::login_session(processer::own_pid());
    if (!session) return tl::unexpected(std::move(session.error()).context("kunde inte läsa installationens session"));
    std::string user;
    if (auto all = ravlon_plattform::inloggning::LoginManager().sessions())
        for (const auto& s : *all)
            if (s.id == *session) user = session_start::session_user_name(s.user, s.domain);
    auto path = session_start::customer_session_file_path();
    if (!path) return ravlon_grund::fail("hittar inte kundsessionsfilen");
    // For example, session 3 and user "u" give the text "3\nu\n".
    if (auto r = reboot::write_private_file(*path, kundsession_text(*session, user)); !r)
        return tl::unexpected(std::move(r.error()).context("kunde inte skriva kundens session"));
    LOG_INFO(kLogTarget, "sparade kundens session", rlog::field("session", *session), rlog::field("anvandare", user));
    return {};
}

// Ends every other process that runs the installed file, so the copy can
// replace it.
void end_processes_holding(const Path& target) {
    // Counts processes that were opened and accepted the kill, whether or not they died within
    // kKillWait.
    std::uint32_t ended = 0;
    for (const pid_t pid : processer::processes_running(target)) {
        auto handle = processer::ProcessHandle::open(pid);
        // A process that cannot be opened or killed is skipped; the copy's retries then have to
        // wait it out.
        if (!handle || !handle->kill()) continue;
        const bool died = handle->wait_for(kKillWait);
        LOG_INFO(kLogTarget, "avslutade kvarlevande process som höll mål-exe:n låst", rlog::field("pid", pid),
                 rlog::field("dog", died));
        ++ended;
    }
    if (ended > 0)
        LOG_INFO(kLogTarget, "avslutade kvarlevande processer som höll mål-exe:n låst", rlog::field("dodade", ended));
}

// The installation folder, every component of it root's own and closed to
// others: the service starts the program in it as root.
Result<OwnedFd> open_install_dir(const Path& dir) {
    Path bad;
    // On failure, bad receives the path component that did not pass the check.
    auto fd = skyddad::open_root_directory(dir, 0755, &bad);
    if (fd) return std::move(*fd);
    // EPERM or ENOTDIR means some component is not a directory owned by root; bad names it in the
    // message.
    if (fd.error() == EPERM || fd.error() == ENOTDIR)
        return ravlon_grund::fail("kunde inte skapa {}: {} är inte rotens egen katalog", dir.string(), bad.string());
    return ravlon_grund::fail("kunde inte skapa {}: {}", dir.string(), skyddad::error_text(fd.error()));
}

Result<void> copy_program() {
    auto dir = install_dir();
    auto target = installed_exe_path();
    if (!dir || !target) return ravlon_grund::fail("hittar inte Program Files");
    auto folder = open_install_dir(*dir);
    if (!folder) return tl::unexpected(std::move(folder.error()));
    // The running image itself, so that exactly these bytes are installed.
    auto own = ravlon_plattform::programfil::open_running_image();
    if (!own) return tl::unexpected(std::move(own.error()).context("kunde inte öppna programmets egen fil"));
    // Killed before the first attempt, so the retries only cover locks that are slow to go away.
    end_processes_holding(*target);
    // Holds the latest attempt's error for the final message; its initial text shows only if no
    // attempt ran.
    Error last("inget försök");
    const std::string name = target->filename().string();
    for (int attempt = 0; attempt < kCopyAttempts; ++attempt) {
        // Written relative to the opened folder descriptor rather than by resolving the path
        // again.
        auto r = skyddad::install_file_at(folder->get(), name, own->get(), 0755);
        if (r) {
            LOG_INFO(kLogTarget, "kopierade programmet till Program Files", rlog::field("mal", target->string()));
            return {};
        }
        LOG_DEBUG(kLogTarget, "mål-exe:n är låst, försöker igen", rlog::field("forsok", attempt),
                  rlog::field("err", skyddad::error_text(r.error())));
        last = Error(skyddad::error_text(r.error()));
        // The pause also follows the last failed attempt, before the final error is returned.
        std::this_thread::sleep_for(kCopyPause);
    }
    return ravlon_grund::fail("kunde inte kopiera till {} efter flera försök: {}", target->string(), last.display());
}

Result<void> undo_pending_deletions() {
    auto dir = install_dir();
    if (!dir) return ravlon_grund::fail("hittar inte Program Files");
    reg::Registry registry;
    auto value = registry.read(reg::kSessionManagerKey, reg::kPendingValue);
    if (!value) return tl::unexpected(std::move(value.error()).context("kunde inte läsa de väntande åtgärderna"));
    // An absent value, or one that is not a string list, counts as nothing pending.
    const auto* list = *value ? std::get_if<std::vector<std::string>>(&**value) : nullptr;
    if (!list) {
        LOG_INFO(kLogTarget, "inga väntande filåtgärder vid omstart");
        return {};
    }
    PendingFilter f = filter_pending(*list, *dir);
    // Sources are logged when nothing matched, so unrelated pending work can be seen.
    if (f.removed == 0) {
        LOG_INFO(kLogTarget, "väntande filåtgärder vid omstart, inga av våra",
                 rlog::field("kallor", fmt::format("{}", fmt::join(f.sources, ", "))));
        return {};
    }
    // When every pair was ours, the value is removed rather than written back as an empty list.
    if (f.kept.empty()) {
        if (auto r = registry.remove(reg::kSessionManagerKey, reg::kPendingValue); !r)
            return tl::unexpected(std::move(r.error()).context("kunde inte ta bort värdet"));
    } else if (auto r = registry.write(reg::kSessionManagerKey, reg::kPendingValue, reg::Value(f.kept)); !r) {
        return tl::unexpected(std::move(r.error()).context("kunde inte skriva tillbaka de väntande åtgärderna"));
    }
    LOG_INFO(kLogTarget, "ångrade schemalagd borttagning av programmet vid omstart",
             rlog::field("borttagna", f.removed));
    return {};
}

Result<void> save_and_set_sas() {
    auto value = reg::Registry().read(reg::kPolicyKey, reg::kSasValue);
    if (!value)
        return tl::unexpected(std::move(value.error())
                                  .context("kunde inte läsa SAS-värdet")
                                  .context("kunde inte läsa nuvarande SAS-värde"));
    // Saknades both when the value is absent and when it is not a 32-bit number.
    SasOriginal original = Saknades{};
    if (*value)
        if (const auto* d = std::get_if<std::uint32_t>(&**value)) original = Var{*d};
    auto path = sas_original_path();
    if (!path) return ravlon_grund::fail("hittar inte den skyddade katalogen");
    // A saved original from an earlier install that was never cleaned up is
    // the true one; the value found now may be that install's 1.
    std::error_code ec;
    // If exists reports an error through ec, the file counts as absent and a new original is
    // written.
    if (!fs::exists(*path, ec)) {
        if (auto r = reboot::write_private_file(*path, sas_original_text(original)); !r)
            return ravlon_grund::fail("kunde inte spara SAS-ursprunget: {}", r.error().display());
    } else {
        LOG_INFO(kLogTarget, "behåller det tidigare sparade SAS-ursprunget");
    }
    // Set only after the original is on disk, so cleanup can always restore it.
    if (auto r = set_sas_policy(1); !r)
        return tl::unexpected(std::move(r.error()).context("kunde inte sätta SAS-värdet"));
    LOG_INFO(kLogTarget, "sparade SAS-ursprunget och satte policyn till 1",
             rlog::field("ursprung", sas_original_text(original)));
    return {};
}

Result<void> add_firewall_rule() {
    auto exe = installed_exe_path();
    if (!exe) return ravlon_grund::fail("hittar inte Program Files-exen");
    (void)delete_firewall_rule();
    if (auto r = run_netsh(add_rule_arguments(*exe)); !r)
        return tl::unexpected(std::move(r.error()).context("netsh add rule misslyckades"));
    LOG_INFO(kLogTarget, "lade till brandväggsregeln", rlog::field("exe", exe->string()));
    return {};
}

Result<void> register_service() {
    auto exe = installed_exe_path();
    if (!exe) return ravlon_grund::fail("hittar inte Program Files");
    scm::ServiceConfig config{
        std::string(tjanst::kServiceName), std::string(kServiceDisplayName), {exe->string(), "--tjanst"}, true};
    if (auto r = scm::Manager().create(config); !r)
        return ravlon_grund::fail("CreateServiceW misslyckades: {}", r.error().display());
    return {};
}

Result<void> start_service() {
    scm::Manager manager;
    auto started = manager.start(tjanst::kServiceName);
    if (!started) return ravlon_grund::fail("StartServiceW misslyckades: {}", started.error().display());
    // Success means a running service: wait, bounded, until it says so.
    const auto deadline = std::chrono::steady_clock::now() + kServiceRunningWait;
    // Polls every 100 ms. It succeeds on Running, fails once the started handle reports the
    // service no longer running, and fails at the 30 s deadline.
    for (;;) {
        auto status = manager.status(tjanst::kServiceName);
        if (status && status->state == scm::State::Running) return {};
        if (!started->running()) return ravlon_grund::fail("tjänsten avslutades innan den kom igång");
        if (std::chrono::steady_clock::now() >= deadline) return ravlon_grund::fail("tjänsten kom aldrig igång");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace

// ------------------------------------------------------------------ helpers

std::string sas_original_text(const SasOriginal& original) {
    // Var{0} gives "0"; Saknades gives "saknades".
    if (const auto* v = std::get_if<Var>(&original)) return std::to_string(v->value);
    return "saknades";
}

std::optional<Path> install_dir() { return Path(ravlon_plattform::sokvag::program_dir_path); }
// Dereferences install_dir directly, which returns a value on every call.
std::optional<Path> installed_exe_path() { return *install_dir() / kInstalledExeName; }
std::optional<Path> sas_original_path() {
    auto dir = reboot::protected_dir();
    if (!dir) return std::nullopt;
    return *dir / stadning::kSasOriginalName;
}

Result<void> set_sas_policy(std::uint32_t value) {
    return ctx(reg::Registry().write(reg::kPolicyKey, reg::kSasValue, reg::Value(value)),
               "kunde inte skriva SAS-värdet");
}

Result<void> run_netsh(const std::vector<std::string>& args) {
    auto code = ravlon_plattform::brandvagg::run_tool(args);
    if (!code) return tl::unexpected(std::move(code.error()).context("kunde inte köra netsh"));
    // A tool that ran but exited non-zero, for example with 1, counts as a failure.
    if (*code != 0) return ravlon_grund::fail("netsh gav felkod exit code: {}", *code);
    return {};
}

Result<void> delete_firewall_rule() {
    return run_netsh({"advfirewall", "firewall", "delete", "rule", "name=" + std::string(kFirewallRule)});
}

std::vector<std::string> add_rule_arguments(const Path& exe) {
    return {"advfirewall",
            "firewall",
            "add",
            "rule",
            "name=" + std::string(kFirewallRule),
            "dir=in",
            "action=allow",
            "program=" + exe.string(),
            "enable=yes",
            "profile=any"};
}

Result<void> remove_old_service() {
    scm::Manager manager;
    auto status = manager.status(tjanst::kServiceName);
    // Any failure to read the status is taken as no service to remove.
    if (!status) return {};  // no older service
    if (status->state == scm::State::Running || status->state == scm::State::StartPending)
        return ravlon_grund::fail(std::string(kRunningServiceText));
    (void)manager.control(tjanst::kServiceName, scm::kControlStop);
    for (int i = 0; i < 50; ++i) {
        auto s = manager.status(tjanst::kServiceName);
        if (!s || s->state == scm::State::Stopped) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (auto r = manager.remove(tjanst::kServiceName); !r)
        return ravlon_grund::fail("kunde inte ta bort den tidigare tjänsten: {}", r.error().display());
    LOG_INFO(kLogTarget, "tog bort en tidigare RAVLON-tjänst och väntade in stoppet");
    return {};
}

// Tries a non-blocking lock in the directory dir. An error fails at once, a taken lock returns its
// descriptor, and a busy lock retries every kLockRetry until bound has passed.
Result<OwnedFd> lock_installation(int dir, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    // told is false only on the first pass, so "another install is running" is logged once.
    for (bool told = false;; told = true) {
        auto lock = skyddad::try_lock_at(dir, stadning::kInstallLockName);
        if (!lock)
            return ravlon_grund::fail("kunde inte låsa {}: {}", stadning::kInstallLockName,
                                      skyddad::error_text(lock.error()));
        if (*lock) return std::move(**lock);
        if (!told) LOG_INFO(kLogTarget, "en annan installation pågår, väntar på att den blir klar");
        // The deadline is checked after an attempt, so even a zero bound makes one try.
        if (std::chrono::steady_clock::now() >= deadline) return ravlon_grund::fail(std::string(kLockBusyText));
        std::this_thread::sleep_for(kLockRetry);
    }
}

std::string kundsession_text(std::uint32_t session, std::string_view user) {
    return fmt::format("{}\n{}\n", session, user);
}

PendingFilter filter_pending(const std::vector<std::string>& entries, const Path& dir) {
    std::string key = dir.string();
    while (key.size() > 1 && key.back() == '/') key.pop_back();
    auto ours = [&](std::string_view source) {
        if (source.starts_with('*')) {
            source.remove_prefix(1);
            while (!source.empty() && source.front() >= '0' && source.front() <= '9') source.remove_prefix(1);
        }
        if (source.starts_with(R"(\??\)")) source.remove_prefix(4);
        return source == key || (source.starts_with(key) && source.size() > key.size() && source[key.size()] == '/');
    };
    PendingFilter f;
    std::size_t i = 0;
    for (; i + 1 < entries.size(); i += 2) {
        // sources records every source seen, removed or kept, for the log.
        f.sources.push_back(entries[i]);
        if (entries[i + 1].empty() && ours(entries[i])) {
            ++f.removed;
            continue;
        }
        f.kept.push_back(entries[i]);
        f.kept.push_back(entries[i + 1]);
    }
    // A trailing entry without a partner is kept unchanged.
    if (i < entries.size()) f.kept.push_back(entries[i]);
    return f;
}

// The pid is the decimal text after the last '-'. "ravlon-inst-1234" gives 1234. A name with no
// '-', an empty tail, a tail with non-digits such as "12a", or one too large for 32 bits fails.
Result<std::uint32_t> expected_server(std::string_view pipe) {
    const auto dash = pipe.rfind('-');
    const std::string_view tail = dash == std::string_view::npos ? std::string_view() : pipe.substr(dash + 1);
    std::uint32_t pid = 0;
    auto [p, e] = std::from_chars(tail.data(), tail.data() + tail.size(), pid);
    if (tail.empty() || e != std::errc{} || p != tail.data() + tail.size())
        return ravlon_grund::fail("installationsröret {} bär ingen process", pipe);
    return pid;
}

Result<void> check_server(std::string_view pipe, std::int32_t actual, const std::string& server_image,
                          const std::string& own_image) {
    auto expected = expected_server(pipe);
    if (!expected) return tl::unexpected(std::move(expected.error()));
    // A negative pid is rejected before the cast, so it cannot wrap to a large unsigned match.
    if (actual < 0 || static_cast<std::uint32_t>(actual) != *expected)
        return ravlon_grund::fail("installationsröret serveras av process {}, inte {}", actual, *expected);
    // Linux file names are case-sensitive: the same file is the same name.
    if (server_image != own_image)
        return ravlon_grund::fail("installationsröret serveras av {}, inte av {}",
                                  proto::hide_code_in_path(server_image), proto::hide_code_in_path(own_image));
    return {};
}

// Wraps each real system step in a function object, so run_installer and install reach the system
// only through these ports.
InstallerPorts system_ports() {
    InstallerPorts p;
    p.is_admin = [] { return sakerhet::is_user_admin(); };
    p.connect = [](std::string_view pipe) {
        return ravlon_plattform::ror::connect_pipe(pipe, ravlon_plattform::ror::Creator::User);
    };
    p.server_pid = [](int fd) -> Result<std::int32_t> {
        auto cred = ravlon_plattform::ror::peer_credentials(fd);
        if (!cred) return tl::unexpected(std::move(cred.error()));
        return cred->pid;
    };
    p.image_of = [](std::int32_t pid) { return ravlon_plattform::hjalparror::executable_of(pid); };
    p.own_image = [] {
        return ravlon_plattform::hjalparror::executable_of(static_cast<std::int32_t>(processer::own_pid()));
    };
    p.remove_old_service = [] { return remove_old_service(); };
    p.prepare_protected_dir = [] { return prepare_protected_dir(); };
    p.write_return_file = [](const reboot::Aterkomst& r) { return write_return_file(r); };
    p.write_customer_session = [] { return write_customer_session(); };
    p.copy_program = [] { return copy_program(); };
    p.undo_pending_deletions = [] { return undo_pending_deletions(); };
    p.save_and_set_sas = [] { return save_and_set_sas(); };
    p.add_firewall_rule = [] { return add_firewall_rule(); };
    p.lock_installation = []() -> Result<OwnedFd> {
        auto dir = reboot::protected_dir();
        if (!dir) return ravlon_grund::fail("hittar inte den skyddade katalogen");
        // Root's and closed to others: nobody else can take or plant the lock's name.
        auto folder = skyddad::open_root_directory(*dir, 0700);
        if (!folder)
            return ravlon_grund::fail("kunde inte öppna {}: {}", dir->string(), skyddad::error_text(folder.error()));
        // Waits at most kInstallLockWait for another installer to finish.
        return lock_installation(folder->get(), kInstallLockWait);
    };
    p.register_service = [] { return register_service(); };
    p.start_service = [] { return start_service(); };
    p.cleanup = [](stadning::ServiceToo service) { stadning::cleanup(service); };
    return p;
}

Result<void> run_installer(std::string_view pipe, const InstallerPorts& ports) {
    LOG_INFO(kLogTarget, "installationen startar", rlog::field("ror", pipe),
             rlog::field("version", main::kProgramVersion));
    // Checked before receive, so nothing is read from the pipe without administrator rights.
    if (!ports.is_admin()) {
        // Opened and closed at once, so the waiting customer side stops waiting.
        (void)ports.connect(pipe);
        return ravlon_grund::fail("installationen kör utan administratörsrättigheter");
    }
    auto received = receive(pipe, ports);
    if (!received) return tl::unexpected(std::move(received.error()).context("kunde inte ta emot återkomsten"));
    // The outcome is sent back whether install succeeded or failed. A failed receive sends no
    // answer.
    Result<void> done = install(received->record, ports);
    answer(received->pipe.get(), done);
    if (!done) return done;
    LOG_INFO(kLogTarget, "installationen klar, tjänsten är registrerad och startad");
    return {};
}

// Production entry point, using the real system ports.
Result<void> run_installer(std::string_view pipe) { return run_installer(pipe, system_ports()); }

}  // namespace ravlon_guest::installera
