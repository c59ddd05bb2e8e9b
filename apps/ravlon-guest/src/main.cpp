/*
 * Chooses and runs one role of the guest program from the command line: parse_role maps the first
 * argument to a role, role_settings picks its logging, and run_role dispatches to that role's
 * entry point. run fixes the order: arguments stored, the customer's code taken, the umask
 * tightened for root roles, logging started, the panic hook installed, the banner logged, the role
 * run, and finally its leftover detached threads waited for. start_logging must come before
 * anything logs, and the umask step before it, so the log file is created under the restricted
 * mask. The small helpers are non-static, so their rules can be used apart from run.
 */
#include "main.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>

#include "agent/agent.hpp"
#include "skrivbordsmiljo/elevated.hpp"
#include "fonster/fonster.hpp"
#include "installera/installera.hpp"
#include "ravlon_transport/webrtc/gst_logg.hpp"
#include "ravlon_grund/hex.hpp"
#include "ravlon_grund/log.hpp"
#include "ravlon_grund/fristaende.hpp"
#include "ravlon_logg/fil.hpp"
#include "ravlon_logg/lager.hpp"
#include "ravlon_logg/uppladdning.hpp"
#include "ravlon_plattform/skyddad.hpp"
#include "ravlon_plattform/slump.hpp"
#include "ravlon_plattform/system.hpp"
#include "kund/kundroll.hpp"
#include "reboot.hpp"
#include "sakerhet.hpp"
#include "tjanst/tjanst.hpp"

