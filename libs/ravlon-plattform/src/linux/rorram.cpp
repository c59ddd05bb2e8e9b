/*
 * Reads and writes length-prefixed frames on a pipe descriptor, with optional time bounds. A Wait
 * with no value means no bound; deadline_of turns a value into one deadline for a whole transfer.
 * wait_ready polls before each read or write so that blocking descriptors also keep to that
 * deadline. read_frame waits for the first length byte under the idle wait, then reads the rest of
 * the length and the body under one body deadline. write_frame builds the frame with
 * proto::frame_of and sends it with write_all, and read_install_frame applies the installer's
 * ceiling and turns each outcome into an error text.
 */
#include "ravlon_plattform/rorram.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

namespace ravlon_plattform::rorram {

namespace proto = ravlon_proto::proto;

namespace {

using Clock = std::chrono::steady_clock;

// Waits until fd is ready for `events` or the deadline passes; true when ready
// (or when an error or hang-up is pending, which the next call reports).
IoStatus wait_ready(int fd, short events, std::optional<Clock::time_point> deadline, int& err) {
    for (;;) {
        // -1 makes poll wait with no limit; with a deadline the time left is recomputed on each
        // pass and clamped to int.
        int timeout_ms = -1;
        if (deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
            if (left.count() <= 0)
                timeout_ms = 0;
            else
                timeout_ms = left.count() > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
                                                                            : static_cast<int>(left.count());
        }
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, timeout_ms);
        if (n > 0) return IoStatus::Ok;
        if (n == 0) {
            // A zero result with time still given is tried again; the next pass finds no time left
            // and reports TimedOut.
            if (timeout_ms == 0) return IoStatus::TimedOut;
            continue;
        }
        if (errno == EINTR) continue;
        err = errno;
        return IoStatus::Failed;
    }
}

std::optional<Clock::time_point> deadline_of(Wait wait) {
    if (!wait) return std::nullopt;
    // Taken once at the start, so the bound covers the whole call rather than each read or write.
    return Clock::now() + *wait;
}

IoResult read_until(int fd, std::span<std::uint8_t> buf, std::optional<Clock::time_point> deadline) {
    IoResult r;
    while (r.done < buf.size()) {
        // Polling first keeps a blocking read from outlasting the deadline; without a deadline the
        // read simply blocks.
        if (deadline) {
            r.status = wait_ready(fd, POLLIN, deadline, r.err);
            if (r.status != IoStatus::Ok) return r;
        }
        const ssize_t n = ::read(fd, buf.data() + r.done, buf.size() - r.done);
        if (n > 0) {
            r.done += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0) {
            // End of input before the span is full; r.done says how much arrived.
            r.status = IoStatus::Closed;
            return r;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // A non-blocking socket: wait for it, within the bound if any.
            r.status = wait_ready(fd, POLLIN, deadline, r.err);
            if (r.status != IoStatus::Ok) return r;
            continue;
        }
        r.status = IoStatus::Failed;
        r.err = errno;
        return r;
    }
    r.status = IoStatus::Ok;
    return r;
}

}  // namespace

std::string io_text(const IoResult& r) {
    switch (r.status) {
        case IoStatus::Ok: return "klart";
        case IoStatus::Closed: return "röret stängdes";
        case IoStatus::TimedOut: return "tiden tog slut";
        case IoStatus::Failed: return std::strerror(r.err);
    }
    return {};
}

IoResult read_exact(int fd, std::span<std::uint8_t> buf, Wait wait) { return read_until(fd, buf, deadline_of(wait)); }

