// Test driver: join a signalling session with a code, bring the peer
// connection up with peer::connect, greet on the control channel, answer pings
// and report how the connection loop ended, until the technician ends the
// session or the wait runs out.
//
//   ravlon-webrtc-driver --server wss://10.200.0.1:PORT/ --kod 12345678
//       [--frist SEK] [--kodek h264|ingen] [--vanta SEK] [--logg info|debug]
//       [--kommandon ja]
//
// Prints one JSON object per line on stdout ("h": ansluten, fel, styr, slut,
// kanal-stangd, utgang, klient, lamnade, forvantar); log events go to stderr as
// "NIVÅ target: meddelande fält=värde". With --kommandon ja it reads commands
// from stdin, one per line: "lamna" (the Leave command, waiting at most 2 s for
// it to complete) and "forvanta ja|nej" (ExpectReturn).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ravlon_grund/log.hpp"
#include "ravlon_grund/thread.hpp"
#include "ravlon_grund/vantan.hpp"
#include "ravlon_proto/codec.hpp"
#include "ravlon_proto/kod.hpp"
#include "ravlon_proto/meddelanden.hpp"
#include "ravlon_transport/peer/forbindelseloop.hpp"
#include "ravlon_transport/peer/peer.hpp"
#include "ravlon_transport/signaling/signaling.hpp"
#include "ravlon_transport/webrtc/webrtc_queue.hpp"
#include "driver_log.hpp"