namespace ravlon_guest::main {
namespace {

namespace rlog = ravlon_grund::log;
namespace logg = ravlon_logg::logg;

constexpr std::string_view kLogTarget = "ravlon_guest::main";
// How long the threads a role started and did not join (capture, decoding, a
// file task) get to end after the role.
constexpr auto kThreadsBound = std::chrono::seconds(3);

// The log upload, the log file and the filter, as the role's settings say.
void start_logging(const RoleSettings& settings) {
    // Upload starts only for roles with an upload label, and not when RAVLON_LOGG_UPPLADDNING
    // turns it off; start_upload's own result decides whether it is on.
    bool upload = false;
    if (settings.upload_label && !upload_switched_off(std::getenv("RAVLON_LOGG_UPPLADDNING"))) {
        upload = logg::start_upload(logg::UploadStart{
            .endpoint = RAVLON_LOG_UPLOAD_URL,
            .key = RAVLON_LOG_UPLOAD_KEY,
            .run_id = new_run_id(),
            .computer = ravlon_plattform::system::computer_name(),
            .program = "guest",
            .version = std::string(kProgramVersion),
            .role_label = std::string(*settings.upload_label),
        });
    }

    std::shared_ptr<logg::LogFile> file;
    // The protected directory is judged and sealed before a root role writes
    // its log there; a failure is only logged later, the log tries anyway.
    if (settings.log_file && settings.protected_folder) {
        if (auto dir = reboot::protected_dir()) {
            (void)sakerhet::ensure_protected_dir(*dir);
            file = logg::open_protected_log_file(*dir, *settings.log_file);
        }
    } else if (settings.log_file) {
        file = logg::open_log_file(*settings.log_file);
    }

    // The console is the sink only when neither a log file nor upload is active; then output goes
    // to stdout, possibly coloured, otherwise to stderr without colour.
    const bool console = !file && !upload;
    auto filter = logg::log_filter_from_env();
    // A filter from the environment wins; otherwise the base directives for console or non-console
    // use apply, and a base set that fails to parse panics.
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
    // Skipped on the console, where the only sink is the terminal.
    if (!console)
        LOG_INFO(kLogTarget, "loggningen igång", rlog::field("fil", file != nullptr),
                 rlog::field("uppladdning", upload));
}

void log_banner(RoleKind kind) {
    LOG_INFO(kLogTarget, "RAVLON kundklient startar", rlog::field("version", kProgramVersion));
    LOG_INFO(kLogTarget, "Windows", rlog::field("produkt", logg::windows_version_value("ProductName")),
             rlog::field("utgava", logg::windows_version_value("EditionID")),
             rlog::field("typ", logg::windows_version_value("InstallationType")),
             rlog::field("version", logg::windows_version_value("DisplayVersion")),
             rlog::field("bygge", logg::windows_version_value("CurrentBuild")));
    // Only the customer is told where the root roles' logs are, the protected directory their
    // settings select.
    if (kind == RoleKind::Customer)
        if (auto dir = reboot::protected_dir())
            LOG_INFO(kLogTarget, "tjänstens och agentens loggar ligger i " + dir->string());
}

// result_name is dereferenced only for Installer, Service and Agent, the three kinds role_settings
// gives one; the Agent's log is also flushed before its result returns.
Result<void> run_role(const Role& role, const RoleSettings& settings, std::optional<std::uint32_t> code) {
    switch (role.kind) {
        case RoleKind::Customer: return run_customer_role(code);
        case RoleKind::InputHelper: return elevated::run_input_helper(role.pipe);
        case RoleKind::Installer: return log_role_result(*settings.result_name, installera::run_installer(role.pipe));
        case RoleKind::Service: {
            LOG_INFO(kLogTarget, "tjänsten startar mot SCM", rlog::field("version", kProgramVersion));
            return log_role_result(*settings.result_name, tjanst::run_service_role());
        }
        case RoleKind::Agent: {
            auto result = log_role_result(*settings.result_name, agent::run_agent_role());
            logg::flush();
            return result;
        }
        case RoleKind::Window: return fonster::run_window_role(role.pipe);
    }
    return {};
}

// The process ends once what the role started has ended: a thread still
// running could use the program's static objects while they are destroyed.
// When one does not end in time the process ends at once, its log flushed.
void wait_for_started_threads(bool succeeded) {
    // Waits at most kThreadsBound (3 s); on timeout std::_Exit skips static destructors and atexit
    // handlers, exiting 0 when the role succeeded and 1 otherwise.
    if (ravlon_grund::wait_for_detached_threads(kThreadsBound)) return;
    LOG_WARN(kLogTarget, "trådar lever kvar när programmet avslutas, inget städas");
    logg::flush();
    std::_Exit(succeeded ? 0 : 1);
}

}  // namespace

// Accepts only text with the pipe prefix and no "..", '/' or NUL, so a path such as one holding
// "../x" is refused.
bool is_valid_pipe_argument(std::string_view text) {
    return text.starts_with(kPipeArgumentPrefix) && text.find("..") == std::string_view::npos &&
           text.find('/') == std::string_view::npos && text.find('\0') == std::string_view::npos;
}

// No arguments, an unknown first argument, or a pipe role whose second argument is missing or
// invalid all give the default Role rather than an error.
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

// Each entry gives, in order, the upload label, the log file name, whether that file goes in the
// protected directory, and the name used when logging the role's result. The customer's label and
// file differ after a restart; the input helper has no file and no upload, so it logs to the
// console.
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

// The four kinds run elevated; Customer and Window do not.
bool runs_as_root(RoleKind kind) {
    return kind == RoleKind::Installer || kind == RoleKind::Service || kind == RoleKind::Agent ||
           kind == RoleKind::InputHelper;
}

bool upload_switched_off(const char* value) {
    if (!value) return false;
    std::string_view v(value);
    // Only exactly two letters "av" in any case switch upload off: "AV" and "aV" do, "avstängd"
    // and "" do not.
    return v.size() == 2 && (v[0] == 'a' || v[0] == 'A') && (v[1] == 'v' || v[1] == 'V');
}

// 16 random bytes become a 32-character hex id; a failing random source panics instead of reusing
// a weak id.
std::string new_run_id() {
    std::array<std::uint8_t, 16> bytes{};
    if (!ravlon_plattform::slump::fill_random(bytes)) panic("slumptalskällan svarar inte");
    return ravlon_grund::hex::encode(bytes);
}

// Passes the result through unchanged, logging an error with the role's name first.
Result<void> log_role_result(std::string_view role_name, Result<void> result) {
    if (!result) LOG_ERROR(kLogTarget, std::string(role_name) + " misslyckades: " + result.error().display());
    return result;
}

logg::Directive expect_log_level(Result<logg::Directive> directive) {
    if (!directive) panic("giltig loggnivå");
    return std::move(*directive);
}

logg::Filter append_log_directives(logg::Filter filter) {
    // Every fixed directive must parse, else the program panics; they are added on top of
    // whichever filter was chosen.
    for (auto text : logg::fixed_directives()) filter.add_fixed(expect_log_level(logg::Filter::parse_directive(text)));
    return filter;
}

Error context_connect(Error e) { return std::move(e).context("kunde inte ansluta"); }
Error context_open_service_manager(Error e) { return std::move(e).context("kunde inte öppna tjänstehanteraren"); }

Result<void> run(std::vector<std::string> args, StartHooks hooks) {
    set_arguments(std::move(args));
    // Libraries load only from the system's paths: the build sets no RUNPATH.

    const Role role = parse_role(arguments());
    // The code in the program's file name, wiped from what other users can
    // list before main began.
    std::optional<std::uint32_t> code;
    // Taken before logging starts, and only for the customer role.
    if (role.kind == RoleKind::Customer) code = take_code_from_program_name();
    // The elevated roles inherit the umask of whoever started them; nothing
    // they make may be writable by others, whatever that was.
    if (runs_as_root(role.kind)) ravlon_plattform::skyddad::restrict_umask_for_root();
    const RoleSettings settings = role_settings(role.kind, reboot::is_after_restart());
    start_logging(settings);
    install_panic_hook(role.kind == RoleKind::Customer, std::move(hooks.error_box));
    log_banner(role.kind);
    if (hooks.before_role) hooks.before_role();
    auto result = run_role(role, settings, code);
    // The exit code of a forced end follows the role's result.
    wait_for_started_threads(result.has_value());
    return result;
}

}  // namespace ravlon_guest::main