IoResult write_all(int fd, std::span<const std::uint8_t> buf, Wait wait) {
    const auto deadline = deadline_of(wait);
    IoResult r;
    // Starts with send; the first ENOTSOCK switches to plain write for the rest of the call, for
    // pipes and files.
    bool socket = true;
    while (r.done < buf.size()) {
        if (deadline) {
            r.status = wait_ready(fd, POLLOUT, deadline, r.err);
            if (r.status != IoStatus::Ok) return r;
        }
        const std::size_t left = buf.size() - r.done;
        // send() with MSG_NOSIGNAL: a closed peer is an error here, not a signal.
        const ssize_t n =
            socket ? ::send(fd, buf.data() + r.done, left, MSG_NOSIGNAL) : ::write(fd, buf.data() + r.done, left);
        if (n >= 0) {
            r.done += static_cast<std::size_t>(n);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno == ENOTSOCK && socket) {
            socket = false;
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            r.status = wait_ready(fd, POLLOUT, deadline, r.err);
            if (r.status != IoStatus::Ok) return r;
            continue;
        }
        // A peer that closed or reset shows as Closed, other errors as Failed; r.done says how
        // much went out first.
        r.status = (errno == EPIPE || errno == ECONNRESET) ? IoStatus::Closed : IoStatus::Failed;
        r.err = errno;
        return r;
    }
    r.status = IoStatus::Ok;
    return r;
}

ReadFrame read_frame(int fd, std::uint32_t ceiling, FrameWaits waits) {
    ReadFrame f;
    std::uint8_t len[proto::kLengthBytes];
    auto to_frame = [&](const IoResult& r, bool begun) {
        // `partial` means bytes of this frame have been consumed from the stream.
        f.partial = begun || r.done > 0;
        f.err = r.err;
        switch (r.status) {
            case IoStatus::Ok: f.status = FrameStatus::Frame; break;
            case IoStatus::Closed: f.status = FrameStatus::Closed; break;
            case IoStatus::Failed: f.status = FrameStatus::Failed; break;
            case IoStatus::TimedOut: f.status = FrameStatus::TimedOut; break;
        }
    };

    // The first length byte may take as long as the idle wait allows; a timeout here has consumed
    // nothing.
    IoResult r = read_exact(fd, std::span(len, 1), waits.idle);
    if (!r) {
        to_frame(r, false);
        return f;
    }
    // The body deadline starts once the first byte has arrived and covers the rest of the length
    // and the body together.
    const auto body_deadline = deadline_of(waits.body);
    r = read_until(fd, std::span(len + 1, proto::kLengthBytes - 1), body_deadline);
    if (!r) {
        to_frame(r, true);
        return f;
    }
    f.length_complete = true;
    f.announced = proto::announced_length(std::span<const std::uint8_t, proto::kLengthBytes>(len));
    // With ceiling 1024, an announced 4096 stops here as TooLong, with the body left unread in the
    // stream.
    if (f.announced > ceiling) {
        f.status = FrameStatus::TooLong;
        f.partial = true;
        return f;
    }
    f.body.resize(f.announced);
    r = read_until(fd, f.body, body_deadline);
    to_frame(r, true);
    // A body cut short is discarded; the status and `partial` still say what happened.
    if (!r) f.body.clear();
    return f;
}

ravlon_grund::Result<void> write_frame(int fd, std::span<const std::uint8_t> body, std::uint32_t ceiling, Wait wait) {
    auto frame = proto::frame_of(body, ceiling);
    if (!frame) return tl::unexpected(std::move(frame.error()));
    const IoResult r = write_all(fd, *frame, wait);
    if (!r) return ravlon_grund::fail("kunde inte skriva till röret: {}", io_text(r));
    return {};
}

ravlon_grund::Result<Bytes> read_install_frame(int fd, Wait wait) {
    // The same wait bounds both parts, so with 5 s a frame may take up to 5 s to begin and 5 s
    // more to finish.
    ReadFrame f = read_frame(fd, proto::kInstallerCeiling, FrameWaits{wait, wait});
    switch (f.status) {
        case FrameStatus::Frame: return std::move(f.body);
        case FrameStatus::TooLong:
            return ravlon_grund::fail("orimlig meddelandelängd {} över installationsröret", f.announced);
        case FrameStatus::Closed:
        case FrameStatus::Failed: break;
        case FrameStatus::TimedOut: return ravlon_grund::fail("tiden tog slut på installationsröret");
    }
    // Closed and Failed end with one of two texts, chosen by whether the whole length prefix had
    // been read.
    return ravlon_grund::fail(
        std::string(f.length_complete ? proto::kInstallStangdMittI : proto::kInstallStangdForeLangd));
}

}  // namespace ravlon_plattform::rorram
