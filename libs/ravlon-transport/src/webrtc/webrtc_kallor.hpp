#pragma once
// Namespace ravlon_transport::webrtc::detail. The sources (SSRCs) the
// technician's packets may come from. The stack keeps state for every SSRC it
// hears of, and never lets go of it while packets keep naming new ones: the
// SRTP decoder a key and a stream as soon as a packet arrives, before it is
// even authenticated, and the RTP session a source for the sender of each
// report, each description chunk, each RTP packet and its contributors. So
// packets are judged before the decoder, where the SSRC is still in clear,
// and the RTCP once more after it, where the rest of its sources can be read
// and only the kinds of packet the program reads pass on.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gst/gst.h>

#include "ravlon_grund/rakning.hpp"
#include "ravlon_stream/rtcp.hpp"

namespace ravlon_transport::webrtc::detail {

// How many SSRCs the technician's description may name for us to take; a
// browser names a few per media section.
inline constexpr std::size_t kNamedSources = 32;
// How many SSRCs it does not name are taken, the first seen: a browser
// sends its receiver's reports from an SSRC it names nowhere.
inline constexpr std::size_t kUnnamedSources = 4;

// How many CNAMEs the technician's descriptions may bring in all: the
// receiving side keeps what it learns of each for as long as the stream it
// came with lasts; a browser uses one per connection.
inline constexpr std::size_t kCnames = 4;

// The SSRCs in the sender positions of a packet as it arrives, still
// protected: an RTP packet's SSRC and contributors, or the sender of an RTCP
// packet's first report or feedback, which the decoder keys its stream by.
// None when the packet has no such SSRC (too short, or an RTCP packet that
// does not begin with a report or feedback): the decoder has no use for it.
std::optional<std::vector<std::uint32_t>> protected_sources(std::span<const std::uint8_t> packet);

// The largest decrypted compound RTCP packet taken: the largest a browser's
// RTCP sender builds, 1,500 bytes less 40 for the headers it counts below
// (TCP over IPv4, the most it allows for), before SRTCP's trailer. A NACK
// after a burst of loss fills it.
inline constexpr std::size_t kLargestRtcp = 1460;

// What of a decrypted compound RTCP packet may reach the RTP session. The
// program reads reports, descriptions with standard items, goodbyes, and
// NACK, PLI and FIR about an SSRC it sends from; every other packet is left
// out, and the stack keeps nothing for it. A compound that begins with no
// report is a reduced-size one, of which only that feedback is read: what
// passes begins with a report, or holds feedback only.
struct RtcpReading {
    // The packets read, in order: what reaches the session. Empty when none.
    std::vector<std::uint8_t> kept;
    // Whether `kept` is the packet as it came.
    bool whole = true;
    // How many packets were left out: kinds the program does not read, or
    // feedback about an SSRC it does not send from.
    std::size_t unread = 0;
    // How many packets the NACKs named that the program cannot answer and
    // that were left out of them (see Answerable).
    std::size_t trimmed = 0;
    // The RTP session's and its demuxer's sources from `kept`: the sender of
    // each report, each description chunk, and the first packet's sender.
    std::vector<std::uint32_t> ssrcs;
    // The CNAME items of the description chunks, as they stand.
    std::vector<std::string> cnames;
};

// What a NACK about a source we send from can be answered with: the packets
// of the resend window before the next one sent; none before the first.
// With it, a NACK reaches the session with each of the window's packets it
// names, once in the compound, and the newest it names that has gone from
// the window (the program answers that with a keyframe), and nothing else: the
// session asks the sending branch again for every packet named, however many.
struct Answerable {
    std::optional<ravlon_stream::rtcp::NackWindow> window;
};

// None where a packet the program reads does not read whole as the stack
// reads it (counts and lengths past a packet's end, an item that is no
// standard one), the compound is not one the stack reads, or it is larger
// than kLargestRtcp. `ours`: the SSRCs the program sends from; without
// `answerable`, a NACK about them passes as it came.
std::optional<RtcpReading> read_rtcp(std::span<const std::uint8_t> packet, std::span<const std::uint32_t> ours,
                                     const std::optional<Answerable>& answerable = std::nullopt);

// What of a decrypted compound RTCP packet reaches the RTP session.
struct RtcpPass {
    bool any = false;
    // Set when packets were left out: what reaches it instead of the packet.
    std::optional<std::vector<std::uint8_t>> instead;
};

// The SSRCs an SDP text's a=ssrc and a=ssrc-group lines name, in order, each once.
std::vector<std::uint32_t> named_sources(std::string_view sdp);

// The sequence number the program sends next; none before the first.
using NextSequence = std::function<std::optional<std::uint16_t>()>;

// Which SSRCs one connection takes: at most kNamedSources named by the
// technician's description, and the first kUnnamedSources others seen; and
// the first kCnames CNAMEs its descriptions bring. An
// unnamed SSRC only keeps its place once a packet from it has authenticated:
// till then it is on trial, held by the decoder input that let its packet
// through, and given back when that input's next packet comes, so that
// packets nobody can authenticate take no place for good.
// Refusals are counted and logged as a tally. Safe from any thread.
class SourceAdmission {
public:
    // One decoder input: the SSRCs on trial its last packets brought in.
    // Used from that input's streaming thread only.
    class Input {
        friend class SourceAdmission;
        std::vector<std::uint32_t> held_;
    };

