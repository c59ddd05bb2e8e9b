// The runner with the real signalling client against the signalling test
// server on loopback, with a fresh test CA in SSL_CERT_FILE: the join, the
// server's refusal, and a rejoin whose wait for the technician ends at the
// deadline, or at once on the customer's cancel, even while the connection
// stays alive.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kund/korare.hpp"
#include "ravlon_grund/testing/barnprocess.hpp"
#include "ravlon_grund/testing/tempmapp.hpp"

namespace m = ravlon_guest::main;
namespace ui = ravlon_guest::ui;
namespace reboot = ravlon_guest::reboot;
namespace sig = ravlon_transport::signaling;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

const fs::path tools = ravlon_grund::testing::source_dir() / "tools";

// Connected at once; the control loop drops the connection at once.
class BreakingConnection final : public m::PeerPort {
public:
    struct Live final : m::LivePeer {
        asio::awaitable<bool> wait_for_end_session(m::Clock&, std::chrono::milliseconds) override { co_return false; }
        asio::awaitable<void> leave(m::Clock&, std::chrono::milliseconds) override { co_return; }
        asio::awaitable<void> close() override { co_return; }
        asio::awaitable<m::RunResult> run_session_loop(m::ReturnData&, m::RunContext&) override {
            co_return tl::unexpected(m::SessionError::peer(m::PeerFailure{m::PeerFailure::Kind::Other, std::nullopt},
                                                           "sändningen misslyckades"));
        }
        void stop_session_resources() override {}
    };
    std::vector<sig::SignalingClient> clients;  // kept open: the guest stays in the session
    asio::awaitable<tl::expected<std::unique_ptr<m::LivePeer>, m::SessionError>> connect(sig::SignalingClient client,
                                                                                         std::uint32_t) override {
        clients.push_back(std::move(client));
        co_return std::make_unique<Live>();
    }
};

// The real client, telling when the runner begins to wait for the technician
// after a rejoin: its second read after the reconnect request (the first is
// the request's answer).
class WatchedSignaling final : public m::SignalingPort {
public:
    std::function<void()> on_wait_for_technician;

    asio::awaitable<sig::SignalingResult<sig::SignalingClient>> join_session(std::string url,
                                                                             std::uint32_t code) override {
        co_return co_await m::real_signaling().join_session(std::move(url), code);
    }
    asio::awaitable<sig::SignalingResult<sig::WebSocket>> connect_websocket(
        std::string url, std::chrono::steady_clock::duration limit) override {
        co_return co_await m::real_signaling().connect_websocket(std::move(url), limit);
    }
    asio::awaitable<sig::SignalingResult<void>> say_hello(sig::WebSocket& ws,
                                                          std::chrono::steady_clock::duration limit) override {
        co_return co_await m::real_signaling().say_hello(ws, limit);
    }
    asio::awaitable<sig::SignalingResult<void>> send_client_message(sig::WebSocket& ws,
                                                                    sig::ClientMessage msg) override {
        if (std::holds_alternative<sig::ClientMessage::Reconnect>(msg.kind)) reads_since_reconnect_ = 0;
        co_return co_await m::real_signaling().send_client_message(ws, std::move(msg));
    }
    asio::awaitable<sig::SignalingResult<sig::ServerMessage>> receive_server_message(
        sig::WebSocket& ws, std::chrono::steady_clock::duration timeout) override {
        if (reads_since_reconnect_ >= 0 && ++reads_since_reconnect_ == 2 && on_wait_for_technician)
            on_wait_for_technician();
        co_return co_await m::real_signaling().receive_server_message(ws, timeout);
    }
    asio::awaitable<void> leave_and_close(sig::SignalingClient client) override {
        co_await m::real_signaling().leave_and_close(std::move(client));
    }

private:
    int reads_since_reconnect_ = -1;
};

