#include "ravlon_transport/bildsamlare/bildsamlare.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "ravlon_grund/klocka.hpp"
#include "ravlon_grund/log.hpp"

namespace ravlon_transport::bildsamlare {

namespace {

constexpr const char* kTarget = "ravlon_transport::bildsamlare";
constexpr std::uint8_t kStartCode[4] = {0, 0, 0, 1};
constexpr std::uint8_t kAccessUnitDelimiter = 9;
constexpr std::uint8_t kStapA = 24;
constexpr std::uint8_t kFuA = 28;

void put_unit(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> unit) {
    out.insert(out.end(), std::begin(kStartCode), std::end(kStartCode));
    out.insert(out.end(), unit.begin(), unit.end());
}

}  // namespace

bool Depacketizer::push(std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& out) {
    if (payload.size() <= 1) return false;
    const std::uint8_t type = payload[0] & 0x1F;
    if (payload.size() == 2 && type != kAccessUnitDelimiter) return false;
    if (type >= 1 && type <= 23) {
        put_unit(out, payload);
        return true;
    }
    if (type == kStapA) {
        std::size_t at = 1;
        while (at < payload.size()) {
            if (payload.size() - at < 2) return false;
            const std::size_t n = (std::size_t{payload[at]} << 8) | payload[at + 1];
            at += 2;
            if (n > payload.size() - at) return false;
            put_unit(out, payload.subspan(at, n));
            at += n;
        }
        return true;
    }
    if (type == kFuA) {
        const std::uint8_t indicator = payload[0];
        const std::uint8_t header = payload[1];
        fragment_.insert(fragment_.end(), payload.begin() + 2, payload.end());
        if (header & 0x40) {
            out.insert(out.end(), std::begin(kStartCode), std::end(kStartCode));
            out.push_back(static_cast<std::uint8_t>((indicator & 0x60) | (header & 0x1F)));
            out.insert(out.end(), fragment_.begin(), fragment_.end());
            fragment_.clear();
        }
        return true;
    }
    return false;
}

std::uint64_t Bildsamlare::extend(std::uint16_t sequence) {
    const std::uint64_t s = sequence;
    std::uint64_t ext = 0;
    if (!highest_) {
        ext = s + kWrap;
    } else {
        const std::uint64_t highest = *highest_;
        const std::uint64_t cand = (highest & ~std::uint64_t{0xFFFF}) + s;
        if (cand + kHalfWindow < highest)
            ext = cand + kWrap;
        else if (cand > highest + kHalfWindow && highest >= kWrap)
            ext = cand - kWrap;
        else
            ext = cand;
    }
    highest_ = highest_ ? std::max(*highest_, ext) : ext;
    return ext;
}

void Bildsamlare::count_drops(std::uint64_t n) {
    const std::uint64_t sum = std::uint64_t{drops_} + std::max<std::uint64_t>(n, 1);
    drops_ = static_cast<std::uint16_t>(std::min<std::uint64_t>(sum, 0xFFFF));
}

void Bildsamlare::store(RtpPacket packet, Instant now) {
    const std::uint64_t ext = extend(packet.sequence);
    if (!next_expected_) next_expected_ = ext;
    if (ext < *next_expected_) return;  // late or a duplicate of an assembled packet
    pending_[ext] = Pending{packet.timestamp, packet.marker, std::move(packet.payload)};
    if (pending_.size() > kPendingLimit) drop_pending();
    for (auto& frame : take_complete_frames(now)) ready_.push_back(std::move(frame));
}

void Bildsamlare::tick(Instant now) {
    lines_.settle(now);
    if (gap_since_ && now - *gap_since_ >= kGapPatience && next_expected_) gap_timeout();
    for (auto& frame : take_complete_frames(now)) ready_.push_back(std::move(frame));
}

std::optional<AssembledFrame> Bildsamlare::pop_ready() {
    if (ready_.empty()) return std::nullopt;
    AssembledFrame frame = std::move(ready_.front());
    ready_.pop_front();
    return frame;
}

// One timeout gives up every broken picture ahead of the next one that is
// complete or still arriving, so losses in a row cost one wait, not one each.
// When every later picture has a hole too, the newest stays with a fresh wait.
void Bildsamlare::gap_timeout() {
    gap_since_.reset();
    auto first = pending_.lower_bound(*next_expected_);
    if (first == pending_.end()) {
        drop_pending();
        return;
    }
    auto next_picture = [&](std::map<std::uint64_t, Pending>::iterator from) {
        const std::uint32_t ts = from->second.timestamp;
        return std::find_if(from, pending_.end(), [&](const auto& p) { return p.second.timestamp != ts; });
    };
    auto start = next_picture(first);
    if (start == pending_.end()) {
        drop_pending();
        return;
    }
    while (has_hole(start->first)) {
        auto later = next_picture(start);
        if (later == pending_.end()) break;
        start = later;
    }
    const std::uint64_t new_start = start->first;
    const auto counted = static_cast<std::uint64_t>(std::distance(first, start));
    count_drops(counted);
    lines_.log(ravlon_grund::real_clock().now(), ravlon_grund::log::Level::Warn, kTarget,
               "teknikerns bild saknade paket och gavs upp", {ravlon_grund::log::field("paket", counted)});
    pending_.erase(pending_.begin(), start);
    next_expected_ = new_start;
}

// A missing packet before the picture from `from` reaches its marker, with
// later packets already here.
bool Bildsamlare::has_hole(std::uint64_t from) const {
    for (auto it = pending_.find(from); it != pending_.end(); ++it) {
        if (it->first != from) return true;
        if (it->second.marker) return false;
        ++from;
    }
    return false;
}

void Bildsamlare::drop_pending() {
    count_drops(pending_.size());
    if (!pending_.empty())
        lines_.log(ravlon_grund::real_clock().now(), ravlon_grund::log::Level::Warn, kTarget,
                   "teknikerns väntande videopaket kastas", {ravlon_grund::log::field("paket", pending_.size())});
    if (pending_.empty())
        next_expected_.reset();
    else
        next_expected_ = pending_.rbegin()->first + 1;
    pending_.clear();
    gap_since_.reset();
}

// The last sequence of the complete picture starting at `from`, or none; a
// missing packet with later ones present starts the gap timer.
std::optional<std::uint64_t> Bildsamlare::complete_picture_end(std::uint64_t from, Instant now) {
    for (std::uint64_t s = from;; ++s) {
        auto it = pending_.find(s);
        if (it == pending_.end()) {
            if (pending_.upper_bound(s) != pending_.end() && !gap_since_) gap_since_ = now;
            return std::nullopt;
        }
        if (it->second.marker) return s;
    }
}

void Bildsamlare::assemble(std::uint64_t first, std::uint64_t last, std::vector<AssembledFrame>& out) {
    std::size_t total = 0;
    for (auto it = pending_.find(first); it != pending_.end() && it->first <= last; ++it)
        total += it->second.payload.size() + 5;
    AssembledFrame frame;
    frame.data.reserve(total);
    Depacketizer depacketizer;
    bool bad = false;
    for (std::uint64_t s = first; s <= last; ++s) {
        auto node = pending_.extract(s);
        if (node.empty()) {
            std::fputs("fanns nyss\n", stderr);
            std::abort();
        }
        if (!bad && !depacketizer.push(node.mapped().payload, frame.data)) bad = true;
        frame.rtp_timestamp = node.mapped().timestamp;
    }
    next_expected_ = last + 1;
    gap_since_.reset();
    if (bad || frame.data.empty()) {
        count_drops(1);
        lines_.log(ravlon_grund::real_clock().now(), ravlon_grund::log::Level::Warn, kTarget,
                   "teknikerns bild gick inte att packa upp, kastas",
                   {ravlon_grund::log::field("paket", last - first + 1)});
        return;
    }
    frame.dropped = drops_;
    drops_ = 0;
    out.push_back(std::move(frame));
}

std::vector<AssembledFrame> Bildsamlare::take_complete_frames(Instant now) {
    std::vector<AssembledFrame> frames;
    while (next_expected_) {
        const auto end = complete_picture_end(*next_expected_, now);
        if (!end) break;
        assemble(*next_expected_, *end, frames);
    }
    return frames;
}

}  // namespace ravlon_transport::bildsamlare
