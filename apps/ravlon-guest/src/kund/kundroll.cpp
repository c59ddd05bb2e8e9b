// Threads of this role: the main thread shows the window; "kundsession" runs
// the session loop and "uppdatering" the update, both joined before the role
// returns; "logg-uppladdning" is started with the log. What a session starts
// (capture, input, files, the view's decoder) says so where it starts.
#include "kund/kundroll.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "fonster/kundfonster.hpp"
#include "kund/kundsession.hpp"
#include "kund/overgang.hpp"
#include "panik.hpp"
#include "program.hpp"
#include "ravlon_capture/bakgrund.hpp"
#include "reboot.hpp"
#include "ravlon_grund/blanksteg.hpp"
#include "ravlon_grund/log.hpp"
#include "ravlon_grund/thread.hpp"
#include "ravlon_logg/uppladdning.hpp"
#include "ravlon_plattform/avslut.hpp"
#include "ravlon_proto/kod.hpp"
#include "ravlon_update/version.hpp"
#include "kund/sparr.hpp"
#include "kund/videoprov.hpp"
#include "fonster/visningsbild.hpp"

namespace ravlon_guest::main {
namespace {

namespace rlog = ravlon_grund::log;

constexpr std::string_view kLogTarget = "ravlon_guest::main";
constexpr std::string_view kUpdateTarget = "ravlon_guest::update";
constexpr std::string_view kProgramName = "guest";

std::filesystem::path own_program() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : p;
}

// How long the session gets to end (EndSession, leave) once the window is
// closed, whoever closed it.
constexpr auto kLeaveBound = std::chrono::seconds(10);
// A signal that the role does not act on in this time (its main thread is
// stuck) ends the process anyway: the ending's own bounds and the log's flush
// fit well within it.
constexpr auto kSignalBound = std::chrono::seconds(20);

// Something's end, for a wait with a bound.
class EndLatch {
public:
    void mark() {
        std::lock_guard lock(mutex_);
        done_ = true;
        cv_.notify_all();
    }
    bool wait_for(std::chrono::steady_clock::duration bound) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, bound, [this] { return done_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
};

[[noreturn]] void leave_without_the_session() {
    LOG_ERROR(kLogTarget, "sessionen hann inte avslutas, programmet avslutas ändå");
    ravlon_logg::logg::flush();
    std::_Exit(1);
}

// Every end of the role comes here once the window is gone: the session is
// waited for (bounded), then the last line is logged and the log flushed.
void end_the_role(EndLatch& session_end, std::string_view last_line) {
    if (!session_end.wait_for(kLeaveBound)) leave_without_the_session();
    if (!last_line.empty()) LOG_INFO(kLogTarget, last_line);
    ravlon_logg::logg::flush();
}

// A termination signal closes the window, and with it the session, as the
// customer's close does; the normal end follows. Later signals are not acted
// on. The watching thread then waits for the role's end, which ends it with
// the process.
void end_on_termination_signals(std::shared_ptr<EndLatch> role_end) {
    ravlon_plattform::avslut::watch_termination_signals([role_end = std::move(role_end)](std::string_view name) {
        static std::atomic<bool> told{false};
        if (told.exchange(true)) return;
        LOG_INFO(kLogTarget, "ombedd att avsluta, stänger fönstret och sessionen", rlog::field("signal", name));
        ui::close_customer_window_from_any_thread();
        if (!role_end->wait_for(kSignalBound)) leave_without_the_session();
    });
}

// The window's X server is gone: nothing can be drawn, but the session still
// ends as the window's close ends it, before the process does. Called inside
// the X library, which must not be returned to.
std::function<void()> leave_when_the_display_goes(ui::WeakCommandSender commands,
                                                  std::shared_ptr<EndLatch> session_end) {
    return [commands = std::move(commands), session_end = std::move(session_end)] {
        LOG_ERROR(kLogTarget, "fönstrets X-server försvann, sessionen avslutas");
        if (auto sender = commands.upgrade()) sender->close();
        end_the_role(*session_end, "kundklienten avslutas");
        std::_Exit(1);
    };
}

}  // namespace

std::optional<reboot::Aterkomst> read_customer_return_file(const std::filesystem::path& path) {
    auto lock = sparr::try_lock_customer_session();
    if (lock.kind == sparr::LockOutcome::Kind::Busy) return std::nullopt;
    return reboot::read_customer_return_file(path);
}

std::optional<ravlon_update::UpdateConfig> update_config(const UpdateSettings& settings, const char* no_update) {
    namespace blanksteg = ravlon_grund::blanksteg;
    if (no_update && !blanksteg::trim(no_update).empty()) {
        LOG_INFO(kUpdateTarget, "RAVLON_NO_UPDATE är satt -- ingen uppdateringskontroll");
        return std::nullopt;
    }
    const auto base = blanksteg::trim(settings.base);
    if (base.empty()) return std::nullopt;
    auto key = ravlon_update::public_key_from_setting(settings.public_key);
    if (!key) {
        if (!blanksteg::trim(settings.public_key).empty()) LOG_ERROR(kUpdateTarget, ravlon_update::kKeyFormText);
        return std::nullopt;
    }
    ravlon_update::UpdateConfig config;
    config.base_url = std::string(base);
    while (!config.base_url.empty() && config.base_url.back() == '/') config.base_url.pop_back();
    config.base_url += "/uppdatering";
    config.program = std::string(kProgramName);
    config.version = std::string(kProgramVersion);
    if (const auto signer = blanksteg::trim(settings.signer); !signer.empty()) config.signer = std::string(signer);
    config.public_key = *key;
    return config;
}

void remove_older_copies(const std::filesystem::path& running, std::string_view version) {
    namespace fs = std::filesystem;
    const std::string prefix = "ravlon-" + std::string(kProgramName) + "-";
    constexpr std::string_view kSuffix = ".exe";
    std::error_code ec;
    fs::directory_iterator it(running.parent_path(), ec);
    if (ec) return;
    for (const auto& entry : it) {
        const fs::path path = entry.path();
        if (path == running) continue;
        const std::string name = path.filename().string();
        if (name.size() < prefix.size() + kSuffix.size() || !name.starts_with(prefix) || !name.ends_with(kSuffix))
            continue;
        const std::string_view middle =
            std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - kSuffix.size());
        if (middle.find('.') == std::string_view::npos) continue;
        if (ravlon_update::version::is_newer(middle, version)) continue;
        const std::string shown = ravlon_proto::proto::hide_code_in_path(path.string());
        if (fs::remove(path, ec))
            LOG_DEBUG(kLogTarget, "städade bort sidoladdning", rlog::field("path", shown));
        else
            LOG_DEBUG(kLogTarget, "kunde inte städa", rlog::field("path", shown),
                      rlog::field("err", ec ? ec.message() : std::string("finns inte")));
    }
}

