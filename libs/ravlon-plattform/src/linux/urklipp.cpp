#include "ravlon_plattform/urklipp.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "ravlon_grund/deskriptor.hpp"
#include "ravlon_grund/tecken.hpp"
#include "ravlon_grund/thread.hpp"
#include "xfel.hpp"

namespace ravlon_plattform::urklipp {
namespace {

using SteadyClock = std::chrono::steady_clock;

// How long the owner may take to start an answer, and then each step of a
// transfer in steps, before the clipboard counts as busy.
constexpr auto kAnswerBound = std::chrono::seconds(2);

std::string latin1_to_utf8(const std::string& in) {
    std::string out;
    out.reserve(in.size());
    for (unsigned char c : in) {
        if (c < 0x80)
            out.push_back(static_cast<char>(c));
        else {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// For readers that only take STRING: characters outside Latin-1, and broken
// sequences, become '?'.
std::string utf8_to_latin1(const std::string& in) {
    std::string out;
    out.reserve(in.size());
    ravlon_grund::tecken::for_each(
        in, [&out](char32_t cp, std::string_view) { out.push_back(cp < 0x100 ? static_cast<char>(cp) : '?'); });
    return out;
}

struct Atoms {
    Atom clipboard, utf8, string, text, targets, incr, property, atom;
};

// A text we send to another program in steps: the next step goes when the
// reader has deleted the property holding the last one.
struct Outgoing {
    std::shared_ptr<const std::string> data;
    Atom type = None;
    std::size_t offset = 0;
    bool finished = false;  // the empty closing step is out
    SteadyClock::time_point deadline;
};

// The read in progress, on the event thread.
struct Incoming {
    std::promise<ClipResult<std::optional<std::string>>> answer;
    std::size_t limit = 0;
    std::vector<Atom> targets;  // still to try, best first
    bool incr = false;
    // Above the limit in steps: the rest is only counted, not kept.
    std::optional<std::size_t> counted;
    Atom type = None;
    std::string data;
    SteadyClock::time_point deadline;
    std::uint64_t generation = 0;
    Window owner = None;
};

// A server that goes away (a crash, an ended session) fails every call with
// the reason and ends the event thread, not the process.
class XSelection final : public Selection {
public:
    XSelection(Display* dpy, ravlon_grund::OwnedFd wake_read, ravlon_grund::OwnedFd wake_write)
        : dpy_(dpy), wake_read_(std::move(wake_read)), wake_write_(std::move(wake_write)) {
        io_.watch(dpy_);
    }

    // Fails when the display has no XFixes or is gone already.
    ravlon_grund::Result<void> start() {
        int error_base = 0;
        const bool xfixes = XFixesQueryExtension(dpy_, &xfixes_event_base_, &error_base) != 0;
        if (io_.broken()) return ravlon_grund::fail(xfel::kServerGone);
        if (!xfixes) return ravlon_grund::fail("skärmen saknar XFixes");
        atoms_.clipboard = XInternAtom(dpy_, "CLIPBOARD", False);
        atoms_.utf8 = XInternAtom(dpy_, "UTF8_STRING", False);
        atoms_.string = XA_STRING;
        atoms_.text = XInternAtom(dpy_, "TEXT", False);
        atoms_.targets = XInternAtom(dpy_, "TARGETS", False);
        atoms_.incr = XInternAtom(dpy_, "INCR", False);
        atoms_.property = XInternAtom(dpy_, "RAVLON_URKLIPP", False);
        atoms_.atom = XA_ATOM;
        XSetWindowAttributes attributes{};
        attributes.event_mask = PropertyChangeMask;
        window_ = XCreateWindow(dpy_, DefaultRootWindow(dpy_), -10, -10, 1, 1, 0, 0, InputOnly, CopyFromParent,
                                CWEventMask, &attributes);
        XFixesSelectSelectionInput(dpy_, DefaultRootWindow(dpy_), atoms_.clipboard,
                                   XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                       XFixesSelectionClientCloseNotifyMask);
        long max_request = XExtendedMaxRequestSize(dpy_);
        if (max_request == 0) max_request = XMaxRequestSize(dpy_);
        // Units of four bytes, less room for the request's own header.
        std::size_t server_limit = static_cast<std::size_t>(max_request) * 4 - 100;
        chunk_ = std::min(server_limit, kLargestSingleTransfer);
        XFlush(dpy_);
        if (io_.broken()) return ravlon_grund::fail(xfel::kServerGone);
        thread_ = ravlon_grund::spawn_named("urklippsagare", [this] { run(); });
        return {};
    }

    ~XSelection() override {
        if (thread_.joinable()) {
            post([this] { stopping_ = true; });
            thread_.join();  // it closes the display
        } else {
            close_display();
        }
    }

    XSelection(const XSelection&) = delete;
    XSelection& operator=(const XSelection&) = delete;

    ClipResult<std::optional<std::string>> read_text(std::size_t limit) override {
        if (io_.broken()) return tl::unexpected(closed());
        auto incoming = std::make_shared<Incoming>();
        incoming->limit = limit;
        auto future = incoming->answer.get_future();
        if (!post([this, incoming] { start_read(incoming); })) return tl::unexpected(closed());
        return future.get();
    }

    ClipResult<void> write_text(std::string text) override {
        if (io_.broken()) return tl::unexpected(closed());
        auto data = std::make_shared<const std::string>(std::move(text));
        auto answer = std::make_shared<std::promise<ClipResult<void>>>();
        auto future = answer->get_future();
        if (!post([this, data, answer] { answer->set_value(take_ownership(data)); })) return tl::unexpected(closed());
        return future.get();
    }

    // Asks the server, so that a lost clipboard or a lost server shows at once.
    bool owns() override {
        if (io_.broken()) return false;
        auto answer = std::make_shared<std::promise<bool>>();
        auto future = answer->get_future();
        const bool posted = post([this, answer] {
            XSync(dpy_, False);
            handle_queued();
            answer->set_value(owned_ != nullptr && !io_.broken());
        });
        return posted && future.get();
    }

private:
    // Why the event thread takes no more jobs.
    Failure closed() const {
        return Failure{Failure::Kind::System, 0, io_.broken() ? xfel::kServerGone : "urklippet stängdes"};
    }

    // Runs `job` on the event thread, which alone touches the display; false
    // when that thread has ended.
    bool post(std::function<void()> job) {
        {
            std::lock_guard lock(jobs_mutex_);
            if (closed_) return false;
            jobs_.push_back(std::move(job));
        }
        char byte = 1;
        [[maybe_unused]] auto n = ::write(wake_write_.get(), &byte, 1);
        return true;
    }

    // Ends when asked to or when the server is gone: a broken connection
    // would wake the poll at once, forever.
    void run() {
        while (!stopping_ && !io_.broken()) {
            run_jobs();
            while (!stopping_ && XPending(dpy_) > 0) {
                XEvent event;
                XNextEvent(dpy_, &event);
                handle(event);
            }
            check_deadlines();
            XFlush(dpy_);
            if (stopping_ || io_.broken()) break;
            pollfd fds[2] = {{ConnectionNumber(dpy_), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
            // Wakes at least every tenth of a second to end transfers whose
            // reader went silent.
            ::poll(fds, 2, 100);
            if (fds[1].revents & POLLIN) {
                char buf[64];
                [[maybe_unused]] auto n = ::read(wake_read_.get(), buf, sizeof buf);
            }
        }
        {
            std::lock_guard lock(jobs_mutex_);
            closed_ = true;
        }
        // Those posted before the close still get their answer.
        run_jobs();
        if (reading_) finish_read(tl::unexpected(closed()));
        // Here, not in the destructor: a broken connection stays locked to
        // the thread that met the break.
        close_display();
    }

    void close_display() {
        if (window_ != None) XDestroyWindow(dpy_, window_);
        XCloseDisplay(dpy_);
    }

    // Events Xlib has already read from the connection.
    void handle_queued() {
        while (XEventsQueued(dpy_, QueuedAlready) > 0) {
            XEvent event;
            XNextEvent(dpy_, &event);
            handle(event);
        }
    }

    void run_jobs() {
        std::deque<std::function<void()>> jobs;
        {
            std::lock_guard lock(jobs_mutex_);
            jobs.swap(jobs_);
        }
        for (auto& job : jobs) job();
    }

    void handle(XEvent& event) {
        if (event.type == xfixes_event_base_ + XFixesSelectionNotify) {
            ++generation_;
            return;
        }
        switch (event.type) {
            case SelectionRequest: serve(event.xselectionrequest); break;
            case SelectionClear:
                if (event.xselectionclear.selection == atoms_.clipboard) owned_.reset();
                break;
            case SelectionNotify: on_selection_notify(event.xselection); break;
            case PropertyNotify: on_property(event.xproperty); break;
            default: break;
        }
    }

    // ---------------------------------------------------------------- writing

    ClipResult<void> take_ownership(std::shared_ptr<const std::string> data) {
        xfel::Trap trap;
        XSetSelectionOwner(dpy_, atoms_.clipboard, window_, CurrentTime);
        Window owner = XGetSelectionOwner(dpy_, atoms_.clipboard);
        if (io_.broken()) return tl::unexpected(closed());
        if (trap.any() || owner != window_)
            return tl::unexpected(Failure{Failure::Kind::System, 0, "kunde inte ta urklippet"});
        owned_ = std::move(data);
        return {};
    }

    void serve(const XSelectionRequestEvent& request) {
        XSelectionEvent answer{};
        answer.type = SelectionNotify;
        answer.display = request.display;
        answer.requestor = request.requestor;
        answer.selection = request.selection;
        answer.target = request.target;
        answer.time = request.time;
        // Old clients name no property; the target's name serves then.
        Atom property = request.property == None ? request.target : request.property;
        answer.property = None;
        xfel::Trap trap;
        if (owned_ && request.selection == atoms_.clipboard) {
            if (request.target == atoms_.targets) {
                Atom offered[] = {atoms_.targets, atoms_.utf8, atoms_.string, atoms_.text};
                XChangeProperty(dpy_, request.requestor, property, atoms_.atom, 32, PropModeReplace,
                                reinterpret_cast<unsigned char*>(offered), 4);
                answer.property = property;
            } else if (request.target == atoms_.utf8 || request.target == atoms_.text) {
                send_text(request.requestor, property, atoms_.utf8, owned_);
                answer.property = property;
            } else if (request.target == atoms_.string) {
                send_text(request.requestor, property, atoms_.string,
                          std::make_shared<const std::string>(utf8_to_latin1(*owned_)));
                answer.property = property;
            }
        }
        XSendEvent(dpy_, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&answer));
        XFlush(dpy_);
    }

    void send_text(Window requestor, Atom property, Atom type, std::shared_ptr<const std::string> data) {
        if (data->size() <= chunk_) {
            XChangeProperty(dpy_, requestor, property, type, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(data->data()), static_cast<int>(data->size()));
            return;
        }
        // In steps: announce the size; each deletion of the property by the
        // reader asks for the next step, an empty one ends it.
        XSelectInput(dpy_, requestor, PropertyChangeMask);
        long size = static_cast<long>(data->size());
        XChangeProperty(dpy_, requestor, property, atoms_.incr, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&size), 1);
        outgoing_[{requestor, property}] = Outgoing{std::move(data), type, 0, false, SteadyClock::now() + kAnswerBound};
    }

    void next_step(Window requestor, Atom property) {
        auto it = outgoing_.find({requestor, property});
        if (it == outgoing_.end()) return;
        Outgoing& out = it->second;
        xfel::Trap trap;
        if (out.finished) {
            outgoing_.erase(it);
            XSelectInput(dpy_, requestor, NoEventMask);
            return;
        }
        std::size_t n = std::min(chunk_, out.data->size() - out.offset);
        XChangeProperty(dpy_, requestor, property, out.type, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(out.data->data() + out.offset), static_cast<int>(n));
        out.offset += n;
        out.finished = n == 0;
        out.deadline = SteadyClock::now() + kAnswerBound;
        XFlush(dpy_);
        if (trap.any()) outgoing_.erase(it);  // the reader went away
    }

    // ---------------------------------------------------------------- reading

    void start_read(std::shared_ptr<Incoming> incoming) {
        if (reading_) {
            incoming->answer.set_value(tl::unexpected(Failure{Failure::Kind::Busy, 0, {}}));
            return;
        }
        // The round trip brings in every owner change the server sent before
        // its answer; handled here, none of them is missed by the checks below.
        Window owner = XGetSelectionOwner(dpy_, atoms_.clipboard);
        handle_queued();
        if (io_.broken()) {
            incoming->answer.set_value(tl::unexpected(closed()));
            return;
        }
        if (owned_) {
            incoming->answer.set_value(limited(*owned_, incoming->limit));
            return;
        }
        // The same owner, and no change since the last read: no need to ask it again.
        if (cache_ && cache_generation_ == generation_ && cache_owner_ == owner) {
            incoming->answer.set_value(limited_cached(incoming->limit));
            return;
        }
        if (owner == None) {
            cache_ = Cached{};
            cache_generation_ = generation_;
            cache_owner_ = owner;
            incoming->answer.set_value(std::optional<std::string>{});
            return;
        }
        incoming->owner = owner;
        incoming->targets = {atoms_.utf8, atoms_.string, atoms_.text};
        incoming->generation = generation_;
        reading_ = std::move(incoming);
        request_next_target();
    }

    ClipResult<std::optional<std::string>> limited(const std::string& text, std::size_t limit) {
        if (text.size() > limit) return tl::unexpected(Failure{Failure::Kind::TooLarge, text.size(), {}});
        return std::optional<std::string>(text);
    }

    ClipResult<std::optional<std::string>> limited_cached(std::size_t limit) {
        if (cache_->too_large) return tl::unexpected(Failure{Failure::Kind::TooLarge, cache_->too_large, {}});
        if (!cache_->text) return std::optional<std::string>{};
        return limited(*cache_->text, limit);
    }

    void request_next_target() {
        if (reading_->targets.empty()) {
            // The owner offers no text.
            cache_ = Cached{};
            cache_generation_ = reading_->generation;
            cache_owner_ = reading_->owner;
            finish_read(std::optional<std::string>{});
            return;
        }
        Atom target = reading_->targets.front();
        reading_->targets.erase(reading_->targets.begin());
        XDeleteProperty(dpy_, window_, atoms_.property);
        XConvertSelection(dpy_, atoms_.clipboard, target, atoms_.property, window_, CurrentTime);
        reading_->deadline = SteadyClock::now() + kAnswerBound;
        XFlush(dpy_);
    }

    void on_selection_notify(const XSelectionEvent& event) {
        if (!reading_ || event.selection != atoms_.clipboard || event.requestor != window_) return;
        if (event.property == None) {
            request_next_target();
            return;
        }
        if (auto size = property_size(); size > reading_->limit) return refuse_too_large(size);
        auto chunk = take_property();
        if (!chunk) return fail_read(Failure::Kind::System, "kunde inte läsa urklippet");
        if (chunk->first == atoms_.incr) {
            // The announced size is a lower bound: refuse early what is surely too large.
            if (chunk->second.size() >= sizeof(long)) {
                long announced = 0;
                std::memcpy(&announced, chunk->second.data(), sizeof(long));
                if (announced > 0 && static_cast<std::size_t>(announced) > reading_->limit)
                    return refuse_too_large(static_cast<std::size_t>(announced));
            }
            reading_->incr = true;
            reading_->deadline = SteadyClock::now() + kAnswerBound;
            return;  // deleting the property asked for the first step
        }
        reading_->type = chunk->first;
        reading_->data = std::move(chunk->second);
        complete_read();
    }

    void on_property(const XPropertyEvent& event) {
        if (event.state == PropertyDelete) {
            next_step(event.window, event.atom);
            return;
        }
        if (!reading_ || !reading_->incr || event.window != window_ || event.atom != atoms_.property) return;
        if (reading_->counted) return count_step();
        if (auto size = property_size(); reading_->data.size() + size > reading_->limit) {
            // The text is refused, but its steps are still taken to the end,
            // so that the refusal names the size the owner really had.
            reading_->counted = reading_->data.size();
            std::string().swap(reading_->data);
            return count_step();
        }
        auto chunk = take_property();
        if (!chunk) return fail_read(Failure::Kind::System, "kunde inte läsa urklippet");
        reading_->deadline = SteadyClock::now() + kAnswerBound;
        if (chunk->second.empty()) {
            complete_read();
            return;
        }
        reading_->type = chunk->first;
        reading_->data += chunk->second;
    }

    // One step of a text already too large: counted, then dropped; the empty
    // closing step ends the read with the whole size.
    void count_step() {
        auto chunk = take_property();
        if (!chunk) return fail_read(Failure::Kind::System, "kunde inte läsa urklippet");
        reading_->deadline = SteadyClock::now() + kAnswerBound;
        if (chunk->second.empty()) return refuse_too_large(*reading_->counted);
        *reading_->counted += chunk->second.size();
    }

    // An answer whose size is known at once is not fetched at all.
    void refuse_too_large(std::size_t seen) {
        note_too_large(seen);
        finish_read(tl::unexpected(Failure{Failure::Kind::TooLarge, seen, {}}));
    }

    // The size in bytes of our property, asked before it is fetched, so that
    // an oversized answer is never copied.
    std::size_t property_size() {
        xfel::Trap trap;
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* value = nullptr;
        XGetWindowProperty(dpy_, window_, atoms_.property, 0, 0, False, AnyPropertyType, &type, &format, &items, &after,
                           &value);
        if (value) XFree(value);
        return trap.any() ? 0 : static_cast<std::size_t>(after);
    }

    // Reads and deletes our property: its type and bytes.
    std::optional<std::pair<Atom, std::string>> take_property() {
        xfel::Trap trap;
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* value = nullptr;
        // The length is in four-byte units; ask for everything at once.
        int status = XGetWindowProperty(dpy_, window_, atoms_.property, 0, 0x7fffffff, True, AnyPropertyType, &type,
                                        &format, &items, &after, &value);
        if (status != Success || trap.any()) {
            if (value) XFree(value);
            return std::nullopt;
        }
        std::string bytes;
        if (value) {
            std::size_t unit = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
            bytes.assign(reinterpret_cast<const char*>(value), items * unit);
            XFree(value);
        }
        return std::pair{type, std::move(bytes)};
    }

    void complete_read() {
        std::string text = reading_->type == atoms_.string ? latin1_to_utf8(reading_->data)
                                                           : ravlon_grund::tecken::cleaned(reading_->data);
        cache_ = Cached{text, 0};
        cache_generation_ = reading_->generation;
        cache_owner_ = reading_->owner;
        finish_read(limited(text, reading_->limit));
    }

    void note_too_large(std::size_t seen) {
        cache_ = Cached{std::nullopt, seen};
        cache_generation_ = reading_->generation;
        cache_owner_ = reading_->owner;
    }

    void fail_read(Failure::Kind kind, std::string text) {
        finish_read(tl::unexpected(Failure{kind, 0, std::move(text)}));
    }

    void finish_read(ClipResult<std::optional<std::string>> result) {
        auto incoming = std::move(reading_);
        reading_.reset();
        XDeleteProperty(dpy_, window_, atoms_.property);
        incoming->answer.set_value(std::move(result));
    }

    void check_deadlines() {
        auto now = SteadyClock::now();
        if (reading_ && now > reading_->deadline) fail_read(Failure::Kind::Busy, {});
        for (auto it = outgoing_.begin(); it != outgoing_.end();) {
            if (now > it->second.deadline) {
                xfel::Trap trap;
                XSelectInput(dpy_, it->first.first, NoEventMask);
                it = outgoing_.erase(it);
            } else {
                ++it;
            }
        }
    }

    // Outlives XCloseDisplay, the event thread's or the destructor's.
    xfel::IoGuard io_;
    Display* dpy_;
    int xfixes_event_base_ = 0;
    ravlon_grund::OwnedFd wake_read_;
    ravlon_grund::OwnedFd wake_write_;
    Atoms atoms_{};
    Window window_ = None;
    std::size_t chunk_ = kLargestSingleTransfer;

    std::mutex jobs_mutex_;
    std::deque<std::function<void()>> jobs_;
    bool closed_ = false;  // the event thread has ended or is ending

    // Event thread only from here.
    bool stopping_ = false;
    std::shared_ptr<const std::string> owned_;
    std::map<std::pair<Window, Atom>, Outgoing> outgoing_;
    std::shared_ptr<Incoming> reading_;
    std::uint64_t generation_ = 0;
    // What the clipboard held at the last read, while no new owner came.
    struct Cached {
        std::optional<std::string> text;
        std::size_t too_large = 0;  // bytes seen of a text above the limit
    };
    std::optional<Cached> cache_;
    std::uint64_t cache_generation_ = 0;
    Window cache_owner_ = None;
    std::thread thread_;
};

}  // namespace

ravlon_grund::Result<std::unique_ptr<Selection>> Selection::open(const char* display_name) {
    xfel::install_handler();
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        return ravlon_grund::fail("kunde inte skapa en väckningskanal för urklippet");
    ravlon_grund::OwnedFd wake_read(fds[0]), wake_write(fds[1]);
    Display* dpy = XOpenDisplay(display_name);
    if (!dpy) return ravlon_grund::fail("kunde inte öppna skärmen för urklippet");
    // Watched from its first request on.
    auto selection = std::make_unique<XSelection>(dpy, std::move(wake_read), std::move(wake_write));
    if (auto started = selection->start(); !started) return tl::unexpected(std::move(started.error()));
    return std::unique_ptr<Selection>(std::move(selection));
}

}  // namespace ravlon_plattform::urklipp
