#pragma once
// Namespace ravlon_guest::visning: the picture of the technician's presented
// screen that the receiving side fills and the view window draws, and the
// decode thread that turns his video into it. Both the customer's own process
// and the window process use it.

#include <functional>
#include <memory>
#include <optional>

#include "fonster/fonsterror.hpp"
#include "ravlon_grund/kanal.hpp"
#include "ravlon_transport/bildsamlare/bildsamlare.hpp"
#include "ravlon_view/mottagning.hpp"
#include "ravlon_view/yta.hpp"

namespace ravlon_guest::visning {

using ravlon_view::mottagning::ViewReply;
using ViewState = std::shared_ptr<ravlon_view::yta::SharedYta>;

// One per process, for its lifetime.
ViewState new_view_state();
void reset_view(const ViewState& view);

// Where replies for the technician go: RequestKeyframe first, then ViewDelay;
// a failed send is ignored.
using ReplySink = std::function<void(const ViewReply&)>;

// Builds the decoder and starts "visning-avkodning" on it; nothing when
// either fails (said in the log). The queue holds 8 access units.
std::optional<ravlon_grund::Sender<ravlon_transport::bildsamlare::AssembledFrame>> start_decoder(
    ViewState view, ravlon_grund::Sender<ViewReply> replies);

// Builds the decoder as above, its replies going straight to `reply` from
// the decode thread.
std::optional<ravlon_grund::Sender<ravlon_transport::bildsamlare::AssembledFrame>> start_decoder(ViewState view,
                                                                                                 ReplySink reply);

// The agent's side: the agent runs as root and shows nothing itself, so the
// technician's pictures go to the customer's window process over the
// picture queue, undecoded. A full queue slows the reading, never drops.
using PictureSink = ravlon_grund::Sender<ravlon_guest::fonsterror::BildMeddelande>;

}  // namespace ravlon_guest::visning