bool UpdateWindowGate::customer_has_code() {
    return state_->read([](const ui::UiState& s) { return s.joined; });
}

bool UpdateWindowGate::begin_updating(std::string_view version) {
    return state_->modify([&](ui::UiState& s) {
        if (s.joined) return false;
        s.window_state = ui::WindowState{ui::WindowState::Updating{std::string(version)}};
        return true;
    });
}

void UpdateWindowGate::set_update_state() {
    state_->modify([](ui::UiState& s) {
        if (std::holds_alternative<ui::WindowState::Updating>(s.window_state.kind))
            s.window_state = ui::WindowState{ui::WindowState::CodeEntry{}};
    });
}

std::string customer_signaling_url() {
    if (const char* v = std::getenv("RAVLON_SIGNALSERVER"); v && *v) return v;
    return default_signaling_url();
}

// The self-update on its own thread. It is over before the process ends (a
// download's TLS would otherwise race the exit's clean-up of the crypto
// library): the end asks a running download to stop and waits for it.
class UpdateTask {
public:
    UpdateTask(ravlon_update::UpdateConfig config, std::shared_ptr<ui::SharedUiState> state) {
        config.stop = stop_;
        thread_ = ravlon_grund::spawn_named("uppdatering", [config = std::move(config), state = std::move(state)] {
            UpdateWindowGate gate(state);
            ravlon_update::Host host;
            ravlon_update::run_update(config, gate, host);
        });
    }
    ~UpdateTask() {
        stop_->store(true);
        thread_.join();
    }
    UpdateTask(const UpdateTask&) = delete;
    UpdateTask& operator=(const UpdateTask&) = delete;

private:
    std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
    std::thread thread_;
};

