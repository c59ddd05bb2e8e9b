// The upload's real HTTPS client against the test log collector
// (tools/loggmottagare), on loopback with a throw-away CA.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "ravlon_grund/testing/barnprocess.hpp"
#include "ravlon_grund/testing/tempmapp.hpp"

#include "ravlon_logg/uppladdning.hpp"

namespace logg = ravlon_logg::logg;
namespace t = ravlon_grund::testing;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

const std::string kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string kUserAgent = "ravlon-logg/0.9.111";

std::size_t append(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

class Collector {
public:
    // Starts the collector with a fresh CA whose server certificate names only
    // "localhost".
    void start() {
        process_.emplace(t::start_python(t::source_dir() / "tools" / "loggmottagare" / "loggmottagare.py",
                                         {"--make-ca", (dir_ / "ca").string(), "--cert-names", "localhost"}));
        const auto line = process_->read_line();
        ASSERT_TRUE(line && line->starts_with("port ")) << "the collector did not start: " << line.value_or("");
        port_ = std::stoi(line->substr(5));
    }

    ~Collector() {
        if (process_) process_->stop(SIGTERM);
    }

    std::string url(std::string_view host = "localhost") const {
        return "https://" + std::string(host) + ":" + std::to_string(port_) + "/api/ravlon/logg";
    }
    std::string ca() const { return (dir_ / "ca" / "ca.pem").string(); }
    std::string server_certificate() const { return (dir_ / "ca" / "server.pem").string(); }

    logg::CurlSettings settings() const { return {url(), kKey, kUserAgent, logg::kRequestLimit, ca()}; }

    // Talks to the collector's control side with a plain curl request.
    std::string control(const std::string& path, const std::optional<std::string>& post = std::nullopt) const {
        std::string body;
        CURL* h = curl_easy_init();
        const std::string address = "https://localhost:" + std::to_string(port_) + path;
        curl_easy_setopt(h, CURLOPT_URL, address.c_str());
        curl_easy_setopt(h, CURLOPT_CAINFO, ca().c_str());
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 10'000L);
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &append);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
        if (post) curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, post->c_str());
        const auto rc = curl_easy_perform(h);
        curl_easy_cleanup(h);
        EXPECT_EQ(rc, CURLE_OK) << path;
        return body;
    }

    void answer(const std::string& answers) const { control("/kontroll/svar", answers); }
    Json records() const { return Json::parse(control("/kontroll/batcher")); }

private:
    t::TempDir dir_{"loggmottagare"};
    std::optional<t::ChildProcess> process_;  // after dir_: it ends before its folder goes
    int port_ = 0;
};

std::string header(const Json& record, std::string_view name) {
    for (const auto& h : record["headers"])
        if (h[0].get<std::string>() == name) return h[1].get<std::string>();
    return "<saknas>";
}

logg::UploadSettings upload_settings() {
    return {"0123456789abcdef0123456789abcdef", "guest", "0.9.111", "agent", "DATOR-Å"};
}

class RealCollector : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(collector.start()); }
    Collector collector;
};

TEST_F(RealCollector, ABatchArrivesWithItsHeadersAndMembersInOrder) {
    auto transport = logg::make_curl_transport(collector.settings());
    ASSERT_TRUE(transport) << transport.error().display();
    const std::vector<std::string> lines{"första raden", "andra \"raden\""};
    EXPECT_EQ(logg::upload_batch(**transport, upload_settings(), {"98765"}, std::nullopt, 7, lines), 200);

    const auto records = collector.records();
    ASSERT_EQ(records.size(), 1u);
    const auto& r = records[0];
    EXPECT_EQ(header(r, "X-API-Key"), kKey);
    EXPECT_EQ(header(r, "Content-Type"), "application/json");
    EXPECT_EQ(header(r, "User-Agent"), kUserAgent);
    const auto body = Json::parse(r["body"].get<std::string>());
    std::vector<std::string> members;
    for (const auto& [name, value] : body.items()) members.push_back(name);
    EXPECT_EQ(members, (std::vector<std::string>{"korning", "program", "version", "roll", "dator", "anvandare",
                                                 "sessioner", "sekvens", "rader"}));
    EXPECT_EQ(body["dator"], "DATOR-Å");
    EXPECT_EQ(body["sekvens"], 7);
    EXPECT_EQ(body["rader"], Json(lines));
}

