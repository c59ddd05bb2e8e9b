/*
 * Holds the customer window's state for both the session and the window. Every change goes through
 * modify, whose Guard holds the state mutex and marks the state poisoned if the change throws. The
 * repaint callback is copied out under its own mutex and called only after the state mutex is
 * free. Each session-step helper resets its group of fields in a single modify, so a reader never
 * sees the group half changed. The command-queue helpers wrap an unbounded many-sender queue,
 * which closes with its last full sender.
 */
#include "ui.hpp"

#include "panik.hpp"

namespace ravlon_guest::ui {

SharedUiState::SharedUiState(std::function<void()> repaint) : repaint_(std::move(repaint)) {}

void SharedUiState::set_repaint(std::function<void()> repaint) {
    std::lock_guard lock(repaint_mutex_);
    repaint_ = std::move(repaint);
}

// The callback is copied under repaint_mutex_ and called outside it, so a callback that calls
// set_repaint does not deadlock on the non-recursive mutex. An empty callback, the default until
// the window exists, is skipped.
void SharedUiState::repaint() {
    std::function<void()> r;
    {
        std::lock_guard lock(repaint_mutex_);
        r = repaint_;
    }
    if (r) r();
}

// The mutex is released before the panic, so a poisoned state never leaves it held;
// state_lock_poisoned does not return.
SharedUiState::Guard::Guard(SharedUiState& s) : s_(s), lock_(s.mutex_) {
    if (s_.poisoned_) {
        lock_.unlock();
        state_lock_poisoned();
    }
}

// Without done() the guard is being left by an exception. The destructor body runs before lock_ is
// destroyed, so poisoned_ is set while the mutex is still held.
SharedUiState::Guard::~Guard() {
    if (!ok_) s_.poisoned_ = true;
}

void state_lock_poisoned() { main::panic("tillståndslåset förgiftat"); }

std::string consent_question(ConsentKind kind) {
    switch (kind) {
        case ConsentKind::View: return "Vill du låta teknikern se din skärm?";
        case ConsentKind::Control: return "Vill du låta teknikern styra din mus och ditt tangentbord?";
        case ConsentKind::Clipboard: return "Vill du dela urklipp med teknikern?";
        case ConsentKind::FileTransfer: return "Vill du låta teknikern skicka och hämta filer?";
        case ConsentKind::SurviveReboot:
            return "Vill du låta teknikern starta om datorn och fortsätta hjälpa dig efteråt?";
        case ConsentKind::AllowRestart: return "Vill du låta teknikern starta om datorn om det behövs?";
    }
    return {};
}

UiState SharedUiState::snapshot() const {
    return read([](const UiState& s) { return s; });
}

void SharedUiState::set_window_state(WindowState w) {
    modify([&](UiState& s) { s.window_state = std::move(w); });
}

// granted_consents, received files and joined are not touched, so consents survive the change of
// technician.
void SharedUiState::begin_new_technician() {
    modify([](UiState& s) {
        s.window_state = WindowState{WindowState::Connecting{}};
        s.operator_name.clear();
        s.organization.clear();
        s.case_reference.reset();
        s.pending_consents.clear();
        s.file_offer.reset();
        s.switch_error.reset();
        s.view_paused = false;
        s.presenting = false;
        s.presentation_control = false;
        s.reconnect_deadline.reset();
    });
}

// Unlike begin_new_technician, the operator's name, organisation, view and presentation flags
// stay.
void SharedUiState::begin_reconnect(Instant deadline, std::chrono::seconds window) {
    modify([&](UiState& s) {
        s.window_state = WindowState{WindowState::Connecting{}};
        s.reconnect_deadline = deadline;
        s.reconnect_window = window;
        s.pending_consents.clear();
        s.file_offer.reset();
    });
}

// Unlike the two begin_ helpers, this also drops the consents already granted.
void SharedUiState::show_connect_error(std::string text, bool client_too_old) {
    modify([&](UiState& s) {
        s.window_state = WindowState{WindowState::Failed{std::move(text)}};
        s.client_too_old = client_too_old;
        s.pending_consents.clear();
        s.granted_consents.clear();
    });
}

std::pair<CommandSender, CommandReceiver> command_queue() { return ravlon_grund::unbounded_queue<SessionCommand>(); }

// The upgrade lasts only for this send, so the weak sender never holds the queue open; a failed
// upgrade or send both give false.
bool send_weak(const WeakCommandSender& sender, SessionCommand command) {
    auto strong = sender.upgrade();
    return strong && strong->send(std::move(command));
}

void send_window_command(CommandSender& sender, SessionCommand command) { (void)sender.send(std::move(command)); }

}  // namespace ravlon_guest::ui
