// The customer window's frame loop: each frame copies the session state,
// keeps the native window in step with the mode, draws the strip or the large
// window, and keeps the protection of the window's own input current; also
// the window's run on its thread and what it opens through the desktop.
#include "fonster/kundfonster.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <thread>

#include <imgui.h>

#include "fonster/ritdelar.hpp"
#include "program.hpp"
#include "ravlon_grund/log.hpp"
#include "ravlon_grund/thread.hpp"
#include "ravlon_input/skydd.hpp"
#include "ravlon_plattform/oppna.hpp"
#include "ravlon_plattform/processer.hpp"
#include "ravlon_tema/renderarval.hpp"
#include "ravlon_tema/tema.hpp"

namespace ravlon_guest::ui {
namespace {

namespace rlog = ravlon_grund::log;
using detail::granted;
using detail::in_session;
using detail::kLogTarget;
namespace skal = ravlon_fonster::skal;
namespace tema = ravlon_tema::tema;
using namespace std::chrono_literals;

// Switch supervision: whether the switch the customer asked for still runs.
bool switch_busy(CustomerWindow& w) {
    if (!w.switch_requested_at) return false;
    const auto [switching, error] = w.shared->read([](const UiState& u) {
        return std::pair{u.switching_technician, u.switch_error};
    });
    if (switching) {
        w.switch_seen_busy = true;
        return true;
    }
    if (w.switch_seen_busy) {
        // The session has finished it: the dialog stays only to show the error.
        if (!error) {
            w.switch_dialog_open = false;
            w.switch_code_text.clear();
        }
        w.switch_requested_at.reset();
        w.switch_seen_busy = false;
        return false;
    }
    if (w.now() - *w.switch_requested_at > 20s) {
        w.switch_requested_at.reset();
        return false;
    }
    return true;
}

std::string window_title() { return "Quarvell fjärrhjälp " + std::string(main::kProgramVersion); }

// A change between the strip and the large window: its size, asked until the
// native window has it, and its level sent again.
void follow_mode(CustomerWindow& w, skal::NativeWindow& native, const UiState& s, bool dialog_open) {
    const bool compact = compact_wanted(s, dialog_open) && !w.view_inside;
    if (compact == w.compact && w.view_inside == w.sized_for_view) return;
    LOG_INFO(kLogTarget, "fönsterläget ändras", rlog::field("kompakt", compact),
             rlog::field("fraga", !s.pending_consents.empty()), rlog::field("fil", s.file_offer.has_value()));
    w.compact = compact;
    w.sized_for_view = w.view_inside;
    const auto size = compact ? kStripSize : w.view_inside ? kViewInsideSize : s.file_offer ? kOfferSize : kLargeSize;
    native.set_inner_size(size.first, size.second);
    w.pending_size = CustomerWindow::PendingSize{size, 10};
    w.size_retry_at.reset();
    if (!compact) restore_minimised(native, "fönstret byter till en stor vy");
    w.window_level = 2;
}

// On top as the strip or while something needs the customer, who is then
// asked for his attention. Returns whether something needs him.
bool follow_attention(CustomerWindow& w, skal::NativeWindow& native, const UiState& s) {
    const bool attention = !s.pending_consents.empty() || s.file_offer.has_value() || w.switch_dialog_open;
    const std::uint8_t level = w.compact || attention ? 1 : 0;
    if (level != w.window_level) {
        native.set_always_on_top(level == 1);
        w.window_level = level;
    }
    if (attention && !w.attention) {
        native.request_attention(true);
        restore_minimised(native, "en fråga eller fil väntar");
    } else if (!attention && w.attention) {
        native.request_attention(false);
    }
    w.attention = attention;
    return attention;
}

// The strip the customer minimised: back with its own title once he brings
// it back, or at once when something needs him.
void follow_minimised_strip(CustomerWindow& w, skal::NativeWindow& native, bool attention) {
    if (w.strip_minimised == 0) return;
    const bool minimised = native.minimised();
    bool restore = false;
    if (!attention && w.compact) {
        if (w.strip_minimised == 1 && minimised)
            w.strip_minimised = 2;
        else if (w.strip_minimised == 2 && !minimised)
            restore = true;
    } else {
        if (minimised) {
            native.set_minimised(false);
            native.focus();
        }
        restore = true;
    }
    if (restore) {
        native.set_title(window_title());
        LOG_INFO(kLogTarget, "remsan är framme igen");
        w.strip_minimised = 0;
    }
}

// The size asked for: seen, or asked again a few times, then given up.
void check_size(CustomerWindow& w, skal::NativeWindow& native) {
    if (!w.pending_size || (w.size_retry_at && w.now() < *w.size_retry_at)) return;
    auto& p = *w.pending_size;
    const auto inner = native.inner_size();
    const auto fmt_size = [](std::pair<int, int> v) {
        return std::to_string(v.first) + "x" + std::to_string(v.second);
    };
    if (inner && std::max(std::abs(inner->first - p.size.first), std::abs(inner->second - p.size.second)) < 2) {
        LOG_DEBUG(kLogTarget, "fönstret fick sin storlek", rlog::field("onskad", fmt_size(p.size)),
                  rlog::field("forsok", static_cast<std::int64_t>(10 - p.retries_left)));
        w.pending_size.reset();
    } else if (native.minimised()) {
        w.size_retry_at = w.now() + 250ms;
        tema::request_repaint(0.25);
    } else if (p.retries_left > 0) {
        native.set_inner_size(p.size.first, p.size.second);
        --p.retries_left;
        w.size_retry_at = w.now() + 50ms;
        tema::request_repaint(0.05);
    } else {
        LOG_WARN(kLogTarget, "fönstret fick inte sin storlek", rlog::field("onskad", fmt_size(p.size)),
                 rlog::field("faktisk", inner ? fmt_size(*inner) : std::string("inget")));
        w.pending_size.reset();
    }
}

// The native window kept in step with the mode: size, level, attention, the
// customer's own minimising of the strip, and the size it was asked for.
void keep_native_window(CustomerWindow& w, skal::NativeWindow& native, const UiState& s, bool dialog_open) {
    follow_mode(w, native, s, dialog_open);
    const bool attention = follow_attention(w, native, s);
    follow_minimised_strip(w, native, attention);
    check_size(w, native);
}

// The technician's-screen window: wanted while he presents in a session. A
// minimised customer window comes back first; the view opens a frame later.
void follow_presentation(CustomerWindow& w, skal::NativeWindow& native, const UiState& s) {
    // Shown inside this window, his screen would cover a question in the
    // panel, and would take the clicks meant for a dialog over it.
    if (!s.pending_consents.empty())
        w.inside_view = InsideView::GivesWay;
    else if (question_shown(s, w.switch_dialog_open || w.permissions_open))
        w.inside_view = InsideView::UnderDialog;
    else
        w.inside_view = InsideView::Shown;
    const bool show = s.presenting && in_session(s);
    if (show && !w.viewport_open && native.minimised()) {
        restore_minimised(native, "teknikern visar sin skärm");
        tema::request_repaint(0.25);
        return;
    }
    w.viewport_open = show;
}

// The protection: while the customer's own answer is on screen no injected
// click or key reaches the window; otherwise clicks anywhere in it do.
void refresh_protection(CustomerWindow& w, const UiState& s) {
    if (!w.protection.set) return;
    const bool asking = question_shown(s, w.switch_dialog_open || w.permissions_open);
    const ImVec2 size = ImGui::GetIO().DisplaySize;
    auto whole = [](float v) {
        if (!(v > 0)) return 0;
        return v >= 65535.0f ? 65535 : static_cast<int>(v);
    };
    const ImVec2 scale = ImGui::GetIO().DisplayFramebufferScale;
    std::optional<std::pair<int, int>> area;
    if (!asking) area = std::pair{whole(size.x * scale.x), whole(size.y * scale.y)};
    const bool changed = w.keys_allowed != !asking;
    w.keys_allowed = !asking;
    w.protection.set(!asking, area);
    const Instant now = w.now();
    if (changed || !w.last_marked || now - *w.last_marked >= std::chrono::seconds(1)) {
        w.last_marked = now;
        if (w.protection.mark) w.protection.mark();
    }
}

void take_dropped(CustomerWindow& w, const UiState& s, const std::vector<std::string>& dropped) {
    if (dropped.empty()) return;
    if (!granted(s, ConsentKind::FileTransfer)) {
        LOG_INFO(kLogTarget, "kunden släppte filer utan att filöverföring godkänts");
        return;
    }
    for (const auto& path : dropped) {
        if (!path.empty() && std::filesystem::path(path).is_absolute()) {
            LOG_INFO(kLogTarget, "kunden skickar en fil", rlog::field("fil", path));
            send_window_command(w.commands, SessionCommand{SessionCommand::SendFile{path}});
        } else {
            LOG_DEBUG(kLogTarget, "släppt objekt utan sökväg, hoppas över", rlog::field("path", path));
        }
    }
}

// What the window remembers of the state between frames, brought up to date:
// answers sent, kinds taken back, when files came in or failed.
void note_state(CustomerWindow& w, const UiState& s) {
    if (s.pending_consents.empty()) {
        w.answered_kinds.clear();
        w.answered_questions.reset();
    } else if (w.answered_questions && *w.answered_questions != s.pending_consents) {
        w.answered_questions.reset();
    }
    if (!s.file_offer) w.answered_offer.reset();
    // A kind taken back is offered again only once the session has removed it.
    std::erase_if(w.withdrawn, [&](ConsentKind k) { return !granted(s, k); });
    if (s.received_files.size() != w.received_seen) {
        if (s.received_files.size() > w.received_seen) w.last_received_at = w.now();
        w.received_seen = s.received_files.size();
    }
    if (s.file_failures.size() != w.failures_seen) {
        if (s.file_failures.size() > w.failures_seen) w.last_failure_at = w.now();
        w.failures_seen = s.file_failures.size();
    }
}

void act_on_strip(CustomerWindow& w, skal::NativeWindow& native, const UiState& s,
                  const detail::StripActions& actions) {
    if (actions.cancel) send_window_command(w.commands, SessionCommand{SessionCommand::Cancel{}});
    if (actions.switch_technician) {
        w.switch_dialog_open = true;
        w.switch_code_text.clear();
        w.shared->modify([](UiState& u) { u.switch_error.reset(); });
    }
    if (actions.permissions) w.permissions_open = true;
    if (actions.minimise && w.strip_minimised == 0) {
        native.set_title(strip_status(s) + " -- Quarvell fjärrhjälp");
        native.set_minimised(true);
        w.strip_minimised = 1;
        LOG_INFO(kLogTarget, "kunden minimerade remsan");
    }
}

}  // namespace

WindowWaker::WindowWaker(std::shared_ptr<std::atomic<bool>> alive) {
    auto started = ravlon_grund::try_spawn_named("fonster-vackare", [this, alive] {
        while (!stop_.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            if (alive->load()) skal::request_repaint_from_any_thread();
        }
    });
    if (started) thread_ = std::move(*started);
}

WindowWaker::~WindowWaker() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
}

