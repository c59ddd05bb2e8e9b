#include "skrivbordsmiljo/skrivbordsmiljo.hpp"

#include <cstdlib>

#include "aterkomst.hpp"
#include "reboot.hpp"
#include "ravlon_plattform/monitorer.hpp"
#include "ravlon_plattform/system.hpp"
#include "ravlon_transport/peer/peer.hpp"
#include "skrivbordsmiljo/indatauppgift.hpp"
#include "skrivbordsmiljo/skarm.hpp"
#include "skrivbordsmiljo/skrivbord.hpp"
#include "skrivbordsmiljo/stromlage.hpp"

namespace ravlon_guest::skrivbordsmiljo {

namespace {

namespace asio = boost::asio;
namespace proto = ravlon_proto::proto;
using ravlon_grund::Result;

// The capabilities for one connection, each its own class.
class LinuxConnection final : public sl::ConnectionDesktop {
public:
    LinuxConnection(const sl::ConnectionParts& parts, const std::optional<FileTaskSettings>& files,
                    ProcessClipboard& clipboard, ravlon_plattform::forhojning::ElevationPrompt& prompt,
                    visning::ViewState view, std::optional<visning::PictureSink> pictures)
        : screen_(parts),
          view_(view_peer_of(parts), std::move(view), std::move(pictures)),
          input_(prompt, files ? files->ui : nullptr),
          clipboard_(parts, files ? files->ui : nullptr, clipboard),
          files_(parts, files) {}

    sl::Environment& environment() override { return linux_environment(); }
    Result<std::vector<proto::MonitorInfo>> list_monitors() override { return list_x_monitors(); }

    sl::StartedStream start_stream(const sl::StreamStart& start) override { return screen_.start_stream(start); }

    sl::TaskPtr start_input(bool agent, const sl::InputFeed& feed) override { return input_.start_input(agent, feed); }
    asio::awaitable<void> request_input_helper(sl::ControlChannel& technician) override {
        return input_.request_input_helper(technician);
    }

    sl::TaskPtr start_clipboard_watcher() override { return clipboard_.start_watcher(); }
    void receive_clipboard(const proto::ClipboardMessage& message) override { clipboard_.receive(message); }

    sl::TaskPtr start_file_task(ravlon_grund::Receiver<bool> answers,
                                ravlon_grund::Receiver<std::filesystem::path> files,
                                std::shared_ptr<sl::ProgressSlot> progress) override {
        return files_.start_task(std::move(answers), std::move(files), std::move(progress));
    }

    void reset_view() override { view_.reset_view(); }
    sl::TaskPtr start_tile_receiver() override { return view_.start_tile_receiver(); }
    sl::TaskPtr start_video_receiver() override { return view_.start_video_receiver(); }
    void set_cursor_shape(const proto::CursorUpdate& update) override { view_.set_cursor_shape(update); }
    void request_view_keyframe() override { view_.request_keyframe(); }

private:
    static std::optional<visning::ViewPeer> view_peer_of(const sl::ConnectionParts& parts) {
        if (!parts.transport) return std::nullopt;
        const auto& c = *parts.transport;
        return visning::ViewPeer{parts.executor, c.pc, c.video.queue, c.control.channel};
    }

    ConnectionScreen screen_;
    ConnectionView view_;
    ConnectionInput input_;
    ConnectionClipboard clipboard_;
    ConnectionFiles files_;
};

}  // namespace

// ------------------------------------------------------------ this machine

LinuxDesktop::LinuxDesktop()
    : prompt_(ravlon_plattform::forhojning::desktop_prompt()), view_(visning::new_view_state()) {}

LinuxDesktop::LinuxDesktop(DesktopSettings settings)
    : files_(std::move(settings.files)),
      prompt_(settings.prompt ? std::move(settings.prompt) : ravlon_plattform::forhojning::desktop_prompt()),
      view_(settings.view ? std::move(settings.view) : visning::new_view_state()),
      pictures_(std::move(settings.pictures)) {}

std::unique_ptr<sl::ConnectionDesktop> LinuxDesktop::for_connection(const sl::ConnectionParts& parts) {
    return std::make_unique<LinuxConnection>(parts, files_, clipboard_, *prompt_, view_, pictures_);
}

std::optional<std::string> LinuxEnvironment::computer_name() {
    if (auto host = ravlon_plattform::system::host_name()) return host;
    if (const char* v = std::getenv("COMPUTERNAME")) return std::string(v);
    return std::nullopt;
}

bool LinuxEnvironment::no_elevation() { return std::getenv("RAVLON_INGEN_FORHOJNING") != nullptr; }

bool LinuxEnvironment::shutting_down() { return agent::system_is_shutting_down(sim_); }

proto::Stromlage LinuxEnvironment::power_state() { return stromlage::current_power_state(); }

sl::LockKeys LinuxEnvironment::lock_keys() { return skrivbord::key_toggled(); }

sl::Instant LinuxEnvironment::now() { return sl::Clock::now(); }

std::uint64_t LinuxEnvironment::unix_now() { return reboot::unix_now(); }

sl::Environment& linux_environment() {
    static LinuxEnvironment env;
    return env;
}

Result<std::vector<proto::MonitorInfo>> list_x_monitors() {
    auto layout = ravlon_plattform::monitorer::read_layout();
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
