#pragma once
// The file-transfer engine (namespace ravlon_files::session): one task that
// answers the technician's offers and receives files, sends the files the
// customer chose, and publishes the progress of the running transfer.
//
// It knows nothing of the session around it: the host hands it a file
// channel, a clock, the receive folder, the customer's side (question,
// received list, progress) and the queue of files to send.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "ravlon_files/lib.hpp"
#include "ravlon_grund/error.hpp"
#include "ravlon_grund/kanal.hpp"
#include "ravlon_grund/klocka.hpp"
#include "ravlon_proto/meddelanden.hpp"

namespace ravlon_files::session {

using ravlon_proto::proto::FileMessage;
// An error as the channel reports it: its display text.
using SendResult = tl::expected<void, std::string>;

// Monotonic time and sleeping; tests drive a virtual one.
using ravlon_grund::Clock;

// The channel "ravlon.files" as the engine sees it.
class FileChannel {
public:
    virtual ~FileChannel() = default;
    // The next message; none once the channel has ended. A cancelled receive
    // takes no message.
    virtual boost::asio::awaitable<std::optional<FileMessage>> receive() = 0;
    // A message that is already waiting, without waiting.
    virtual tl::expected<FileMessage, ravlon_grund::RecvError> try_receive() = 0;
    virtual boost::asio::awaitable<SendResult> send(FileMessage message) = 0;
    // Completes when another message may be sent; an error when none can.
    virtual boost::asio::awaitable<SendResult> wait_for_send_room() = 0;
};

// One end of an in-memory channel: what one end sends the other receives.
// Dropping an end (or close()) ends the other end's receiving.
class MemoryChannel final : public FileChannel {
public:
    static std::pair<std::unique_ptr<MemoryChannel>, std::unique_ptr<MemoryChannel>> pair();
    boost::asio::awaitable<std::optional<FileMessage>> receive() override;
    tl::expected<FileMessage, ravlon_grund::RecvError> try_receive() override;
    boost::asio::awaitable<SendResult> send(FileMessage message) override;
    boost::asio::awaitable<SendResult> wait_for_send_room() override;
    // Sends without waiting; false when the other end is gone.
    bool send_now(FileMessage message) { return out_.send(std::move(message)); }
    void close() { out_.close(); }

private:
    MemoryChannel(ravlon_grund::Sender<FileMessage> out, ravlon_grund::Receiver<FileMessage> in)
        : out_(std::move(out)), in_(std::move(in)) {}
    ravlon_grund::Sender<FileMessage> out_;
    ravlon_grund::Receiver<FileMessage> in_;
};

// The channel from the three operations a host has: the queue its typed
// reader fills (whose end is the channel's end), a send that encodes and
// checks the size, and the wait for room in the data channel's buffer.
class OpsChannel final : public FileChannel {
public:
    using SendFn = std::function<SendResult(const FileMessage&)>;
    using RoomFn = std::function<boost::asio::awaitable<SendResult>()>;
    OpsChannel(ravlon_grund::Receiver<FileMessage> incoming, SendFn send, RoomFn wait_for_send_room)
        : in_(std::move(incoming)), send_(std::move(send)), room_(std::move(wait_for_send_room)) {}
    boost::asio::awaitable<std::optional<FileMessage>> receive() override;
    tl::expected<FileMessage, ravlon_grund::RecvError> try_receive() override;
    boost::asio::awaitable<SendResult> send(FileMessage message) override;
    boost::asio::awaitable<SendResult> wait_for_send_room() override;

private:
    ravlon_grund::Receiver<FileMessage> in_;
    SendFn send_;
    RoomFn room_;
};

// The customer's side of the engine.
// Why a file the customer was to receive was not stored.
enum class NotStored {
    NoSpace,      // the disk has no room for it: at the offer, or filled while it came
    WriteFailed,  // the receive folder or the file could not be written
};

class Host {
public:
    virtual ~Host() = default;
    // Asks the customer whether to take a file; true to accept. False also
    // when no answer can come any more. No time limit.
    virtual boost::asio::awaitable<bool> ask_about_file(std::string shown_name, std::uint64_t size) = 0;
    // A received file got its final name (list newest last).
    virtual void file_received(std::string name) = 0;
    // A file was refused or given up for want of room or a failed write;
    // the folder holds nothing of it.
    virtual void file_not_stored(std::string name, NotStored why) = 0;
    // The progress of the running transfer, none when there is none. Called
    // from the engine's executor only; never blocks beyond a short lock.
    virtual void set_progress(std::optional<FileProgress> progress) = 0;
};

// Shown in the question in place of a name the cleaning refused.
inline constexpr std::string_view kPlaceholderName = "(fil utan användbart namn)";

struct Options {
    // Bytes free on the volume of a folder (the nearest existing ancestor);
    // a failure skips the free-space check.
    std::function<ravlon_grund::Result<std::uint64_t>(const std::filesystem::path&)> free_space =
        ravlon_plattform::filer::free_bytes;
    // Makes the receive folder ready (created, owner and mode checked).
    std::function<ravlon_grund::Result<void>(const std::filesystem::path&)> prepare_folder =
        ravlon_plattform::filer::ensure_private_folder;
};

// Runs until the channel ends (an unfinished part file is deleted) or the
// queue of files to send ends (it stays). Single-threaded on the calling
// coroutine's executor; the host's methods are called there.
boost::asio::awaitable<void> run_file_transfers(FileChannel& channel, Clock& clock, Host& host,
                                                std::filesystem::path receive_folder,
                                                ravlon_grund::Receiver<std::filesystem::path> files_to_send,
                                                Options options = {});

// Sets the progress of a send every 100 ms; never ends by itself, the send
// cancels it.
boost::asio::awaitable<void> publish_progress(Host& host, Clock& clock, std::string name, std::uint64_t total,
                                              std::shared_ptr<std::atomic<std::uint64_t>> sent);

// The folder received files land in, for a user whose home folder comes from
// the password database (or $HOME in the user's own process): <home>/ravlon
// when it can be made private, else the XDG documents folder joined with
// "RAVLON" (not created here). `fell_back` says the second was taken.
struct ReceiveFolder {
    std::filesystem::path path;
    bool fell_back = false;
};
ReceiveFolder choose_receive_folder(const std::filesystem::path& home);

}  // namespace ravlon_files::session