bool question_shown(const UiState& s, bool dialog_open) {
    return !s.pending_consents.empty() || (in_session(s) && s.file_offer.has_value()) || dialog_open;
}

bool compact_wanted(const UiState& s, bool dialog_open) {
    return s.pending_consents.empty() && in_session(s) && !s.file_offer && granted(s, ConsentKind::View) &&
           !dialog_open;
}

void restore_minimised(skal::NativeWindow& native, std::string_view reason) {
    if (!native.minimised()) return;
    LOG_INFO(kLogTarget, "tar fram det minimerade fönstret", rlog::field("varfor", std::string(reason)));
    native.set_minimised(false);
    native.focus();
}

FileOpener system_file_opener() {
    return [](const std::filesystem::path& path) {
        std::error_code ec;
        if (!std::filesystem::is_regular_file(path, ec)) return false;
        const std::string file = path.string();
        return ravlon_plattform::oppna::open_with_desktop(file, [file](int code) {
            if (code == 0)
                LOG_INFO(kLogTarget, "öppnade filen", rlog::field("fil", file));
            else
                LOG_WARN(kLogTarget, "kunde inte öppna filen", rlog::field("fil", file),
                         rlog::field("kod", static_cast<std::int64_t>(code)));
        });
    };
}

DownloadOpener system_download_opener() {
    return [](const std::string& address) {
        auto refused = [](int code) {
            LOG_WARN(kLogTarget, "kunde inte öppna nedladdningen", rlog::field("kod", static_cast<std::int64_t>(code)));
        };
        const bool started = ravlon_plattform::oppna::open_with_desktop(address, [refused](int code) {
            if (code == 0)
                LOG_INFO(kLogTarget, "öppnade nedladdningen i webbläsaren");
            else
                refused(code);
        });
        if (!started) refused(-1);
    };
}

