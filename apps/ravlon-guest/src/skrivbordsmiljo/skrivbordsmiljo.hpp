#pragma once
// The desktop behind the control loop's Desktop port: LinuxDesktop, this
// machine's X desktop. For each connection it makes one object of the
// capabilities (screen, view, input, clipboard, files, a class and a file
// each), which lives exactly as long as the connection.

#include <memory>
#include <optional>
#include <vector>

#include "ravlon_grund/error.hpp"
#include "ravlon_plattform/forhojning.hpp"
#include "ravlon_plattform/simulering.hpp"
#include "ravlon_proto/meddelanden.hpp"
#include "skrivbordsmiljo/elevated.hpp"
#include "skrivbordsmiljo/filer.hpp"
#include "skrivbordsmiljo/urklipp.hpp"
#include "skrivbordsmiljo/visning.hpp"
#include "styrloop/styrloop_skrivbord.hpp"

namespace ravlon_guest::skrivbordsmiljo {

namespace sl = ravlon_guest::styrloop;

// What a session joins to the desktop.
struct DesktopSettings {
    FileTaskSettings files;  // its window state also carries the clipboard's consent
    // The process's view of the technician's screen, which the window draws;
    // none: the desktop keeps its own.
    visning::ViewState view;
    // In the agent: where the technician's pictures go instead of a view.
    std::optional<visning::PictureSink> pictures;
    // Who asks the customer for raised rights; none: this desktop's own prompt.
    std::unique_ptr<ravlon_plattform::forhojning::ElevationPrompt> prompt;
};

class LinuxDesktop final : public sl::Desktop {
public:
    // Joined to no session: the files and the clipboard start nothing, each
    // said in the log.
    LinuxDesktop();
    explicit LinuxDesktop(DesktopSettings settings);
    std::unique_ptr<sl::ConnectionDesktop> for_connection(const sl::ConnectionParts& parts) override;

private:
    std::optional<FileTaskSettings> files_;
    ProcessClipboard clipboard_;
    std::unique_ptr<ravlon_plattform::forhojning::ElevationPrompt> prompt_;
    visning::ViewState view_;
    std::optional<visning::PictureSink> pictures_;
};

// This machine: gethostname (else COMPUTERNAME), the environment, the power
// and lock-key sources, the steady clock, and a shutdown as the service
// manager's state in `sim` says.
class LinuxEnvironment final : public sl::Environment {
public:
    explicit LinuxEnvironment(
        ravlon_plattform::simulering::SimRoot sim = ravlon_plattform::simulering::SimRoot::standard())
        : sim_(std::move(sim)) {}
    std::optional<std::string> computer_name() override;
    bool no_elevation() override;
    bool shutting_down() override;
    ravlon_proto::proto::Stromlage power_state() override;
    sl::LockKeys lock_keys() override;
    sl::Instant now() override;
    std::uint64_t unix_now() override;

private:
    ravlon_plattform::simulering::SimRoot sim_;
};

// The one over the machine's own state.
sl::Environment& linux_environment();

// The monitors of the X display (XRandR: connected outputs with a CRTC, in the
// server's order); a server without such outputs gives its whole screen as the
// one primary monitor. An error only when the display cannot be opened.
ravlon_grund::Result<std::vector<ravlon_proto::proto::MonitorInfo>> list_x_monitors();

}  // namespace ravlon_guest::skrivbordsmiljo
