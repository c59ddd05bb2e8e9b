// Test driver: join a signalling session with a code, bring the peer
// connection up with peer::connect, greet on the control channel and answer
// pings until the technician ends the session or the wait runs out.
//
//   ravlon-webrtc-driver --server wss://10.200.0.1:PORT/ --kod 12345678
//       [--frist SEK] [--kodek h264|ingen] [--vanta SEK] [--logg info|debug]
//
// Prints one JSON object per line on stdout ("h": ansluten, fel, styr, slut);
// log events go to stderr as "NIVÅ target: meddelande fält=värde".

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <ravlon_grund/log.hpp>
#include <ravlon_proto/codec.hpp>
#include <ravlon_proto/kod.hpp>
#include <ravlon_proto/meddelanden.hpp>
#include <ravlon_transport/peer.hpp>
#include <ravlon_transport/signaling.hpp>


namespace {

namespace asio = boost::asio;
namespace rlog = ravlon_grund::log;
namespace peer = ravlon_transport::peer;
namespace signaling = ravlon_transport::signaling;
namespace proto = ravlon_proto::proto;

class StderrLayer : public rlog::Layer {
public:
    explicit StderrLayer(rlog::Level max) : max_(max) {}
    bool enabled(rlog::Level level, std::string_view) const override { return level <= max_; }
    void write(rlog::Level level, std::string_view target, std::string_view message,
               std::span<const rlog::Field> fields) override {
        static constexpr const char* names[] = {"", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
        std::string line = fmt::format("{} {}: {}", names[static_cast<int>(level)], target, message);
        for (const auto& f : fields) line += fmt::format(" {}={}", f.name, f.value);
        std::lock_guard lock(mutex_);
        std::cerr << line << std::endl;
    }

private:
    rlog::Level max_;
    std::mutex mutex_;
};

void say(const nlohmann::json& j) { std::cout << j.dump() << std::endl; }

struct Args {
    std::string server;
    std::uint32_t code = 0;
    int deadline_s = 30;
    bool h264 = true;
    int wait_s = 30;
    rlog::Level level = rlog::Level::Info;
};

// The join, step by step. Each message is a named value handed over before the
// await: g++ 12 destroys a class temporary passed by value inside a co_await
// expression twice.
asio::awaitable<signaling::SignalingResult<signaling::SignalingClient>> join(std::string url, std::uint32_t code) {
    using signaling::ClientMessage;
    using signaling::ServerMessage;
    auto connecting = signaling::connect_websocket(std::move(url));
    auto ws = co_await std::move(connecting);
    if (!ws) co_return tl::unexpected(std::move(ws.error()));
    ClientMessage hello{ClientMessage::Hello{signaling::protocol_version, signaling::Role::Guest, "0.9.111"}};
    auto saying = signaling::send_client_message(*ws, std::move(hello));
    if (auto said = co_await std::move(saying); !said) co_return tl::unexpected(std::move(said.error()));
    auto welcoming = signaling::receive_server_message(*ws, signaling::reply_timeout);
    auto welcome = co_await std::move(welcoming);
    if (!welcome) co_return tl::unexpected(std::move(welcome.error()));
    if (!std::holds_alternative<ServerMessage::Welcome>(welcome->kind))
        co_return tl::unexpected(signaling::unexpected_reply(std::move(*welcome)));
    ClientMessage joining{ClientMessage::JoinSession{proto::SessionCode{code}.server()}};
    auto sending = signaling::send_client_message(*ws, std::move(joining));
    if (auto sent = co_await std::move(sending); !sent) co_return tl::unexpected(std::move(sent.error()));
    auto replying = signaling::receive_server_message(*ws, signaling::reply_timeout);
    auto reply = co_await std::move(replying);
    if (!reply) co_return tl::unexpected(std::move(reply.error()));
    auto* accepted = std::get_if<ServerMessage::JoinAccepted>(&reply->kind);
    if (!accepted) co_return tl::unexpected(signaling::unexpected_reply(std::move(*reply)));
    signaling::SignalingClient client;
    client.session = accepted->session;
    client.stream = std::move(*ws);
    client.ice_servers = std::move(accepted->ice_servers);
    client.reconnect_key = std::move(accepted->reconnect_key);
    co_return client;
}

asio::awaitable<int> run(Args args) {
    using namespace asio::experimental::awaitable_operators;
    auto joining = join(args.server, args.code);
    auto joined = co_await std::move(joining);
    if (!joined) {
        say({{"h", "fel"}, {"variant", "Join"}, {"text", joined.error().display()}});
        co_return 2;
    }
    peer::JoinData join{joined->session, joined->ice_servers};
    std::vector<proto::VideoCodec> codecs;
    if (args.h264) codecs.push_back(proto::VideoCodec::H264);
    peer::ConnectOptions options;
    options.deadline = std::chrono::seconds(args.deadline_s);
    auto connecting = peer::connect(join, std::move(*joined), args.code, codecs, options);
    auto conn = co_await std::move(connecting);
    if (!conn) {
        say({{"h", "fel"}, {"variant", conn.error().variant_name()}, {"text", conn.error().display()}});
        co_return 2;
    }
    say({{"h", "ansluten"}, {"skarm", conn->media.screen.has_value()}});
    if (auto sent = peer::send_guest_message(*conn->control.channel, proto::GuestMessage{proto::guest::Greeting{}});
        !sent) {
        say({{"h", "fel"}, {"variant", sent.error().variant_name()}, {"text", sent.error().display()}});
    }
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(std::chrono::seconds(args.wait_s));
    for (;;) {
        auto r = co_await (peer::receive_control_messages(conn->control.queue) ||
                           timer.async_wait(asio::use_awaitable));
        if (r.index() == 1) {
            say({{"h", "slut"}, {"orsak", "tiden"}});
            break;
        }
        auto msg = std::get<0>(std::move(r));
        if (!msg) {
            say({{"h", "slut"}, {"orsak", "kanalen stängdes"}});
            break;
        }
        say({{"h", "styr"}, {"index", msg->index()}, {"debug", proto::debug_form(*msg)}});
        if (auto* ping = std::get_if<proto::control::Ping>(&*msg)) {
            auto sent = peer::send_guest_message(*conn->control.channel,
                                                 proto::GuestMessage{proto::guest::Pong{ping->nonce, ping->sent_at_ms}});
            if (!sent) say({{"h", "fel"}, {"variant", sent.error().variant_name()}, {"text", sent.error().display()}});
        }
        if (std::holds_alternative<proto::control::EndSession>(*msg)) {
            say({{"h", "slut"}, {"orsak", "EndSession"}});
            break;
        }
    }
    conn->pc->close();
    co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Args args;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string key = argv[i], value = argv[i + 1];
        if (key == "--server") args.server = value;
        else if (key == "--kod") args.code = static_cast<std::uint32_t>(std::stoul(value));
        else if (key == "--frist") args.deadline_s = std::stoi(value);
        else if (key == "--kodek") args.h264 = value == "h264";
        else if (key == "--vanta") args.wait_s = std::stoi(value);
        else if (key == "--logg") args.level = value == "debug" ? rlog::Level::Debug : rlog::Level::Info;
        else {
            std::cerr << "okänt argument " << key << std::endl;
            return 64;
        }
    }
    if (args.server.empty() || args.code == 0) {
        std::cerr << "--server och --kod behövs" << std::endl;
        return 64;
    }
    rlog::install(std::make_shared<StderrLayer>(args.level));
    asio::io_context io;
    int rc = 1;
    asio::co_spawn(io, run(args), [&](std::exception_ptr e, int r) {
        if (e) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& x) {
                say({{"h", "fel"}, {"variant", "Undantag"}, {"text", x.what()}});
            }
            rc = 1;
        } else {
            rc = r;
        }
        io.stop();
    });
    io.run();
    return rc;
}
