#include "webrtc_kallor.hpp"

#include <algorithm>
#include <charconv>
#include <string>

#include <fmt/format.h>

#include "ravlon_grund/klocka.hpp"
#include "ravlon_grund/log.hpp"

#include "../sdp_rader.hpp"
#include "glib_agande.hpp"

namespace ravlon_transport::webrtc::detail {

namespace {

constexpr const char* kTarget = "ravlon_transport::webrtc";

constexpr std::uint8_t kSenderReport = 200;
constexpr std::uint8_t kReceiverReport = 201;
constexpr std::uint8_t kDescription = 202;
constexpr std::uint8_t kGoodbye = 203;
constexpr std::uint8_t kApplication = 204;
constexpr std::uint8_t kTransportFeedback = 205;
constexpr std::uint8_t kPayloadFeedback = 206;
constexpr std::uint8_t kExtendedReport = 207;
constexpr std::uint8_t kCanonicalName = 1;
constexpr std::uint8_t kNote = 7;         // the last of the standard description items
constexpr std::uint8_t kGenericNack = 1;  // transport feedback's format
constexpr std::uint8_t kPictureLoss = 1;  // payload feedback's formats
constexpr std::uint8_t kFullIntraRequest = 4;
constexpr std::size_t kReportBlock = 24;

std::uint32_t read32(std::span<const std::uint8_t> data, std::size_t at) {
    return std::uint32_t{data[at]} << 24 | std::uint32_t{data[at + 1]} << 16 | std::uint32_t{data[at + 2]} << 8 |
           data[at + 3];
}

// One RTCP packet's header at `offset` as the stack reads it; none where it
// stops reading: no version 2, beyond the data, or shorter than its type needs.
struct RtcpHeader {
    std::uint8_t count;
    std::uint8_t type;
    std::size_t words;  // the length field: the packet is 4 + 4 × words bytes
    bool padding;       // the stack reads no packet after one with padding
};

std::optional<RtcpHeader> rtcp_header(std::span<const std::uint8_t> data, std::size_t offset) {
    if (offset + 4 > data.size() || data[offset] >> 6 != 2) return std::nullopt;
    const RtcpHeader header{static_cast<std::uint8_t>(data[offset] & 0x1f), data[offset + 1],
                            std::size_t{data[offset + 2]} << 8 | data[offset + 3], (data[offset] & 0x20) != 0};
    if (offset + 4 + 4 * header.words > data.size()) return std::nullopt;
    std::size_t least = 0;  // in words after the header
    switch (header.type) {
        case kSenderReport: least = 6; break;
        case kReceiverReport:
        case kExtendedReport: least = 1; break;
        case kApplication:
        case kTransportFeedback:
        case kPayloadFeedback: least = 2; break;
        default: break;
    }
    if (header.words < least) return std::nullopt;
    return header;
}

// Whether the session reads the compound packet at all: its first packet a
// version 2 report, description, goodbye or feedback, the lengths adding up
// to the data, and padding only on the last packet, which may be the first.
bool whole_compound(std::span<const std::uint8_t> data) {
    if (data.size() < 4 || (data[1] & 0xf8) != kSenderReport) return false;
    for (std::size_t at = 0; at < data.size();) {
        if (data.size() - at < 4 || data[at] >> 6 != 2) return false;
        const std::size_t size = 4 + 4 * (std::size_t{data[at + 2]} << 8 | data[at + 3]);
        if (data.size() - at < size) return false;
        // A browser pads feedback it sends alone to the word: the session
        // counts a later packet's padding only, in whole words.
        if ((data[at] & 0x20) && (at + size != data.size() || (at > 0 && (data.back() == 0 || data.back() % 4 != 0))))
            return false;
        at += size;
    }
    return true;
}

// Whether every report block the count promises lies inside the packet: the
// stack reads a block that begins inside it on into the next packet.
bool report_blocks_inside(const RtcpHeader& header) {
    const std::size_t before = header.type == kSenderReport ? 24 : 4;
    return 4 * header.words >= before + kReportBlock * header.count;
}

// Whether a goodbye's SSRCs and reason lie inside the packet: the stack takes
// SSRC 0 for one beyond it, and reads a reason as long as its length byte says.
bool goodbye_inside(std::span<const std::uint8_t> packet, const RtcpHeader& header) {
    if (header.count > header.words) return false;
    if (header.count == header.words) return true;  // no room for a reason: none is read
    const std::size_t reason = 4 + 4 * header.count;
    return reason + 1 + packet[reason] <= packet.size();
}

// The items of the description chunk at `item` that the session reads (up
// to `end`): their CNAMEs added to `cnames`; false where one runs past the
// packet or is no standard item (a private one's prefix the receiving side
// keeps for good).
bool chunk_items(std::span<const std::uint8_t> packet, std::size_t item, std::size_t end,
                 std::vector<std::string>& cnames) {
    for (std::size_t at = item + 4; at < end && packet[at] != 0; at += std::size_t{packet[at + 1]} + 2) {
        const std::size_t length = packet[at + 1];
        if (at + 2 + length > packet.size()) return false;
        if (packet[at] > kNote) return false;
        if (packet[at] == kCanonicalName)
            cnames.emplace_back(packet.begin() + at + 2, packet.begin() + at + 2 + length);
    }
    return true;
}

// The chunks of a description packet, walked as the RTP session walks them
// (one chunk more than the count says, when the data holds it). False where
// the session would read past the packet's end.
bool description_sources(std::span<const std::uint8_t> packet, const RtcpHeader& header, RtcpReading& out) {
    if (header.count == 0) return true;   // no chunk is read
    if (header.words == 0) return false;  // the first chunk's SSRC would be read from beyond the end
    // The session walks only up to four bytes short of the end.
    const std::size_t end = 4 * header.words;
    std::size_t item = 4;
    for (unsigned chunks = 0;; ++chunks) {
        out.ssrcs.push_back(read32(packet, item));
        if (!chunk_items(packet, item, end, out.cnames)) return false;
        if (chunks == header.count) return true;
        std::size_t at = item + 4;
        while (at < end) {
            if (packet[at] == 0) {
                at = (at + 4) & ~std::size_t{3};
                break;
            }
            at += std::size_t{packet[at + 1]} + 2;
        }
        if (at >= end) return true;
        item = at;
    }
}

enum class Reading {
    Read,
    Unread,  // a kind the program does not read, or feedback about an SSRC it does not send from
    Broken,  // a kind it reads, not readable whole
};

// A feedback packet: read when it is a NACK, PLI or FIR about SSRCs in `ours` only.
Reading feedback(std::span<const std::uint8_t> packet, const RtcpHeader& header, std::span<const std::uint32_t> ours) {
    const bool nack = header.type == kTransportFeedback && header.count == kGenericNack;
    const bool pli = header.type == kPayloadFeedback && header.count == kPictureLoss;
    const bool fir = header.type == kPayloadFeedback && header.count == kFullIntraRequest;
    if (!nack && !pli && !fir) return Reading::Unread;
    // The session would read padding as requests.
    const std::size_t requests = packet.size() - 12;
    if (header.padding || (nack && requests == 0) || (pli && requests != 0) ||
        (fir && (requests == 0 || requests % 8 != 0)))
        return Reading::Broken;
    const auto is_ours = [ours](std::uint32_t ssrc) { return std::find(ours.begin(), ours.end(), ssrc) != ours.end(); };
    // A FIR names its SSRCs in its requests.
    if (!fir) return is_ours(read32(packet, 8)) ? Reading::Read : Reading::Unread;
    for (std::size_t at = 12; at < packet.size(); at += 8)
        if (!is_ours(read32(packet, at))) return Reading::Unread;
    return Reading::Read;
}

// One packet of a compound packet; when read, the sources it makes added to
// `out`, where it would be the first packet of `out.kept` unless that holds some.
Reading read_packet(std::span<const std::uint8_t> packet, const RtcpHeader& header, std::span<const std::uint32_t> ours,
                    RtcpReading& out) {
    switch (header.type) {
        case kSenderReport:
        case kReceiverReport:
            if (!report_blocks_inside(header)) return Reading::Broken;
            out.ssrcs.push_back(read32(packet, 4));
            return Reading::Read;
        case kDescription: return description_sources(packet, header, out) ? Reading::Read : Reading::Broken;
        case kGoodbye: return goodbye_inside(packet, header) ? Reading::Read : Reading::Broken;
        case kTransportFeedback:
        case kPayloadFeedback: {
            const Reading reading = feedback(packet, header, ours);
            // The session's demuxer keys its pads by the first packet's sender.
            if (reading == Reading::Read && out.kept.empty()) out.ssrcs.push_back(read32(packet, 4));
            return reading;
        }
        default: return Reading::Unread;
    }
}

}  // namespace

std::optional<std::vector<std::uint32_t>> protected_sources(std::span<const std::uint8_t> packet) {
    if (packet.size() < 8 || packet[0] >> 6 != 2) return std::nullopt;
    const int payload_type = packet[1] & 0x7f;
    if (payload_type >= 64 && payload_type <= 80) {
        // RTCP. The decoder takes the first packet's sender, or searches on
        // into the encrypted part; only a report or feedback first is of use.
        const auto header = rtcp_header(packet, 0);
        if (!header) return std::nullopt;
        switch (header->type) {
            case kSenderReport:
            case kReceiverReport:
            case kApplication:
            case kTransportFeedback:
            case kPayloadFeedback: return std::vector<std::uint32_t>{read32(packet, 4)};
            default: return std::nullopt;
        }
    }
    // RTP: the decoder takes a header it can read as one; any other it searches as RTCP.
    const std::size_t contributors = packet[0] & 0x0f;
    std::size_t header = 12 + 4 * contributors;
    if (packet.size() < header) return std::nullopt;
    if (packet[0] & 0x10) {
        if (packet.size() < header + 4) return std::nullopt;
        header += 4 + 4 * (std::size_t{packet[header + 2]} << 8 | packet[header + 3]);
        if (packet.size() < header) return std::nullopt;
    }
    std::vector<std::uint32_t> out{read32(packet, 8)};
    for (std::size_t i = 0; i < contributors; ++i) out.push_back(read32(packet, 12 + 4 * i));
    return out;
}

std::optional<RtcpReading> read_rtcp(std::span<const std::uint8_t> packet, std::span<const std::uint32_t> ours) {
    // What the stack would not read is refused all the same: it costs nothing.
    if (packet.size() > kLargestRtcp || !whole_compound(packet)) return std::nullopt;
    RtcpReading out;
    for (std::size_t offset = 0; offset < packet.size();) {
        const auto header = rtcp_header(packet, offset);
        // A packet shorter than its type needs ends the stack's reading; it is refused rather than relied on.
        if (!header) return std::nullopt;
        const auto one = packet.subspan(offset, 4 + 4 * header->words);
        offset += one.size();
        switch (read_packet(one, *header, ours, out)) {
            case Reading::Read: out.kept.insert(out.kept.end(), one.begin(), one.end()); break;
            case Reading::Unread: ++out.unread; break;
            case Reading::Broken: return std::nullopt;
        }
    }
    return out;
}

std::vector<std::uint32_t> named_sources(std::string_view sdp) {
    std::vector<std::uint32_t> out;
    auto take = [&out](std::string_view word) {
        std::uint32_t ssrc = 0;
        const auto [end, err] = std::from_chars(word.data(), word.data() + word.size(), ssrc);
        if (err == std::errc{} && end == word.data() + word.size() && !word.empty() &&
            std::find(out.begin(), out.end(), ssrc) == out.end())
            out.push_back(ssrc);
    };
    sdp::for_each_line(sdp, [&](std::string_view line) {
        if (line.starts_with("a=ssrc:")) {
            line.remove_prefix(7);
            take(line.substr(0, line.find(' ')));
        } else if (line.starts_with("a=ssrc-group:")) {
            // The semantics, then the group's SSRCs.
            line.remove_prefix(13);
            for (auto space = line.find(' '); space != std::string_view::npos; space = line.find(' ')) {
                line.remove_prefix(space + 1);
                take(line.substr(0, line.find(' ')));
            }
        }
        return true;
    });
    return out;
}

SourceAdmission::SourceAdmission() : lines_(ravlon_grund::kRepeatedLineInterval) {}

SourceAdmission::~SourceAdmission() = default;

void SourceAdmission::name(const std::vector<std::uint32_t>& ssrcs) {
    std::lock_guard lock(mutex_);
    for (const auto ssrc : ssrcs)
        if (named_.size() < kNamedSources && !known(ssrc)) named_.push_back(ssrc);
}

void SourceAdmission::sending(std::uint32_t ssrc) {
    std::lock_guard lock(mutex_);
    if (std::find(sending_.begin(), sending_.end(), ssrc) == sending_.end()) sending_.push_back(ssrc);
}

std::vector<std::uint32_t> SourceAdmission::settle(Input& input) {
    std::vector<std::uint32_t> given_back;
    std::lock_guard lock(mutex_);
    for (const auto ssrc : input.held_) {
        const auto at = std::find_if(trial_.begin(), trial_.end(), [ssrc](const Trial& t) { return t.ssrc == ssrc; });
        if (at == trial_.end()) continue;  // authenticated since
        if (--at->holders > 0) continue;   // another input's packet may still
        given_back.push_back(ssrc);
        trial_.erase(at);
    }
    input.held_.clear();
    return given_back;
}

bool SourceAdmission::admit_protected(std::span<const std::uint8_t> packet, Input& input) {
    const auto sources = protected_sources(packet);
    std::lock_guard lock(mutex_);
    if (!sources) {
        refuse(std::nullopt);
        return false;
    }
    return admit_all(*sources, &input);
}

void SourceAdmission::authenticated(std::span<const std::uint8_t> packet) {
    const auto sources = protected_sources(packet);
    if (!sources) return;
    std::lock_guard lock(mutex_);
    keep(*sources);
}

RtcpPass SourceAdmission::admit_rtcp(std::span<const std::uint8_t> packet) {
    // The sender the decoder keyed it by has authenticated; the rest of its
    // sources cost the decoder nothing and are taken as they are.
    const auto keyed = protected_sources(packet);
    std::lock_guard lock(mutex_);
    if (keyed) keep(*keyed);
    auto reading = read_rtcp(packet, sending_);
    if (!reading) {
        refuse(std::nullopt);
        return {};
    }
    // A browser sends kinds the program does not read: not worth a line.
    unread_ += reading->unread;
    if (reading->kept.empty()) return {};
    // The receiving side keeps a little for each new CNAME of a stream it
    // syncs, however many: past the few a sender uses, the packet is refused.
    std::vector<std::string> fresh;
    for (const auto& cname : reading->cnames)
        if (std::find(cnames_.begin(), cnames_.end(), cname) == cnames_.end() &&
            std::find(fresh.begin(), fresh.end(), cname) == fresh.end())
            fresh.push_back(cname);
    if (cnames_.size() + fresh.size() > kCnames) {
        refuse(std::nullopt);
        return {};
    }
    if (!admit_all(reading->ssrcs, nullptr)) return {};
    cnames_.insert(cnames_.end(), fresh.begin(), fresh.end());
    if (reading->unread == 0) return {true, std::nullopt};
    return {true, std::move(reading->kept)};
}

std::uint64_t SourceAdmission::refused() const {
    std::lock_guard lock(mutex_);
    return refused_;
}

std::uint64_t SourceAdmission::unread() const {
    std::lock_guard lock(mutex_);
    return unread_;
}

bool SourceAdmission::known(std::uint32_t ssrc) const {
    return std::find(named_.begin(), named_.end(), ssrc) != named_.end() ||
           std::find(unnamed_.begin(), unnamed_.end(), ssrc) != unnamed_.end() ||
           std::any_of(trial_.begin(), trial_.end(), [ssrc](const Trial& t) { return t.ssrc == ssrc; });
}

bool SourceAdmission::admit_all(const std::vector<std::uint32_t>& ssrcs, Input* input) {
    // All of them or none: a packet is passed on whole. The new ones are
    // few before the room runs out, so a packet naming thousands costs little.
    std::vector<std::uint32_t> fresh;
    for (const auto ssrc : ssrcs) {
        if (known(ssrc) || std::find(fresh.begin(), fresh.end(), ssrc) != fresh.end()) continue;
        if (unnamed_.size() + trial_.size() + fresh.size() >= kUnnamedSources) {
            refuse(ssrc);
            return false;
        }
        fresh.push_back(ssrc);
    }
    if (!input) {
        unnamed_.insert(unnamed_.end(), fresh.begin(), fresh.end());
        return true;
    }
    for (const auto ssrc : fresh) trial_.push_back({ssrc, 0});
    // Every SSRC of the packet still on trial stays so at least till the
    // input's next packet: by then the decoder has had this one.
    for (auto& t : trial_) {
        if (std::find(ssrcs.begin(), ssrcs.end(), t.ssrc) == ssrcs.end() ||
            std::find(input->held_.begin(), input->held_.end(), t.ssrc) != input->held_.end())
            continue;
        ++t.holders;
        input->held_.push_back(t.ssrc);
    }
    return true;
}

void SourceAdmission::keep(const std::vector<std::uint32_t>& ssrcs) {
    for (const auto ssrc : ssrcs) {
        const auto at = std::find_if(trial_.begin(), trial_.end(), [ssrc](const Trial& t) { return t.ssrc == ssrc; });
        if (at == trial_.end()) continue;
        trial_.erase(at);
        unnamed_.push_back(ssrc);
    }
}

void SourceAdmission::refuse(std::optional<std::uint32_t> ssrc) {
    ++refused_;
    lines_.log(ravlon_grund::real_clock().now(), ravlon_grund::log::Level::Info, kTarget,
               "paket från en okänd källa kastas",
               {ravlon_grund::log::field("ssrc", ssrc ? fmt::format("{:08x}", *ssrc) : std::string("ingen"))});
}

// ---------------------------------------------------------------- the probes

namespace {

// What the probes in one pipeline share: the admission, and the decoders
// whose state for an SSRC given back is to go.
class Guard {
public:
    explicit Guard(std::shared_ptr<SourceAdmission> admission) : admission_(std::move(admission)) {}
    ~Guard() {
        for (auto& decoder : decoders_) g_weak_ref_clear(decoder.get());
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    SourceAdmission& admission() { return *admission_; }

    void add(GstElement* decoder) {
        auto ref = std::make_unique<GWeakRef>();
        g_weak_ref_init(ref.get(), decoder);
        std::lock_guard lock(mutex_);
        decoders_.push_back(std::move(ref));
    }

    // The decoder made a stream for each SSRC that reached it (a key, a
    // cipher, a replay window); they go with the places.
    void forget(const std::vector<std::uint32_t>& ssrcs) {
        if (ssrcs.empty()) return;
        std::vector<GstElement*> decoders;
        {
            std::lock_guard lock(mutex_);
            for (auto& ref : decoders_)
                if (gpointer decoder = g_weak_ref_get(ref.get())) decoders.push_back(GST_ELEMENT(decoder));
        }
        for (GstElement* decoder : decoders) {
            // Its streaming threads change the streams under the object
            // lock; its remove-key takes none.
            GST_OBJECT_LOCK(decoder);
            for (const auto ssrc : ssrcs) g_signal_emit_by_name(decoder, "remove-key", guint{ssrc});
            GST_OBJECT_UNLOCK(decoder);
            gst_object_unref(decoder);
        }
    }

private:
    std::shared_ptr<SourceAdmission> admission_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<GWeakRef>> decoders_;
};

using GuardPtr = std::shared_ptr<Guard>;

// A decoder input's probe: its own trial, settled before every packet (the
// input's stream lock keeps its packets in order, and the decoder has
// finished with the last one when the next arrives).
struct InputProbe {
    GuardPtr guard;
    SourceAdmission::Input input;
};

// `admitted` gives what of each packet passes: all of it, other bytes in
// its stead, or nothing.
template <typename Judge>
GstPadProbeReturn judge_packets(GstPadProbeInfo* info, Judge&& admitted) {
    // The buffer itself, a new one to pass in its stead, or null.
    auto judge = [&admitted](GstBuffer* buffer) -> GstBuffer* {
        GstMapInfo map;
        if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return nullptr;
        RtcpPass pass = admitted(std::span<const std::uint8_t>(map.data, map.size));
        gst_buffer_unmap(buffer, &map);
        if (!pass.any) return nullptr;
        if (!pass.instead) return buffer;
        GstBuffer* instead = gst_buffer_new_memdup(pass.instead->data(), pass.instead->size());
        gst_buffer_copy_into(instead, buffer, GST_BUFFER_COPY_METADATA, 0, -1);
        return instead;
    };
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
        GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
        GstBuffer* passed = judge(buffer);
        if (!passed) return GST_PAD_PROBE_DROP;
        if (passed != buffer) {
            gst_buffer_unref(buffer);
            GST_PAD_PROBE_INFO_DATA(info) = passed;
        }
    }
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
        GstBufferList* list = gst_buffer_list_make_writable(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
        GST_PAD_PROBE_INFO_DATA(info) = list;
        for (guint i = gst_buffer_list_length(list); i-- > 0;) {
            GstBuffer* buffer = gst_buffer_list_get(list, i);
            GstBuffer* passed = judge(buffer);
            if (passed == buffer) continue;
            gst_buffer_list_remove(list, i, 1);
            if (passed) gst_buffer_list_insert(list, static_cast<gint>(i), passed);
        }
        if (gst_buffer_list_length(list) == 0) return GST_PAD_PROBE_DROP;
    }
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn on_protected(GstPad*, GstPadProbeInfo* info, gpointer user) {
    auto& probe = *static_cast<InputProbe*>(user);
    auto& admission = probe.guard->admission();
    probe.guard->forget(admission.settle(probe.input));
    return judge_packets(info, [&](std::span<const std::uint8_t> packet) {
        return RtcpPass{admission.admit_protected(packet, probe.input), std::nullopt};
    });
}

GstPadProbeReturn on_authenticated_rtp(GstPad*, GstPadProbeInfo* info, gpointer user) {
    auto& admission = shared_from<Guard>(user).admission();
    return judge_packets(info, [&](std::span<const std::uint8_t> packet) {
        admission.authenticated(packet);
        return RtcpPass{true, std::nullopt};
    });
}

GstPadProbeReturn on_authenticated_rtcp(GstPad*, GstPadProbeInfo* info, gpointer user) {
    auto& admission = shared_from<Guard>(user).admission();
    return judge_packets(info, [&](std::span<const std::uint8_t> packet) { return admission.admit_rtcp(packet); });
}

void probe(GstElement* element, const char* pad_name, GstPadProbeCallback callback, gpointer data,
           GDestroyNotify destroy) {
    GstPad* pad = gst_element_get_static_pad(element, pad_name);
    if (!pad) {
        LOG_WARN(kTarget, "SRTP-avkodaren saknar en väntad pad", ravlon_grund::log::field("pad", pad_name));
        destroy(data);
        return;
    }
    gst_pad_add_probe(pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST), callback, data,
                      destroy);
    gst_object_unref(pad);
}

void probe_input(GstElement* element, const char* pad_name, const GuardPtr& guard) {
    probe(element, pad_name, on_protected, new InputProbe{guard, {}},
          [](gpointer d) { delete static_cast<InputProbe*>(d); });
}

void probe_output(GstElement* element, const char* pad_name, GstPadProbeCallback callback, const GuardPtr& guard) {
    probe(element, pad_name, callback, new GuardPtr(guard), [](gpointer d) { delete static_cast<GuardPtr*>(d); });
}

void on_element(GstBin*, GstBin*, GstElement* element, gpointer user) {
    GstElementFactory* factory = gst_element_get_factory(element);
    if (!factory || std::string_view(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory))) != "srtpdec") return;
    const auto& guard = *static_cast<GuardPtr*>(user);
    guard->add(element);
    // Muxed RTCP comes in with the RTP; the RTCP input is covered all the same.
    probe_input(element, "rtp_sink", guard);
    probe_input(element, "rtcp_sink", guard);
    // The decoder decrypts in its input's streaming thread: what it passes
    // on here has authenticated before the next packet reaches the input.
    probe_output(element, "rtp_src", on_authenticated_rtp, guard);
    probe_output(element, "rtcp_src", on_authenticated_rtcp, guard);
}

}  // namespace

void guard_sources(GstElement* pipeline, std::shared_ptr<SourceAdmission> admission) {
    connect_shared(pipeline, "deep-element-added", G_CALLBACK(on_element),
                   std::make_shared<Guard>(std::move(admission)));
}

void retain_no_feedback(GObject* session) {
    // No window at all: a window of 0 still keeps each packet till the next report.
    g_object_set(session, "rtcp-feedback-retention-window", GST_CLOCK_TIME_NONE, nullptr);
}

}  // namespace ravlon_transport::webrtc::detail
