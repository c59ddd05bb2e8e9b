#pragma once
// The window role (`--fonster <pipe>`): the customer's window while the
// session runs in the agent. It runs as the customer, mirrors the agent's
// window state from its snapshots, and carries the customer's answers back.
// It talks only to pipes that root serves.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "fonster/fonsterror.hpp"
#include "ravlon_capture/bakgrund.hpp"
#include "ravlon_grund/deskriptor.hpp"
#include "ravlon_grund/error.hpp"
#include "ui.hpp"
#include "fonster/visningsbild.hpp"

namespace ravlon_guest::fonster {

using ravlon_grund::OwnedFd;
using ravlon_grund::Result;

// How the snapshot reader ended: the agent's session was over (the window
// stays on its ended screen), or the agent went in the middle of it.
enum class ReaderEnd { SessionOver, AgentGone };

// The customer's wallpaper, hidden while the technician may see the screen.
// This process runs as the customer, so it is the one that hides it.
struct WallpaperSlot {
    std::mutex lock;
    std::optional<ravlon_capture::bakgrund::WallpaperGuard> guard;
    std::shared_ptr<ravlon_capture::bakgrund::Environment> env = ravlon_capture::bakgrund::system_environment();
    // Hidden while View is granted and the session runs; restored otherwise.
    void follow(const fonsterror::Ogonblicksbild& snapshot);
    // Restores it (the agent went, or the window closed).
    void empty();
};

// Reads the agent's snapshots into `state` until the pipe ends; the
// wallpaper follows them and is restored at the end.
ReaderEnd run_snapshot_reader(int pipe, ui::SharedUiState& state, WallpaperSlot& wallpaper);
// Writes the window's commands to the agent until the queue closes or the
// pipe fails; commands with no message are dropped.
void run_message_writer(ui::CommandReceiver commands, int pipe);
// The agent's pictures into the window's view. The decoder is built with the
// first video frame; one that cannot be built drops the frame, and one whose
// queue closed is built anew by the next.
class PictureIntake {
public:
    PictureIntake(visning::ViewState view, visning::ReplySink reply);
    void take(fonsterror::BildMeddelande message);

private:
    std::optional<ravlon_grund::Sender<ravlon_transport::bildsamlare::AssembledFrame>> start_decoder();
    visning::ViewState view_;
    visning::ReplySink reply_;
    std::optional<ravlon_grund::Sender<ravlon_transport::bildsamlare::AssembledFrame>> decoder_;
};

// "fonster-videosvar": hands the decoder's replies to `reply` until their queue closes.
void run_video_reply_forwarder(ravlon_grund::Receiver<visning::ViewReply>& replies, const visning::ReplySink& reply);

// Reads the picture pipe into `intake` until it ends; an oversize or
// undecodable message ends only this reading.
void run_frame_reader(int pipe, PictureIntake& intake);

// Opens one of the agent's pipes, served by root.
Result<OwnedFd> open_agent_pipe(std::string_view name);

Result<void> run_window_role(std::string_view base);

}  // namespace ravlon_guest::fonster
