#include "webrtc_lofte.hpp"

#include <chrono>
#include <utility>

#define GST_USE_UNSTABLE_API
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include "ravlon_grund/vantan.hpp"

#include "glib_agande.hpp"

namespace ravlon_transport::webrtc::detail {

namespace asio = boost::asio;
using ravlon_grund::fail;

namespace {

// Each promise of the stack gets this long; the set-up's own deadline is longer.
constexpr auto kPromiseBound = std::chrono::seconds(10);

}  // namespace

GstPromise* make_promise(const std::shared_ptr<ReplyQueue>& q) {
    return gst_promise_new_with_change_func(
        [](GstPromise* promise, gpointer user) {
            auto& out = shared_from<ReplyQueue>(user);
            if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) {
                out.push(fail("WebRTC-stacken avbröt åtgärden"));
                return;
            }
            const GstStructure* reply = gst_promise_get_reply(promise);
            Reply copy;
            if (reply) copy = Reply(gst_structure_copy(reply), gst_structure_free);
            out.push(copy);
        },
        new std::shared_ptr<ReplyQueue>(q), [](gpointer d) { delete static_cast<std::shared_ptr<ReplyQueue>*>(d); });
}

asio::awaitable<Result<Reply>> await_reply(std::shared_ptr<ReplyQueue> q, std::string_view what) {
    auto popping = q->pop();
    auto r = co_await ravlon_grund::within(std::move(popping), kPromiseBound);
    if (!r || !*r) co_return fail("WebRTC-stacken svarade inte på {}", what);
    Result<Reply> reply = std::move(**r);
    if (!reply) co_return reply;
    if (*reply && gst_structure_has_field(reply->get(), "error")) {
        GError* err = nullptr;
        gst_structure_get(reply->get(), "error", G_TYPE_ERROR, &err, nullptr);
        co_return fail(gerror_text(err));
    }
    co_return reply;
}

std::string description_text(const Reply& reply, const char* field) {
    if (!reply) return {};
    GstWebRTCSessionDescription* desc = nullptr;
    gst_structure_get(reply.get(), field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr);
    if (!desc) return {};
    GFreeString text(gst_sdp_message_as_text(desc->sdp));
    gst_webrtc_session_description_free(desc);
    return text ? std::string(text.get()) : std::string();
}

}  // namespace ravlon_transport::webrtc::detail
