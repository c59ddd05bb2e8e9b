#pragma once
// Namespace ravlon_transport::webrtc::detail. webrtcbin's promises as
// awaitable replies: a promise posts its reply into a queue the caller awaits.

#include <memory>
#include <string>
#include <string_view>

#include <gst/gst.h>

#include <boost/asio/awaitable.hpp>

#include "ravlon_transport/webrtc/webrtc.hpp"

namespace ravlon_transport::webrtc::detail {

using Reply = std::shared_ptr<GstStructure>;
using ReplyQueue = Queue<Result<Reply>>;
GstPromise* make_promise(const std::shared_ptr<ReplyQueue>& q);

// The reply, or the stack's error; waits kPromiseBound at most.
boost::asio::awaitable<Result<Reply>> await_reply(std::shared_ptr<ReplyQueue> q, std::string_view what);

// The SDP text of the description in `field` of a reply; "" when there is none.
std::string description_text(const Reply& reply, const char* field);

}  // namespace ravlon_transport::webrtc::detail
