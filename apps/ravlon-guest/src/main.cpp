#include "main.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <thread>

#include <pthread.h>
#include <sys/random.h>
#include <unistd.h>

#include "ravlon_transport/webrtc/gst_logg.hpp"
#include "ravlon_grund/log.hpp"
#include "ravlon_logg/fil.hpp"
#include "ravlon_logg/lager.hpp"
#include "ravlon_logg/uppladdning.hpp"
#include "ravlon_plattform/felruta.hpp"
#include "ravlon_plattform/sokvag.hpp"
#include "ravlon_plattform/system.hpp"
#include "reboot.hpp"

namespace ravlon_guest::main {
namespace {

namespace rlog = ravlon_grund::log;
namespace logg = ravlon_logg::logg;

constexpr std::string_view target = "ravlon_guest::main";
constexpr std::string_view box_caption = "Quarvell fjärrhjälp";

std::vector<std::string>& stored_arguments() {
    static std::vector<std::string> args;
    return args;
}

std::atomic<bool> panic_shows_box{false};

void write_stderr(std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string current_thread_name() {
    char name[32] = {};
    if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return "?";
    return name;
}

// Where the customer's log lies, for the crash box; creates nothing.
std::string user_log_folder_text() {
    auto home = ravlon_plattform::sokvag::home_dir();
    if (!home) return "~/ravlon/log";
    return (*home / "ravlon" / "log").string();
}

[[noreturn]] void crash(const std::string& description) {
    // One panic ends the process. A second thread that panics meanwhile waits
    // for the abort; a panic inside this function aborts at once.
    static std::atomic<bool> panicking{false};
    static std::atomic<pthread_t> owner{};
    if (panicking.exchange(true)) {
        if (pthread_equal(owner.load(), pthread_self())) std::abort();
        for (;;) pause();
    }
    owner.store(pthread_self());
    LOG_ERROR(target, "programmet kraschade", rlog::field("info", description));
    logg::flush();
    if (panic_shows_box.load()) show_error_box(crash_box_text(description, user_log_folder_text()));
    // What the default hook would have said.
    write_stderr("programmet kraschade: " + description + "\n");
    std::abort();
}

[[noreturn]] void on_terminate() {
    std::string what = "std::terminate utan undantag";
    if (auto e = std::current_exception()) {
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& x) {
            what = std::string("ohanterat undantag: ") + x.what();
        } catch (...) {
            what = "ohanterat undantag av okänd typ";
        }
    }
    crash("tråden '" + current_thread_name() + "': " + what);
}

Result<void> run_role_not_built(std::string_view what) {
    return tl::unexpected(Error("den här rollen finns inte i den här versionen än").context(std::string(what)));
}

// Test-only: RAVLON_TEST_PANIK="huvudtrad" panics on the main thread,
// "annan-trad" lets an exception escape another thread. Never set in use.
void test_panic_trigger() {
    const char* v = std::getenv("RAVLON_TEST_PANIK");
    if (!v) return;
    std::string_view how(v);
    if (how == "huvudtrad") panic("testpanik på begäran");
    if (how == "annan-trad") {
        std::thread([] { throw std::runtime_error("testundantag på begäran"); }).join();
    }
}

}  // namespace

void set_arguments(std::vector<std::string> args) { stored_arguments() = std::move(args); }
std::span<const std::string> arguments() { return stored_arguments(); }

bool is_valid_pipe_argument(std::string_view text) {
    return text.starts_with(pipe_argument_prefix) && text.find("..") == std::string_view::npos &&
           text.find('/') == std::string_view::npos && text.find('\0') == std::string_view::npos;
}

Role parse_role(std::span<const std::string> args) {
    if (args.empty()) return {};
    const std::string& first = args[0];
    auto with_pipe = [&](RoleKind kind) -> Role {
        if (args.size() < 2 || !is_valid_pipe_argument(args[1])) return {};
        return {kind, args[1]};
    };
    if (first == "--input-helper") return with_pipe(RoleKind::InputHelper);
    if (first == "--installera") return with_pipe(RoleKind::Installer);
    if (first == "--fonster") return with_pipe(RoleKind::Window);
    if (first == "--tjanst") return {RoleKind::Service, {}};
    if (first == "--agent") return {RoleKind::Agent, {}};
    return {};
}

RoleSettings role_settings(RoleKind kind, bool after_restart) {
    switch (kind) {
    case RoleKind::Customer:
        if (after_restart) return {"omstart", "ravlon-omstart-logg.txt", false, std::nullopt};
        return {"vanlig", "ravlon-kund-logg.txt", false, std::nullopt};
    case RoleKind::InputHelper: return {std::nullopt, std::nullopt, false, std::nullopt};
    case RoleKind::Installer: return {std::nullopt, "ravlon-installera-logg.txt", true, "installationen"};
    case RoleKind::Service: return {std::nullopt, "ravlon-tjanst-logg.txt", true, "tjänsten"};
    case RoleKind::Agent: return {"agent", "ravlon-agent-logg.txt", true, "agenten"};
    case RoleKind::Window: return {"fonster", "ravlon-fonster-logg.txt", false, std::nullopt};
    }
    return {};
}

bool upload_switched_off(const char* value) {
    if (!value) return false;
    std::string_view v(value);
    return v.size() == 2 && (v[0] == 'a' || v[0] == 'A') && (v[1] == 'v' || v[1] == 'V');
}

std::string new_run_id() {
    unsigned char bytes[16] = {};
    std::size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) panic("slumptalskällan svarar inte");
        got += static_cast<std::size_t>(n);
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 15]);
    }
    return out;
}

