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
        // Without its start the unit would be read from the middle of a slice.
        if (header & 0x80) {
            fragment_.clear();
            started_ = true;
        } else if (!started_) {
            return false;
        }
        fragment_.insert(fragment_.end(), payload.begin() + 2, payload.end());
        if (header & 0x40) {
            out.insert(out.end(), std::begin(kStartCode), std::end(kStartCode));
            out.push_back(static_cast<std::uint8_t>((indicator & 0x60) | (header & 0x1F)));
            out.insert(out.end(), fragment_.begin(), fragment_.end());
            fragment_.clear();
            started_ = false;
        }
        return true;
    }
    return false;
}

std::uint64_t Bildsamlare::extended(std::uint16_t sequence) const {
    const std::uint64_t s = sequence;
    if (!highest_) return s + kWrap;
    const std::uint64_t highest = *highest_;
    const std::uint64_t cand = (highest & ~std::uint64_t{0xFFFF}) + s;
    if (cand + kHalfWindow < highest) return cand + kWrap;
    if (cand > highest + kHalfWindow && highest >= kWrap) return cand - kWrap;
    return cand;
}

std::uint64_t Bildsamlare::extend(std::uint16_t sequence) {
    const std::uint64_t ext = extended(sequence);
    highest_ = highest_ ? std::max(*highest_, ext) : ext;
    return ext;
}

void Bildsamlare::count_drops(std::uint64_t n) {
    const std::uint64_t sum = std::uint64_t{drops_} + std::max<std::uint64_t>(n, 1);
    drops_ = static_cast<std::uint16_t>(std::min<std::uint64_t>(sum, 0xFFFF));
}

namespace {

// The kinds of NAL unit a keyframe is made of, as bits of Pending::kinds.
constexpr std::uint8_t kIdrKind = 1, kSpsKind = 2, kPpsKind = 4, kKeyframe = kIdrKind | kSpsKind | kPpsKind;

std::uint8_t kind_bit(std::uint8_t nal_type) {
    switch (nal_type) {
        case 5: return kIdrKind;
        case 7: return kSpsKind;
        case 8: return kPpsKind;
        default: return 0;
    }
}

// Whether a payload's first NAL unit opens an access unit: a delimiter or a
// sequence parameter set, which nothing of its picture may precede, so that
// a hole before it took nothing of the picture.
bool opens_access_unit(std::span<const std::uint8_t> payload) {
    constexpr std::uint8_t kSps = 7;
    if (payload.size() < 2) return false;
    std::uint8_t type = payload[0] & 0x1F;
    if (type == kStapA) {
        if (payload.size() < 4) return false;
        type = payload[3] & 0x1F;
    } else if (type == kFuA) {
        if ((payload[1] & 0x80) == 0) return false;
        type = payload[1] & 0x1F;
    }
    return type == kAccessUnitDelimiter || type == kSps;
}

// The keyframe kinds a payload carries, read no further than its headers.
std::uint8_t kinds_of(std::span<const std::uint8_t> payload) {
    if (payload.size() < 2) return 0;
    const std::uint8_t type = payload[0] & 0x1F;
    if (type == kFuA) return kind_bit(payload[1] & 0x1F);
    if (type != kStapA) return kind_bit(type);
    std::uint8_t kinds = 0;
    for (std::size_t at = 1; payload.size() - at > 2;) {
        const std::size_t n = (std::size_t{payload[at]} << 8) | payload[at + 1];
        at += 2;
        if (n == 0 || n > payload.size() - at) break;
        kinds |= kind_bit(payload[at] & 0x1F);
        at += n;
    }
    return kinds;
}

}  // namespace

// A packet far from the stream's newest is kept aside: the stream moved
// there when the next such packet follows it, else it was a lone one and is
// let go without a count. Whether the packet was far.
bool Bildsamlare::far_from_stream(RtpPacket& packet, std::uint64_t ext, Instant now) {
    if (!highest_ || (ext <= *highest_ + kFarFromStream && ext + kFarFromStream >= *highest_)) {
        candidate_.reset();  // the next packet was the stream's own
        return false;
    }
    if (candidate_) {
        const auto step = static_cast<std::uint16_t>(packet.sequence - candidate_->packet.sequence);
        if (step != 0 && step <= kJumpFollows) {
            Candidate first = std::move(*candidate_);
            candidate_.reset();
            lines_.log(ravlon_grund::real_clock().now(), ravlon_grund::log::Level::Warn, kTarget,
                       "teknikerns videoström hoppade", {ravlon_grund::log::field("paket", pending_.size())});
            drop_pending();
            highest_.reset();
            next_expected_.reset();
            given_up_below_ = 0;
            store(std::move(first.packet), first.arrived);
            store(std::move(packet), now);
            return true;
        }
    }
    candidate_ = Candidate{std::move(packet), now};
    return true;
}

