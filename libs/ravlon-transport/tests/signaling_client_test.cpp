// The signalling client against the Python signalling test server over TLS on
// loopback, with a fresh test CA in SSL_CERT_FILE. Waits that the protocol
// puts at 45 s are shortened through the client's limits.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ravlon_grund/log.hpp"
#include "ravlon_grund/testing/barnprocess.hpp"
#include "ravlon_grund/testing/korning.hpp"
#include "ravlon_grund/testing/tempmapp.hpp"
#include "ravlon_transport/signaling/signaling.hpp"

namespace sig = ravlon_transport::signaling;
namespace rlog = ravlon_grund::log;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using E = sig::SignalingError;

namespace {

// The two Python tools are found under the source tree, so the tests depend on that layout;
// server.py is the signalling server started per test and testcerts.py makes the CA and the
// certificates once per test in SetUp.
const fs::path server_py = ravlon_grund::testing::source_dir() / "tools" / "signalserver" / "server.py";
const fs::path certs_py = ravlon_grund::testing::source_dir() / "tools" / "signalserver" / "testcerts.py";

// The signalling test server; its first line names its port.
class ServerProcess {
public:
    // Starts the process, then reads its first output line as JSON and takes `port`; if no line
    // comes, port_ stays 0, which the fixture's start() treats as a failed start.
    ServerProcess(const std::vector<std::string>& extra, const fs::path& record) : process_(start(extra, record)) {
        if (auto line = process_.read_line()) port_ = json::parse(*line)["port"];
    }
    int port() const { return port_; }

private:
    // `--record` comes first so every server writes its event log into the file the fixture later
    // reads; the caller's options follow it unchanged.
    static ravlon_grund::testing::ChildProcess start(const std::vector<std::string>& extra, const fs::path& record) {
        std::vector<std::string> args = {"--record", record.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return ravlon_grund::testing::start_python(server_py, args);
    }

    // Declared before port_, so the process exists by the time the constructor body reads its
    // first line.
    ravlon_grund::testing::ChildProcess process_;
    int port_ = 0;
};

// The coroutine's value; hangs are for the test runner's timeout to end.
template <typename T>
std::optional<T> run(asio::io_context& io, asio::awaitable<T> op) {
    // The tests treat an empty optional as the operation not having finished, as their failure
    // messages ("not bounded", "bound") show.
    return ravlon_grund::testing::run(io, std::move(op));
}

// run() returns std::optional<T>, and std::optional<void> is not a valid type, so void operations
// are wrapped to yield a dummy 0 that only says the operation completed.
asio::awaitable<int> run_void(asio::awaitable<void> op) {
    co_await std::move(op);
    co_return 0;
}

// Every test gets its own temporary directory, freshly made certificates and its own server, so no
// state from one test reaches the next.
class SignalingClientTest : public ::testing::Test {
protected:
    // testcerts.py writes into dir/certs and prints JSON: `ca` is the CA file, and each
    // certificate name maps to a pair of certificate and key paths, as start() reads them.
    void SetUp() override {
        tmp_.emplace("ravlon-signaling");
        dir_ = tmp_->path();
        auto made = ravlon_grund::testing::run_capture(
            {ravlon_grund::testing::kPython, certs_py.string(), (dir_ / "certs").string()});
        // A fatal failure in SetUp makes googletest skip the test body, so no test runs without
        // certificates.
        ASSERT_TRUE(made) << "the test certificates could not be made";
        certs_ = json::parse(*made);
        // Pointing SSL_CERT_FILE at the test CA makes the client's TLS check trust exactly the
        // certificates testcerts.py signed.
        setenv("SSL_CERT_FILE", certs_["ca"].get<std::string>().c_str(), 1);
        // Removing SSL_CERT_DIR keeps a directory named by the environment from adding roots
        // beside the file.
        unsetenv("SSL_CERT_DIR");
    }
    // The server goes first, then the directory that holds its record and certificates.
    void TearDown() override {
        server_.reset();
        unsetenv("SSL_CERT_FILE");
        tmp_.reset();
    }

    // Starts the server with the given certificate and options; a session
    // with the code 12345 is always there.
    void start(std::vector<std::string> options, const std::string& cert = "good") {
        // certs_[cert] holds the certificate path at index 0 and the key at index 1; the session
        // code 12345 is given before the caller's options, so these come after it on the command
        // line.
        std::vector<std::string> args = {"--cert",    certs_[cert][0].get<std::string>(),
                                         "--key",     certs_[cert][1].get<std::string>(),
                                         "--session", "12345"};
        args.insert(args.end(), options.begin(), options.end());
        // emplace destroys any server still held before the new one starts, which
        // LeaveAfterTheServerClosed relies on when it calls start() a second time.
        server_.emplace(args, dir_ / "record.jsonl");
        // An ASSERT inside a helper only returns from the helper; the calling test keeps running
        // after this failure.
        ASSERT_NE(server_->port(), 0) << "the signalling test server did not start";
    }

