#pragma once
// namespace ravlon_guest::transfer: the file task, the host of the file engine
// on the connection's "ravlon.files": its channel operations, the customer's
// side (the offer question, the received files, the progress) and the folder
// received files land in.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "ravlon_files/session.hpp"
#include "ravlon_grund/kanal.hpp"
#include "ravlon_grund/uppgift.hpp"
#include "ravlon_proto/meddelanden.hpp"
#include "ravlon_transport/peer/channel.hpp"
#include "styrloop/styrloop_skrivbord.hpp"
#include "ui.hpp"

namespace ravlon_guest::transfer {

using ravlon_proto::proto::FileMessage;

// The largest encoded file message that goes out.
inline constexpr std::size_t kMaxMessageBytes = 15360;
// Decoded file messages waiting for the engine; the rest wait undecoded.
inline constexpr std::size_t kReaderQueueLength = 64;
// Above this many bytes waiting in the data channel's buffer, a sender waits.
inline constexpr std::uint64_t kRoomBelowBytes = 1u << 20;

// One connection's "ravlon.files": the channel to send on and the queue its
// reader fills.
struct FilesChannel {
    ravlon_transport::webrtc::DataChannelPtr channel;
    ravlon_transport::channel::ChannelQueue queue;
};

// What the file task runs with, once per session.
struct FileTaskParts {
    ravlon_grund::Receiver<FileMessage> messages;  // the typed reader's queue; its end is the channel's
    ravlon_transport::webrtc::DataChannelPtr channel;
    std::shared_ptr<ui::SharedUiState> ui;
    ravlon_grund::Receiver<bool> answers;
    ravlon_grund::Receiver<std::filesystem::path> files;
    std::shared_ptr<styrloop::ProgressSlot> progress;
};

// The typed reader ("filmeddelande") of `queue` into `out`, until the channel
// ends or nobody takes the messages any more.
boost::asio::awaitable<void> receive_file_messages(ravlon_transport::channel::ChannelQueue queue,
                                                   ravlon_grund::Sender<FileMessage> out);

// Encodes and sends one message; an error as its display text.
ravlon_files::session::SendResult send_file_message(ravlon_transport::webrtc::DataChannel& channel,
                                                    const FileMessage& message);

// Completes once the channel's buffer has room for another message; an error
// when the channel is closing or closed.
boost::asio::awaitable<ravlon_files::session::SendResult> wait_for_send_room(
    ravlon_transport::webrtc::DataChannelPtr channel);

// The customer's side of the engine over the window's shared state, the
// answer queue and the progress slot.
class CustomerHost final : public ravlon_files::session::Host {
public:
    // `folder`: where received files are written, so the window can open them.
    CustomerHost(std::shared_ptr<ui::SharedUiState> ui, ravlon_grund::Receiver<bool> answers,
                 std::shared_ptr<styrloop::ProgressSlot> progress, std::filesystem::path folder = {})
        : ui_(std::move(ui)),
          answers_(std::move(answers)),
          progress_(std::move(progress)),
          folder_(std::move(folder)) {}
    boost::asio::awaitable<bool> ask_about_file(std::string shown_name, std::uint64_t size) override;
    void file_received(std::string name) override;
    void file_not_stored(std::string name, ravlon_files::session::NotStored why) override;
    void set_progress(std::optional<ravlon_files::FileProgress> progress) override;

private:
    std::shared_ptr<ui::SharedUiState> ui_;
    ravlon_grund::Receiver<bool> answers_;
    std::shared_ptr<styrloop::ProgressSlot> progress_;
    std::filesystem::path folder_;
};

// The file task: the receive folder under `home`, the engine until the
// channel or the queue of files to send ends, then its closing line.
boost::asio::awaitable<void> run_file_channel(FileTaskParts parts, std::filesystem::path home);

// Starts the typed reader on `executor` and gives the parts the task runs with.
FileTaskParts make_parts(boost::asio::any_io_executor executor, const FilesChannel& channel,
                         std::shared_ptr<ui::SharedUiState> ui, ravlon_grund::Receiver<bool> answers,
                         ravlon_grund::Receiver<std::filesystem::path> files,
                         std::shared_ptr<styrloop::ProgressSlot> progress);

// A coroutine spawned on an executor as the control loop's task; abort()
// cancels it there. Dropping the handle leaves it running.
class SpawnedTask final : public styrloop::Task {
public:
    SpawnedTask(boost::asio::any_io_executor executor, boost::asio::awaitable<void> work)
        : task_(std::move(executor), std::move(work)) {}
    void abort() override { task_.abort(); }

private:
    ravlon_grund::CancellableTask task_;
};

}  // namespace ravlon_guest::transfer