void Bildsamlare::store(RtpPacket packet, Instant now) {
    const std::uint64_t ext = extended(packet.sequence);
    if (far_from_stream(packet, ext, now)) return;
    extend(packet.sequence);
    if (!next_expected_) {
        // Past a jump or a reset, what was lost before is unknown.
        next_expected_ = ext;
        before_ = seen_any_ ? Before::Hole : Before::StreamStart;
    }
    seen_any_ = true;
    if (ext < *next_expected_) return;  // late or a duplicate of an assembled packet
    if (packet.lost_before) given_up_below_ = std::max(given_up_below_, ext);
    const bool added = insert(ext, std::move(packet), now);
    if (pending_.size() > kPendingLimit)
        drop_pending();
    else if (added)
        take_keyframe_past_a_hole(ext);
    settle(now);
}

// Stores the packet with its bookkeeping; whether its number is new.
bool Bildsamlare::insert(std::uint64_t ext, RtpPacket packet, Instant now) {
    const std::uint8_t kinds = kinds_of(packet.payload);
    auto [it, added] =
        pending_.insert_or_assign(ext, Pending{packet.timestamp, packet.marker, kinds, now, std::move(packet.payload)});
    if (it->second.marker)
        markers_.insert(ext);
    else
        markers_.erase(ext);
    mark_start(it);
    if (auto after = std::next(it); after != pending_.end()) mark_start(after);
    if (!added) return false;
    // Joins the runs that end just before it and begin just after it.
    std::uint64_t first = ext, last = ext;
    auto right = runs_.upper_bound(ext);
    if (right != runs_.begin() && std::prev(right)->second + 1 == ext) {
        first = std::prev(right)->first;
        runs_.erase(std::prev(right));
    }
    if (right != runs_.end() && right->first == ext + 1) {
        last = right->second;
        runs_.erase(right);
    }
    runs_[first] = last;
    return true;
}

void Bildsamlare::mark_start(PendingMap::iterator it) {
    bool start = it == pending_.begin();
    if (!start) {
        const Pending& before = std::prev(it)->second;
        start = before.marker || before.timestamp != it->second.timestamp;
    }
    if (start)
        starts_.insert(it->first);
    else
        starts_.erase(it->first);
}

std::uint64_t Bildsamlare::run_end(std::uint64_t in_run) const { return std::prev(runs_.upper_bound(in_run))->second; }

// The last number of the complete picture from `from` (pending), or none.
std::optional<std::uint64_t> Bildsamlare::complete_picture_end(std::uint64_t from) const {
    const auto marker = markers_.lower_bound(from);
    if (marker == markers_.end() || *marker > run_end(from)) return std::nullopt;
    return *marker;
}

// A missing number before the picture from `start` reaches its marker, with
// later packets already here.
bool Bildsamlare::has_hole(std::uint64_t start) const {
    if (complete_picture_end(start)) return false;
    return pending_.rbegin()->first > run_end(start);
}

// A whole keyframe, its parameter sets with it, needs nothing before it: when
// the packet completes one past a hole, what is before it is given up now.
void Bildsamlare::take_keyframe_past_a_hole(std::uint64_t ext) {
    const auto marker = markers_.lower_bound(ext);
    if (marker == markers_.end() || !next_expected_) return;
    const std::uint64_t start = *std::prev(starts_.upper_bound(*marker));
    if (start > ext || start <= *next_expected_ || run_end(start) < *marker) return;
    if (pending_.contains(*next_expected_) && run_end(*next_expected_) + 1 >= start) return;  // no hole before it
    // Right behind the hole, only its first packet can show that it lost nothing.
    if (!pending_.contains(start - 1) && !opens_access_unit(pending_.at(start).payload)) return;
    std::uint8_t kinds = 0;
    for (auto it = pending_.find(start); it != pending_.end() && it->first <= *marker; ++it) kinds |= it->second.kinds;
    if ((kinds & kKeyframe) == kKeyframe) give_up_below(start, "teknikerns bild gavs upp för en nyckelbild");
}

void Bildsamlare::erase_below(std::uint64_t first_kept) {
    pending_.erase(pending_.begin(), pending_.lower_bound(first_kept));
    markers_.erase(markers_.begin(), markers_.lower_bound(first_kept));
    starts_.erase(starts_.begin(), starts_.lower_bound(first_kept));
    while (!runs_.empty() && runs_.begin()->first < first_kept) {
        const auto [first, last] = *runs_.begin();
        runs_.erase(runs_.begin());
        if (last >= first_kept) runs_[first_kept] = last;
    }
    if (!pending_.empty()) starts_.insert(pending_.begin()->first);
}

void Bildsamlare::remember_before(std::uint64_t first_kept) {
    const auto it = pending_.find(first_kept - 1);
    if (it == pending_.end()) {
        before_ = Before::Hole;
        return;
    }
    before_ = Before::Packet;
    before_timestamp_ = it->second.timestamp;
    before_marker_ = it->second.marker;
}