    std::string url(const std::string& host = "localhost") const {
        return "wss://" + host + ":" + std::to_string(server_->port()) + "/ws";
    }

    // The server's record of events, once it has written `closed` for every
    // connection (or after two seconds).
    std::vector<json> record() {
        // The file is read whole on every pass, because the server may still be appending; events
        // is cleared first so lines are not counted twice.
        std::vector<json> events;
        const auto until = std::chrono::steady_clock::now() + 2s;
        for (;;) {
            events.clear();
            std::ifstream in(dir_ / "record.jsonl");
            std::size_t opened = 0, closed = 0;
            for (std::string line; std::getline(in, line);) {
                if (line.empty()) continue;
                events.push_back(json::parse(line));
                if (events.back()["event"] == "connect") ++opened;
                if (events.back()["event"] == "closed") ++closed;
            }
            // Example: after one connect and no closed event the loop sleeps 50 ms and reads
            // again; once both counts are 1, or after the two seconds, whatever was read is
            // returned. An empty file never counts as done, since opened must be above 0.
            if ((opened > 0 && opened == closed) || std::chrono::steady_clock::now() > until) return events;
            std::this_thread::sleep_for(50ms);
        }
    }

    // Collects the data of every text frame the server received, across all connections, in the
    // record's order.
    std::vector<std::string> texts() {
        std::vector<std::string> out;
        for (const auto& e : record())
            if (e["event"] == "text") out.push_back(e["data"]);
        return out;
    }

    // Only the first five digits of the code reach the server: 12345678 is sent as "12345", the
    // session start() always creates.
    sig::SignalingResult<sig::SignalingClient> join(std::uint32_t code = 12345678, sig::Limits limits = {}) {
        auto r = run(io_, sig::join_session(url(), "0.9.111", code, limits));
        return std::move(*r);
    }