std::optional<std::uint32_t> take_code_from_program_name() {
    auto code = ravlon_proto::proto::code_from_program_name(own_program().filename().string());
    if (!code) return std::nullopt;
    return code->value;
}

ravlon_grund::Result<void> run_customer_role(std::optional<std::uint32_t> code) {
    // Shared with the signal watcher, which outlives the role.
    auto role_end = std::make_shared<EndLatch>();
    end_on_termination_signals(role_end);
    // The encoder question is answered beside everything else; the first
    // offer waits only if it comes before the answer.
    start_video_probe();
    // A wallpaper an earlier run hid and could not put back comes back first.
    ravlon_capture::bakgrund::restore_leftover_wallpaper();
    auto state = std::make_shared<ui::SharedUiState>();
    auto [sender, receiver] = ui::command_queue();
    const std::string endpoint = customer_signaling_url();

    // The run-once entry that started us is used up before anything else.
    if (reboot::is_after_restart()) reboot::consume_run_once(reboot::RestartTraces::of_this_program());
    // A saved return record resumes at once; otherwise a code in the file name.
    std::optional<reboot::Aterkomst> record;
    if (auto path = reboot::customer_return_file_path()) record = read_customer_return_file(*path);
    if (record && record->server != endpoint) {
        LOG_WARN(kLogTarget, "återkomsten pekar mot en annan server, kastas");
        record.reset();
    }
    if (record) {
        LOG_INFO(kLogTarget, "återansluter efter omstart");
        state->modify([](ui::UiState& s) { s.joined = true; });
        ui::send_window_command(sender, ui::SessionCommand{ui::SessionCommand::Resume{std::move(*record)}});
    } else {
        const auto running = own_program();
        if (!running.empty()) remove_older_copies(running, kProgramVersion);
        if (code) {
            LOG_INFO(kLogTarget, "kod hämtad ur filnamnet");
            state->modify([](ui::UiState& s) { s.joined = true; });
            ui::send_window_command(sender, ui::SessionCommand{ui::SessionCommand::Code{*code}});
        }
    }

    // The update runs beside the window; a process that restarts into a new
    // version ends from the update thread.
    std::optional<UpdateTask> update;
    if (auto config = update_config(kUpdateSettings, std::getenv("RAVLON_NO_UPDATE")))
        update.emplace(std::move(*config), state);

    // The session thread: the outer session loop until the queue closes.
    CustomerSessionSettings settings;
    settings.endpoint = endpoint;
    settings.elevation = overgang::system_handover_system(ravlon_plattform::forhojning::desktop_prompt());
    // The technician's presented screen: filled by the session, drawn by the view's window.
    auto view = visning::new_view_state();
    settings.view = view;
    SessionHandles handles{state, sender.downgrade(), nullptr, std::nullopt};
    auto session_end = std::make_shared<EndLatch>();
    std::thread session = ravlon_grund::spawn_named(
        "kundsession",
        [handles, receiver = std::move(receiver), settings = std::move(settings), session_end]() mutable {
            run_customer_session_thread(std::move(handles), std::move(receiver), std::move(settings));
            session_end->mark();
        });

    // A new version started by an earlier run's update takes the customer's file.
    {
        ravlon_update::Host host;
        ravlon_update::promote_new_version(arguments(), host);
    }

    // The window, on this thread; with it goes the queue's full sender, so
    // the session loop returns once the window has closed.
    auto display_lost = leave_when_the_display_goes(sender.downgrade(), session_end);
    auto result =
        ui::show_customer_window(state, std::move(sender), view, /*new_code_offer=*/true, std::move(display_lost));
    if (!result) {
        LOG_ERROR(kLogTarget, "kunde inte öppna fönstret: " + result.error().display());
        ravlon_logg::logg::flush();
        show_error_box(window_failure_box_text(result.error().display(), user_log_folder_text()));
    }
    // The session thread and the update must be gone before the process
    // ends: their TLS would otherwise race the exit's clean-up of the crypto
    // library.
    update.reset();
    end_the_role(*session_end, result ? "kundklienten avslutas" : "");
    session.join();
    role_end->mark();
    if (!result) return tl::unexpected(std::move(result.error()).context("kunde inte öppna fönstret"));
    return {};
}

}  // namespace ravlon_guest::main