// Whether the complete run from `first` (next_expected_) to its marker is a
// whole picture: nothing of it lost before `first`. The rest of a picture
// given up is not, nor a picture that begins right behind a hole unless its
// first packet shows it lost nothing.
bool Bildsamlare::begins_a_picture(std::uint64_t first) const {
    switch (before_) {
        case Before::StreamStart: return true;
        case Before::Packet: return before_marker_ || before_timestamp_ != pending_.at(first).timestamp;
        case Before::Hole: return opens_access_unit(pending_.at(first).payload);
    }
    return false;
}

void Bildsamlare::give_up_below(std::uint64_t start, const char* line) {
    const auto kept = pending_.lower_bound(start);
    const auto counted = static_cast<std::uint64_t>(std::distance(pending_.begin(), kept));
    count_drops(counted);
    lines_.log(ravlon_grund::real_clock().now(), ravlon_grund::log::Level::Warn, kTarget, line,
               {ravlon_grund::log::field("paket", counted)});
    remember_before(start);
    erase_below(start);
    next_expected_ = start;
}

void Bildsamlare::tick(Instant now) {
    lines_.settle(now);
    settle(now);
}

std::optional<Bildsamlare::Hole> Bildsamlare::first_hole() const {
    if (!next_expected_ || pending_.empty()) return std::nullopt;
    const std::uint64_t last = pending_.contains(*next_expected_) ? run_end(*next_expected_) : *next_expected_ - 1;
    const auto beyond = pending_.upper_bound(last);
    if (beyond == pending_.end()) return std::nullopt;
    return Hole{last + 1, beyond->second.arrived};
}

// Takes what is complete; a hole is waited for from when the first packet
// beyond it came, not from when the holes before it were given up, so that
// holes in a row cost one wait, not one each.
void Bildsamlare::settle(Instant now) {
    for (;;) {
        for (auto& frame : take_complete_frames()) ready_.push_back(std::move(frame));
        const auto hole = first_hole();
        if (!hole || (hole->at >= given_up_below_ && now - hole->since < kGapPatience)) return;
        gap_timeout();
    }
}

std::optional<AssembledFrame> Bildsamlare::pop_ready() {
    if (ready_.empty()) return std::nullopt;
    AssembledFrame frame = std::move(ready_.front());
    ready_.pop_front();
    return frame;
}

// One timeout gives up every broken picture ahead of the next one that is
// complete or still arriving. When every later picture has a hole too, the
// newest stays, to be given up in its own time.
void Bildsamlare::gap_timeout() {
    if (pending_.empty()) {
        drop_pending();
        return;
    }
    auto start = starts_.upper_bound(pending_.begin()->first);
    if (start == starts_.end()) {
        drop_pending();
        return;
    }
    while (has_hole(*start)) {
        const auto later = std::next(start);
        if (later == starts_.end()) break;
        start = later;
    }
    give_up_below(*start, "teknikerns bild saknade paket och gavs upp");
}

void Bildsamlare::drop_pending() {
    count_drops(pending_.size());
    if (!pending_.empty())
        lines_.log(ravlon_grund::real_clock().now(), ravlon_grund::log::Level::Warn, kTarget,
                   "teknikerns väntande videopaket kastas", {ravlon_grund::log::field("paket", pending_.size())});
    if (pending_.empty()) {
        next_expected_.reset();
    } else {
        next_expected_ = pending_.rbegin()->first + 1;
        remember_before(*next_expected_);
    }
    pending_.clear();
    runs_.clear();
    markers_.clear();
    starts_.clear();
}

void Bildsamlare::assemble(std::uint64_t first, std::uint64_t last, std::vector<AssembledFrame>& out) {
    std::size_t total = 0;
    for (auto it = pending_.find(first); it != pending_.end() && it->first <= last; ++it)
        total += it->second.payload.size() + 5;
    AssembledFrame frame;
    frame.data.reserve(total);
    Depacketizer depacketizer;
    bool bad = false;
    auto it = pending_.find(first);
    for (std::uint64_t s = first; s <= last; ++s, ++it) {
        if (it == pending_.end() || it->first != s) {
            std::fputs("fanns nyss\n", stderr);
            std::abort();
        }
        if (!bad && !depacketizer.push(it->second.payload, frame.data)) bad = true;
        frame.rtp_timestamp = it->second.timestamp;
    }
    remember_before(last + 1);
    erase_below(last + 1);
    next_expected_ = last + 1;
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

std::vector<AssembledFrame> Bildsamlare::take_complete_frames() {
    std::vector<AssembledFrame> frames;
    while (next_expected_ && pending_.contains(*next_expected_)) {
        const auto end = complete_picture_end(*next_expected_);
        if (!end) break;
        if (begins_a_picture(*next_expected_))
            assemble(*next_expected_, *end, frames);
        else
            give_up_below(*end + 1, "teknikerns bild saknade paket och gavs upp");
    }
    return frames;
}

}  // namespace ravlon_transport::bildsamlare