Protection system_protection() {
    Protection p;
    p.set = [](bool keys_allowed, std::optional<std::pair<int, int>> area) {
        auto& settings = ravlon_input::input::protection_settings();
        {
            std::lock_guard lock(settings.mutex);
            settings.areas.clear();
            if (area) settings.areas.push_back({0, 0, area->first, area->second});
        }
        settings.keys_allowed.store(keys_allowed);
    };
    p.mark = [] {
        ravlon_input::input::mark_own_windows(static_cast<std::int32_t>(ravlon_plattform::processer::own_pid()));
    };
    return p;
}

FrameResult draw_window(CustomerWindow& w, skal::NativeWindow& native, const std::vector<std::string>& dropped) {
    // The clock and animations want a frame at least every 100 ms.
    tema::request_repaint(0.1);
    const UiState s = w.shared->snapshot();
    note_state(w, s);
    take_dropped(w, s, dropped);
    const bool busy = switch_busy(w);
    if (!in_session(s)) {
        if (!busy) w.switch_dialog_open = false;
        w.permissions_open = false;
    } else {
        w.code_text.clear();
    }
    keep_native_window(w, native, s, w.switch_dialog_open || w.permissions_open);

    FrameResult result;
    tema::WindowPainter painter;
    tema::Ui ui{painter};
    if (w.compact) {
        act_on_strip(w, native, s, detail::draw_strip(w, native, ui, s));
    } else {
        const bool footer = footer_shown(s);
        detail::draw_title_bar(w, native, ui, result);
        if (footer) detail::draw_footer(ui);
        detail::central_panel(w, ui, s, footer, busy, result);
    }
    follow_presentation(w, native, s);
    refresh_protection(w, s);
    return result;
}