    // One io_context drives every operation of a test, including the acceptor and the spawned
    // sender, so run() on it advances them all together.
    asio::io_context io_;
    // Optional so that SetUp creates the directory and TearDown removes it at a fixed point, after
    // the server is gone.
    std::optional<ravlon_grund::testing::TempDir> tmp_;
    fs::path dir_;
    json certs_;
    // Optional so each case of a looped test can drop its server and start another.
    std::optional<ServerProcess> server_;
};

// The limits of these tests run on the real clock against a server process:
// the gaps that must keep a wait alive (0.5-0.6 s) stay far inside the limit
// on a busy machine, and the silences that must end one (4 s) lie far beyond.
constexpr auto kLimit = 2s;

// Only the reply wait is shortened to kLimit; the other limits keep their defaults.
sig::Limits short_limits() {
    sig::Limits l;
    l.reply = kLimit;
    return l;
}

// The join code 12345987 differs from the default so the test can check that its last three digits
// never leave the client.
TEST_F(SignalingClientTest, JoinSendsOnlyTheServerPartAndThePlainHandshake) {
    start(
        {"--ice-servers", R"([{"urls":["stun:127.0.0.1:3478"]},{"urls":["turn:t"],"username":"u","credential":"c"}])"});
    auto client = join(12345987);
    ASSERT_TRUE(client) << client.error().display();
    EXPECT_NE(client->session.value, 0u);
    EXPECT_FALSE(client->reconnect_key.empty());
    ASSERT_EQ(client->ice_servers.size(), 2u);
    EXPECT_EQ(client->ice_servers[1], (sig::IceServer{{"turn:t"}, "u", "c"}));
    EXPECT_EQ(client->read_timeout, 45s);
    // Replacing the stream drops the connection without a leave, so the server logs `closed` and
    // record() can stop waiting.
    client->stream = sig::WebSocket();

    const auto events = record();
    ASSERT_FALSE(events.empty());
    std::vector<std::string> names;
    // Each header is a name/value pair; only the names are compared, and in order, so any extra
    // header or reordering fails the test.
    for (const auto& h : events[0]["headers"]) names.push_back(h[0]);
    EXPECT_EQ(names, (std::vector<std::string>{"Host", "Upgrade", "Connection", "Sec-WebSocket-Key",
                                               "Sec-WebSocket-Version"}));
    EXPECT_EQ(events[0]["path"], "/ws");
    const auto sent = texts();
    ASSERT_EQ(sent.size(), 2u);
    // The JSON is compared as text, so field order and spacing are part of what the client must
    // send.
    EXPECT_EQ(sent[0], R"({"type":"hello","protocol_version":3,"role":"guest","client_version":"0.9.111"})");
    EXPECT_EQ(sent[1], R"({"type":"join_session","code":"12345"})");
    // "987" is the client's part of 12345987; no text sent may contain it.
    for (const auto& t : sent) EXPECT_EQ(t.find("987"), std::string::npos) << t;
}

TEST_F(SignalingClientTest, JoinByAddressChecksTheAddress) {
    start({});
    // The join succeeds only if the certificate check accepts the address itself as the server's
    // name.
    auto r = run(io_, sig::join_session(url("127.0.0.1"), "0.9.111", 12345000, {}));
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r) << r->error().display();
}

// One row of RepliesToHelloAndJoin; `options` configure how the server answers hello or join.
struct ReplyCase {
    const char* name;
    std::vector<std::string> options;
    // Cases whose outcome needs more than equality (unknown_code, hello_malformed, join_duplicate)
    // also leave this empty and are checked by name below.
    std::optional<E> want;  // none: the join succeeds
};

TEST_F(SignalingClientTest, RepliesToHelloAndJoin) {
    const std::vector<ReplyCase> cases = {
        {"hello_refused",
         {"--on", "hello=error:unsupported_version:För gammal klient"},
         E{E::Refused{sig::ErrorCode::UnsupportedVersion, "För gammal klient"}}},
        {"join_refused", {"--on", "join=error:session_full:Full"}, E{E::Refused{sig::ErrorCode::SessionFull, "Full"}}},
        {"unknown_code", {"--session", "99999"}, std::nullopt},  // replaced below
        {"hello_unexpected",
         {"--on", "hello=unexpected"},
         E{E::Unexpected{
             std::make_shared<const sig::ServerMessage>(sig::ServerMessage{sig::ServerMessage::PeerJoined{}})}}},
        {"hello_close", {"--on", "hello=close"}, E{E::Disconnected{}}},
        {"join_drop", {"--on", "join=drop"}, E{E::Disconnected{}}},
        {"hello_silent", {"--on", "hello=silent"}, E{E::Disconnected{}}},
        {"join_silent", {"--on", "join=silent"}, E{E::Disconnected{}}},
        {"hello_malformed", {"--on", "hello=malformed"}, std::nullopt},
        {"join_duplicate", {"--on", "join=duplicate"}, std::nullopt},
        // Each skipped frame restarts the 2 s wait; together they last 3 s.
        {"hello_after_pings", {"--on", "hello=pings-then:6:0.5"}, std::nullopt},
        {"join_after_binary", {"--on", "join=binary-then:6:0.5"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start(c.options);
        // The server still has session 12345 beside 99999, so 11111222 (sent as "11111") matches
        // neither and must be refused as an invalid code.
        const std::uint32_t code = std::string(c.name) == "unknown_code" ? 11111222 : 12345678;
        auto r = join(code, short_limits());
        const std::string name = c.name;
        if (name == "unknown_code") {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), (E{E::Refused{sig::ErrorCode::InvalidCode, "Ingen session har den koden"}}));
        } else if (name == "hello_malformed") {
            ASSERT_FALSE(r);
            EXPECT_TRUE(std::holds_alternative<E::Malformed>(r.error().kind));
            // The displayed error ends with the raw reply after ": ", so the server's broken text
            // can be read from it.
            EXPECT_NE(r.error().display().find(R"(: {"type": "welcome", oops)"), std::string::npos)
                << r.error().display();
            // rfind with position 0 only matches at the start, so this checks that the message
            // begins with the prefix.
            EXPECT_EQ(r.error().display().rfind("obegripligt svar från servern: ", 0), 0u);
        } else if (name == "join_duplicate") {
            ASSERT_FALSE(r);
            EXPECT_NE(r.error().display().find("duplicate field `type`"), std::string::npos) << r.error().display();
        } else if (c.want) {
            ASSERT_FALSE(r);
            // debug_form shows the full error structure when the comparison fails.
            EXPECT_EQ(r.error(), *c.want) << r.error().debug_form();
            if (name == "hello_unexpected") {
                EXPECT_EQ(r.error().display(), "servern svarade oväntat: PeerJoined { ice_servers: [] }");
            }
        } else {
            EXPECT_TRUE(r) << r.error().display();
        }
        // For every failed join, the server must never have seen a leave, and its connection must
        // have ended with 1006, the code for a close without a close frame; hello_close is exempt
        // because there the server closes first.
        if (!r) {
            // A failed join drops the connection: no leave, no close frame.
            const auto events = record();
            for (const auto& e : events) {
                if (e["event"] == "text") {
                    EXPECT_EQ(e["data"].get<std::string>().find("leave"), std::string::npos);
                }
                if (e["event"] == "closed" && name != "hello_close") {
                    EXPECT_EQ(e["code"], 1006) << e.dump();
                }
            }
        }
        // Dropping the server and deleting the record before the next case keeps record() from
        // counting the previous case's connects and closes.
        server_.reset();
        fs::remove(dir_ / "record.jsonl");
    }
}

TEST_F(SignalingClientTest, ServerCertificatesThatMustFail) {
    // Each pair is a certificate name and text from the TLS library's verification error that the
    // displayed error must contain.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"wronghost", "hostname mismatch"},
        {"expired", "certificate has expired"},
        {"clientauth", "unsuitable certificate purpose"},
        {"unknownca", "unable to get local issuer certificate"},
    };
    for (const auto& [cert, text] : cases) {
        SCOPED_TRACE(cert);
        start({}, cert);
        auto r = join();
        ASSERT_FALSE(r);
        // These failures must be reported as connect errors, before any signalling message is
        // exchanged.
        ASSERT_TRUE(std::holds_alternative<E::Connect>(r.error().kind)) << r.error().debug_form();
        EXPECT_NE(r.error().display().find(text), std::string::npos) << r.error().display();
        // The next case starts a server with another certificate; start() would replace it too,
        // but resetting here keeps each case's process separate.
        server_.reset();
    }
}

