#pragma once
// Packets for the admission's tests, built as a peer builds them.

#include <cstdint>
#include <vector>

namespace ravlon_transport::testing {

using Bytes = std::vector<std::uint8_t>;
using Ssrcs = std::vector<std::uint32_t>;

inline void put32(Bytes& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

inline Bytes joined(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// An RTP packet (payload type 96) with a four-byte payload; as SRTP its header stays in clear.
inline Bytes rtp(std::uint32_t ssrc, const Ssrcs& contributors = {}) {
    Bytes out{static_cast<std::uint8_t>(0x80 | contributors.size()), 96, 0, 1, 0, 0, 0, 0};
    put32(out, ssrc);
    for (auto c : contributors) put32(out, c);
    put32(out, 0xdeadbeef);
    return out;
}

// A receiver report with one block, followed by `rest`.
inline Bytes report(std::uint32_t sender, const Bytes& rest = {}) {
    Bytes out{0x81, 201, 0, 7};
    put32(out, sender);
    put32(out, 0xabcdef01);
    for (int i = 0; i < 20; ++i) out.push_back(0);
    return joined(out, rest);
}

// A description packet with a chunk for each of `chunks`, each with one
// item of `type` (a CNAME unless told) and the two-letter `text`; `count` as given.
inline Bytes description(const Ssrcs& chunks, std::uint8_t count, const char (&text)[3] = "ab", std::uint8_t type = 1) {
    Bytes out{static_cast<std::uint8_t>(0x80 | count), 202, 0, static_cast<std::uint8_t>(3 * chunks.size())};
    for (auto c : chunks) {
        put32(out, c);
        for (int b : {int{type}, 2, int{text[0]}, int{text[1]}, 0, 0, 0, 0})
            out.push_back(static_cast<std::uint8_t>(b));  // the item, end, padding
    }
    return out;
}

// A packet of `type` and `count` whose body (padded to the word, with the
// padding bit when it needs some) is `body`.
inline Bytes packet(std::uint8_t type, std::uint8_t count, const Bytes& body) {
    const std::size_t padding = (4 - body.size() % 4) % 4;
    const std::size_t words = (body.size() + padding) / 4;
    Bytes out{static_cast<std::uint8_t>(0x80 | (padding ? 0x20 : 0) | count), type,
              static_cast<std::uint8_t>(words >> 8), static_cast<std::uint8_t>(words)};
    out.insert(out.end(), body.begin(), body.end());
    for (std::size_t i = 1; i < padding; ++i) out.push_back(0);
    if (padding) out.push_back(static_cast<std::uint8_t>(padding));
    return out;
}

// Feedback (205 about transport, 206 about the payload) of `format` from `sender` about `media`.
inline Bytes feedback(std::uint8_t type, std::uint8_t format, std::uint32_t sender, std::uint32_t media,
                      const Bytes& fci = {}) {
    Bytes body;
    put32(body, sender);
    put32(body, media);
    return packet(type, format, joined(body, fci));
}

// A picture loss indication from `sender` about `media`.
inline Bytes pli(std::uint32_t sender, std::uint32_t media) { return feedback(206, 1, sender, media); }

// A generic NACK for packet 5 and the two after it.
inline Bytes nack(std::uint32_t sender, std::uint32_t media) { return feedback(205, 1, sender, media, {0, 5, 0, 3}); }

// A full intra request from `sender` for `about`; the media SSRC is unused.
inline Bytes fir(std::uint32_t sender, std::uint32_t about) {
    Bytes fci;
    put32(fci, about);
    put32(fci, 0x01000000);  // the request's number
    return feedback(206, 4, sender, 0, fci);
}

// Transport-wide feedback on one packet received, as a browser sends it
// alone: padded to the word with the padding bit, by a single byte.
inline Bytes transport_wide(std::uint32_t sender, std::uint32_t media) {
    // The first number, one packet, the time, the count; a chunk of one
    // received with a small delta, and the delta.
    return feedback(205, 15, sender, media, {0, 1, 0, 1, 0, 0, 1, 0, 0x20, 0x01, 4});
}

// Transport-wide feedback of 48 bytes claiming 65,535 packets, all "not received".
inline Bytes all_lost(std::uint32_t sender, std::uint32_t media) {
    Bytes fci{0, 1, 0xff, 0xff, 0, 0, 1, 0};
    for (int i = 0; i < 14; ++i) fci.insert(fci.end(), {0x1f, 0xff});  // runs of 8,191
    return feedback(205, 15, sender, media, fci);
}

// SRTCP's trailer: the index word and a ten-byte tag.
inline Bytes srtcp(Bytes packet) {
    packet.insert(packet.end(), 14, 0x5a);
    return packet;
}

}  // namespace ravlon_transport::testing
