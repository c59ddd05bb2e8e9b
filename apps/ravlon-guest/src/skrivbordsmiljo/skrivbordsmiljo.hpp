#pragma once
// The desktop behind the control loop's Desktop port: LinuxDesktop, this
// machine's X desktop, each capability joined to the running connection.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "skrivbordsmiljo/elevated.hpp"
#include "ravlon_clipboard/urklippsvakt.hpp"
#include "ravlon_grund/error.hpp"
#include "ravlon_plattform/forhojning.hpp"
#include "ravlon_plattform/simulering.hpp"
#include "ravlon_proto/meddelanden.hpp"
#include "ravlon_transport/webrtc/webrtc_channel.hpp"
#include "skrivbordsmiljo/skarmstrom.hpp"
#include "skrivbordsmiljo/som_kunden.hpp"
#include "styrloop/styrloop_skrivbord.hpp"
#include "skrivbordsmiljo/transfer.hpp"
#include "ui.hpp"
#include "skrivbordsmiljo/visning.hpp"

namespace ravlon_guest::skrivbordsmiljo {

namespace sl = ravlon_guest::styrloop;

// What the file task of a session needs beyond what the loop hands it.
struct FileTaskSettings {
    boost::asio::any_io_executor executor;  // the session's runtime
    std::shared_ptr<ui::SharedUiState> ui;
    std::shared_ptr<transfer::FilesLink> link;  // the running connection's "ravlon.files"
    std::filesystem::path home;                 // the customer's own process: his home folder
    // Set in a root process acting for a customer: the task then runs as him
    // on its own thread, in his home folder from the password database.
    som_kunden::FindCustomer customer;
};

// The running connection's control channel: the peer port sets it while the
// connection's loop runs; the clipboard watcher's sends look it up on the
// session's executor, so a send after the loop has ended finds none.
class ControlLink {
public:
    void set(sl::ControlChannel& channel);
    void clear();
    sl::ControlChannel* current() const;

private:
    mutable std::mutex mutex_;
    sl::ControlChannel* channel_ = nullptr;
};

// What the clipboard watcher of a session needs beyond what the loop hands it.
struct ClipboardSettings {
    boost::asio::any_io_executor executor;  // the session's runtime, where the control channel is used
    std::shared_ptr<ui::SharedUiState> ui;  // the consent and the view pause
    std::shared_ptr<ControlLink> control;
};

class LinuxDesktop final : public sl::Desktop {
public:
    // The elevation prompt is the desktop's, unless given.
    LinuxDesktop();
    explicit LinuxDesktop(FileTaskSettings files);
    explicit LinuxDesktop(std::unique_ptr<ravlon_plattform::forhojning::ElevationPrompt> prompt);
    sl::Environment& environment() override;
    ravlon_grund::Result<std::vector<ravlon_proto::proto::MonitorInfo>> list_monitors() override;
    // Without a session's file settings or a connected file channel it starts
    // nothing and says why.
    sl::TaskPtr start_file_task(ravlon_grund::Receiver<bool> answers,
                                ravlon_grund::Receiver<std::filesystem::path> files,
                                std::shared_ptr<sl::ProgressSlot> progress) override;
    // In the agent its own thread injects everything ("agent-indata"); in the
    // customer's process the elevated helper takes the events while it runs.
    sl::TaskPtr start_input(bool agent, const sl::InputFeed& feed) override;
    boost::asio::awaitable<void> request_input_helper(sl::ControlChannel& technician) override;

    // Joins the clipboard to the session; without it, or without an X
    // display, the watcher does not start and the technician's texts are
    // dropped, each said in the log.
    void set_clipboard(ClipboardSettings settings) { clipboard_settings_ = std::move(settings); }
    // The watcher runs on a thread of its own; its sends wait for the session's
    // executor, and its task's abort ends such a wait at once.
    sl::TaskPtr start_clipboard_watcher() override;
    void receive_clipboard(const ravlon_proto::proto::ClipboardMessage& message) override;

    // visning.cpp: the technician's presented screen into this process's view
    // state; without view_peer the receivers are not started.
    void reset_view() override;
    sl::TaskPtr start_tile_receiver() override;
    sl::TaskPtr start_video_receiver() override;
    void set_cursor_shape(const ravlon_proto::proto::CursorUpdate& update) override;
    const visning::ViewState& view_state() const { return view_; }
    void set_view_state(visning::ViewState view) { view_ = std::move(view); }
    // The connection the view's receivers read; the peer port sets it for each connection.
    std::optional<visning::ViewPeer> view_peer;
    // In the agent: the pictures go undecoded to the window process instead.
    std::optional<visning::PictureSink> picture_sink;

    // skarm.cpp; without stream_peer the stream is not built.
    sl::StartedStream start_stream(const sl::StreamStart& start) override;
    // The connection the next stream sends on; the peer port sets it for each connection.
    std::optional<skarmstrom::StreamPeer> stream_peer;

private:
    // The X clipboard, opened on first use; null when there is none.
    ravlon_clipboard::delning::Clipboard* desktop_clipboard();

    std::optional<FileTaskSettings> files_;
    std::optional<ClipboardSettings> clipboard_settings_;
    bool clipboard_opened_ = false;
    std::shared_ptr<ravlon_clipboard::delning::Clipboard> clipboard_;
    // Lives as long as the desktop, so a watcher restarted by a new consent
    // does not send back what the technician placed.
    std::shared_ptr<ravlon_clipboard::delning::ClipboardState> clipboard_state_ =
        std::make_shared<ravlon_clipboard::delning::ClipboardState>();
    std::optional<ravlon_clipboard::delning::Assembly> clipboard_assembly_;  // only the control loop uses it
    std::unique_ptr<ravlon_plattform::forhojning::ElevationPrompt> prompt_;
    elevated::HelperSlot helper_;
    visning::ViewState view_ = visning::new_view_state();
};

// The stream's ports over a connection's "ravlon.video" and "ravlon.control".
skarmstrom::StreamPeer screen_stream_peer(boost::asio::any_io_executor executor,
                                          ravlon_transport::webrtc::DataChannelPtr video,
                                          ravlon_transport::webrtc::DataChannelPtr control);

// This machine: gethostname (else COMPUTERNAME), the environment, the power
// and lock-key sources, the steady clock, and a shutdown as the service
// manager's state in `sim` says.
class LinuxEnvironment final : public sl::Environment {
public:
    explicit LinuxEnvironment(ravlon_plattform::simulering::SimRoot sim = ravlon_plattform::simulering::SimRoot::standard())
        : sim_(std::move(sim)) {}
    std::optional<std::string> computer_name() override;
    bool no_elevation() override;
    bool shutting_down() override;
    ravlon_proto::proto::Stromlage power_state() override;
    skrivbord::LockKeys lock_keys() override;
    sl::Instant now() override;
    std::uint64_t unix_now() override;

private:
    ravlon_plattform::simulering::SimRoot sim_;
};

// The one over the machine's own state.
sl::Environment& linux_environment();

// The monitors of the X display (XRandR: connected outputs with a CRTC, in the
// server's order); an error without a display or without any.
ravlon_grund::Result<std::vector<ravlon_proto::proto::MonitorInfo>> list_x_monitors();

}  // namespace ravlon_guest::skrivbordsmiljo
