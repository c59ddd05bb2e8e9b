// Pipe frames over a socketpair: ceilings, reader endings, short transfers.

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "ravlon_grund/log.hpp"
#include "ravlon_proto/meddelanden.hpp"
#include "ravlon_plattform/rorram.hpp"
#include "ravlon_proto/ror.hpp"

namespace proto = ravlon_proto::proto;
namespace rorram = ravlon_plattform::rorram;
namespace rlog = ravlon_grund::log;
using proto::Bytes;
using proto::Ror;
using namespace std::chrono_literals;

namespace {

class Pair : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd_), 0); }
    void TearDown() override {
        close_writer();
        if (fd_[0] >= 0) ::close(fd_[0]);
    }
    void close_writer() {
        if (fd_[1] >= 0) ::close(fd_[1]);
        fd_[1] = -1;
    }
    int reader() const { return fd_[0]; }
    int writer() const { return fd_[1]; }

    // Writes raw bytes from another thread, so bodies larger than the socket
    // buffer can be read here.
    std::thread write_later(Bytes bytes, bool close_after = false) {
        return std::thread([this, bytes = std::move(bytes), close_after] {
            EXPECT_TRUE(rorram::write_all(writer(), bytes));
            if (close_after) close_writer();
        });
    }

    static Bytes length_prefix(std::uint32_t n) {
        return Bytes{static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                     static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)};
    }

    int fd_[2] = {-1, -1};
};

struct PipeCase {
    const char* name;
    Ror ror;
    std::uint32_t ceiling;
    const char* too_long;
    const char* undecodable;
    bool ends_on_undecodable;
};

const PipeCase kPipes[] = {
    {"tjanst", Ror::Tjanst, 4096, "orimlig meddelandelängd på tjänstens rör, slutar lyssna",
     "obegripligt meddelande på tjänstens rör", false},
    {"vy", Ror::Vy, 1048576, "orimlig meddelandelängd från agenten, slutar lyssna",
     "obegriplig ögonblicksbild från agenten", true},
    {"msg", Ror::Msg, 1048576, "orimlig meddelandelängd från fönstret, slutar lyssna",
     "obegripligt meddelande från fönstret", true},
    {"bild", Ror::Bild, 1048576, "orimlig bildlängd från agenten, slutar lyssna", "obegriplig bild från agenten", true},
    {"indata", Ror::Indata, 4096, "orimlig meddelandelängd, avslutar", "kastade obegriplig indata", false},
};

class PipeCeiling : public Pair, public ::testing::WithParamInterface<PipeCase> {};

TEST_P(PipeCeiling, ExactlyAtTheCeilingIsRead) {
    const auto& c = GetParam();
    EXPECT_EQ(proto::rules_for(c.ror).ceiling, c.ceiling);
    Bytes frame = length_prefix(c.ceiling);
    frame.resize(4 + c.ceiling, 0x5A);
    auto t = write_later(frame);
    auto f = rorram::read_frame(reader(), proto::rules_for(c.ror).ceiling);
    t.join();
    ASSERT_EQ(f.status, rorram::FrameStatus::Frame);
    EXPECT_EQ(f.body.size(), c.ceiling);
    EXPECT_EQ(f.body.back(), 0x5A);
}

TEST_P(PipeCeiling, OneByteOverEndsTheReaderWithItsWarning) {
    const auto& c = GetParam();
    rlog::Capture cap;
    // A valid frame first, then one announcing ceiling + 1.
    Bytes bytes = length_prefix(1);
    bytes.push_back(0x04);  // ReleaseAll
    const Bytes over = length_prefix(c.ceiling + 1);
    bytes.insert(bytes.end(), over.begin(), over.end());
    auto t = write_later(bytes);
    int delivered = 0;
    auto end = rorram::read_frames<proto::InputEvent>(reader(), c.ror, "test::ror", [&](proto::InputEvent) {
        ++delivered;
        return true;
    });
    t.join();
    EXPECT_EQ(end, rorram::ReaderEnd::TooLong);
    EXPECT_EQ(delivered, 1);
    auto warned = cap.find(c.too_long);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, rlog::Level::Warn);
    EXPECT_EQ(warned[0].get("n"), std::to_string(c.ceiling + 1));
}

TEST_P(PipeCeiling, UndecodableBodyIsDroppedOrEndsTheWindowPipes) {
    const auto& c = GetParam();
    rlog::Capture cap;
    Bytes bytes = length_prefix(1);
    bytes.push_back(0x05);  // no such InputEvent
    const Bytes next = length_prefix(1);
    bytes.insert(bytes.end(), next.begin(), next.end());
    bytes.push_back(0x04);
    auto t = write_later(bytes, /*close_after=*/true);
    int delivered = 0;
    auto end = rorram::read_frames<proto::InputEvent>(reader(), c.ror, "test::ror", [&](proto::InputEvent) {
        ++delivered;
        return true;
    });
    t.join();
    auto warned = cap.find(c.undecodable);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].get("err"), "kunde inte avkoda meddelandet: värdet avvisades av meddelandetypen");
    if (c.ends_on_undecodable) {
        EXPECT_EQ(end, rorram::ReaderEnd::Undecodable);
        EXPECT_EQ(delivered, 0);
    } else {
        EXPECT_EQ(end, rorram::ReaderEnd::Closed);
        EXPECT_EQ(delivered, 1);
    }
}

