/*
 * Runs the customer role: it looks for a saved return record, or else a code in the program's file
 * name, and queues the matching command before anything else starts. It then runs the session loop
 * on a thread of its own inside a private asio io_context, and runs the window on the calling
 * thread. Both sides share a SharedUiState and one command queue; the window owns the full sender
 * while the session only gets sender.downgrade(). An atomic alive flag lets repaint requests
 * through only while the shell's frames run, and destroying the window ends the session, which the
 * role then joins.
 */
#include "kundroll.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "kundfonster.hpp"
#include "kundsession.hpp"
#include "program.hpp"
#include "ravlon_fonster/skal.hpp"
#include "ravlon_grund/log.hpp"
#include "ravlon_logg/uppladdning.hpp"
#include "ravlon_proto/kod.hpp"
#include "ravlon_tema/renderarval.hpp"
#include "ravlon_tema/tema.hpp"
#include "sparr.hpp"

namespace ravlon_guest::main {
namespace {

namespace rlog = ravlon_grund::log;
namespace asio = boost::asio;
namespace skal = ravlon_fonster::skal;
namespace renderarval = ravlon_tema::renderarval;

constexpr std::string_view kLogTarget = "ravlon_guest::main";

// Reads until end of file, retrying reads interrupted by a signal (EINTR); any other read error
// returns nothing at all, dropping whatever was already read.
std::optional<std::string> read_all(int fd) {
    std::string text;
    char buf[4096];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) return text;
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
}

// An empty path when /proc/self/exe cannot be read, so its filename is empty too.
std::filesystem::path own_program() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : p;
}

}  // namespace

// When another customer holds the lock the file is left untouched. O_NOFOLLOW refuses a symlink at
// the path and O_NONBLOCK keeps open from waiting on a FIFO; the checks then run through fstat on
// the open descriptor, so they judge the same file that is read.
std::optional<reboot::Aterkomst> read_customer_return_file(const std::filesystem::path& path) {
    auto lock = sparr::try_lock_customer_session();
    if (lock.kind == sparr::LockOutcome::Kind::Busy) return std::nullopt;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    // Only a regular file owned by the effective user is read; anything else is logged with its
    // owner uid (0 when fstat itself failed, since st is zero-initialised) and deleted so a later
    // start does not meet it again.
    if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || !S_ISREG(st.st_mode)) {
        LOG_WARN(kLogTarget, "återkomstfilen ägs inte av kunden, kastas",
                 rlog::field("agare", static_cast<std::uint64_t>(st.st_uid)));
        ::close(fd);
        std::error_code ec;
        std::filesystem::remove(path, ec);
        return std::nullopt;
    }
    auto text = read_all(fd);
    ::close(fd);
    if (!text) return std::nullopt;  // left in place for the next start
    // The file is deleted after a successful read and before parsing, so a record that fails to
    // parse is not retried on the next start either.
    std::error_code ec;
    std::filesystem::remove(path, ec);
    return reboot::parse_aterkomst(*text);
}

std::string customer_signaling_url() {
    // An empty variable counts as unset.
    if (const char* v = std::getenv("RAVLON_SIGNALSERVER"); v && *v) return v;
    return default_signaling_url();
}

