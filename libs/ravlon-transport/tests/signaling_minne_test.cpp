// The strict reader's memory per frame: whatever the shape of a 1 MiB frame,
// reading it holds no more than a small multiple of the frame. Every
// allocation of this test program is counted here (the test binary's own
// operator new), so the peak of one read can be measured.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "ravlon_transport/signaling/signaling.hpp"

namespace {

std::atomic<std::size_t> live_bytes{0};
std::atomic<std::size_t> peak_bytes{0};

// Each block carries its size in front, so that a delete without a size
// still knows what it returns.
constexpr std::size_t kHeader = alignof(std::max_align_t);

void* counted_new(std::size_t size) {
    void* raw = std::malloc(size + kHeader);
    if (!raw) throw std::bad_alloc();
    *static_cast<std::size_t*>(raw) = size;
    const std::size_t now = live_bytes.fetch_add(size) + size;
    std::size_t peak = peak_bytes.load();
    while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
    }
    return static_cast<char*>(raw) + kHeader;
}

void counted_delete(void* p) noexcept {
    if (!p) return;
    void* raw = static_cast<char*>(p) - kHeader;
    live_bytes.fetch_sub(*static_cast<std::size_t*>(raw));
    std::free(raw);
}

}  // namespace

void* operator new(std::size_t size) { return counted_new(size); }
void* operator new[](std::size_t size) { return counted_new(size); }
void operator delete(void* p) noexcept { counted_delete(p); }
void operator delete[](void* p) noexcept { counted_delete(p); }
void operator delete(void* p, std::size_t) noexcept { counted_delete(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_delete(p); }

namespace {

namespace sig = ravlon_transport::signaling;

constexpr std::size_t kFrame = sig::kMaxMessageBytes;

// `head` + `element` repeated (comma separated) + `tail`, up to one frame.
std::string frame(const std::string& head, const std::string& element, const std::string& tail) {
    std::string s = head;
    while (s.size() + element.size() + 1 + tail.size() <= kFrame) {
        if (s.size() > head.size()) s += ',';
        s += element;
    }
    return s + tail;
}

struct MemoryCase {
    const char* name;
    std::string json;
    const char* reason;  // a part of the refusal; empty: read
};

std::vector<MemoryCase> memory_cases() {
    const std::string offer = R"({"type":"signal","signal":"offer","sdp":"","pake":[)";
    const std::string servers = R"({"type":"peer_joined","ice_servers":[)";
    return {
        {"pake_of_small_numbers", frame(offer, "1", "]}"), "field `pake` holds more than 1024 values"},
        {"pake_of_strings", frame(offer, R"("")", "]}"), "field `pake` holds more than 1024 values"},
        {"pake_of_arrays", frame(offer, "[]", "]}"), "field `pake` holds more than 1024 values"},
        {"ice_servers_of_empty_objects", frame(servers, "{}", "]}"), "field `ice_servers` holds more than"},
        {"urls_of_empty_texts", frame(servers + R"({"urls":[)", R"("")", "]}]}"), "field `urls` holds more than 64"},
        {"sdp_of_arrays", frame(R"({"type":"signal","signal":"offer","pake":[],"sdp":[)", "[]", "]}"),
         "field `sdp` holds more than 15 values"},
        {"sdp_too_long",
         R"({"type":"signal","signal":"offer","pake":[],"sdp":")" + std::string(kFrame - 80, 'v') + "\"}",
         "field `sdp` is longer than"},
        {"same_member_again_and_again", frame(R"({"type":"peer_away",)", R"("reason":"")", "}"), ""},
        {"unknown_member", frame(R"({"type":"peer_away","x":[)", "1", "]}"), ""},
    };
}

TEST(SignalingReadMemory, AOneMebibyteFrameHoldsLittleMoreThanItself) {
    for (const auto& c : memory_cases()) {
        ASSERT_LE(c.json.size(), kFrame) << c.name;
        const std::size_t before = live_bytes.load();
        peak_bytes.store(before);
        auto got = sig::parse_server_message(c.json);
        const std::size_t used = peak_bytes.load() - before;
        if (*c.reason) {
            EXPECT_FALSE(got) << c.name;
            if (!got) {
                EXPECT_NE(got.error().find(c.reason), std::string::npos) << c.name << ": " << got.error();
            }
        } else {
            EXPECT_TRUE(got) << c.name << ": " << got.error();
        }
        // The JSON lexer's own copies of one long token (the text it builds,
        // growing by doubling, and its record of what it read) come to about
        // four frames; the tree we keep stays small beside them.
        EXPECT_LT(used, 5 * kFrame) << c.name << ": " << used << " bytes";
    }
}

}  // namespace