INSTANTIATE_TEST_SUITE_P(EachPipe, PipeCeiling, ::testing::ValuesIn(kPipes),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(Pair, WriterRefusesABodyAboveTheCeiling) {
    EXPECT_TRUE(rorram::write_frame(writer(), Bytes(4096, 1), proto::kInputCeiling));
    auto r = rorram::write_frame(writer(), Bytes(4097, 1), proto::kInputCeiling);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "meddelandet är 4097 byte, rörets tak är 4096");
}

TEST_F(Pair, MessageRoundTripsThroughAFrame) {
    const proto::InputEvent sent = proto::input::MouseScroll{-1, 2, {0.25f, 0.5f}};
    ASSERT_TRUE(rorram::write_message(writer(), Ror::Indata, sent));
    auto f = rorram::read_frame(reader(), proto::kInputCeiling, {1s, 1s});
    ASSERT_EQ(f.status, rorram::FrameStatus::Frame);
    EXPECT_EQ(proto::decode_input_event(f.body).value(), sent);
}

TEST_F(Pair, ShortWritesAreReadWhole) {
    Bytes frame = length_prefix(300);
    for (int i = 0; i < 300; ++i) frame.push_back(static_cast<std::uint8_t>(i));
    std::thread t([&] {
        for (std::uint8_t b : frame) {
            ASSERT_EQ(::write(writer(), &b, 1), 1);
            std::this_thread::sleep_for(50us);
        }
    });
    auto f = rorram::read_frame(reader(), 4096);
    t.join();
    ASSERT_EQ(f.status, rorram::FrameStatus::Frame);
    EXPECT_EQ(Bytes(frame.begin() + 4, frame.end()), f.body);
}

extern "C" void ignore_signal(int) {}

// A signal that interrupts the blocked read does not end it.
TEST_F(Pair, InterruptedReadGoesOn) {
    struct sigaction sa {};
    sa.sa_handler = ignore_signal;
    sa.sa_flags = 0;  // no SA_RESTART: read() returns EINTR
    struct sigaction old {};
    ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
    std::atomic<bool> done{false};
    rorram::IoResult result;
    std::uint8_t buf[8];
    std::thread t([&] {
        result = rorram::read_exact(reader(), buf);
        done = true;
    });
    for (int i = 0; i < 20 && !done; ++i) {
        ::pthread_kill(t.native_handle(), SIGUSR1);
        std::this_thread::sleep_for(2ms);
    }
    const Bytes data{1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_TRUE(rorram::write_all(writer(), data));
    t.join();
    ::sigaction(SIGUSR1, &old, nullptr);
    EXPECT_EQ(result.status, rorram::IoStatus::Ok);
    EXPECT_EQ(Bytes(buf, buf + 8), data);
}

TEST_F(Pair, BoundedWaitsEndInTimeout) {
    std::uint8_t buf[4];
    EXPECT_EQ(rorram::read_exact(reader(), buf, 20ms).status, rorram::IoStatus::TimedOut);
    // A frame that began but stalls.
    ASSERT_TRUE(rorram::write_all(writer(), length_prefix(10)));
    auto f = rorram::read_frame(reader(), 4096, {std::nullopt, 20ms});
    EXPECT_EQ(f.status, rorram::FrameStatus::TimedOut);
}

TEST_F(Pair, PeerGoneIsClosedNotASignal) {
    close_writer();
    std::uint8_t buf[1];
    EXPECT_EQ(rorram::read_exact(reader(), buf).status, rorram::IoStatus::Closed);
    EXPECT_EQ(rorram::read_frame(reader(), 4096).status, rorram::FrameStatus::Closed);
    int other[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, other), 0);
    ::close(other[0]);
    const Bytes data(16, 1);
    EXPECT_EQ(rorram::write_all(other[1], data).status, rorram::IoStatus::Closed);
    ::close(other[1]);
}

struct InstallCase {
    const char* name;
    Bytes bytes;        // written, then the pipe closes
    const char* error;  // "" when the frame is read
};

Bytes install_bytes(std::uint32_t announced, std::size_t body) {
    Bytes b{static_cast<std::uint8_t>(announced), static_cast<std::uint8_t>(announced >> 8),
            static_cast<std::uint8_t>(announced >> 16), static_cast<std::uint8_t>(announced >> 24)};
    b.resize(4 + body, 0x33);
    return b;
}

class InstallPipe : public Pair, public ::testing::WithParamInterface<InstallCase> {};

TEST_P(InstallPipe, OneFrameWithItsOwnTexts) {
    const auto& c = GetParam();
    auto t = write_later(c.bytes, /*close_after=*/true);
    auto r = rorram::read_install_frame(reader(), 5s);
    t.join();
    if (std::string_view(c.error).empty()) {
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_EQ(r->size(), c.bytes.size() - 4);
    } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), c.error);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, InstallPipe,
    ::testing::Values(InstallCase{"at_ceiling", install_bytes(65536, 65536), ""},
                      InstallCase{"over_ceiling", install_bytes(65537, 0),
                                  "orimlig meddelandelängd 65537 över installationsröret"},
                      InstallCase{"closed_before_length", Bytes{}, "röret stängdes innan längden kom"},
                      InstallCase{"closed_inside_length", Bytes{1, 0}, "röret stängdes innan längden kom"},
                      InstallCase{"closed_inside_body", install_bytes(100, 40), "röret stängdes mitt i återkomsten"}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
