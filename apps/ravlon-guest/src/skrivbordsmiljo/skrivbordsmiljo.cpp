#include "skrivbordsmiljo/skrivbordsmiljo.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>

#include <boost/asio/co_spawn.hpp>

#include "agent/agent.hpp"
#include "aterkomst.hpp"
#include "skrivbordsmiljo/indatauppgift.hpp"
#include "ravlon_grund/log.hpp"
#include "ravlon_plattform/skarmar.hpp"
#include "ravlon_plattform/system.hpp"
#include "skrivbordsmiljo/skrivbord.hpp"
#include "skrivbordsmiljo/stromlage.hpp"
#include "styrloop/styrloop.hpp"

namespace ravlon_guest::skrivbordsmiljo {

namespace {

namespace asio = boost::asio;
namespace log = ravlon_grund::log;
namespace proto = ravlon_proto::proto;
using ravlon_grund::Result;

constexpr std::string_view kLogTarget = "ravlon_guest::main";

namespace delning = ravlon_clipboard::delning;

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

// Runs on the session's executor: the channel is looked up there, where the
// peer port sets and clears it, and a send queued before the task's abort
// (which also runs there) sends nothing.
asio::awaitable<Result<void>> send_on_control(std::shared_ptr<ClipboardGate> gate, std::shared_ptr<ControlLink> link,
                                              proto::GuestMessage message) {
    {
        std::lock_guard lock(gate->mutex);
        if (gate->aborted) co_return ravlon_grund::fail("urklippsbevakningen är stoppad");
    }
    auto* channel = link->current();
    if (!channel) co_return ravlon_grund::fail("styrkanalen är stängd");
    co_return co_await channel->send(message);
}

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

// ------------------------------------------------------------ this machine

LinuxDesktop::LinuxDesktop() : prompt_(ravlon_plattform::forhojning::desktop_prompt()) {}

LinuxDesktop::LinuxDesktop(FileTaskSettings files)
    : files_(std::move(files)), prompt_(ravlon_plattform::forhojning::desktop_prompt()) {}

LinuxDesktop::LinuxDesktop(std::unique_ptr<ravlon_plattform::forhojning::ElevationPrompt> prompt)
    : prompt_(std::move(prompt)) {}

sl::Environment& LinuxDesktop::environment() { return linux_environment(); }

sl::TaskPtr LinuxDesktop::start_input(bool agent, const sl::InputFeed& feed) {
    // Made on the injecting thread: its connection to the display is its own.
    auto filter = [] { return ravlon_input::input::new_input_filter(); };
    if (agent) return main::start_agent_input_task(feed, filter);
    return main::start_input_task(feed, helper_, filter);
}

asio::awaitable<void> LinuxDesktop::request_input_helper(sl::ControlChannel& technician) {
    auto notice = elevated::request_input_helper(helper_, *prompt_);
    if (!notice) co_return;
    const proto::GuestMessage message = proto::guest::Notice{std::move(*notice)};
    (void)co_await technician.send(message);
}

Result<std::vector<proto::MonitorInfo>> LinuxDesktop::list_monitors() { return list_x_monitors(); }

sl::TaskPtr LinuxDesktop::start_file_task(ravlon_grund::Receiver<bool> answers,
                                          ravlon_grund::Receiver<std::filesystem::path> files,
                                          std::shared_ptr<sl::ProgressSlot> progress) {
    auto channel = files_ && files_->link ? files_->link->current() : std::nullopt;
    if (!channel) {
        LOG_WARN(kLogTarget, "ingen filkanal, filöverföringen startar inte");
        return nullptr;
    }
    auto parts = transfer::make_parts(files_->executor, *channel, files_->ui, std::move(answers), std::move(files),
                                      std::move(progress));
    if (files_->customer) return som_kunden::start_customer_thread(files_->executor, std::move(parts), files_->customer);
    auto running = transfer::run_file_channel(std::move(parts), files_->home);
    return std::make_unique<transfer::SpawnedTask>(files_->executor, std::move(running));
}

void ControlLink::set(sl::ControlChannel& channel) {
    std::lock_guard lock(mutex_);
    channel_ = &channel;
}

void ControlLink::clear() {
    std::lock_guard lock(mutex_);
    channel_ = nullptr;
}

sl::ControlChannel* ControlLink::current() const {
    std::lock_guard lock(mutex_);
    return channel_;
}

delning::Clipboard* LinuxDesktop::desktop_clipboard() {
    if (!clipboard_opened_) {
        clipboard_opened_ = true;
        if (auto opened = delning::open_desktop_clipboard(nullptr)) clipboard_ = std::move(*opened);
        else LOG_WARN(kLogTarget, "inget urklipp", log::field("fel", opened.error().display()));
    }
    return clipboard_.get();
}

sl::TaskPtr LinuxDesktop::start_clipboard_watcher() {
    if (!clipboard_settings_ || !clipboard_settings_->control) {
        LOG_WARN(kLogTarget, "ingen styrkanal, urklippsdelningen startar inte");
        return nullptr;
    }
    if (!desktop_clipboard()) return nullptr;
    auto gate = std::make_shared<ClipboardGate>();
    const ClipboardSettings& settings = *clipboard_settings_;
    delning::WatcherPorts ports{
        .consent_given =
            [ui = settings.ui] {
                return ui->read([](const ui::UiState& s) {
                    return std::find(s.granted_consents.begin(), s.granted_consents.end(),
                                     proto::ConsentKind::Clipboard) != s.granted_consents.end();
                });
            },
        .view_paused = [ui = settings.ui] { return ui->read([](const ui::UiState& s) { return s.view_paused; }); },
        .send = [gate, executor = settings.executor,
                 link = settings.control](const proto::ClipboardMessage& m) -> tl::expected<void, delning::SendFailure> {
            proto::GuestMessage g = proto::guest::Clipboard{m};
            proto::Bytes encoded;
            proto::encode_guest_message(g, encoded);
            const bool too_large = encoded.size() > proto::kDataChannelCeiling;
            auto pending = std::make_shared<PendingSend>();
            asio::co_spawn(executor, send_on_control(gate, link, std::move(g)),
                           [gate, pending](std::exception_ptr e, Result<void> r) {
                               {
                                   std::lock_guard lock(gate->mutex);
                                   pending->result = e ? Result<void>(ravlon_grund::fail("sändningen avbröts"))
                                                       : std::move(r);
                               }
                               gate->done.notify_all();
                           });
            std::unique_lock lock(gate->mutex);
            gate->done.wait(lock, [&] { return gate->aborted || pending->result.has_value(); });
            if (!pending->result) return tl::unexpected(delning::SendFailure{false, ravlon_grund::Error("avbruten")});
            if (*pending->result) return {};
            return tl::unexpected(delning::SendFailure{too_large, pending->result->error()});
        }};
    auto watcher = std::make_unique<delning::WatcherThread>(clipboard_, clipboard_state_, std::move(ports));
    return std::make_unique<ClipboardTask>(std::move(gate), std::move(watcher));
}

void LinuxDesktop::receive_clipboard(const proto::ClipboardMessage& message) {
    // Outside a session nothing is shared, either way.
    if (!clipboard_settings_) {
        LOG_DEBUG(kLogTarget, "inget urklipp i den här sessionen, texten kastas");
        return;
    }
    auto text = delning::receive_clipboard_message(message, clipboard_assembly_);
    if (!text) return;
    if (auto* clipboard = desktop_clipboard()) (void)delning::write_clipboard_text(*clipboard, *clipboard_state_, *text);
}

std::optional<std::string> LinuxEnvironment::computer_name() {
    if (auto host = ravlon_plattform::system::host_name()) return host;
    if (const char* v = std::getenv("COMPUTERNAME")) return std::string(v);
    return std::nullopt;
}

bool LinuxEnvironment::no_elevation() { return std::getenv("RAVLON_INGEN_FORHOJNING") != nullptr; }

bool LinuxEnvironment::shutting_down() { return agent::system_is_shutting_down(sim_); }

proto::Stromlage LinuxEnvironment::power_state() { return stromlage::current_power_state(); }

skrivbord::LockKeys LinuxEnvironment::lock_keys() { return skrivbord::key_toggled(); }

sl::Instant LinuxEnvironment::now() { return sl::Clock::now(); }

std::uint64_t LinuxEnvironment::unix_now() { return reboot::unix_now(); }

sl::Environment& linux_environment() {
    static LinuxEnvironment env;
    return env;
}

Result<std::vector<proto::MonitorInfo>> list_x_monitors() {
    auto layout = ravlon_plattform::skarmar::read_layout();
    if (!layout) return tl::unexpected(layout.error());
    std::vector<proto::MonitorInfo> list;
    for (auto& monitor : layout->monitors) {
        proto::MonitorInfo m;
        m.index = static_cast<std::uint32_t>(list.size());
        m.name = std::move(monitor.name);
        m.width = monitor.width;
        m.height = monitor.height;
        m.left = monitor.left;
        m.top = monitor.top;
        m.primary = monitor.primary;
        list.push_back(std::move(m));
    }
    if (list.empty()) {
        // A server without RandR outputs (some virtual ones) still has its screen.
        proto::MonitorInfo m;
        m.name = "screen";
        m.width = layout->screen_width;
        m.height = layout->screen_height;
        m.primary = true;
        list.push_back(std::move(m));
    }
    return list;
}

}  // namespace ravlon_guest::skrivbordsmiljo