TEST_F(RealCollector, EachAnswerComesBackAsItsStatus) {
    // The usual limit for the collectors that answer, as a busy machine may
    // be slow to; a short one for the one that hangs, so that it costs a
    // second, not ten.
    auto answering = logg::make_curl_transport(collector.settings());
    auto hanging_settings = collector.settings();
    hanging_settings.limit = 1000ms;
    auto hanging = logg::make_curl_transport(hanging_settings);
    ASSERT_TRUE(answering && hanging);
    const struct {
        const char* answer;
        std::optional<long> status;
    } cases[] = {{"200", 200}, {"400", 400}, {"401", 401},           {"403", 403},
                 {"429", 429}, {"503", 503}, {"hang", std::nullopt}, {"200", 200}};
    for (const auto& c : cases) {
        collector.answer(c.answer);
        auto& transport = c.status ? *answering : *hanging;
        EXPECT_EQ(transport->post(R"({"rader":[]})"), c.status) << c.answer;
    }
    EXPECT_EQ(collector.records().size(), std::size(cases));
}

TEST_F(RealCollector, AnUnknownCaOrAWrongHostNameIsRefused) {
    const struct {
        const char* name;
        logg::CurlSettings settings;
    } cases[] = {
        // The system's store does not know the test CA.
        {"unknown CA", {collector.url(), kKey, kUserAgent, logg::kRequestLimit, ""}},
        // The certificate names "localhost" only.
        {"wrong host", {collector.url("127.0.0.1"), kKey, kUserAgent, logg::kRequestLimit, collector.ca()}},
        // A server certificate alone is no anchor: trust needs a chain up to a CA.
        {"bare server certificate",
         {collector.url(), kKey, kUserAgent, logg::kRequestLimit, collector.server_certificate()}},
    };
    for (const auto& c : cases) {
        auto transport = logg::make_curl_transport(c.settings);
        ASSERT_TRUE(transport) << c.name;
        EXPECT_EQ((*transport)->post("{}"), std::nullopt) << c.name;
    }
    EXPECT_EQ(collector.records().size(), 0u);
}

TEST(CurlTransport, RefusesPlainHttpAndKeysThatWouldBreakTheHeader) {
    const logg::CurlSettings cases[] = {
        {"http://localhost/api/ravlon/logg", kKey, kUserAgent, logg::kRequestLimit, ""},
        {"https://localhost/api/ravlon/logg", "", kUserAgent, logg::kRequestLimit, ""},
        {"https://localhost/api/ravlon/logg", "abc\r\nX-Annan: 1", kUserAgent, logg::kRequestLimit, ""},
    };
    for (const auto& c : cases) EXPECT_FALSE(logg::make_curl_transport(c)) << c.endpoint << " " << c.key;
}

// A process that ends while a request hangs ends cleanly and at once, not
// after the request's time limit, and not with a crash in the TLS library.
TEST_F(RealCollector, ExitDuringARequestEndsTheProcessCleanly) {
    // "fast": the child is a fork that shares this collector; a re-run child
    // would start a collector of its own.
    GTEST_FLAG_SET(death_test_style, "fast");
    collector.answer("hang");
    EXPECT_EXIT(
        {
            auto transport = logg::make_curl_transport(collector.settings());
            if (!transport) std::_Exit(3);
            std::thread([t = std::move(*transport)] { t->post("{}"); }).detach();
            for (int i = 0; i < 500 && collector.records().empty(); ++i) std::this_thread::sleep_for(10ms);
            std::exit(collector.records().empty() ? 4 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

// The process-wide road: start, a log line, flush; a refusal ends it.
TEST_F(RealCollector, LinesGoFromTheProcessWideQueueToTheCollector) {
    auto transport = logg::make_curl_transport(collector.settings());
    ASSERT_TRUE(transport);
    logg::UploadStart start{collector.url(), kKey,    "0123456789abcdef0123456789abcdef", "DATOR-1", "guest",
                            "0.9.111",       "vanlig"};
    ASSERT_TRUE(logg::start_upload(start, std::move(*transport)));
    EXPECT_FALSE(logg::start_upload(start));  // once per process

    logg::add_session("4711");
    logg::on_log_line("2026-12-13T15:00:00.000+01:00  INFO sessionen börjar\r\n");
    logg::flush();
    auto records = collector.records();
    ASSERT_EQ(records.size(), 1u);
    const auto body = Json::parse(records[0]["body"].get<std::string>());
    EXPECT_EQ(body["rader"], Json::array({"2026-12-13T15:00:00.000+01:00  INFO sessionen börjar"}));
    EXPECT_EQ(body["sessioner"], Json::array({"4711"}));
    EXPECT_EQ(body["roll"], "vanlig");
    EXPECT_EQ(body["sekvens"], 0);

    collector.answer("401");
    logg::on_log_line("nekas");
    logg::flush();
    logg::on_log_line("kommer aldrig fram");
    logg::flush();
    EXPECT_EQ(collector.records().size(), 2u);
}

}  // namespace