std::string default_signaling_url() { return std::string("wss://") + RAVLON_SIGNALING_HOST + "/ws"; }

Result<void> log_role_result(std::string_view role_name, Result<void> result) {
    if (!result) LOG_ERROR(target, std::string(role_name) + " misslyckades: " + result.error().display());
    return result;
}

logg::Directive expect_log_level(Result<logg::Directive> directive) {
    if (!directive) panic("giltig loggnivå");
    return std::move(*directive);
}

logg::Filter append_log_directives(logg::Filter filter) {
    for (auto text : logg::fixed_directives()) filter.add_fixed(expect_log_level(logg::Filter::parse_directive(text)));
    return filter;
}

void show_error_box(std::string_view text) { ravlon_plattform::felruta::show_error_box(text, box_caption); }

std::string crash_box_text(std::string_view description, std::string_view log_folder) {
    return std::string(box_caption) + " " + std::string(program_version) + " kraschade.\n\n" + std::string(description) +
           "\n\nLoggen ligger i " + std::string(log_folder) + ".";
}

void install_panic_hook(bool customer) {
    panic_shows_box.store(customer);
    std::set_terminate(on_terminate);
}

void panic(std::string_view text, std::source_location where) {
    std::string file = where.file_name();
    if (auto slash = file.rfind('/'); slash != std::string::npos) file.erase(0, slash + 1);
    crash("tråden '" + current_thread_name() + "' vid " + file + ":" + std::to_string(where.line()) + ": " +
          std::string(text));
}

Error context_connect(Error e) { return std::move(e).context("kunde inte ansluta"); }
Error context_open_service_manager(Error e) { return std::move(e).context("kunde inte öppna tjänstehanteraren"); }

Result<void> run(std::vector<std::string> args) {
    set_arguments(std::move(args));
    // Libraries load only from the system's paths: the build sets no RUNPATH.

    const Role role = parse_role(arguments());
    const RoleSettings settings = role_settings(role.kind, reboot::is_after_restart());

    bool upload = false;
    if (settings.upload_label && !upload_switched_off(std::getenv("RAVLON_LOGG_UPPLADDNING"))) {
        upload = logg::start_upload(logg::UploadStart{
            .endpoint = RAVLON_LOG_UPLOAD_URL,
            .key = RAVLON_LOG_UPLOAD_KEY,
            .run_id = new_run_id(),
            .computer = ravlon_plattform::system::computer_name(),
            .program = "guest",
            .version = std::string(program_version),
            .role_label = std::string(*settings.upload_label),
        });
    }

    std::shared_ptr<logg::LogFile> file;
    if (settings.log_file)
        file = settings.protected_folder ? logg::open_protected_log_file(*settings.log_file)
                                         : logg::open_log_file(*settings.log_file);

    const bool console = !file && !upload;
    const char* env_filter = std::getenv("RAVLON_LOG");
    auto filter = logg::log_filter_from_value(env_filter ? std::optional<std::string_view>(env_filter) : std::nullopt);
    if (!filter) filter = logg::Filter::parse(console ? logg::console_base_directives : logg::base_directives);
    if (!filter) panic(filter.error().display());
    rlog::install(std::make_shared<logg::LogLayer>(logg::LayerOptions{
        .filter = append_log_directives(std::move(*filter)),
        .file = file,
        .stream = console ? logg::Stream::Stdout : logg::Stream::Stderr,
        .upload = upload,
        .colour = console && logg::console_colour_wanted(),
        .clock = nullptr,
    }));
    ravlon_transport::gst_logg::route_glib();
    if (!console) LOG_INFO(target, "loggningen igång", rlog::field("fil", file != nullptr), rlog::field("uppladdning", upload));

    install_panic_hook(role.kind == RoleKind::Customer);

    LOG_INFO(target, "RAVLON kundklient startar", rlog::field("version", program_version));
    LOG_INFO(target, "Windows", rlog::field("produkt", logg::windows_version_value("ProductName")),
             rlog::field("utgava", logg::windows_version_value("EditionID")),
             rlog::field("typ", logg::windows_version_value("InstallationType")),
             rlog::field("version", logg::windows_version_value("DisplayVersion")),
             rlog::field("bygge", logg::windows_version_value("CurrentBuild")));
    if (role.kind == RoleKind::Customer)
        if (auto dir = reboot::protected_dir())
            LOG_INFO(target, "tjänstens och agentens loggar ligger i " + dir->string());

    test_panic_trigger();

    switch (role.kind) {
    case RoleKind::Customer: return run_role_not_built("kundklienten kunde inte starta");
    case RoleKind::InputHelper: return run_role_not_built("indatahjälparen kunde inte starta");
    case RoleKind::Installer:
        return log_role_result(*settings.result_name, run_role_not_built("installationen kunde inte starta"));
    case RoleKind::Service: {
        LOG_INFO(target, "tjänsten startar mot SCM", rlog::field("version", program_version));
        return log_role_result(*settings.result_name, run_role_not_built("tjänsten kunde inte starta"));
    }
    case RoleKind::Agent: {
        auto result = log_role_result(*settings.result_name, run_role_not_built("agenten kunde inte starta"));
        logg::flush();
        return result;
    }
    case RoleKind::Window: return run_role_not_built("fönsterprocessen kunde inte starta");
    }
    return {};
}

}  // namespace ravlon_guest::main
