#include "webrtc_kallor.hpp"

#include <algorithm>
#include <bit>
#include <bitset>
#include <charconv>
#include <string>

#include <fmt/format.h>

#include "ravlon_grund/klocka.hpp"
#include "ravlon_grund/log.hpp"
#include "ravlon_transport/webrtc/webrtc.hpp"

#include "../sdp_rader.hpp"
#include "glib_agande.hpp"

namespace ravlon_transport::webrtc::detail {

namespace {

constexpr const char* kTarget = "ravlon_transport::webrtc";
// The SRTP decoder's replay window, the widest libsrtp takes (below 2^15).
// A packet ahead of the stream moves the window's front there; with the
// default of 128, every packet of the sender's own stream more than 128
// behind it was refused as a replay until the stream passed it. With this
// one, any packet taken for newer leaves the stream behind it to be read.
constexpr guint kReceiveReplayWindow = 0x7FFF;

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
constexpr int kAnyFormat = -1;
constexpr std::size_t kReportBlock = 24;
constexpr std::size_t kFeedbackHeader = 12;  // the header, the sender's and the media source's SSRCs

std::uint32_t read32(std::span<const std::uint8_t> data, std::size_t at) {
    return std::uint32_t{data[at]} << 24 | std::uint32_t{data[at + 1]} << 16 | std::uint32_t{data[at + 2]} << 8 |
           data[at + 3];
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// One packet of a compound packet, its header read as the stack reads it.
struct Part {
    std::span<const std::uint8_t> bytes;  // header included: 4 + 4 × its length field
    std::uint8_t type;
    std::uint8_t count;  // the count, or feedback's format
    bool padding;        // the stack reads no packet after one with padding
    std::size_t words() const { return bytes.size() / 4 - 1; }
    bool feedback() const { return type == kTransportFeedback || type == kPayloadFeedback; }
};

enum class Reading {
    Read,
    Unread,  // a kind the program does not read, or feedback about an SSRC it does not send from
    Broken,  // a kind it reads, not readable whole
};

// What one walk over a compound packet carries from packet to packet.
struct Walk {
    std::span<const std::uint32_t> ours;
    const std::optional<Answerable>& answerable;
    // The compound begins with no report: a reduced-size packet, of which
    // only feedback is read (the demuxer behind the session drops, and keeps
    // for good, a packet that begins with a description or a goodbye).
    bool reduced;
    RtcpReading& out;
    // The window's places the compound's NACKs named so far, 1 back from the
    // next at index 0; and whether one named a packet gone from the window.
    std::bitset<kRepeatWindow> named;
    bool gone_named = false;
    // What a reader keeps of a packet in its stead, when not all of it.
    std::optional<std::vector<std::uint8_t>> instead;

    bool is_ours(std::uint32_t ssrc) const { return std::find(ours.begin(), ours.end(), ssrc) != ours.end(); }
};

// Whether every report block the count promises lies inside the packet: the
// stack reads a block that begins inside it on into the next packet.
Reading read_report(const Part& part, Walk& walk) {
    const std::size_t before = part.type == kSenderReport ? 24 : 4;
    if (4 * part.words() < before + kReportBlock * part.count) return Reading::Broken;
    walk.out.ssrcs.push_back(read32(part.bytes, 4));
    return Reading::Read;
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
// (one chunk more than the count says, when the data holds it). Broken where
// the session would read past the packet's end.
Reading read_description(const Part& part, Walk& walk) {
    const auto packet = part.bytes;
    if (part.count == 0) return Reading::Read;      // no chunk is read
    if (part.words() == 0) return Reading::Broken;  // the first chunk's SSRC would be read from beyond the end
    const std::size_t end = 4 * part.words();       // the session walks only up to four bytes short of the end
    std::size_t item = 4;
    for (unsigned chunks = 0;; ++chunks) {
        walk.out.ssrcs.push_back(read32(packet, item));
        if (!chunk_items(packet, item, end, walk.out.cnames)) return Reading::Broken;
        if (chunks == part.count) return Reading::Read;
        std::size_t at = item + 4;
        while (at < end) {
            if (packet[at] == 0) {
                at = (at + 4) & ~std::size_t{3};
                break;
            }
            at += std::size_t{packet[at + 1]} + 2;
        }
        if (at >= end) return Reading::Read;
        item = at;
    }
}

// Whether a goodbye's SSRCs and reason lie inside the packet: the stack takes
// SSRC 0 for one beyond it, and reads a reason as long as its length byte says.
Reading read_goodbye(const Part& part, Walk&) {
    if (part.count > part.words()) return Reading::Broken;
    if (part.count == part.words()) return Reading::Read;  // no room for a reason: none is read
    const std::size_t reason = 4 + 4 * part.count;
    return reason + 1 + part.bytes[reason] <= part.bytes.size() ? Reading::Read : Reading::Broken;
}

// Feedback's requests follow its two SSRCs; the session would read padding as
// requests, so padded feedback is refused.
std::span<const std::uint8_t> requests(const Part& part) { return part.bytes.subspan(kFeedbackHeader); }

Reading read_picture_loss(const Part& part, Walk& walk) {
    if (part.padding || !requests(part).empty()) return Reading::Broken;
    return walk.is_ours(read32(part.bytes, 8)) ? Reading::Read : Reading::Unread;
}

// A FIR names its SSRCs in its requests.
Reading read_full_intra_request(const Part& part, Walk& walk) {
    const auto fci = requests(part);
    if (part.padding || fci.empty() || fci.size() % 8 != 0) return Reading::Broken;
    for (std::size_t at = 0; at < fci.size(); at += 8)
        if (!walk.is_ours(read32(fci, at))) return Reading::Unread;
    return Reading::Read;
}

// The NACK's requests the program can answer: each packet of the window
// once in the compound, and the newest named that has gone from it, which it
// answers with a keyframe for them all; oldest first. `named`: how many it names.
std::vector<std::uint16_t> answerable_requests(std::span<const std::uint8_t> fci, Walk& walk, std::size_t& named) {
    std::vector<std::uint16_t> out;
    std::optional<std::uint16_t> newest_gone;
    const auto& window = walk.answerable->window;
    for (std::size_t at = 0; at < fci.size(); at += 4) {
        const auto pid = static_cast<std::uint16_t>(fci[at] << 8 | fci[at + 1]);
        const std::uint32_t bits = 1U | std::uint32_t{static_cast<std::uint16_t>(fci[at + 2] << 8 | fci[at + 3])} << 1;
        for (std::uint32_t rest = bits; rest != 0; rest &= rest - 1) {
            ++named;
            const auto seq = static_cast<std::uint16_t>(pid + std::countr_zero(rest));
            if (!window) continue;  // nothing sent yet
            const int at_next = static_cast<std::int16_t>(static_cast<std::uint16_t>(seq - window->next));
            if (at_next >= 0) continue;  // not sent yet: nothing lost
            if (at_next < -int{window->size}) {
                if (!newest_gone || static_cast<std::int16_t>(static_cast<std::uint16_t>(seq - *newest_gone)) > 0)
                    newest_gone = seq;
                continue;
            }
            const auto place = static_cast<std::size_t>(-at_next - 1);
            if (walk.named.test(place)) continue;
            walk.named.set(place);
            out.push_back(seq);
        }
    }
    if (newest_gone && !walk.gone_named) {
        walk.gone_named = true;
        out.push_back(*newest_gone);
    }
    if (window)
        std::sort(out.begin(), out.end(), [next = window->next](std::uint16_t a, std::uint16_t b) {
            return static_cast<std::int16_t>(static_cast<std::uint16_t>(a - next)) <
                   static_cast<std::int16_t>(static_cast<std::uint16_t>(b - next));
        });
    return out;
}

// A NACK about our source. Once the program tells what it can answer, the
// rest never reaches the session, which asks again upstream for each packet
// named: a NACK may name thousands.
Reading read_nack(const Part& part, Walk& walk) {
    const auto fci = requests(part);
    if (part.padding || fci.empty()) return Reading::Broken;
    if (!walk.is_ours(read32(part.bytes, 8))) return Reading::Unread;
    if (!walk.answerable) return Reading::Read;
    std::size_t named = 0;
    const auto kept = answerable_requests(fci, walk, named);
    walk.out.trimmed += named - kept.size();
    if (kept.size() == named) return Reading::Read;
    std::vector<std::uint8_t> nack;
    if (!kept.empty()) {
        // The fewest entries: each names its packet and up to 16 after it.
        std::vector<std::uint32_t> entries;
        for (const auto seq : kept) {
            const auto after = static_cast<std::uint16_t>(seq - (entries.empty() ? 0 : entries.back() >> 16));
            if (!entries.empty() && after >= 1 && after <= 16)
                entries.back() |= 1U << (after - 1);
            else
                entries.push_back(std::uint32_t{seq} << 16);
        }
        const std::size_t words = 2 + entries.size();
        nack = {0x80 | kGenericNack, kTransportFeedback, static_cast<std::uint8_t>(words >> 8),
                static_cast<std::uint8_t>(words)};
        nack.insert(nack.end(), part.bytes.begin() + 4, part.bytes.begin() + kFeedbackHeader);
        for (const auto entry : entries) put32(nack, entry);
    }
    walk.instead = std::move(nack);
    return Reading::Read;
}

// The closed list: every kind the stack knows, the least length (in words
// after the header) below which it stops reading a compound, and the reader
// that checks it whole where the program reads it. The first row that fits
// a packet's type and format is its kind; a type on no row is not read.
struct Kind {
    std::uint8_t type;
    int format;  // feedback's format; kAnyFormat for the rest
    std::size_t least;
    Reading (*read)(const Part&, Walk&);  // null: not read, cut out of the compound
};

constexpr Kind kKinds[] = {
    {kSenderReport, kAnyFormat, 6, read_report},
    {kReceiverReport, kAnyFormat, 1, read_report},
    {kDescription, kAnyFormat, 0, read_description},
    {kGoodbye, kAnyFormat, 0, read_goodbye},
    {kTransportFeedback, kGenericNack, 2, read_nack},
    {kPayloadFeedback, kPictureLoss, 2, read_picture_loss},
    {kPayloadFeedback, kFullIntraRequest, 2, read_full_intra_request},
    {kApplication, kAnyFormat, 2, nullptr},
    {kTransportFeedback, kAnyFormat, 2, nullptr},  // transport-wide feedback among them
    {kPayloadFeedback, kAnyFormat, 2, nullptr},    // application feedback (REMB) among them
    {kExtendedReport, kAnyFormat, 1, nullptr},
};

const Kind& kind_of(std::uint8_t type, std::uint8_t count) {
    static constexpr Kind kUnknown{0, kAnyFormat, 0, nullptr};
    const auto fits = [&](const Kind& k) { return k.type == type && (k.format == kAnyFormat || k.format == count); };
    const auto* kind = std::find_if(std::begin(kKinds), std::end(kKinds), fits);
    return kind == std::end(kKinds) ? kUnknown : *kind;
}

// The packet at `offset` as the stack reads its header; none where it stops
// reading: no version 2, beyond the data, or shorter than its kind needs.
std::optional<Part> part_at(std::span<const std::uint8_t> data, std::size_t offset) {
    if (offset + 4 > data.size() || data[offset] >> 6 != 2) return std::nullopt;
    const std::size_t words = std::size_t{data[offset + 2]} << 8 | data[offset + 3];
    if (offset + 4 + 4 * words > data.size()) return std::nullopt;
    const Part part{data.subspan(offset, 4 + 4 * words), data[offset + 1],
                    static_cast<std::uint8_t>(data[offset] & 0x1f), (data[offset] & 0x20) != 0};
    if (words < kind_of(part.type, part.count).least) return std::nullopt;
    return part;
}

}  // namespace

std::optional<std::vector<std::uint32_t>> protected_sources(std::span<const std::uint8_t> packet) {
    if (packet.size() < 8 || packet[0] >> 6 != 2) return std::nullopt;
    const int payload_type = packet[1] & 0x7f;
    if (payload_type >= 64 && payload_type <= 80) {
        // RTCP. The decoder takes the first packet's sender, or searches on
        // into the encrypted part; only a report or feedback first is of use.
        const auto part = part_at(packet, 0);
        if (!part) return std::nullopt;
        switch (part->type) {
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

std::optional<RtcpReading> read_rtcp(std::span<const std::uint8_t> packet, std::span<const std::uint32_t> ours,
                                     const std::optional<Answerable>& answerable) {
    // What the stack would not read is refused all the same: it costs nothing.
    // It reads a compound whose first packet is of a version 2 type it knows.
    if (packet.size() > kLargestRtcp || packet.size() < 4 || (packet[1] & 0xf8) != kSenderReport) return std::nullopt;
    RtcpReading out;
    Walk walk{ours, answerable, packet[1] != kSenderReport && packet[1] != kReceiverReport, out, {}, false, {}};
    for (std::size_t offset = 0; offset < packet.size();) {
        const auto part = part_at(packet, offset);
        // A packet shorter than its kind needs ends the stack's reading; it is refused rather than relied on.
        if (!part) return std::nullopt;
        const bool first = offset == 0;
        offset += part->bytes.size();
        // Padding only on the last packet, which may be the first: the session
        // counts a later packet's padding in whole words. A browser pads
        // feedback it sends alone.
        if (part->padding && (offset != packet.size() || (!first && (packet.back() == 0 || packet.back() % 4 != 0))))
            return std::nullopt;
        const Kind& kind = kind_of(part->type, part->count);
        const Reading reading =
            kind.read && (part->feedback() || !walk.reduced) ? kind.read(*part, walk) : Reading::Unread;
        if (reading == Reading::Broken) return std::nullopt;
        if (reading == Reading::Unread) {
            ++out.unread;
            out.whole = false;
            continue;
        }
        if (walk.instead) out.whole = false;
        std::span<const std::uint8_t> kept = part->bytes;
        if (walk.instead) kept = *walk.instead;
        // The session's demuxer keys its pads by the first packet's sender.
        if (!kept.empty() && part->feedback() && out.kept.empty()) out.ssrcs.push_back(read32(kept, 4));
        out.kept.insert(out.kept.end(), kept.begin(), kept.end());
        walk.instead.reset();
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

void SourceAdmission::sending(std::uint32_t ssrc, NextSequence next) {
    std::lock_guard lock(mutex_);
    if (std::find(sending_.begin(), sending_.end(), ssrc) == sending_.end()) sending_.push_back(ssrc);
    if (next) next_ = std::make_shared<const NextSequence>(std::move(next));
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
    std::shared_ptr<const NextSequence> next;
    {
        std::lock_guard lock(mutex_);
        next = next_;
    }
    // Asked outside the lock: the sender answers under a lock of its own.
    std::optional<Answerable> answerable;
    if (next) {
        const auto sequence = (*next)();
        answerable = Answerable{sequence ? std::optional(ravlon_stream::rtcp::NackWindow{*sequence, kRepeatWindow})
                                         : std::nullopt};
    }
    std::lock_guard lock(mutex_);
    if (keyed) keep(*keyed);
    auto reading = read_rtcp(packet, sending_, answerable);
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
    if (reading->whole) return {true, std::nullopt};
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
    g_object_set(element, "replay-window-size", kReceiveReplayWindow, nullptr);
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