TEST_F(SignalingClientTest, NoTrustedRootsFails) {
    start({});
    const auto empty = dir_ / "empty.pem";
    // The file holds only a newline, so it names no root at all; TearDown still unsets the
    // variable afterwards.
    std::ofstream(empty).put('\n');
    setenv("SSL_CERT_FILE", empty.c_str(), 1);
    auto r = join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(std::holds_alternative<E::Connect>(r.error().kind)) << r.error().debug_form();
}

// Port 0 lets the system pick a free port; the accept handler ignores its result, and `peer` stays
// open, so the TCP connection is made but no TLS reply ever comes.
TEST_F(SignalingClientTest, StalledTlsIsBoundedByTheConnectLimit) {
    // A listener that accepts and then says nothing.
    asio::ip::tcp::acceptor acceptor(io_, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket peer(io_);
    acceptor.async_accept(peer, [](boost::system::error_code) {});
    const std::string stalled = "wss://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/ws";
    sig::Limits limits;
    // Only the connect limit is shortened, so a join that ends within it shows that the TLS
    // handshake is covered by that limit.
    limits.connect = 500ms;
    auto r = run(io_, sig::join_session(stalled, "0.9.111", 12345678, limits));
    ASSERT_TRUE(r) << "the connect was not bounded";
    ASSERT_FALSE(*r);
    // A stalled handshake counts as a connect error like a refused certificate.
    EXPECT_TRUE(std::holds_alternative<E::Connect>(r->error().kind)) << r->error().debug_form();
}

TEST_F(SignalingClientTest, EventsAfterTheJoin) {
    const std::vector<std::string> frames = {
        R"({"type":"welcome","protocol_version":9,"server_version":"s","min_client_version":"m"})",
        R"({"type":"signal","signal":"offer","sdp":"v=0","pake":[1,2]})",
        R"({"type":"peer_restarting"})",
        R"({"type":"peer_away"})",
        R"({"type":"peer_returned","ice_servers":[]})",
        R"({"type":"join_accepted","session":"1","ice_servers":[],"reconnect_key":"k"})",
        R"({"type":"peer_left","reason":"slut"})",
        R"({"type":"error","code":"internal","message":"Serverfel"})",
        "inte json",
    };
    // One ICE server is given at join so that the later peer_returned, which carries an empty
    // list, can be seen to replace it.
    std::vector<std::string> options = {"--ice-servers", R"([{"urls":["stun:a"]}])"};
    // Each frame is sent right after the join, in this order; welcome and join_accepted are not
    // events after the join and must be skipped, so only seven results follow.
    for (const auto& f : frames) {
        options.push_back("--after-join");
        options.push_back("send:" + f);
    }
    start(options);
    // The capture is in place before the join, so every log line of the join and the events lands
    // in it.
    rlog::Capture capture;
    auto client = join();
    ASSERT_TRUE(client) << client.error().display();
    ASSERT_EQ(client->ice_servers.size(), 1u);

    using Ev = sig::SignalEvent;
    // Dereferences run's optional directly; each call reads one event from the same client.
    auto next = [&] { return *run(io_, sig::receive_event(*client)); };
    EXPECT_EQ(next(), (Ev{Ev::Signal{sig::SignalPayload{sig::SignalPayload::Offer{"v=0", {1, 2}}}}}));
    // peer_restarting maps to PeerAway{true} and peer_away to PeerAway{false}, in the order the
    // frames were sent.
    EXPECT_EQ(next(), (Ev{Ev::PeerAway{true}}));
    EXPECT_EQ(next(), (Ev{Ev::PeerAway{false}}));
    EXPECT_EQ(next(), (Ev{Ev::PeerReturned{}}));
    // peer_returned replaced the client's ICE servers with its own empty list.
    EXPECT_TRUE(client->ice_servers.empty());
    EXPECT_EQ(next(), (Ev{Ev::PeerLeft{}}));
    auto refused = next();
    ASSERT_FALSE(refused);
    // An error frame after the join becomes a Refused result carrying the server's code and text.
    EXPECT_EQ(refused.error(), (E{E::Refused{sig::ErrorCode::Internal, "Serverfel"}}));
    auto malformed = next();
    ASSERT_FALSE(malformed);
    EXPECT_TRUE(std::holds_alternative<E::Malformed>(malformed.error().kind));
    EXPECT_NE(malformed.error().display().find(": inte json"), std::string::npos) << malformed.error().display();

    // Log messages are matched by their exact text, and the peer's reason is kept as a field of
    // the entry.
    const auto left = capture.find("motparten lämnade");
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].get("reason"), "slut");
    EXPECT_EQ(left[0].target, "ravlon_transport::signaling");
    EXPECT_EQ(capture.find("kunden startar om sin dator").size(), 1u);
    EXPECT_EQ(capture.find("motparten tappade anslutningen och väntas tillbaka").size(), 1u);
    EXPECT_EQ(capture.find("båda parter är på plats igen").size(), 1u);
    const auto dropped = capture.find("oväntat meddelande under signalering, kastas");
    // Exactly the two skipped frames are logged, at debug level, each with its debug form under
    // `other`.
    ASSERT_EQ(dropped.size(), 2u);
    EXPECT_EQ(dropped[0].level, rlog::Level::Debug);
    EXPECT_EQ(dropped[0].get("other").rfind("Welcome {", 0), 0u);
    // The reconnect key is hidden in debug output, which shows only its length: "k" is 1 byte.
    EXPECT_EQ(dropped[1].get("other"),
              "JoinAccepted { session: SessionId(1), ice_servers: [], reconnect_key: <dold, 1 byte> }");
}

