#pragma once
// namespace ravlon_guest::ui: the customer window. Each frame copies the
// shared session state once, picks the screen for it, draws the title bar,
// the footer, the screen and the dialogs, sends what the customer clicked
// to the session and keeps the input protection of its own windows current.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "program.hpp"
#include "ravlon_fonster/skal.hpp"
#include "ravlon_grund/error.hpp"
#include "ui.hpp"
#include "fonster/visningsfonster.hpp"

namespace ravlon_guest::ui {

// The screen the central panel shows.
enum class Screen : std::uint8_t {
    CodeEntry,     // also Failed when the version is not too old
    Connecting,    // progress step 0
    Introducing,   // progress step 1: in session, no name yet
    Reconnecting,  // Connecting with a deadline
    Updating,
    TooOld,
    Session,
    Ended,
};

// "fonster-vackare": OpenGL frames come only when asked for, so a repaint
// four times a second keeps the window's timers moving while `alive` is set.
// A waker the system cannot start is left out; the window then redraws on
// its own events.
class WindowWaker {
public:
    explicit WindowWaker(std::shared_ptr<std::atomic<bool>> alive);
    ~WindowWaker();
    WindowWaker(const WindowWaker&) = delete;
    WindowWaker& operator=(const WindowWaker&) = delete;
    bool running() const { return thread_.joinable(); }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

Screen screen_for(const UiState& s);
// The footer line is shown while the customer has not let anyone in yet.
bool footer_shown(const UiState& s);

// Pure texts of the screens and dialogs.
// "m:ss": minutes unpadded, seconds two digits; negative counts as 0.
std::string countdown_text(std::int64_t seconds);
// First letters of the first two words, upper-cased; "?" without a word.
std::string initials(std::string_view name);
struct QuestionCounter {
    int number = 0;
    int total = 0;
    bool operator==(const QuestionCounter&) const = default;
};
// "FRÅGA n AV m" for the first pending question; none for a single one.
std::optional<QuestionCounter> question_counter(const std::vector<ConsentKind>& pending,
                                                const std::vector<ConsentKind>& answered);
// The header's second line: the organisation and "Ärende {}", joined by " · ".
std::string header_line(std::string_view organization, const std::optional<std::string>& case_reference);
// "1023 byte", "3 KB", "5.0 MB", "1.5 GB" (binary multiples, '.' always).
std::string size_text(std::uint64_t bytes);
// The name as given, or "Teknikern" when it is blank.
std::string technician_name(std::string_view name);
std::string_view consent_explanation(ConsentKind kind);
std::string_view consent_name(ConsentKind kind);

// Whether the customer's own answer is on screen: while it is, the technician
// must not reach the window with injected clicks or keys.
bool question_shown(const UiState& s, bool dialog_open);

// The window's two modes and their inner sizes.
inline constexpr std::pair<int, int> kStripSize{460, 96};
inline constexpr std::pair<int, int> kLargeSize{480, 460};
inline constexpr std::pair<int, int> kOfferSize{520, 480};
// Large enough for the technician's screen where it is shown inside the
// window (the display refused it a window of its own): 16:10 below the title bar.
inline constexpr std::pair<int, int> kViewInsideSize{960, 708};
// The strip is wanted while the screen is shared and nothing needs the
// customer's answer or a dialog of his own.
bool compact_wanted(const UiState& s, bool dialog_open);
// "{} ser din skärm", "{} har pausat", "{} visar sin skärm".
std::string strip_status(const UiState& s);
// The strip's transfer percentage: "0 %" .. "100 %".
std::string percent_text(std::uint64_t done, std::uint64_t total);

// Opens a received file with the desktop's handler, without a shell and
// without waiting on the window's thread; false when it could not start.
using FileOpener = std::function<bool(const std::filesystem::path&)>;
FileOpener system_file_opener();

// Opens the download address in the browser, without a shell and without
// waiting on the window's thread; the outcome goes to the log.
using DownloadOpener = std::function<void(const std::string& address)>;
DownloadOpener system_download_opener();

// What marks the window's protection; the program's marks the X windows.
struct Protection {
    std::function<void(bool keys_allowed, std::optional<std::pair<int, int>> allowed_area)> set;
    std::function<void()> mark;
};
Protection system_protection();

struct CustomerWindow {
    CustomerWindow(std::shared_ptr<SharedUiState> state, CommandSender sender)
        : shared(std::move(state)), commands(std::move(sender)) {}

