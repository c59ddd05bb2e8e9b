#include "skrivbordsmiljo/transfer.hpp"

#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "ravlon_grund/log.hpp"
#include "ravlon_transport/peer/peer.hpp"

namespace ravlon_guest::transfer {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace rlog = ravlon_grund::log;
namespace peer = ravlon_transport::peer;
namespace proto = ravlon_proto::proto;
namespace webrtc = ravlon_transport::webrtc;
using ravlon_files::session::SendResult;

namespace {

constexpr std::string_view kGuestTarget = "ravlon_guest";
constexpr std::string_view kTransferTarget = "ravlon_guest::transfer";
// How often a full buffer is looked at again.
constexpr std::chrono::milliseconds kRoomPoll{5};

}  // namespace

// ------------------------------------------------- the channel operations

asio::awaitable<void> receive_file_messages(ravlon_transport::channel::ChannelQueue queue,
                                            ravlon_grund::Sender<FileMessage> out) {
    for (;;) {
        auto next = co_await peer::receive_decoded<FileMessage>(
            queue, "filmeddelande", [](auto bytes) { return proto::decode_file_message(bytes); });
        if (!next) co_return;
        // Waits while the engine is behind, so that what is unread stays in
        // the channel's queue and under its limit.
        if (!co_await out.async_send(std::move(*next))) co_return;
    }
}

SendResult send_file_message(webrtc::DataChannel& channel, const FileMessage& message) {
    proto::Bytes bytes;
    proto::encode_file_message(message, bytes);
    if (bytes.size() > kMaxMessageBytes)
        return tl::unexpected(peer::PeerError{peer::PeerError::TooLarge{bytes.size(), kMaxMessageBytes}}.display());
    if (auto sent = channel.send(bytes); !sent)
        return tl::unexpected(peer::peer_error_from_webrtc(sent.error()).display());
    return {};
}

asio::awaitable<SendResult> wait_for_send_room(webrtc::DataChannelPtr channel) {
    asio::steady_timer poll(co_await asio::this_coro::executor);
    for (;;) {
        const auto state = channel->ready_state();
        if (state == webrtc::DataChannelState::Closing || state == webrtc::DataChannelState::Closed)
            co_return tl::unexpected(peer::PeerError{peer::PeerError::Webrtc{"kanalen är stängd"}}.display());
        auto waiting = channel->buffered_amount();
        if (!waiting) co_return tl::unexpected(peer::peer_error_from_webrtc(waiting.error()).display());
        if (state == webrtc::DataChannelState::Open && *waiting < kRoomBelowBytes) co_return SendResult{};
        poll.expires_after(kRoomPoll);
        co_await poll.async_wait(asio::use_awaitable);
    }
}

// --------------------------------------------------------- the customer

asio::awaitable<bool> CustomerHost::ask_about_file(std::string shown_name, std::uint64_t size) {
    LOG_INFO(kGuestTarget, "teknikern erbjuder en fil, frågar kunden", rlog::field("namn", shown_name),
             rlog::field("kb", size / 1024));
    ui_->modify([&](ui::UiState& s) { s.file_offer = ui::FileOffer{shown_name, size}; });
    // The control loop takes the question off the window when the answer comes.
    const std::optional<bool> answer = co_await answers_.async_recv();
    if (answer && *answer) {
        LOG_INFO(kGuestTarget, "kunden tog emot filen, överföringen börjar", rlog::field("namn", shown_name));
        co_return true;
    }
    LOG_INFO(kGuestTarget, "kunden tog inte emot filen", rlog::field("namn", shown_name),
             rlog::field("avbojt", !answer.has_value()));
    co_return false;
}

void CustomerHost::file_received(std::string name) {
    // The name is the file's own name in the receive folder.
    const fs::path path = folder_.empty() ? fs::path() : folder_ / fs::path(name);
    ui_->modify([&](ui::UiState& s) {
        s.received_files.push_back(std::move(name));
        s.received_paths.push_back(path);
    });
}

void CustomerHost::file_not_stored(std::string name, ravlon_files::session::NotStored why) {
    std::string text = why == ravlon_files::session::NotStored::NoSpace
                           ? fmt::format("Kunde inte ta emot {}: disken är full", name)
                           : fmt::format("Kunde inte spara {}", name);
    ui_->modify([&](ui::UiState& s) { s.file_failures.push_back(std::move(text)); });
}

void CustomerHost::set_progress(std::optional<ravlon_files::FileProgress> progress) {
    std::optional<ui::TransferProgress> shown;
    if (progress)
        shown = ui::TransferProgress{std::move(progress->name), progress->total, progress->done,
                                     static_cast<std::uint8_t>(progress->outgoing ? 1 : 0)};
    std::lock_guard g(progress_->lock);
    progress_->progress = std::move(shown);
}

// ------------------------------------------------------------- the task

asio::awaitable<void> run_file_channel(FileTaskParts parts, fs::path home) {
    auto folder = ravlon_files::session::choose_receive_folder(home);
    if (folder.fell_back)
        LOG_INFO(kTransferTarget, "C:\\temp\\ravlon går inte att använda, filer hamnar under Dokument i stället");
    auto channel_ptr = parts.channel;
    ravlon_files::session::OpsChannel channel(
        std::move(parts.messages), [channel_ptr](const FileMessage& m) { return send_file_message(*channel_ptr, m); },
        [channel_ptr]() { return wait_for_send_room(channel_ptr); });
    CustomerHost host(std::move(parts.ui), std::move(parts.answers), std::move(parts.progress), folder.path);
    auto& clock = ravlon_grund::real_clock();
    auto running =
        ravlon_files::session::run_file_transfers(channel, clock, host, std::move(folder.path), std::move(parts.files));
    co_await std::move(running);
    LOG_INFO(kGuestTarget, "filkanalen avslutades");
}

FileTaskParts make_parts(asio::any_io_executor executor, const FilesChannel& channel,
                         std::shared_ptr<ui::SharedUiState> ui, ravlon_grund::Receiver<bool> answers,
                         ravlon_grund::Receiver<fs::path> files, std::shared_ptr<styrloop::ProgressSlot> progress) {
    auto [tx, rx] = ravlon_grund::bounded_queue<FileMessage>(kReaderQueueLength);
    asio::co_spawn(executor, receive_file_messages(channel.queue, std::move(tx)), [](std::exception_ptr) {});
    return FileTaskParts{std::move(rx),      channel.channel,  std::move(ui),
                         std::move(answers), std::move(files), std::move(progress)};
}

}  // namespace ravlon_guest::transfer
