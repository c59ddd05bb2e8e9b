/*
 * Turns programming errors and uncaught exceptions into one logged, flushed crash that ends in
 * abort. Both panic and the std::terminate hook build a description naming the current thread and
 * hand it to crash. crash lets only the first panicking thread go on, hides the program code in
 * the text, logs, flushes, shows the box when install_panic_hook asked for it, writes stderr and
 * aborts. install_panic_hook must run before any thread can panic, because the box sits in a plain
 * static with no lock. Both box texts share one layout: caption, version, what happened,
 * description and log folder.
 */
#include "panik.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <thread>

#include "program.hpp"
#include "ravlon_grund/log.hpp"
#include "ravlon_logg/uppladdning.hpp"
#include "ravlon_plattform/felruta.hpp"
#include "ravlon_plattform/fil.hpp"
#include "ravlon_plattform/kommandorad.hpp"
#include "ravlon_plattform/sokvag.hpp"
#include "ravlon_plattform/trad.hpp"
#include "ravlon_proto/kod.hpp"

namespace ravlon_guest::main {
namespace {

namespace rlog = ravlon_grund::log;
namespace logg = ravlon_logg::logg;

constexpr std::string_view kLogTarget = "ravlon_guest::main";
constexpr std::string_view kBoxCaption = "Quarvell fjärrhjälp";

// Read only by crash; install_panic_hook sets it for the customer role alone, so no other role
// ever shows the box.
std::atomic<bool> panic_shows_box{false};

// Set once at start-up, before any thread can panic.
ErrorBox& panic_box() {
    // Starts as the real box; install_panic_hook overwrites it with whatever box the caller
    // passes.
    static ErrorBox box = show_error_box;
    return box;
}

void write_stderr(std::string_view text) {
    (void)ravlon_plattform::fil::write_all(ravlon_plattform::fil::kStandardError, text);
}

std::string current_thread_name() { return ravlon_plattform::trad::current_thread_name(); }

[[noreturn]] void crash(const std::string& told) {
    // One panic ends the process. A second thread that panics meanwhile waits
    // for the abort; a panic inside this function aborts at once.
    static std::atomic<bool> panicking{false};
    static std::atomic<std::thread::id> owner{};
    // exchange returns the old value, so exactly one thread sees false and carries on; every later
    // panic enters this branch.
    if (panicking.exchange(true)) {
        // A panic raised inside crash itself (while logging or showing the box) comes back on the
        // owning thread; sleeping there would hang the process, so it aborts at once.
        if (owner.load() == std::this_thread::get_id()) std::abort();
        // Other threads park here until the first thread's abort ends the process.
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    owner.store(std::this_thread::get_id());
    // A failure's text may name the program's own file, whose name may carry the code.
    const std::string description =
        ravlon_proto::proto::hide_program_code(told, ravlon_plattform::kommandorad::own_file_name());
    LOG_ERROR(kLogTarget, "programmet kraschade", rlog::field("info", description));
    logg::flush();
    // The box blocks until it is closed, so the log is flushed first and the abort waits for the
    // customer.
    if (panic_shows_box.load() && panic_box()) panic_box()(crash_box_text(description, user_log_folder_text()));
    // What the default hook would have said.
    write_stderr("programmet kraschade: " + description + "\n");
    std::abort();
}

[[noreturn]] void on_terminate() {
    std::string what = "std::terminate utan undantag";
    // With no active exception (std::terminate called directly) the default text stands; otherwise
    // rethrowing is the only way to read the exception's message.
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

}  // namespace

void show_error_box(std::string_view text) { ravlon_plattform::felruta::show_error_box(text, kBoxCaption); }

// Example: home "/home/a" gives "/home/a/ravlon/log"; an unknown home gives the literal
// "~/ravlon/log".
std::string user_log_folder_text() {
    auto home = ravlon_plattform::sokvag::home_dir();
    if (!home) return "~/ravlon/log";
    return (*home / "ravlon" / "log").string();
}

namespace {
// "<caption> <version> <what>.", the description, and where the log lies.
std::string box_text(std::string_view what, std::string_view description, std::string_view log_folder) {
    // For "kraschade": "<caption> <version> kraschade.", a blank line, the description, a blank
    // line, then "Loggen ligger i <folder>.".
    return std::string(kBoxCaption) + " " + std::string(kProgramVersion) + " " + std::string(what) + ".\n\n" +
           std::string(description) + "\n\nLoggen ligger i " + std::string(log_folder) + ".";
}
}  // namespace

std::string crash_box_text(std::string_view description, std::string_view log_folder) {
    return box_text("kraschade", description, log_folder);
}

std::string window_failure_box_text(std::string_view error, std::string_view log_folder) {
    return box_text("kunde inte öppna sitt fönster", error, log_folder);
}

void install_panic_hook(bool customer, ErrorBox box) {
    // Box and flag are stored before set_terminate, so the terminate hook never runs with the old
    // box.
    panic_box() = std::move(box);
    panic_shows_box.store(customer);
    std::set_terminate(on_terminate);
}

void panic(std::string_view text, std::source_location where) {
    std::string file = where.file_name();
    // Keeps only the base name: "src/x/a.cpp" becomes "a.cpp"; only '/' counts as a separator.
    if (auto slash = file.rfind('/'); slash != std::string::npos) file.erase(0, slash + 1);
    crash("tråden '" + current_thread_name() + "' vid " + file + ":" + std::to_string(where.line()) + ": " +
          std::string(text));
}

}  // namespace ravlon_guest::main