// Checks that the read limit restarts on any frame, whether ping, binary or a dropped message, and
// only ends a read after a silence longer than the limit.
TEST_F(SignalingClientTest, ReadTimeoutAfterTheJoin) {
    struct Case {
        const char* name;
        std::vector<std::string> after_join;
        // False cases expect Disconnected once 2 s pass with no frame.
        bool left;  // PeerLeft arrives; otherwise Disconnected
    };
    const std::vector<Case> cases = {
        {"silence", {}, false},
        // 0.6 s gaps, 2.4 s in all, each gap far shorter than the 2 s limit.
        {"pings",
         {"sleep:0.6", "ping", "sleep:0.6", "ping", "sleep:0.6", "ping", "sleep:0.6",
          R"(send:{"type":"peer_left","reason":"r"})"},
         true},
        {"binary",
         {"sleep:0.6", "binary", "sleep:0.6", "binary", "sleep:0.6", "binary", "sleep:0.6",
          R"(send:{"type":"peer_left","reason":"r"})"},
         true},
        {"dropped_messages",
         {"sleep:0.6", R"(send:{"type":"peer_joined","ice_servers":[]})", "sleep:0.6",
          R"(send:{"type":"peer_joined","ice_servers":[]})", "sleep:0.6", R"(send:{"type":"peer_left","reason":"r"})"},
         true},
        {"gap_too_long", {"sleep:0.6", "ping", "sleep:4.0", R"(send:{"type":"peer_left","reason":"r"})"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> options;
        for (const auto& a : c.after_join) {
            options.push_back("--after-join");
            options.push_back(a);
        }
        start(options);
        auto client = join();
        ASSERT_TRUE(client) << client.error().display();
        // Set after the join, so only the reads after it use the 2 s limit.
        client->read_timeout = kLimit;
        auto ev = run(io_, sig::receive_event(*client));
        ASSERT_TRUE(ev);
        if (c.left) {
            ASSERT_TRUE(*ev) << ev->error().display();
            EXPECT_EQ(**ev, (sig::SignalEvent{sig::SignalEvent::PeerLeft{}}));
        } else {
            ASSERT_FALSE(*ev);
            EXPECT_EQ(ev->error(), (E{E::Disconnected{}}));
            // Timeouts are reported as the same Disconnected error, and its display text is fixed.
            EXPECT_EQ(ev->error().display(), "anslutningen bröts");
        }
        server_.reset();
    }
}

// Waits `delay` on the caller's executor, then sends one ICE candidate on the shared client; used
// to send while a read is pending.
asio::awaitable<sig::SignalingResult<void>> signal_after(sig::SignalingClient& client,
                                                         std::chrono::milliseconds delay) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
    sig::SignalPayload payload{sig::SignalPayload::IceCandidate{"candidate:1", "0", 0}};
    co_return co_await sig::send_signal(client, std::move(payload));
}

// Once joined, one task reads while another sends on the same connection; a
// send must neither shorten the pending read nor stop pings from extending it.
TEST_F(SignalingClientTest, PingsKeepAReadAliveAcrossASend) {
    // 0.6 s gaps under the 2 s read limit, 3 s in all; the send's own limit
    // (0.4 s) would end the read at 0.5 s if the two shared one.
    start({"--after-join", "sleep:0.6", "--after-join", "ping",
           "--after-join", "sleep:0.6", "--after-join", "ping",
           "--after-join", "sleep:0.6", "--after-join", "ping",
           "--after-join", "sleep:0.6", "--after-join", "ping",
           "--after-join", "sleep:0.6", "--after-join", R"(send:{"type":"peer_left","reason":"r"})"});
    auto client = join();
    ASSERT_TRUE(client) << client.error().display();
    client->read_timeout = kLimit;
    // The send gets its own 400 ms limit, shorter than every gap between pings.
    client->send_timeout = 400ms;
    std::optional<sig::SignalingResult<void>> sent;
    // Spawned on the same io_context as the read below, so run() drives both; the result is kept
    // only if the coroutine did not throw.
    asio::co_spawn(io_, signal_after(*client, 100ms), [&](std::exception_ptr e, sig::SignalingResult<void> r) {
        if (!e) sent = std::move(r);
    });
    auto ev = run(io_, sig::receive_event(*client));
    // The send must have finished and succeeded while the read was still pending.
    ASSERT_TRUE(sent && *sent);
    ASSERT_TRUE(ev);
    ASSERT_TRUE(*ev) << ev->error().display();
    EXPECT_EQ(**ev, (sig::SignalEvent{sig::SignalEvent::PeerLeft{}}));
    const auto got = texts();
    // Three texts: hello, join_session and the candidate sent during the read.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(
        got[2],
        R"({"type":"signal","signal":"ice_candidate","candidate":"candidate:1","sdp_mid":"0","sdp_mline_index":0})");
}

