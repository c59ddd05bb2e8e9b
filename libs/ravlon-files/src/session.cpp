/*
 * Runs one side's file transfers. Engine's run loop waits at once on the channel, on a queue of
 * local paths to send and on a timer that settles tallied log lines. Incoming messages drive at
 * most one receive, held in incoming_: an Offer is checked and put to the host, Chunks are written
 * in order to a part file and acknowledged, and Complete verifies the hash and renames the part
 * file to a free name. A queued path is hashed, offered and streamed through driver::send_prepared
 * while publish_progress reports the shared sent counter; the run loop waits for that send to
 * finish before its next turn.
 */
#include "ravlon_files/session.hpp"

#include <fstream>
#include <initializer_list>
#include <string_view>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ravlon_files/driver.hpp"
#include "ravlon_grund/besok.hpp"
#include "ravlon_grund/log.hpp"
#include "ravlon_grund/rakning.hpp"
#include "ravlon_grund/tecken.hpp"
#include "ravlon_grund/vantan.hpp"
#include "ravlon_proto/files.hpp"
#include "vanta.hpp"

namespace ravlon_files::session {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace proto = ravlon_proto::proto;
namespace fe = proto::file_error;
namespace rlog = ravlon_grund::log;
using ravlon_grund::log::field;

constexpr std::string_view target = "ravlon_files::session";

// The file being received: at most one at a time.
struct IncomingTransfer {
    ravlon_plattform::filer::File file;
    fs::path destination;
    fs::path part;
    proto::TransferId transfer;
    // The digest promised by the Offer, compared against the hash of the finished part file.
    Digest expected{};
    std::uint64_t size = 0;
    // Bytes written so far, which is also the only offset at which the next chunk is accepted.
    std::uint64_t received = 0;
    std::optional<std::uint64_t> last_acked;
};

std::string error_text(const FileError& e) { return proto::file_error_display(e); }

// Both paths compared component by component.
bool same_folder(const fs::path& a, const fs::path& b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

// Holds references to the channel, clock and host, which must outlive run.
class Engine {
public:
    Engine(FileChannel& channel, Clock& clock, Host& host, fs::path folder, Options options)
        : ch_(channel), clock_(clock), host_(host), folder_(std::move(folder)), options_(std::move(options)) {}

    asio::awaitable<void> run(ravlon_grund::Receiver<fs::path>& files) {
        for (;;) {
            // Both sources, started in a random order each turn. What either
            // took is handled, the first to finish first, so a message or a
            // file taken by the loser is never lost. Beside them, the quiet
            // after a burst of the technician's messages.
            auto message = ch_.receive();
            auto file = files.async_recv();
            auto quiet = quiet_until_due();
            // got.first is the index of the source that finished first, and values holds what each
            // source produced.
            auto got = co_await ravlon_grund::first_of(std::move(message), std::move(file), std::move(quiet));
            auto& [m, path, quiet_came] = got.values;
            // The winner's item is handled first. A false from either taker ends the whole run,
            // even if the other source also delivered something.
            if (got.first == 1) {
                // A set m that holds no message means the channel ended.
                if (path && !co_await take_file(std::move(*path))) co_return;
                if (m && !co_await take_message(std::move(*m))) co_return;
            } else {
                if (m && !co_await take_message(std::move(*m))) co_return;
                if (path && !co_await take_file(std::move(*path))) co_return;
            }
            // settle gets the current time once the quiet timer fired.
            if (quiet_came) lines_.settle(clock_.now());
        }
    }

private:
    // Ends when the counted lines are due; while none are, never.
    asio::awaitable<void> quiet_until_due() {
        if (auto due = lines_.due()) co_return co_await clock_.sleep_until(*due);
        co_await ravlon_grund::never();
    }

    // A line the technician's messages give, tallied per kind: a flood of
    // them cannot wipe the log.
    void note(rlog::Level level, std::string_view where, std::string_view message,
              std::initializer_list<rlog::Field> fields = {}) {
        lines_.log(clock_.now(), level, where, message, fields);
    }

    // False when the channel has ended: an unfinished part file goes with it.
    asio::awaitable<bool> take_message(std::optional<proto::FileMessage> m) {
        if (!m) {
            // incoming_ is left as it is, since run returns right after.
            if (incoming_) remove_part_file(incoming_->part);
            co_return false;
        }
        co_await handle(std::move(*m));
        co_return true;
    }

    // False when the queue of files to send has ended; an unfinished part file stays.
    asio::awaitable<bool> take_file(std::optional<fs::path> path) {
        if (!path) co_return false;
        co_await send_file(*path);
        co_return true;
    }

    asio::awaitable<void> handle(proto::FileMessage m) {
        if (auto* v = std::get_if<proto::file::Offer>(&m))
            co_await on_offer(std::move(*v));
        else if (auto* c = std::get_if<proto::file::Chunk>(&m))
            co_await on_chunk(*c);
        else if (auto* a = std::get_if<proto::file::Ack>(&m))
            co_await on_probe(*a);
        else if (auto* d = std::get_if<proto::file::Complete>(&m))
            co_await on_complete(*d);
        else if (auto* x = std::get_if<proto::file::Abort>(&m))
            on_abort(*x);
        // Accept, Reject and Verified only matter inside a send.
    }

    asio::awaitable<void> reply(proto::FileMessage m) { co_await detail::reply(ch_, std::move(m)); }

    asio::awaitable<void> reject(proto::TransferId id, proto::RejectReason reason) {
        proto::FileMessage m = proto::file::Reject{id, reason};
        co_await reply(std::move(m));
    }

    asio::awaitable<void> ack(proto::TransferId id, std::uint64_t through) {
        // Every ack is recorded on the active receive when there is one.
        if (incoming_) incoming_->last_acked = through;
        proto::FileMessage m = proto::file::Ack{id, through};
        co_await reply(std::move(m));
    }

    // An earlier transfer's late message must not land in the current file.
    bool stale(proto::TransferId id) {
        // With no active receive nothing is stale; callers that need incoming_ check it
        // themselves.
        if (!incoming_ || incoming_->transfer.value == id.value) return false;
        note(rlog::Level::Debug, target, "meddelande för en annan överföring kastades",
             {field("transfer", id.value), field("aktiv", incoming_->transfer.value)});
        return true;
    }

    // Checks run in order, each ending in a Reject: a receive already running, a folder that
    // cannot be prepared, a size over kMaxFileBytes, free space below size plus kFreeSpaceMargin,
    // the host declining, or a failed start. The host is told of folder and space failures, and a
    // free_space with no value skips the space check. Only after every check passes is incoming_
    // set and an Accept from offset 0 sent, so receives always start at the beginning.
    asio::awaitable<void> on_offer(proto::file::Offer offer) {
        if (incoming_) co_return co_await reject(offer.transfer, proto::RejectReason::DeclinedByUser);
        // A refused name could carry control or bidi characters: never shown.
        auto clean = proto::sanitize_file_name(offer.name);
        std::string shown = clean ? *clean : std::string(kPlaceholderName);
        if (auto r = options_.prepare_folder(folder_); !r) {
            LOG_WARN(target, "kunde inte skapa mottagningskatalogen", field("err", r.error().display()));
            host_.file_not_stored(std::move(shown), NotStored::WriteFailed);
            co_return co_await reject(offer.transfer, proto::RejectReason::NotEnoughSpace);
        }
        if (offer.size_bytes > kMaxFileBytes) co_return co_await reject(offer.transfer, proto::RejectReason::TooLarge);
        if (auto free = options_.free_space(folder_); free && *free < offer.size_bytes + kFreeSpaceMargin) {
            host_.file_not_stored(std::move(shown), NotStored::NoSpace);
            co_return co_await reject(offer.transfer, proto::RejectReason::NotEnoughSpace);
        }
        if (!co_await host_.ask_about_file(std::move(shown), offer.size_bytes))
            co_return co_await reject(offer.transfer, proto::RejectReason::DeclinedByUser);
        auto started = start_receiving(offer);
        if (!started) {
            LOG_WARN(target, "kunde inte ta emot filen", field("err", error_text(started.error())));
            co_return co_await reject(offer.transfer, proto::RejectReason::DeclinedByUser);
        }
        incoming_ = std::move(*started);
        proto::FileMessage m = proto::file::Accept{offer.transfer, 0};
        co_await reply(std::move(m));
    }

    // Repeats the size and name checks so it stands alone. The cleaned name is joined to folder_,
    // and the chosen destination must sit directly in folder_, so any name that would place it
    // elsewhere is refused. publish may still choose another name later.
    FileResult<IncomingTransfer> start_receiving(const proto::file::Offer& offer) const {
        if (offer.size_bytes > kMaxFileBytes) return tl::unexpected(FileError(fe::TooLarge{offer.size_bytes}));
        auto clean = proto::sanitize_file_name(offer.name);
        if (!clean) return tl::unexpected(FileError(fe::BadName{}));
        auto destination = unique_destination_name(folder_ / *clean);
        if (!destination.has_parent_path() || !same_folder(destination.parent_path(), folder_))
            return tl::unexpected(FileError(fe::BadName{}));
        auto part = part_file_name(destination);
        auto file = ravlon_plattform::filer::create_new(part);
        if (!file) return tl::unexpected(FileError(fe::Write{file.error().display()}));
        return IncomingTransfer{std::move(*file), destination,      part, offer.transfer,
                                offer.hash,       offer.size_bytes, 0,    std::nullopt};
    }

    // Only a chunk at exactly received is written. A chunk ahead of that, or a duplicate behind
    // it, is answered with an Ack of received so the sender can rewind or move on. On a write
    // failure the receive is dropped, the part file removed, progress cleared and the host told,
    // with the Abort sent last.
    asio::awaitable<void> on_chunk(const proto::file::Chunk& c) {
        if (!incoming_) {
            note(rlog::Level::Debug, target, "chunk utan pågående mottagning", {field("transfer", c.transfer.value)});
            co_return;
        }
        if (stale(c.transfer)) co_return;
        auto& in = *incoming_;
        if (c.offset != in.received) {
            if (c.offset > in.received)
                note(rlog::Level::Debug, "ravlon_files", "chunk utanför ordningen, väntar på omsändning",
                     {field("expected", in.received), field("got", c.offset)});
            co_await ack(in.transfer, in.received);
        } else {
            if (auto w = write_chunk(in, c); !w) {
                LOG_WARN(target, "avbryter mottagningen", field("err", error_text(w.error().err)));
                proto::FileMessage m = proto::file::Abort{in.transfer, proto::AbortReason::WriteFailed};
                // part and name are copied out before incoming_.reset destroys in.
                auto part = in.part;
                auto name = display_name(in.destination);
                incoming_.reset();
                remove_part_file(part);
                host_.set_progress(std::nullopt);
                host_.file_not_stored(std::move(name), w.error().why);
                co_await reply(std::move(m));
                co_return;
            }
            // Counts chunks received, rounded up: with 100-byte chunks, 250 bytes give 3. An ack
            // goes out on each multiple of kAckEveryChunks and on the last byte.
            std::uint64_t chunks = (in.received + kChunkBytes - 1) / kChunkBytes;
            if (chunks % kAckEveryChunks == 0 || in.received >= in.size) co_await ack(in.transfer, in.received);
        }
        if (incoming_)
            host_.set_progress(
                FileProgress{display_name(incoming_->destination), incoming_->size, incoming_->received, false});
    }

    // A chunk that could not be written, and what the customer is told.
    struct ChunkFailure {
        FileError err;
        // WriteFailed unless the write reported no space.
        NotStored why = NotStored::WriteFailed;
    };

    static tl::expected<void, ChunkFailure> write_chunk(IncomingTransfer& in, const proto::file::Chunk& c) {
        std::uint64_t end = c.offset + c.data.size();
        if (end < c.offset) end = UINT64_MAX;  // saturating
        // With size 1000, a 200-byte chunk at offset 900 ends at 1100 and is refused before
        // anything is written.
        if (end > in.size) return tl::unexpected(ChunkFailure{fe::BeyondSize{}});
        if (auto r = in.file.write_all(c.data); !r) {
            // A disk that filled since the offer is told as the offer's check would have.
            const NotStored why = r.error().no_space ? NotStored::NoSpace : NotStored::WriteFailed;
            return tl::unexpected(ChunkFailure{fe::Write{r.error().error.display()}, why});
        }
        // received moves only after the whole chunk was written.
        in.received += c.data.size();
        return {};
    }

    asio::awaitable<void> on_probe(const proto::file::Ack& probe) {
        // With no receive, the answer is 0 for the probe's own transfer. A probe for another
        // transfer while one is active gets no answer.
        if (!incoming_) co_return co_await ack(probe.transfer, 0);
        if (stale(probe.transfer)) co_return;
        co_await ack(incoming_->transfer, incoming_->received);
    }

    // Progress is cleared even with no receive. incoming_ is emptied before verifying, so later
    // messages for this transfer find nothing. Every failure is answered with HashMismatch,
    // including read and rename errors; Verified goes out only after the rename.
    asio::awaitable<void> on_complete(const proto::file::Complete& c) {
        if (stale(c.transfer)) co_return;
        host_.set_progress(std::nullopt);
        if (!incoming_) co_return;
        IncomingTransfer in = std::move(*incoming_);
        incoming_.reset();
        auto done = verify_and_publish(in);
        if (!done) {
            LOG_WARN(target, "filen verifierades inte och kastades");
            LOG_WARN(target, "filen verifierades inte", field("err", error_text(done.error())));
            proto::FileMessage m = proto::file::Abort{c.transfer, proto::AbortReason::HashMismatch};
            co_return co_await reply(std::move(m));
        }
        LOG_INFO(target, "tog emot fil", field("fil", done->string()));
        host_.file_received(display_name(*done));
        proto::FileMessage m = proto::file::Verified{c.transfer};
        co_await reply(std::move(m));
    }

    // The final path, or the error; the part file is gone when the content
    // is wrong and stays when only reading or renaming failed.
    static FileResult<fs::path> verify_and_publish(IncomingTransfer& in) {
        // A byte count short of size fails without reading the file.
        if (in.received != in.size) {
            remove_part_file(in.part);
            return tl::unexpected(FileError(fe::HashMismatch{}));
        }
        // The part file was written through in.file, so it is rewound to hash what landed on disk.
        if (auto r = in.file.seek(0); !r) return tl::unexpected(FileError(fe::Read{r.error().display()}));
        auto digest = hash_file(in.file);
        if (!digest) return tl::unexpected(digest.error());
        if (*digest != in.expected) {
            remove_part_file(in.part);
            return tl::unexpected(FileError(fe::HashMismatch{}));
        }
        return publish(in);
    }

    static FileResult<fs::path> publish(IncomingTransfer& in) {
        fs::path destination = in.destination;
        // A file that appears under the chosen name, even between our check
        // and the rename, is never replaced: a new name is chosen instead.
        for (int attempt = 0;; ++attempt) {
            // Retries, including the first try, make four renames at most. After a failure,
            // another try happens only if the target now exists; any other failure returns at
            // once.
            if (ravlon_plattform::filer::exists(destination)) destination = unique_destination_name(destination);
            auto r = ravlon_plattform::filer::rename_no_replace(in.part, destination);
            if (r) break;
            if (attempt >= 3 || !ravlon_plattform::filer::exists(destination))
                return tl::unexpected(FileError(fe::Write{r.error().display()}));
        }
        in.file = {};
        return destination;
    }

    void on_abort(const proto::file::Abort& a) {
        note(rlog::Level::Info, target, "teknikern avbröt överföringen",
             {field("reason", detail::reason_text(a.reason))});
        // The note is taken before the stale check, so aborts of other transfers are tallied too.
        // The active receive is only dropped when the ids match.
        if (!incoming_ || stale(a.transfer)) return;
        auto part = incoming_->part;
        incoming_.reset();
        remove_part_file(part);
    }

    // A failed prepare still uses up its id, because next_transfer_ advances either way.
    asio::awaitable<void> send_file(const fs::path& path) {
        OutgoingTransfer t;
        t.transfer = next_transfer_;
        if (auto prepared = prepare(path, t); !prepared) {
            LOG_WARN(target, "kunde inte skicka filen", field("fil", path.string()),
                     field("err", error_text(prepared.error())));
        } else {
            co_await send_prepared(path, t);
        }
        host_.set_progress(std::nullopt);
        next_transfer_.value += 1;
    }

    // The size is checked before hashing. The whole file is hashed up front, then rewound so
    // streaming starts at byte 0. The offered name is the bare file name and must pass is_valid.
    static FileResult<void> prepare(const fs::path& path, OutgoingTransfer& t) {
        auto file = ravlon_plattform::filer::open_for_reading(path);
        if (!file) return tl::unexpected(FileError(fe::Read{file.error().display()}));
        auto size = file->size();
        if (!size) return tl::unexpected(FileError(fe::Read{size.error().display()}));
        if (*size > kMaxFileBytes) return tl::unexpected(FileError(fe::TooLarge{*size}));
        auto digest = hash_file(*file);
        if (!digest) return tl::unexpected(digest.error());
        if (auto r = file->seek(0); !r) return tl::unexpected(FileError(fe::Read{r.error().display()}));
        auto name = path.filename().string();
        if (name.empty() || !ravlon_grund::tecken::is_valid(name)) return tl::unexpected(FileError(fe::BadName{}));
        t.file = std::move(*file);
        t.name = std::move(name);
        t.size = *size;
        t.digest = *digest;
        return {};
    }

    asio::awaitable<void> send_prepared(const fs::path& path, OutgoingTransfer& t) {
        LOG_INFO(target, "skickar fil", field("fil", path.string()));
        // The publisher loses the race by design: the send's end cancels it.
        auto sending = driver::send_prepared(ch_, clock_, t);
        auto publishing = publish_progress(host_, clock_, t.name, t.size, t.sent);
        auto raced = co_await ravlon_grund::first_of(std::move(sending), std::move(publishing));
        host_.set_progress(std::nullopt);
        // Index 0 holds the send's result, empty only when the send did not finish first.
        const auto& r = std::get<0>(raced.values);
        if (!r) {
            // The publisher never ends on its own: the send was stopped.
            LOG_WARN(target, "överföringen avbröts");
            co_return;
        }
        namespace so = driver::send_outcome;
        std::visit(ravlon_grund::Overloaded{
                       [](const so::Delivered&) { LOG_INFO(target, "filen skickad"); },
                       [](const so::Rejected&) { LOG_INFO(target, "teknikern tog inte emot filen"); },
                       [](const so::Failed& f) {
                           LOG_WARN(target, "överföringen misslyckades", field("err", error_text(f.err)));
                       },
                       [](const so::Aborted&) { LOG_WARN(target, "överföringen avbröts"); },
                   },
                   *r);
    }

    FileChannel& ch_;
    Clock& clock_;
    Host& host_;
    fs::path folder_;
    Options options_;
    std::optional<IncomingTransfer> incoming_;
    proto::TransferId next_transfer_{1};
    ravlon_grund::LineTally lines_{ravlon_grund::kRepeatedLineInterval};
};

}  // namespace

// Two unbounded queues, crossed: what one endpoint sends, the other receives.
std::pair<std::unique_ptr<MemoryChannel>, std::unique_ptr<MemoryChannel>> MemoryChannel::pair() {
    auto [a_out, b_in] = ravlon_grund::unbounded_queue<FileMessage>();
    auto [b_out, a_in] = ravlon_grund::unbounded_queue<FileMessage>();
    return {std::unique_ptr<MemoryChannel>(new MemoryChannel(std::move(a_out), std::move(a_in))),
            std::unique_ptr<MemoryChannel>(new MemoryChannel(std::move(b_out), std::move(b_in)))};
}

asio::awaitable<std::optional<FileMessage>> MemoryChannel::receive() { co_return co_await in_.async_recv(); }

tl::expected<FileMessage, ravlon_grund::RecvError> MemoryChannel::try_receive() { return in_.try_recv(); }

asio::awaitable<SendResult> MemoryChannel::send(FileMessage message) {
    if (!out_.send(std::move(message))) co_return tl::unexpected(std::string("kanalen är stängd"));
    co_return SendResult{};
}

// The queue is unbounded, so room is refused only once the outgoing side is closed.
asio::awaitable<SendResult> MemoryChannel::wait_for_send_room() {
    if (out_.is_closed()) co_return tl::unexpected(std::string("kanalen är stängd"));
    co_return SendResult{};
}

asio::awaitable<std::optional<FileMessage>> OpsChannel::receive() { co_return co_await in_.async_recv(); }

tl::expected<FileMessage, ravlon_grund::RecvError> OpsChannel::try_receive() { return in_.try_recv(); }

// Hands the message to the send_ callable and returns its result without suspending.
asio::awaitable<SendResult> OpsChannel::send(FileMessage message) { co_return send_(message); }

asio::awaitable<SendResult> OpsChannel::wait_for_send_room() {
    // Without a room_ callable there is always room.
    if (!room_) co_return SendResult{};
    co_return co_await room_();
}

// Returns when the channel ends or the queue of files to send ends; Engine lives in this frame.
asio::awaitable<void> run_file_transfers(FileChannel& channel, Clock& clock, Host& host, fs::path receive_folder,
                                         ravlon_grund::Receiver<fs::path> files_to_send, Options options) {
    Engine engine(channel, clock, host, std::move(receive_folder), std::move(options));
    co_await engine.run(files_to_send);
}

// Reports at once, then every kProgressEvery. It checks for cancellation only after each sleep, so
// it ends solely through cancellation.
asio::awaitable<void> publish_progress(Host& host, Clock& clock, std::string name, std::uint64_t total,
                                       std::shared_ptr<std::atomic<std::uint64_t>> sent) {
    for (;;) {
        host.set_progress(FileProgress{name, total, sent->load(), true});
        auto wake = clock.now() + kProgressEvery;
        co_await clock.sleep_until(wake);
        auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) co_return;
    }
}

ReceiveFolder choose_receive_folder(const fs::path& home) {
    auto own = home / "ravlon";
    // The private ravlon folder in home wins; the fallback below is flagged true.
    if (ravlon_plattform::filer::ensure_private_folder(own)) return {own, false};
    fs::path documents = home / "Documents";
    // The user's own setting, read from the home folder, never from the environment.
    std::ifstream dirs(home / ".config" / "user-dirs.dirs");
    for (std::string line; std::getline(dirs, line);) {
        constexpr std::string_view key = "XDG_DOCUMENTS_DIR=\"";
        if (!line.starts_with(key) || !line.ends_with('"')) continue;
        std::string value = line.substr(key.size(), line.size() - key.size() - 1);
        // $HOME/Docs becomes home/Docs; substr(6) drops the six characters of $HOME/.
        if (value.starts_with("$HOME/")) value = (home / value.substr(6)).string();
        // Only absolute values without .. are taken. The last accepted line wins, and anything
        // else leaves the earlier choice, home/Documents by default.
        if (!value.empty() && value.front() == '/' && value.find("..") == std::string::npos) documents = value;
    }
    return {documents / "RAVLON", true};
}

}  // namespace ravlon_files::session
