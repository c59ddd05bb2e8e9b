// The file task's host: what the customer is asked and what the answer logs,
// the received list and the progress as the window sees them, and the size
// limit of what goes out on the file channel.
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "ravlon_grund/log.hpp"
#include "ravlon_grund/testing/korning.hpp"
#include "ravlon_transport/peer/peer.hpp"
#include "skrivbordsmiljo/transfer.hpp"

namespace {

namespace asio = boost::asio;
namespace proto = ravlon_proto::proto;
namespace rlog = ravlon_grund::log;
namespace transfer = ravlon_guest::transfer;
namespace ui = ravlon_guest::ui;
namespace webrtc = ravlon_transport::webrtc;

// Each case fills or closes the answer queue before the host is built: a sent value is the
// customer's reply, and a closed queue means no reply will come. Only an explicit yes is expected
// to resolve ask_about_file as accepted.
TEST(CustomerHost, TheAnswerDecidesAndIsLogged) {
    struct Case {
        const char* what;
        std::optional<bool> answer;  // none: the answer queue ended
        bool accepted;
        const char* line;
        const char* declined;  // the avbojt field, when logged
    };
    // Both refusals log the same line. Only the logged field tells them apart: false for an
    // explicit no, true for a closed queue.
    const std::vector<Case> cases = {
        {"yes", true, true, "kunden tog emot filen, överföringen börjar", nullptr},
        {"no", false, false, "kunden tog inte emot filen", "false"},
        {"queue ended", std::nullopt, false, "kunden tog inte emot filen", "true"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        rlog::Capture cap;
        auto state = std::make_shared<ui::SharedUiState>();
        auto [tx, rx] = ravlon_grund::unbounded_queue<bool>();
        if (c.answer)
            tx.send(*c.answer);
        else
            tx.close();
        // The host shares the window state with the test, so the question it posts can be read
        // back through state->snapshot().
        transfer::CustomerHost host(state, std::move(rx), std::make_shared<ravlon_guest::styrloop::ProgressSlot>());
        asio::io_context io;
        const bool accepted = ravlon_grund::testing::run(io, host.ask_about_file("rapport.pdf", 5000));
        EXPECT_EQ(accepted, c.accepted);
        // The loop, not the host, takes the question off the window.
        EXPECT_EQ(state->snapshot().file_offer, (ui::FileOffer{"rapport.pdf", 5000}));
        const auto asked = cap.find("teknikern erbjuder en fil, frågar kunden");
        ASSERT_EQ(asked.size(), 1u);
        // The size is logged in whole kilobytes rounded down: 5000 / 1024 is about 4.88, which is
        // logged as 4.
        EXPECT_EQ(asked[0].get("kb"), "4");
        const auto answered = cap.find(c.line);
        ASSERT_EQ(answered.size(), 1u);
        // The answer line is logged under the ravlon_guest target in every case, the refusals
        // included.
        EXPECT_EQ(answered[0].target, "ravlon_guest");
        if (c.declined) {
            EXPECT_EQ(answered[0].get("avbojt"), c.declined);
        }
    }
}

TEST(CustomerHost, ReceivedFilesGoLastAndProgressKeepsItsDirection) {
    auto state = std::make_shared<ui::SharedUiState>();
    auto slot = std::make_shared<ravlon_guest::styrloop::ProgressSlot>();
    auto [tx, rx] = ravlon_grund::unbounded_queue<bool>();
    transfer::CustomerHost host(state, std::move(rx), slot);
    host.file_received("a.txt");
    host.file_received("b.txt");
    // Names are appended in arrival order, so the newest received file is last.
    EXPECT_EQ(state->snapshot().received_files, (std::vector<std::string>{"a.txt", "b.txt"}));
    host.set_progress(ravlon_files::FileProgress{"ut.bin", 100, 40, true});
    // The boolean direction of FileProgress becomes the last field of TransferProgress: true maps
    // to 1 here and false to 0 below, while name, total and done pass through unchanged.
    EXPECT_EQ(slot->progress, (ui::TransferProgress{"ut.bin", 100, 40, 1}));
    host.set_progress(ravlon_files::FileProgress{"in.bin", 100, 10, false});
    EXPECT_EQ(slot->progress, (ui::TransferProgress{"in.bin", 100, 10, 0}));
    // Passing nullopt empties the slot rather than keeping the last progress shown.
    host.set_progress(std::nullopt);
    EXPECT_EQ(slot->progress, std::nullopt);
}

TEST(CustomerHost, AFileNotStoredIsToldInWords) {
    using ravlon_files::session::NotStored;
    auto state = std::make_shared<ui::SharedUiState>();
    auto [tx, rx] = ravlon_grund::unbounded_queue<bool>();
    transfer::CustomerHost host(state, std::move(rx), std::make_shared<ravlon_guest::styrloop::ProgressSlot>());
    // Each reason gives its own sentence naming the file. Both go to file_failures, and neither
    // counts as a received file.
    host.file_not_stored("stor.iso", NotStored::NoSpace);
    host.file_not_stored("halv.bin", NotStored::WriteFailed);
    EXPECT_EQ(state->snapshot().file_failures,
              (std::vector<std::string>{"Kunde inte ta emot stor.iso: disken är full", "Kunde inte spara halv.bin"}));
    EXPECT_TRUE(state->snapshot().received_files.empty());
}

// A data channel that keeps what it was given.
class KeptChannel final : public webrtc::DataChannel {
public:
    // The event queue is bound to the test's executor, and nothing here ever pushes an event into
    // it.
    explicit KeptChannel(asio::any_io_executor ex) : events_(std::move(ex)) {}
    // Fixed label, always open and nothing buffered, so message size is the only thing the test
    // varies.
    ravlon_grund::Result<std::string> label() const override { return std::string("ravlon.files"); }
    webrtc::DataChannelState ready_state() const override { return webrtc::DataChannelState::Open; }
    ravlon_grund::Result<std::uint64_t> buffered_amount() const override { return std::uint64_t{0}; }
    // Every call copies the bytes into sent and succeeds, so sent.size() counts exactly the
    // messages that reached the channel.
    ravlon_grund::Result<void> send(std::span<const std::uint8_t> data) override {
        sent.emplace_back(data.begin(), data.end());
        return {};
    }
    void close() override {}
    webrtc::Queue<webrtc::ChannelEvent>& events() override { return events_; }
    std::vector<std::vector<std::uint8_t>> sent;

private:
    webrtc::Queue<webrtc::ChannelEvent> events_;
};

TEST(SendFileMessage, AMessageOverTheLimitIsNotSent) {
    // A chunk's own fields take a few bytes beside its data.
    struct Case {
        std::size_t data;
        bool sent;
    };
    // The limit is 15360 bytes, and a chunk with id 1 and offset 0 adds 5 bytes to its data. So
    // 14336 becomes 14341 and 15340 becomes 15345, which both fit, while 15360 becomes 15365 and
    // is refused.
    for (const Case c : {Case{14336, true}, Case{15340, true}, Case{15360, false}}) {
        SCOPED_TRACE(c.data);
        asio::io_context io;
        KeptChannel channel(io.get_executor());
        const proto::FileMessage m = proto::file::Chunk{proto::TransferId{1}, 0, std::vector<std::uint8_t>(c.data)};
        auto r = transfer::send_file_message(channel, m);
        EXPECT_EQ(r.has_value(), c.sent);
        // A refused message must not reach the channel at all.
        EXPECT_EQ(channel.sent.size(), c.sent ? 1u : 0u);
        namespace peer = ravlon_transport::peer;
        if (!c.sent) {
            // The error is the display text of TooLarge carrying the encoded size and the limit,
            // here 15365 and 15360.
            EXPECT_EQ(r.error(), (peer::PeerError{peer::PeerError::TooLarge{c.data + 5, 15360}}.display()));
        }
    }
}

}  // namespace