TEST_F(SignalingClientTest, SkippedFramesReachTheHook) {
    const std::string left = R"(send:{"type":"peer_left","reason":"r"})";
    const std::string joined = R"(send:{"type":"peer_joined","ice_servers":[]})";
    // One case of the skip hook: which frames arrive, the read limit to pass, and the expected
    // outcome.
    struct Case {
        const char* name;
        std::vector<std::string> after_join;
        std::optional<std::chrono::milliseconds> timeout;
        int skipped;  // calls of the hook
        bool left;    // PeerLeft arrives; otherwise Disconnected
    };
    // ping_binary_discarded counts four calls: two pings, one binary and the dropped peer_joined;
    // the sleep is silence and calls nothing.
    const std::vector<Case> cases = {
        {"ping_binary_discarded", {"ping", "binary", "ping", joined, "sleep:0.1", left}, kLimit, 4, true},
        // No limit of our own: a silence longer than any limit given here.
        {"no_timeout", {"sleep:4.0", "ping", left}, std::nullopt, 1, true},
        {"timeout_still_bounds", {"ping", "sleep:4.0", left}, kLimit, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> options;
        for (const auto& a : c.after_join) {
            options.push_back("--after-join");
            options.push_back(a);
        }
        start(options);
        auto client = join();
        ASSERT_TRUE(client) << client.error().display();
        int skipped = 0;
        // The case's milliseconds are converted to the steady clock's duration that receive_event
        // takes; an empty optional means no read limit.
        std::optional<std::chrono::steady_clock::duration> timeout;
        if (c.timeout) timeout = *c.timeout;
        auto ev = run(io_, sig::receive_event(*client, timeout, [&] { ++skipped; }));
        ASSERT_TRUE(ev);
        if (c.left) {
            ASSERT_TRUE(*ev) << ev->error().display();
            EXPECT_EQ(**ev, (sig::SignalEvent{sig::SignalEvent::PeerLeft{}}));
        } else {
            ASSERT_FALSE(*ev);
            EXPECT_EQ(ev->error(), (E{E::Disconnected{}}));
        }
        EXPECT_EQ(skipped, c.skipped);
        server_.reset();
    }
}

TEST_F(SignalingClientTest, MessagesAboveOneMebibyteAreRefused) {
    // A message of exactly kMaxMessageBytes is accepted and one byte more is not; `big:N` makes
    // the server send a message of N bytes.
    const std::pair<std::size_t, bool> cases[] = {{sig::kMaxMessageBytes, true}, {sig::kMaxMessageBytes + 1, false}};
    for (const auto& [size, accepted] : cases) {
        SCOPED_TRACE(size);
        start({"--after-join", "big:" + std::to_string(size)});
        auto client = join();
        ASSERT_TRUE(client) << client.error().display();
        auto ev = run(io_, sig::receive_event(*client));
        ASSERT_TRUE(ev);
        if (accepted) {
            EXPECT_TRUE(*ev) << ev->error().display();
        } else {
            ASSERT_FALSE(*ev);
            // An oversized message ends the connection and is reported as Disconnected, not as a
            // malformed message.
            EXPECT_EQ(ev->error(), (E{E::Disconnected{}}));
        }
        server_.reset();
    }
}

// Reconnects with the lower operations in order: connect, hello as a guest, reconnect with the
// key, then one reply; the reply is returned as a server message, so an error reply is not turned
// into a failure here.
asio::awaitable<sig::SignalingResult<sig::ServerMessage>> rejoin(std::string url, std::string key) {
    auto ws = co_await sig::connect_websocket(url);
    if (!ws) co_return tl::unexpected(ws.error());
    auto hello = co_await sig::say_hello(*ws, "0.9.111", sig::Role::Guest);
    if (!hello) co_return tl::unexpected(hello.error());
    sig::ClientMessage reconnect{sig::ClientMessage::Reconnect{std::move(key), std::nullopt}};
    auto sent = co_await sig::send_client_message(*ws, std::move(reconnect));
    if (!sent) co_return tl::unexpected(sent.error());
    // The wait is fixed at 45 s, the protocol's own limit.
    co_return co_await sig::receive_server_message(*ws, 45s);
}

// Only connects and says hello, then lets the connection go when the coroutine ends.
asio::awaitable<sig::SignalingResult<void>> connect_and_greet(std::string url, sig::Role role) {
    auto ws = co_await sig::connect_websocket(url);
    if (!ws) co_return tl::unexpected(ws.error());
    co_return co_await sig::say_hello(*ws, "0.9.111", role);
}

TEST_F(SignalingClientTest, AnyWelcomeIsAccepted) {
    start({"--on",
           R"(hello=raw:{"type":"welcome","protocol_version":99,"server_version":"","min_client_version":"9.9.9"})"});
    // Both roles must accept a welcome whose versions are empty or far from the client's own.
    for (auto role : {sig::Role::Guest, sig::Role::Console}) {
        auto r = run(io_, connect_and_greet(url(), role));
        ASSERT_TRUE(r);
        EXPECT_TRUE(*r) << r->error().display();
    }
    const auto sent = texts();
    ASSERT_EQ(sent.size(), 2u);
    // The second hello is the console's; it differs from the guest's only in `role`.
    EXPECT_EQ(sent[1], R"({"type":"hello","protocol_version":3,"role":"console","client_version":"0.9.111"})");
}

TEST_F(SignalingClientTest, RejoinFromTheLowerOperations) {
    start({});
    auto client = join();
    ASSERT_TRUE(client) << client.error().display();
    const std::string key = client->reconnect_key;
    const auto session = client->session;
    // Replacing the stream drops the connection without a leave, so the key stays valid for
    // reconnecting.
    client->stream = sig::WebSocket();  // the connection is lost

    auto reply = run(io_, rejoin(url(), key));
    ASSERT_TRUE(reply && *reply) << (reply ? reply->error().display() : "bound");
    // The reply to a reconnect is a join_accepted for the same session with a new key.
    auto* accepted = std::get_if<sig::ServerMessage::JoinAccepted>(&(*reply)->kind);
    ASSERT_NE(accepted, nullptr) << sig::debug_form(**reply);
    EXPECT_EQ(accepted->session, session);
    EXPECT_NE(accepted->reconnect_key, key);
    const auto sent = texts();
    ASSERT_FALSE(sent.empty());
    // The reconnect text carries the key exactly as received.
    EXPECT_EQ(sent.back(), R"({"type":"reconnect","key":")" + key + R"("})");

    // The spent key is refused with the server's own text.
    auto again = run(io_, rejoin(url(), key));
    ASSERT_TRUE(again && *again);
    // The server's error reply arrives as a message; unexpected_reply turns it into the Refused
    // error that carries the server's code and text.
    const auto refused = sig::unexpected_reply(std::move(**again));
    EXPECT_EQ(refused, (E{E::Refused{sig::ErrorCode::Unauthorized, "okänd återanslutningsnyckel"}}));
}

TEST_F(SignalingClientTest, SignalAndLeave) {
    start({});
    auto client = join();
    ASSERT_TRUE(client) << client.error().display();
    auto sent = run(
        io_, sig::send_signal(*client, sig::SignalPayload{sig::SignalPayload::IceCandidate{"candidate:1", "0", 0}}));
    ASSERT_TRUE(sent && *sent);
    // leave_and_close takes the client by value, so it cannot be used afterwards; run_void adapts
    // its void result for run().
    ASSERT_TRUE(run(io_, run_void(sig::leave_and_close(std::move(*client)))));
    const auto events = record();
    std::vector<std::string> got;
    std::optional<int> close_code;
    for (const auto& e : events) {
        if (e["event"] == "text") got.push_back(e["data"]);
        if (e["event"] == "closed") close_code = e["code"];
    }
    // Four texts: hello, join_session, the candidate and the leave.
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(
        got[2],
        R"({"type":"signal","signal":"ice_candidate","candidate":"candidate:1","sdp_mid":"0","sdp_mline_index":0})");
    EXPECT_EQ(got[3], R"({"type":"leave"})");
    // A close frame without a status code.
    EXPECT_EQ(close_code, 1005);
}

TEST_F(SignalingClientTest, LeaveAfterTheServerClosed) {
    start({"--after-join", "close"});
    auto client = join();
    ASSERT_TRUE(client) << client.error().display();
    // The server's close frame ends the next receive.
    auto ev = run(io_, sig::receive_event(*client));
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->error(), (E{E::Disconnected{}}));
    // After the server's close frame, leave_and_close still completes.
    EXPECT_TRUE(run(io_, run_void(sig::leave_and_close(std::move(*client)))));
    // And on a connection that is still open but whose peer is gone.
    start({"--after-join", "drop"});
    auto other = join();
    ASSERT_TRUE(other) << other.error().display();
    // The pause gives the server time to drop the connection before the leave is tried.
    std::this_thread::sleep_for(200ms);
    // leave_and_close must also complete when the peer has gone without closing.
    EXPECT_TRUE(run(io_, run_void(sig::leave_and_close(std::move(*other)))));
}

}  // namespace