class KorareWithServer : public ::testing::Test {
protected:
    void SetUp() override {
        auto certs =
            ravlon_grund::testing::start_python(tools / "signalserver" / "testcerts.py", {(dir / "certs").string()});
        const auto cert_line = certs.read_line();
        ASSERT_TRUE(cert_line) << "the test certificates were not made";
        auto c = json::parse(*cert_line);
        ::setenv("SSL_CERT_FILE", c["ca"].get<std::string>().c_str(), 1);
        ::unsetenv("SSL_CERT_DIR");
        server.emplace(ravlon_grund::testing::start_python(
            tools / "signalserver" / "server.py",
            {"--cert", c["good"][0].get<std::string>(), "--key", c["good"][1].get<std::string>(), "--session", "12345",
             "--away-timeout", "60"}));
        const auto started = server->read_line();
        ASSERT_TRUE(started) << "the signalling test server did not start";
        const int port = json::parse(*started)["port"];
        deps = m::real_runner_deps(connection);
        deps.signaling = &signaling;
        deps.endpoint = "wss://localhost:" + std::to_string(port) + "/ws";
        deps.protected_return_file = dir / "skyddad";
        deps.traces = reboot::RestartTraces{dir / "ravlon-aterkomst", dir / "ravlon.desktop", fs::path("/x")};
    }
    void TearDown() override {
        connection.clients.clear();
        io.restart();
        io.poll();
        server.reset();
        ::unsetenv("SSL_CERT_FILE");
    }

    // Runs the runner to its end; with `cancel_while_waiting` the customer
    // cancels once the runner waits for the technician after a rejoin.
    m::RunResult run(m::SessionStart start, bool cancel_while_waiting = false) {
        auto [sender, receiver] = ui::command_queue();
        m::SessionHandles handles{state, sender.downgrade(), nullptr, std::nullopt};
        next.reset();
        m::RunContext ctx{handles, receiver, next};
        io.restart();
        std::optional<m::RunResult> out;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                auto r = co_await m::run_connection(std::move(start), ctx, deps);
                out.emplace(std::move(r));
            },
            [](std::exception_ptr e) {
                if (e) std::rethrow_exception(e);
            });
        signaling.on_wait_for_technician = {};
        if (cancel_while_waiting)
            signaling.on_wait_for_technician = [&] { sender.send(ui::SessionCommand{ui::SessionCommand::Cancel{}}); };
        while (!out && io.run_one() > 0) {
        }
        EXPECT_TRUE(out.has_value()) << "the runner did not end";
        return out ? std::move(*out) : m::RunResult(std::string("<ingen>"));
    }

    // One context for every run: connections kept from one run are dropped
    // on it in a later one.
    asio::io_context io;
    ravlon_grund::testing::TempDir dir{"ravlon-korare-server"};
    std::optional<ravlon_grund::testing::ChildProcess> server;
    BreakingConnection connection;
    WatchedSignaling signaling;
    m::RunnerDeps deps;
    std::shared_ptr<ui::SharedUiState> state = std::make_shared<ui::SharedUiState>();
    m::NextStep next;
};

}  // namespace

TEST_F(KorareWithServer, WrongCodeEndsWithTheServersRefusal) {
    auto r = run(m::SessionStart{m::SessionStart::Code{99999123}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().refused_code(), sig::ErrorCode::InvalidCode);
    EXPECT_EQ(r.error().error.message(), "kunde inte ansluta");
}

TEST_F(KorareWithServer, BreakRejoinsWithTheNewKeyAndWaitsUntilTheDeadline) {
    // The join and a break during the session: a reconnect with the join's key.
    ASSERT_TRUE(run(m::SessionStart{m::SessionStart::Code{12345678}}));
    ASSERT_TRUE(next);
    auto plan = std::get<m::ReconnectPlan>(std::move(*next));
    EXPECT_FALSE(plan.record.reconnect_key.empty());
    connection.clients.clear();  // the guest's connection drops
    // The rejoin is answered; the silent technician never "returns", so the
    // wait ends at the deadline although the connection stays alive.
    plan.deadline = std::chrono::steady_clock::now() + 3s;
    auto r = run(m::SessionStart{std::move(plan)});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().error.display(), "Teknikern kom inte tillbaka.");
    EXPECT_TRUE(state->snapshot().joined);
}

TEST_F(KorareWithServer, CancelEndsTheWaitAtOnce) {
    ASSERT_TRUE(run(m::SessionStart{m::SessionStart::Code{12345678}}));
    ASSERT_TRUE(next);
    auto plan = std::get<m::ReconnectPlan>(std::move(*next));
    connection.clients.clear();
    // A deadline far off: only the cancel can end this wait.
    plan.deadline = std::chrono::steady_clock::now() + 1h;
    auto r = run(m::SessionStart{std::move(plan)}, true);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "Du avbröt sessionen.");
}
