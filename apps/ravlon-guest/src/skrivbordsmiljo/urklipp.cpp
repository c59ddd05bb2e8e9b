#include "skrivbordsmiljo/urklipp.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include <boost/asio/co_spawn.hpp>

#include "ravlon_grund/log.hpp"

namespace ravlon_guest::skrivbordsmiljo {

namespace {

namespace asio = boost::asio;
namespace rlog = ravlon_grund::log;
namespace proto = ravlon_proto::proto;
namespace sl = ravlon_guest::styrloop;
namespace delning = ravlon_clipboard::delning;
using ravlon_grund::Result;

constexpr std::string_view kLogTarget = "ravlon_guest::main";

// One wait of the clipboard watcher for the executor, ended by the result or
// by the task's abort: the abort runs on the executor, which would otherwise
// wait for the send it is blocking.
struct ClipboardGate {
    std::mutex mutex;
    std::condition_variable done;
    bool aborted = false;

    void abort() {
        {
            std::lock_guard lock(mutex);
            aborted = true;
        }
        done.notify_all();
    }
};

struct PendingSend {
    std::optional<Result<void>> result;
};

class ClipboardTask final : public sl::Task {
public:
    ClipboardTask(std::shared_ptr<ClipboardGate> gate, std::unique_ptr<delning::WatcherThread> watcher)
        : gate_(std::move(gate)), watcher_(std::move(watcher)) {}
    ~ClipboardTask() override { abort(); }
    void abort() override {
        gate_->abort();
        watcher_->stop();
    }

private:
    std::shared_ptr<ClipboardGate> gate_;
    std::unique_ptr<delning::WatcherThread> watcher_;
};

}  // namespace

// The connection's control channel while the connection lasts; the watcher's
// sends look it up on the session's executor, so a send after the connection
// has gone finds none.
class ConnectionClipboard::Link {
public:
    explicit Link(sl::ControlChannel& channel) : channel_(&channel) {}
    void clear() {
        std::lock_guard lock(mutex_);
        channel_ = nullptr;
    }
    sl::ControlChannel* current() const {
        std::lock_guard lock(mutex_);
        return channel_;
    }

private:
    mutable std::mutex mutex_;
    sl::ControlChannel* channel_;
};

namespace {

// Runs on the session's executor: the channel is looked up there, where the
// connection's clipboard clears it, and a send queued before the task's abort
// (which also runs there) sends nothing.
asio::awaitable<Result<void>> send_on_control(std::shared_ptr<ClipboardGate> gate,
                                              std::shared_ptr<ConnectionClipboard::Link> link,
                                              proto::GuestMessage message) {
    {
        std::lock_guard lock(gate->mutex);
        if (gate->aborted) co_return ravlon_grund::fail("urklippsbevakningen är stoppad");
    }
    auto* channel = link->current();
    if (!channel) co_return ravlon_grund::fail("styrkanalen är stängd");
    co_return co_await channel->send(message);
}

}  // namespace

ConnectionClipboard::ConnectionClipboard(const sl::ConnectionParts& parts, std::shared_ptr<ui::SharedUiState> ui,
                                         ProcessClipboard& desktop)
    : executor_(parts.executor), ui_(std::move(ui)), desktop_(desktop) {
    if (ui_ && parts.transport) link_ = std::make_shared<Link>(parts.technician);
}

ConnectionClipboard::~ConnectionClipboard() {
    if (link_) link_->clear();
}

delning::Clipboard* ConnectionClipboard::desktop_clipboard() {
    if (!desktop_.opened) {
        desktop_.opened = true;
        if (auto opened = delning::open_desktop_clipboard(nullptr))
            desktop_.clipboard = std::move(*opened);
        else
            LOG_WARN(kLogTarget, "inget urklipp", rlog::field("fel", opened.error().display()));
    }
    return desktop_.clipboard.get();
}

sl::TaskPtr ConnectionClipboard::start_watcher() {
    if (!link_) {
        LOG_WARN(kLogTarget, "ingen styrkanal, urklippsdelningen startar inte");
        return nullptr;
    }
    if (!desktop_clipboard()) return nullptr;
    auto gate = std::make_shared<ClipboardGate>();
    delning::WatcherPorts ports{
        .consent_given =
            [ui = ui_] {
                return ui->read([](const ui::UiState& s) {
                    return std::find(s.granted_consents.begin(), s.granted_consents.end(),
                                     proto::ConsentKind::Clipboard) != s.granted_consents.end();
                });
            },
        .view_paused = [ui = ui_] { return ui->read([](const ui::UiState& s) { return s.view_paused; }); },
        .send = [gate, executor = executor_,
                 link = link_](const proto::ClipboardMessage& m) -> tl::expected<void, delning::SendFailure> {
            proto::GuestMessage g = proto::guest::Clipboard{m};
            proto::Bytes encoded;
            proto::encode_guest_message(g, encoded);
            const bool too_large = encoded.size() > proto::kDataChannelCeiling;
            auto pending = std::make_shared<PendingSend>();
            asio::co_spawn(executor, send_on_control(gate, link, std::move(g)),
                           [gate, pending](std::exception_ptr e, Result<void> r) {
                               {
                                   std::lock_guard lock(gate->mutex);
                                   pending->result =
                                       e ? Result<void>(ravlon_grund::fail("sändningen avbröts")) : std::move(r);
                               }
                               gate->done.notify_all();
                           });
            std::unique_lock lock(gate->mutex);
            gate->done.wait(lock, [&] { return gate->aborted || pending->result.has_value(); });
            if (!pending->result) return tl::unexpected(delning::SendFailure{false, ravlon_grund::Error("avbruten")});
            if (*pending->result) return {};
            return tl::unexpected(delning::SendFailure{too_large, pending->result->error()});
        }};
    auto watcher = std::make_unique<delning::WatcherThread>(desktop_.clipboard, desktop_.state, std::move(ports));
    return std::make_unique<ClipboardTask>(std::move(gate), std::move(watcher));
}

void ConnectionClipboard::receive(const proto::ClipboardMessage& message) {
    // Outside a session nothing is shared, either way.
    if (!ui_) {
        LOG_DEBUG(kLogTarget, "inget urklipp i den här sessionen, texten kastas");
        return;
    }
    auto text = delning::receive_clipboard_message(message, assembly_);
    if (!text) return;
    if (auto* clipboard = desktop_clipboard()) (void)delning::write_clipboard_text(*clipboard, *desktop_.state, *text);
}

}  // namespace ravlon_guest::skrivbordsmiljo