    SourceAdmission();
    ~SourceAdmission();
    SourceAdmission(const SourceAdmission&) = delete;
    SourceAdmission& operator=(const SourceAdmission&) = delete;

    // Adds the SSRCs the description names, up to kNamedSources in all.
    void name(const std::vector<std::uint32_t>& ssrcs);
    // The program sends from `ssrc`: feedback about it is taken. `next`, when
    // given, tells the sequence number it sends next (none before the first):
    // a NACK about it is cut to what can be answered (see Answerable).
    void sending(std::uint32_t ssrc, NextSequence next = {});
    // Done before `input` passes on more: what its last packets brought in
    // on trial and never authenticated is given back. Returns the SSRCs whose
    // places are free again; the decoder's state for them is to go.
    std::vector<std::uint32_t> settle(Input& input);
    // Whether a packet, still protected, may reach the decoder through `input`.
    bool admit_protected(std::span<const std::uint8_t> packet, Input& input);
    // A packet the decoder has authenticated: the SSRCs it was let in by keep their places.
    void authenticated(std::span<const std::uint8_t> packet);
    // What of a decrypted compound RTCP packet may reach the RTP session.
    RtcpPass admit_rtcp(std::span<const std::uint8_t> packet);
    // The packets refused so far (each logged as from an unknown source).
    std::uint64_t refused() const;
    // The RTCP packets left out so far as ones the program does not read:
    // dropped quietly, as a browser sends some of them.
    std::uint64_t unread() const;

private:
    struct Trial {
        std::uint32_t ssrc;
        unsigned holders;  // inputs whose last packet brought it in
    };

    // Under mutex_: takes the new ones (on trial, for `input`, or else kept).
    bool admit_all(const std::vector<std::uint32_t>& ssrcs, Input* input);
    bool known(std::uint32_t ssrc) const;                // under mutex_
    void keep(const std::vector<std::uint32_t>& ssrcs);  // under mutex_
    void refuse(std::optional<std::uint32_t> ssrc);      // under mutex_

    mutable std::mutex mutex_;
    std::vector<std::uint32_t> named_;
    std::vector<std::uint32_t> unnamed_;
    std::vector<Trial> trial_;
    std::vector<std::string> cnames_;
    std::vector<std::uint32_t> sending_;
    std::shared_ptr<const NextSequence> next_;
    std::uint64_t refused_ = 0;
    std::uint64_t unread_ = 0;
    ravlon_grund::LineTally lines_;
};

// Puts `admission` in front of every SRTP decoder that appears in
// `pipeline` from now on, behind each (to see what authenticates), and
// between each and its RTP session. What the admission gives back is
// removed from every decoder.
void guard_sources(GstElement* pipeline, std::shared_ptr<SourceAdmission> admission);

// Has the RTP session `session` (rtpbin's internal one) keep no feedback
// packet it is handed: by default it keeps each about a known source a while.
void retain_no_feedback(GObject* session);

}  // namespace ravlon_transport::webrtc::detail
