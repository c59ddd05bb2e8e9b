#pragma once
// The desktops behind the control loop's Desktop port. NotBuiltDesktop answers
// every capability this version does not have yet: it says so in the log and,
// where the technician waits for an answer, tells him. LinuxDesktop is this
// machine's desktop: it overrides what is built (the environment, the
// monitors); each capability, once built, overrides its method there.

#include <memory>
#include <vector>

#include "elevated.hpp"
#include "ravlon_plattform/forhojning.hpp"

#include "ravlon_grund/error.hpp"
#include "ravlon_proto/meddelanden.hpp"
#include "styrloop_skrivbord.hpp"

namespace ravlon_guest::skrivbordsmiljo {

namespace sl = ravlon_guest::styrloop;

class NotBuiltDesktop : public sl::Desktop {
public:
    sl::StartedStream start_stream(const sl::StreamStart& start) override;
    sl::TaskPtr start_input(bool agent, const sl::InputFeed& feed) override;
    sl::TaskPtr start_clipboard_watcher() override;
    void receive_clipboard(const ravlon_proto::proto::ClipboardMessage& message) override;
    sl::TaskPtr start_file_task(ravlon_grund::Receiver<bool> answers,
                                ravlon_grund::Receiver<std::filesystem::path> files,
                                std::shared_ptr<sl::ProgressSlot> progress) override;
    void reset_view() override;
    sl::TaskPtr start_tile_receiver() override;
    sl::TaskPtr start_video_receiver() override;
    void set_cursor_shape(const ravlon_proto::proto::CursorUpdate& update) override;
    boost::asio::awaitable<void> request_input_helper(sl::ControlChannel& technician) override;
};

class LinuxDesktop final : public NotBuiltDesktop {
public:
    // `prompt` asks the customer for raised rights; by default the simulated
    // one, which approves.
    explicit LinuxDesktop(std::unique_ptr<ravlon_plattform::forhojning::ElevationPrompt> prompt =
                              ravlon_plattform::forhojning::simulated_prompt(true));
    sl::Environment& environment() override;
    ravlon_grund::Result<std::vector<ravlon_proto::proto::MonitorInfo>> list_monitors() override;
    sl::TaskPtr start_input(bool agent, const sl::InputFeed& feed) override;
    boost::asio::awaitable<void> request_input_helper(sl::ControlChannel& technician) override;

private:
    std::unique_ptr<ravlon_plattform::forhojning::ElevationPrompt> prompt_;
    elevated::HelperSlot helper_;
};

// gethostname (else COMPUTERNAME), the environment, the power and lock-key
// sources, the steady clock; a shutdown as stromlage::shutting_down says.
sl::Environment& linux_environment();

// The monitors of the X display (XRandR: connected outputs with a CRTC, in the
// server's order); an error without a display or without any.
ravlon_grund::Result<std::vector<ravlon_proto::proto::MonitorInfo>> list_x_monitors();

}  // namespace ravlon_guest::skrivbordsmiljo