FrameResult draw_window(CustomerWindow& w, skal::Frame& frame) {
    w.view_inside = frame.second_inside;
    return draw_window(w, frame.native, frame.input.dropped_files);
}

void close_customer_window_from_any_thread() { ravlon_fonster::skal::request_close_from_any_thread(); }

ravlon_grund::Result<void> show_customer_window(std::shared_ptr<SharedUiState> state, CommandSender sender,
                                                std::optional<ravlon_guest::visning::ViewState> view,
                                                bool new_code_offer, std::function<void()> display_lost) {
    namespace renderarval = ravlon_tema::renderarval;
    const auto renderer = renderarval::choose_renderer(renderarval::system_probes());
    const bool cpu = renderarval::drawn_with(renderer) == renderarval::Renderer::Cpu;
    auto alive = std::make_shared<std::atomic<bool>>(false);
    state->set_repaint([alive] {
        if (alive->load()) skal::request_repaint_from_any_thread();
    });
    std::optional<WindowWaker> waker;
    if (!cpu) waker.emplace(alive);

    auto window = std::make_unique<CustomerWindow>(state, std::move(sender));
    window->protection = system_protection();
    window->open_file = system_file_opener();
    window->open_download = system_download_opener();
    window->new_code_offer = new_code_offer;
    ImGuiContext* ctx = ImGui::CreateContext();
    ravlon_tema::tema::apply_theme(ctx);
    skal::WindowAttributes attrs;
    attrs.title = window_title();
    attrs.icon = skal::window_icon();
    // The window's state outlives the shell's run; the frames borrow it.
    auto creator = [w = window.get(), alive](ImGuiContext*) -> skal::App {
        alive->store(true);
        return [w, alive](skal::Frame& frame) {
            const auto r = draw_window(*w, frame);
            if (r.close || frame.input.close_requested) {
                alive->store(false);
                frame.close = true;
            }
        };
    };
    skal::RunOptions options;
    options.display_lost = std::move(display_lost);
    if (view)
        options.second = view_window(
            state, *view, window->commands.downgrade(), [w = window.get()] { return w->viewport_open; },
            [w = window.get()] { return w->inside_view; });
    auto result = skal::run(attrs, cpu ? skal::Drawing::Cpu : skal::Drawing::OpenGl, ctx, creator, options);
    alive->store(false);
    waker.reset();
    ImGui::DestroyContext(ctx);
    return result;
}

}  // namespace ravlon_guest::ui