    std::shared_ptr<SharedUiState> shared;
    CommandSender commands;
    std::string code_text;
    std::string switch_code_text;
    // Kinds answered since the questions began; cleared when none is pending.
    std::vector<ConsentKind> answered_kinds;
    bool error_acknowledged = false;
    bool new_code_offer = true;
    // The screen of the last frame: a change of screen can be acted on once.
    std::optional<Screen> shown_screen;
    bool switch_dialog_open = false;
    std::optional<Instant> switch_requested_at;
    bool switch_seen_busy = false;
    // The question or offer an answer was sent for: a double click must not
    // queue a second answer to it.
    std::optional<std::vector<PendingConsent>> answered_questions;
    std::optional<FileOffer> answered_offer;
    std::optional<Instant> last_marked;
    std::optional<bool> keys_allowed;
    std::size_t received_seen = 0;
    std::optional<Instant> last_received_at;
    std::size_t failures_seen = 0;
    std::optional<Instant> last_failure_at;
    // The window's mode and what was last asked of the native window.
    bool compact = false;
    bool attention = false;
    std::uint8_t window_level = 2;     // 0 normal, 1 on top, 2 not yet sent
    std::uint8_t strip_minimised = 0;  // 0 not, 1 asked, 2 minimised
    // The technician's-screen window was wanted in the last frame.
    bool viewport_open = false;
    // The display refused that window: it is shown inside this one, which
    // then takes kViewInsideSize (`sized_for_view` once asked for).
    bool view_inside = false;
    bool sized_for_view = false;
    // How his screen shown inside this window stands to what the last frame
    // asked the customer.
    InsideView inside_view = InsideView::Shown;
    struct PendingSize {
        std::pair<int, int> size;
        std::uint8_t retries_left = 10;
    };
    std::optional<PendingSize> pending_size;
    std::optional<Instant> size_retry_at;
    // The customer's own list of what the technician may do, and the kinds
    // he took back that the session has not yet removed.
    bool permissions_open = false;
    bool drag_armed = false;
    std::vector<ConsentKind> withdrawn;
    // The received file last opened and when: a double click opens it once.
    std::optional<std::pair<std::size_t, Instant>> last_opened;
    FileOpener open_file;
    // Where the too-old screen sends the customer, and how it opens it.
    std::string download_address{main::kDownloadAddress};
    DownloadOpener open_download;
    Protection protection;
    std::function<Instant()> now = [] { return std::chrono::steady_clock::now(); };
};

// What a frame asks of the native window.
struct FrameResult {
    bool close = false;
};

// One frame, inside ImGui's frame. `dropped` are the paths dropped on it.
FrameResult draw_window(CustomerWindow& w, ravlon_fonster::skal::NativeWindow& native,
                        const std::vector<std::string>& dropped);
// The same for a frame of the shell, which also tells whether the
// technician's screen is shown inside the window.
FrameResult draw_window(CustomerWindow& w, ravlon_fonster::skal::Frame& frame);

// Brings a minimised window back, saying why; nothing when it is not minimised.
void restore_minimised(ravlon_fonster::skal::NativeWindow& native, std::string_view reason);

// The customer window on this thread until it closes, with the technician's
// screen in a window beside it while he presents (when `view` is given). Its
// ended screen offers a new code only where a session can start from one
// (`new_code_offer`: not in the window process beside an agent). The window,
// and with it `sender`, is gone when this returns.
// `display_lost` is called on this thread, instead of the process ending
// there, when the window's X server goes away; it must end the process.
ravlon_grund::Result<void> show_customer_window(std::shared_ptr<SharedUiState> state, CommandSender sender,
                                                std::optional<ravlon_guest::visning::ViewState> view,
                                                bool new_code_offer, std::function<void()> display_lost = {});

// Closes the customer window from any thread, as the customer's close does;
// one asked for before the window opens closes it as soon as it does.
void close_customer_window_from_any_thread();

}  // namespace ravlon_guest::ui
