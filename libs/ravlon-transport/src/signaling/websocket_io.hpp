#pragma once
// The WebSocket's socket work behind a small interface without templates: the
// Beast, TLS and socket types live in websocket_io.cpp alone, so the
// signalling client's coroutines do not instantiate them again (that TU was
// the build's largest by far).

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>
#include <tl/expected.hpp>

#include "ravlon_transport/signaling/signaling.hpp"

namespace ravlon_transport::signaling {

struct WebSocket::Impl {
    using Clock = std::chrono::steady_clock;
    struct Io;  // the stream, its TLS context, resolver and read buffer

    Impl(boost::asio::strand<boost::asio::any_io_executor> s, std::unique_ptr<Io> io);
    ~Impl();

    // Closes the socket, which ends whatever waits on it.
    void drop();

    boost::asio::strand<boost::asio::any_io_executor> strand;
    std::unique_ptr<Io> io;
    // The connect's and every send's deadline.
    Clock::time_point write_deadline{};
    // The pending read's deadline; while it waits, each control frame moves
    // it read_window ahead (no window: the read has no deadline).
    Clock::time_point read_deadline{};
    std::optional<Clock::duration> read_window;
    // The pending read's hook for skipped frames.
    SkippedFrameHook on_skipped;
    bool open = false;
};

namespace io {

// The TLS client context with the system's roots; an error text without them.
tl::expected<std::shared_ptr<WebSocket::Impl>, std::string> make(boost::asio::any_io_executor executor);

// Resolve, TCP, TLS and the WebSocket upgrade; an error text on failure.
boost::asio::awaitable<std::optional<std::string>> connect(std::shared_ptr<WebSocket::Impl> im, Endpoint ep);

boost::asio::awaitable<boost::system::error_code> write_text(std::shared_ptr<WebSocket::Impl> im, std::string text);

// One data frame (control frames are handled inside); frame() then shows it.
boost::asio::awaitable<boost::system::error_code> read_frame(std::shared_ptr<WebSocket::Impl> im);
bool frame_is_binary(const WebSocket::Impl& im);
std::string_view frame(const WebSocket::Impl& im);

// A close frame without status and the server's answer.
boost::asio::awaitable<boost::system::error_code> close(std::shared_ptr<WebSocket::Impl> im);

}  // namespace io

}  // namespace ravlon_transport::signaling