ravlon_grund::Result<void> run_customer_role() {
    auto state = std::make_shared<ui::SharedUiState>();
    auto [sender, receiver] = ui::command_queue();
    const std::string endpoint = customer_signaling_url();

    // A saved return record resumes at once; otherwise a code in the file name.
    std::optional<reboot::Aterkomst> record;
    if (auto path = reboot::customer_return_file_path()) record = read_customer_return_file(*path);
    // A record saved against another signalling server than this run's endpoint, for example after
    // RAVLON_SIGNALSERVER changed, is dropped rather than resumed there.
    if (record && record->server != endpoint) {
        LOG_WARN(kLogTarget, "återkomsten pekar mot en annan server, kastas");
        record.reset();
    }
    if (record) {
        LOG_INFO(kLogTarget, "återansluter efter omstart");
        // The UI is marked joined before the window exists, because the Resume command is already
        // in the queue.
        state->modify([](ui::UiState& s) { s.joined = true; });
        ui::send_window_command(sender, ui::SessionCommand{ui::SessionCommand::Resume{std::move(*record)}});
    } else if (auto code = ravlon_proto::proto::code_from_program_name(own_program().filename().string())) {
        LOG_INFO(kLogTarget, "kod hämtad ur filnamnet");
        state->modify([](ui::UiState& s) { s.joined = true; });
        ui::send_window_command(sender, ui::SessionCommand{ui::SessionCommand::Code{code->value}});
    }

    // The session thread: the outer session loop until the queue closes.
    CustomerSessionSettings settings;
    settings.endpoint = endpoint;
    // The session gets the shared state and only a downgraded sender; the remaining two handles
    // start empty.
    SessionHandles handles{state, sender.downgrade(), nullptr, std::nullopt};
    std::thread session([handles, receiver = std::move(receiver), settings = std::move(settings)]() mutable {
        // Left to the end of the process on purpose: a connection still
        // closing in the background posts its end here after the loop is over.
        static asio::io_context* const runtime = new asio::io_context;
        auto& io = *runtime;
        auto run = run_real_customer_session(std::move(handles), std::move(receiver), std::move(settings));
        // The completion handler runs when the session coroutine finishes or throws; it stops the
        // io_context so io.run() returns and the thread ends, then logs any exception.
        asio::co_spawn(io, std::move(run), [&io](std::exception_ptr e) {
            // The loop is over: tasks it left behind (an aborted input task's
            // reads, a closing connection) must not keep the process alive.
            io.stop();
            if (!e) return;
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& x) {
                LOG_ERROR(kLogTarget, std::string("sessionen föll: ") + x.what());
            } catch (...) {
                LOG_ERROR(kLogTarget, "sessionen föll");
            }
        });
        io.run();
    });

    // The window, on this thread.
    const auto renderer = renderarval::choose_renderer(renderarval::system_probes());
    // CPU drawing decides both the shell's drawing mode and whether the waker thread runs.
    const bool cpu = renderarval::drawn_with(renderer) == renderarval::Renderer::Cpu;
    // alive starts false and becomes true only when the shell calls the creator, so repaints the
    // session requests before the window exists, or after it closes, are ignored.
    auto alive = std::make_shared<std::atomic<bool>>(false);
    state->set_repaint([alive] {
        if (alive->load()) skal::request_repaint_from_any_thread();
    });
    std::atomic<bool> stop_waker{false};
    std::thread waker;
    // With OpenGL drawing a waker requests a repaint every 250 ms while alive; it reads stop_waker
    // by reference, so it is joined before this function returns.
    if (!cpu)
        waker = std::thread([&stop_waker, alive] {
            while (!stop_waker.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
                if (alive->load()) skal::request_repaint_from_any_thread();
            }
        });

    // The window takes the full sender, so its lifetime decides when the command queue closes.
    auto window = std::make_shared<ui::CustomerWindow>(state, std::move(sender));
    window->protection = ui::system_protection();
    window->open_file = ui::system_file_opener();
    ImGuiContext* ctx = ImGui::CreateContext();
    ravlon_tema::tema::apply_theme(ctx);
    skal::WindowAttributes attrs;
    attrs.title = "Quarvell fjärrhjälp " + std::string(kProgramVersion);
    attrs.icon = skal::window_icon();
    // The window's state outlives the shell's run; the frames borrow it.
    auto creator = [w = window.get(), alive](ImGuiContext*) -> skal::App {
        alive->store(true);
        return [w, alive](skal::Frame& frame) {
            const auto r = ui::draw_window(*w, frame.native, frame.input.dropped_files);
            // Either the window's own close result or the platform's close request ends the shell
            // and stops further repaints.
            if (r.close || frame.input.close_requested) {
                alive->store(false);
                frame.close = true;
            }
        };
    };
    auto result = skal::run(attrs, cpu ? skal::Drawing::Cpu : skal::Drawing::OpenGl, ctx, creator);
    // The waker is stopped and joined before the ImGui context is destroyed.
    alive->store(false);
    stop_waker.store(true);
    if (waker.joinable()) waker.join();
    ImGui::DestroyContext(ctx);
    // On failure the session thread is detached rather than joined; the window, and with it the
    // sender, is still alive here, and destroying a joinable std::thread would call
    // std::terminate.
    if (!result) {
        LOG_ERROR(kLogTarget, "kunde inte öppna fönstret: " + result.error().display());
        ravlon_logg::logg::flush();
        session.detach();
        return tl::unexpected(std::move(result.error()).context("kunde inte öppna fönstret"));
    }
    // The window's full sender goes with the window: the queue closes and the
    // session loop returns.
    window.reset();
    // Joined only after window.reset(), the step that lets the session loop return.
    session.join();
    LOG_INFO(kLogTarget, "kundklienten avslutas");
    ravlon_logg::logg::flush();
    return {};
}

}  // namespace ravlon_guest::main
