#include "webrtc_kanal.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "ravlon_grund/log.hpp"

#include "glib_agande.hpp"

namespace ravlon_transport::webrtc::detail {

namespace asio = boost::asio;
using ravlon_grund::fail;

namespace {

constexpr const char* kTarget = "ravlon_transport::webrtc";

class GstDataChannel final : public DataChannel {
public:
    GstDataChannel(asio::any_io_executor executor, GstWebRTCDataChannel* channel, GstElement* webrtc, Opener opener,
                   std::shared_ptr<ByteBudget> budget)
        : channel_(GST_WEBRTC_DATA_CHANNEL(g_object_ref(channel))),
          events_(std::make_shared<Queue<ChannelEvent>>(std::move(executor), std::move(budget), event_weight)),
          own_bytes_(opening_bytes(channel, opener)) {
        g_weak_ref_init(&webrtc_, webrtc);
        handlers_.push_back(connect_shared(channel_.get(), "on-message-data", G_CALLBACK(on_data), events_));
        handlers_.push_back(connect_shared(channel_.get(), "on-message-string", G_CALLBACK(on_string), events_));
        handlers_.push_back(connect_shared(channel_.get(), "on-close", G_CALLBACK(on_close), events_));
        handlers_.push_back(connect_shared(channel_.get(), "on-error", G_CALLBACK(on_error), events_));
    }
    ~GstDataChannel() override {
        for (gulong id : handlers_) g_signal_handler_disconnect(channel_.get(), id);
        g_weak_ref_clear(&webrtc_);
    }

    Result<std::string> label() const override {
        gchar* raw = nullptr;
        g_object_get(channel_.get(), "label", &raw, nullptr);
        if (!raw) return fail("kanalen har ingen etikett");
        GFreeString owned(raw);
        return std::string(raw);
    }

    DataChannelState ready_state() const override {
        GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
        g_object_get(channel_.get(), "ready-state", &state, nullptr);
        switch (state) {
            case GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING: return DataChannelState::Connecting;
            case GST_WEBRTC_DATA_CHANNEL_STATE_OPEN: return DataChannelState::Open;
            case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING: return DataChannelState::Closing;
            default: return DataChannelState::Closed;
        }
    }

    Result<std::uint64_t> buffered_amount() const override {
        guint64 amount = 0;
        g_object_get(channel_.get(), "buffered-amount", &amount, nullptr);
        return amount;
    }

    // The stack's buffered amount falls when a message is passed to its SCTP
    // encoder, which may still be waiting its turn there; what the encoder has
    // sent on the stream tells when it took everything.
    Result<std::uint64_t> unsent_amount() const override {
        auto buffered = buffered_amount();
        if (!buffered) return buffered;
        const auto taken = taken_by_transport();
        if (!taken) return buffered;
        const std::uint64_t given = own_bytes_ + sent_.load();
        return std::max(*buffered, given > *taken ? given - *taken : 0);
    }

    Result<void> send(std::span<const std::uint8_t> data) override {
        GBytes* bytes = g_bytes_new(data.data(), data.size());
        GError* err = nullptr;
        gboolean ok = gst_webrtc_data_channel_send_data_full(channel_.get(), bytes, &err);
        g_bytes_unref(bytes);
        if (!ok) return fail(gerror_text(err));
        sent_ += data.size();
        return {};
    }

    void close() override { gst_webrtc_data_channel_close(channel_.get()); }

    Queue<ChannelEvent>& events() override { return *events_; }

private:
    static void on_data(GstWebRTCDataChannel*, GBytes* data, gpointer user) {
        Bytes copy;
        if (data) {
            gsize size = 0;
            auto* p = static_cast<const std::uint8_t*>(g_bytes_get_data(data, &size));
            if (p && size) copy.assign(p, p + size);
        }
        queue_message(shared_from<Queue<ChannelEvent>>(user), std::move(copy));
    }
    static void on_string(GstWebRTCDataChannel*, gchar* text, gpointer user) {
        Bytes copy;
        if (text) copy.assign(text, text + std::strlen(text));
        queue_message(shared_from<Queue<ChannelEvent>>(user), std::move(copy));
    }
    // What does not fit the connection's budget is thrown away, with one warning.
    static void queue_message(Queue<ChannelEvent>& q, Bytes copy) {
        if (q.push({ChannelEvent::Kind::Message, std::move(copy), {}}) || !q.budget()->first_refusal()) return;
        LOG_WARN(kTarget, "för mycket oläst på kanalen, kastar inkommande",
                 ravlon_grund::log::field("mb", q.budget()->limit() >> 20));
    }
    static void on_close(GstWebRTCDataChannel*, gpointer user) {
        auto& q = shared_from<Queue<ChannelEvent>>(user);
        q.push({ChannelEvent::Kind::Closed, {}, {}});
        q.close();
    }
    static void on_error(GstWebRTCDataChannel*, GError* err, gpointer user) {
        std::string text = err && err->message ? err->message : "";
        shared_from<Queue<ChannelEvent>>(user).push({ChannelEvent::Kind::Error, {}, std::move(text)});
    }

    // The channel protocol's message this side sent on the stream: the open
    // (12 bytes, label, protocol) or the one-byte acknowledgement.
    static std::uint64_t opening_bytes(GstWebRTCDataChannel* channel, Opener opener) {
        gboolean negotiated = FALSE;
        gchar* label = nullptr;
        gchar* protocol = nullptr;
        g_object_get(channel, "negotiated", &negotiated, "label", &label, "protocol", &protocol, nullptr);
        const std::uint64_t open = 12 + (label ? std::strlen(label) : 0) + (protocol ? std::strlen(protocol) : 0);
        g_free(label);
        g_free(protocol);
        if (negotiated) return 0;
        return opener == Opener::Us ? open : 1;
    }

    // What the connection's SCTP encoder has sent on this channel's stream;
    // none once the connection or the stream is gone.
    std::optional<std::uint64_t> taken_by_transport() const {
        gint id = -1;
        g_object_get(channel_.get(), "id", &id, nullptr);
        GRef<GstElement> webrtc(GST_ELEMENT(g_weak_ref_get(&webrtc_)));
        if (id < 0 || !webrtc) return std::nullopt;
        GstIterator* it = gst_bin_iterate_all_by_element_factory_name(GST_BIN(webrtc.get()), "sctpenc");
        GValue item = G_VALUE_INIT;
        std::optional<std::uint64_t> taken;
        if (it && gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
            guint64 sent = 0;
            g_signal_emit_by_name(g_value_get_object(&item), "bytes-sent", static_cast<guint>(id), &sent);
            taken = sent;
            g_value_unset(&item);
        }
        if (it) gst_iterator_free(it);
        return taken;
    }

    GRef<GstWebRTCDataChannel> channel_;
    std::shared_ptr<Queue<ChannelEvent>> events_;
    std::vector<gulong> handlers_;
    mutable GWeakRef webrtc_;
    const std::uint64_t own_bytes_;
    std::atomic<std::uint64_t> sent_{0};
};

}  // namespace

DataChannelPtr make_data_channel(asio::any_io_executor executor, GstWebRTCDataChannel* channel, GstElement* webrtc,
                                 Opener opener, std::shared_ptr<ByteBudget> budget) {
    return std::make_shared<GstDataChannel>(std::move(executor), channel, webrtc, opener, std::move(budget));
}

}  // namespace ravlon_transport::webrtc::detail