namespace {

namespace asio = boost::asio;
namespace rlog = ravlon_grund::log;
namespace peer = ravlon_transport::peer;
namespace signaling = ravlon_transport::signaling;
namespace proto = ravlon_proto::proto;

void say(const nlohmann::json& j) { std::cout << j.dump() << std::endl; }

struct Args {
    std::string server;
    std::uint32_t code = 0;
    int deadline_s = 30;
    bool h264 = true;
    int wait_s = 30;
    rlog::Level level = rlog::Level::Info;
    bool commands = false;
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
    ClientMessage hello{ClientMessage::Hello{signaling::kProtocolVersion, signaling::Role::Guest, "0.9.111"}};
    auto saying = signaling::send_client_message(*ws, std::move(hello));
    if (auto said = co_await std::move(saying); !said) co_return tl::unexpected(std::move(said.error()));
    auto welcoming = signaling::receive_server_message(*ws, signaling::kReplyTimeout);
    auto welcome = co_await std::move(welcoming);
    if (!welcome) co_return tl::unexpected(std::move(welcome.error()));
    if (!std::holds_alternative<ServerMessage::Welcome>(welcome->kind))
        co_return tl::unexpected(signaling::unexpected_reply(std::move(*welcome)));
    ClientMessage joining{ClientMessage::JoinSession{proto::SessionCode{code}.server()}};
    auto sending = signaling::send_client_message(*ws, std::move(joining));
    if (auto sent = co_await std::move(sending); !sent) co_return tl::unexpected(std::move(sent.error()));
    auto replying = signaling::receive_server_message(*ws, signaling::kReplyTimeout);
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

using Lines = ravlon_transport::webrtc::Queue<std::string>;

// Standard input's lines, read on a thread of their own (a blocking read).
std::shared_ptr<Lines> read_stdin(asio::any_io_executor ex) {
    auto lines = std::make_shared<Lines>(ex);
    // Detached: a blocking read of standard input cannot be woken to join.
    ravlon_grund::spawn_named("las-stdin", [lines] {
        std::string line;
        while (std::getline(std::cin, line)) lines->push(line);
        lines->close();
    }).detach();
    return lines;
}

asio::awaitable<std::optional<proto::ControlMessage>> next_control(peer::Connection& conn, bool open) {
    if (!open) co_return co_await ravlon_grund::never<std::optional<proto::ControlMessage>>();
    co_return co_await peer::receive_control_messages(conn.control.queue);
}

asio::awaitable<std::optional<std::string>> next_line(const std::shared_ptr<Lines>& lines) {
    if (!lines) co_return co_await ravlon_grund::never<std::optional<std::string>>();
    co_return co_await lines->pop();
}

void say_exit(std::optional<peer::ConnectionExit> exit, bool before_done = false) {
    nlohmann::json j{{"h", "utgang"}, {"byte", static_cast<int>(exit.value_or(peer::ConnectionExit::Lost))}};
    if (!exit) j["stangd"] = true;  // the queue ended without a byte: counts as 3
    if (before_done) j["fore_klar"] = true;
    say(j);
}

// After exit 0 or 1 the loop gives the signalling client back.
asio::awaitable<void> say_returned_client(peer::ConnectionLoop& loop) {
    auto receiving = loop.returned_client.async_recv();
    auto r = co_await ravlon_grund::within(std::move(receiving), std::chrono::seconds(5));
    const bool back = r && r->has_value();
    nlohmann::json j{{"h", "klient"}, {"tillbaka", back}};
    if (back) j["oppen"] = (*r)->stream.is_open();
    say(j);
}

// The Leave command: the loop sends leave and a close frame, reports 2, then
// fires the completion; the session waits at most 2 s for it.
asio::awaitable<void> leave(peer::ConnectionLoop& loop) {
    auto [command, done] = peer::make_leave();
    const bool queued = loop.commands.send(std::move(command));
    auto receiving = done.async_recv();
    auto r = co_await ravlon_grund::within(std::move(receiving), std::chrono::seconds(2));
    const bool completed = r && r->has_value();
    say({{"h", "lamnade"}, {"koad", queued}, {"klar", completed}});
    // The exit byte is already there when the completion fires.
    auto exit = loop.exits.try_recv();
    if (exit)
        say_exit(*exit, completed);
    else
        say({{"h", "utgang"}, {"saknas", true}});
}

using Raced = ravlon_grund::Raced<std::optional<proto::ControlMessage>, std::optional<peer::ConnectionExit>, void,
                                  std::optional<std::string>>;
using RacedValues = decltype(Raced::values);

// One source's part of a turn; false when the driver is done.
asio::awaitable<bool> handle(std::size_t which, RacedValues& values, peer::Connection& conn, peer::ConnectionLoop& loop,
                             std::shared_ptr<Lines>& lines, bool& control_open) {
    auto& [control, exiting, time_up, line] = values;
    if (which == 2 && time_up) {
        say({{"h", "slut"}, {"orsak", "tiden"}});
        co_return false;
    }
    if (which == 1 && exiting) {
        auto exit = std::move(*exiting);
        say_exit(exit);
        if (exit == peer::ConnectionExit::TechnicianAway || exit == peer::ConnectionExit::TechnicianRestarting)
            co_await say_returned_client(loop);
        // What the loop started on its way out (the drop snapshot) gets
        // its moment before the process ends.
        co_await ravlon_grund::real_clock().sleep_for(std::chrono::seconds(3));
        co_return false;
    }
    if (which == 3 && line) {
        if (!*line) {
            lines.reset();
            co_return true;
        }
        if (**line == "lamna") {
            co_await leave(loop);
            co_return false;
        }
        if (line->value().starts_with("forvanta ")) {
            auto sent = peer::send_expect_return(loop, line->value().substr(9) == "ja");
            say({{"h", "forvantar"}, {"ok", sent.has_value()}});
            co_return true;
        }
        say({{"h", "fel"}, {"variant", "Kommando"}, {"text", **line}});
        co_return true;
    }
    if (which != 0 || !control) co_return true;
    auto& msg = *control;
    if (!msg) {
        // The loop tells why; keep waiting for its byte.
        say({{"h", "kanal-stangd"}});
        control_open = false;
        co_return true;
    }
    say({{"h", "styr"}, {"index", msg->index()}, {"debug", proto::debug_form(*msg)}});
    if (auto* ping = std::get_if<proto::control::Ping>(&*msg)) {
        auto sent = peer::send_guest_message(*conn.control.channel,
                                             proto::GuestMessage{proto::guest::Pong{ping->nonce, ping->sent_at_ms}});
        if (!sent) say({{"h", "fel"}, {"variant", sent.error().variant_name()}, {"text", sent.error().display()}});
    }
    if (std::holds_alternative<proto::control::EndSession>(*msg)) {
        say({{"h", "slut"}, {"orsak", "EndSession"}});
        co_return false;
    }
    co_return true;
}

asio::awaitable<int> run(Args args) {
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
    auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<Lines> lines = args.commands ? read_stdin(ex) : nullptr;
    peer::ConnectionLoop& loop = *conn->loop;
    bool control_open = true;
    auto& clock = ravlon_grund::real_clock();
    const auto until = clock.now() + std::chrono::seconds(args.wait_s);
    for (bool going = true; going;) {
        auto control = next_control(*conn, control_open);
        auto exiting = loop.exits.async_recv();
        auto time_up = clock.sleep_until(until);
        auto line = next_line(lines);
        auto raced = co_await ravlon_grund::first_of(std::move(control), std::move(exiting), std::move(time_up),
                                                     std::move(line));
        // Every source that handed something over is answered, the first first.
        std::vector<std::size_t> order{raced.first};
        for (std::size_t k = 0; k < 4; ++k)
            if (k != raced.first) order.push_back(k);
        for (const std::size_t which : order) {
            if (!going) break;
            going = co_await handle(which, raced.values, *conn, loop, lines, control_open);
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
        if (key == "--server")
            args.server = value;
        else if (key == "--kod")
            args.code = static_cast<std::uint32_t>(std::stoul(value));
        else if (key == "--frist")
            args.deadline_s = std::stoi(value);
        else if (key == "--kodek")
            args.h264 = value == "h264";
        else if (key == "--vanta")
            args.wait_s = std::stoi(value);
        else if (key == "--logg")
            args.level = value == "debug" ? rlog::Level::Debug : rlog::Level::Info;
        else if (key == "--kommandon")
            args.commands = value == "ja";
        else {
            std::cerr << "okänt argument " << key << std::endl;
            return 64;
        }
    }
    if (args.server.empty() || args.code == 0) {
        std::cerr << "--server och --kod behövs" << std::endl;
        return 64;
    }
    rlog::install(std::make_shared<driver::StderrLayer>(args.level));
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