// A server that hands out a key with line breaks in it, to have them written
// into a record that is kept as lines: the join fails before the key is kept.
TEST_F(SignalingClientTest, AJoinAnswerWhoseKeyIsNoTokenIsRefused) {
    // The server answers join with this raw join_accepted, whose key contains line breaks.
    start(
        {"--on",
         R"(join=raw:{"type":"join_accepted","session":"1","ice_servers":[],"reconnect_key":"k\n00000000\nskärm,styrning\n4102444800"})"});
    auto r = join(12345678, short_limits());
    ASSERT_FALSE(r);
    EXPECT_TRUE(std::holds_alternative<E::Malformed>(r.error().kind)) << r.error().display();
    // Keys must be 1 to 4096 visible ASCII characters; a line break is not visible, so the whole
    // join answer is refused as malformed.
    EXPECT_NE(r.error().display().find("field `reconnect_key` is not a token of 1 to 4096 visible ASCII characters"),
              std::string::npos)
        << r.error().display();
}

// A server whose keys are standard base64 is joined, and the key kept as sent.
TEST_F(SignalingClientTest, AJoinAnswerWithAStandardBase64KeyIsTaken) {
    // +, / and = are visible ASCII, so a standard base64 key passes the token rule.
    start({"--on", R"(join=raw:{"type":"join_accepted","session":"1","ice_servers":[],"reconnect_key":"q+8/Zw=="})"});
    auto r = join(12345678, short_limits());
    ASSERT_TRUE(r) << r.error().display();
    // The key is kept exactly as sent, with no decoding.
    EXPECT_EQ(r->reconnect_key, "q+8/Zw==");
}
