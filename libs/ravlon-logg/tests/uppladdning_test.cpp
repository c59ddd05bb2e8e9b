/*
 * Tests the log upload's queue, its masking of secrets, its batch JSON and its send loop without a
 * network. FakeTransport stands in for the HTTPS client: it records each body it is given and
 * answers from a Script shared with the test. Harness steps an UploadLoop by hand on a FakeClock,
 * so send periods, retry pauses, flush deadlines and the volume cap can be checked to the
 * millisecond. Running drives the real upload thread with the real clock to test how a flush is
 * handed between threads. The helpers clean_line, mask_secrets and batch_json are checked directly
 * against tables of inputs.
 */
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ravlon_grund/testing/falsk_klocka.hpp"

#include "ravlon_logg/uppladdning.hpp"

namespace logg = ravlon_logg::logg;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

namespace {

using ravlon_grund::testing::FakeClock;

// What the fake collector answers, and what it was sent.
struct Script {
    // Guards answers, bodies and on_post, since the upload thread writes them inside post while
    // the test thread reads them.
    std::mutex mutex;
    // Request n gets answers[n-1], and past the end the last entry repeats. So {503, 503, 503,
    // 200} answers 503 three times and then 200 from the fourth request on, and {200} answers 200
    // forever.
    std::vector<std::optional<long>> answers{200};  // the last one stays in force
    std::vector<std::string> bodies;
    std::function<void()> on_post;  // runs on the upload thread, inside the request

    // Takes the lock so a test thread may poll the count while the upload thread is inside post.
    std::size_t requests() {
        std::lock_guard lock(mutex);
        return bodies.size();
    }
};

// Holds a shared_ptr to its Script, so the test and the transport, which is handed over as a
// unique_ptr, both keep the script alive.
struct FakeTransport final : logg::Transport {
    explicit FakeTransport(std::shared_ptr<Script> s) : script(std::move(s)) {}
    std::optional<long> post(const std::string& body) override {
        std::function<void()> hook;
        std::optional<long> answer;
        {
            std::lock_guard lock(script->mutex);
            script->bodies.push_back(body);
            // The body is pushed first, so bodies.size() is at least one and the index is this
            // request's position, clamped to the last answer. answers needs at least one entry for
            // that index to exist.
            const auto i = std::min(script->bodies.size(), script->answers.size()) - 1;
            answer = script->answers[i];
            hook = script->on_post;
        }
        // The hook runs after the lock is released. A hook that blocks, such as a flush called
        // from the upload thread, therefore does not hold the mutex that requests() on another
        // thread needs.
        if (hook) hook();
        return answer;
    }
    std::shared_ptr<Script> script;
};

// BatchJsonHasItsMembersInOrder shows these five values coming out as korning, program, version,
// roll and dator.
logg::UploadSettings settings() {
    return {"0123456789abcdef0123456789abcdef", "guest", "0.9.111", "vanlig", "DATOR-1"};
}

// Members are built in declaration order, so clock, script and shared exist before loop is built
// from them; loop must stay last.
struct Harness {
    FakeClock clock;
    std::shared_ptr<Script> script = std::make_shared<Script>();
    std::shared_ptr<logg::LogUploader> shared = std::make_shared<logg::LogUploader>();
    logg::UploadLoop loop{shared, settings(), std::make_unique<FakeTransport>(script), clock};

    // Queues count lines of exactly bytes copies of fill through on_log_line, the same way real
    // log lines arrive, so cleaning, masking and the queue ceiling all apply.
    void queue(std::size_t count, std::size_t bytes, char fill = 'x') {
        for (std::size_t i = 0; i < count; ++i) shared->on_log_line(std::string(bytes, fill));
    }
    // Parses the i-th recorded request body; at() throws, and so fails the test, for a request
    // that never went out.
    Json body(std::size_t i) { return Json::parse(script->bodies.at(i)); }
};

// "ovf(1000) 65x1000": the overflow line with its count, then runs of equal line sizes.
std::string shape(const Json& batch) {
    // Walks the batch's lines once. Lines that start with "-- " become ovf(count), and each run of
    // equal-length lines collapses to countxsize. For example, an overflow line reporting 1000
    // followed by 65 lines of 1000 bytes gives "ovf(1000) 65x1000".
    std::vector<std::string> parts;
    std::size_t run = 0, size = 0;
    // Writes the current run, if there is one, and resets it. It is called when a line of another
    // size or an overflow line breaks the run, and once more after the loop.
    auto close = [&] {
        if (run) parts.push_back(fmt::format("{}x{}", run, size));
        run = 0;
    };
    for (const auto& line : batch["rader"]) {
        const auto text = line.get<std::string>();
        if (text.starts_with("-- ")) {
            close();
            // The count is the text between "-- " and the next space.
            parts.push_back(fmt::format("ovf({})", text.substr(3, text.find(' ', 3) - 3)));
        } else if (run && text.size() == size) {
            ++run;
        } else {
            close();
            // Starts a new run with this line's size; the first line always lands here because run
            // is still zero.
            run = 1, size = text.size();
        }
    }
    close();
    return fmt::format("{}", fmt::join(parts, " "));
}

// One request as drive sees it: its parsed body and how far the fake clock moved since the request
// before.
struct Sent {
    std::chrono::milliseconds gap;  // since the previous request (or the start)
    Json body;
};

// Steps the loop until `count` requests went out or uploading ended. Before
// every step one more short line is queued, so there is always something new.
std::vector<Sent> drive(Harness& h, std::size_t count, bool* ended = nullptr) {
    std::vector<Sent> sent;
    auto last = h.clock.now();
    // The cap of 1000 steps keeps a loop that never sends or ends from hanging the test. When the
    // cap runs out, ended is set to false and the requests seen so far are returned.
    for (int guard = 0; sent.size() < count && guard < 1000; ++guard) {
        // A fresh line before each step means every new batch starts with a line no earlier batch
        // had, which EachAnswerIsJudged uses to tell a retry from a new batch.
        h.shared->on_log_line(fmt::format("rad {}", guard));
        const auto step = h.loop.step();
        if (step.kind == logg::UploadLoop::Step::Ended) {
            if (ended) *ended = true;
            return sent;
        }
        // Moving the fake clock straight to the moment the loop waits for turns a pause into the
        // next step, so the gap of the following Sent is exactly that pause.
        if (step.kind == logg::UploadLoop::Step::Waiting) {
            h.clock.set(step.until);
            continue;
        }
        // Any step that is neither Ended nor Waiting is taken as a sent request, and its body is
        // the latest one the FakeTransport recorded.
        sent.push_back({std::chrono::duration_cast<std::chrono::milliseconds>(h.clock.now() - last),
                        h.body(h.script->bodies.size() - 1)});
        last = h.clock.now();
    }
    if (ended) *ended = false;
    return sent;
}

// ---------------------------------------------------------------------------

TEST(Uppladdning, CleanLineDecodesLossilyAndDropsTrailingLineEnds) {
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        std::string in, out;
    } cases[] = {
        {"abc\r\n", "abc"},
        {"a\r\nb\n\r\n", "a\r\nb"},
        {"\r\n\r", ""},
        {"a\xFF"
         "b",
         "a" + fffd + "b"},
        {"slut\xC3", "slut" + fffd},
        {"\xE2\x82"
         "x",
         fffd + "x"},                                     // cut-off three-byte form: one replacement
        {"\xC0\xAF", fffd + fffd},                        // overlong
        {"\xED\xA0\x80", fffd + fffd + fffd},             // surrogate
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
        {"åäö € \xF0\x9F\x98\x80", "åäö € \xF0\x9F\x98\x80"},
    };
    // Only trailing line ends are dropped, so "a\r\nb\n\r\n" keeps its inner line end, and input
    // made only of line ends becomes empty.
    for (const auto& c : cases) EXPECT_EQ(logg::clean_line(c.in), c.out) << c.in;
}

TEST(Uppladdning, SecretsThatSlipPastTheDebugFormsAreMaskedBeforeUpload) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"INFO återansluter reconnect_key=abc123 försök=2", "INFO återansluter reconnect_key=<dold, 6 byte> försök=2"},
        {R"(svar=JoinAccepted { session_id: 5, reconnect_key: "hemlig", ice_servers: [IceServer { urls: ["turn:a"], )"
         R"(username: Some("u"), credential: Some("p\"w") }] })",
         R"(svar=JoinAccepted { session_id: 5, reconnect_key: <dold, 6 byte>, ice_servers: [IceServer { urls: ["turn:a"], )"
         R"(username: Some("u"), credential: Some(<dold, 4 byte>) }] })"},
        {R"(Signal(Answer { sdp: "v=0\r\no=- 1 2 IN IP4 0.0.0.0" }))", R"(Signal(Answer { sdp: <dold, 29 byte> }))"},
        {"reconnect_key=<dold, 32 byte> credential: None", "reconnect_key=<dold, 32 byte> credential: None"},
        {"old_password=x passwords=y sdp_mline=0", "old_password=x passwords=y sdp_mline=0"},
        {"slut password: \"oavslutad", "slut password: <dold, 9 byte>"},  // no closing quote
        // A key takes every visible ASCII character, so its tail is masked with it.
        {"återansluter reconnect_key=ab,c}d)e]f\"g försök=2", "återansluter reconnect_key=<dold, 12 byte> försök=2"},
        {"reconnect_key=x\\y}", "reconnect_key=<dold, 4 byte>"},
    };
    // The mask is "<dold, N byte>", with N the byte length of the value as written, escapes
    // included. "p\"w" counts p, backslash, quote and w as 4, and the raw sdp text with its \r\n
    // escapes counts 29.
    for (const auto& c : cases) {
        std::string line = c.in;
        logg::mask_secrets(line);
        EXPECT_EQ(line, c.out);
    }
    // The queue counts bytes after masking: "password=hemligt" is queued as the 23 bytes of
    // "password=<dold, 7 byte>", so masking happens before a line is queued.
    logg::LogUploader u;
    u.on_log_line("password=hemligt");
    EXPECT_EQ(u.queued_bytes(), std::string("password=<dold, 7 byte>").size());
}

// A key in every form a log line carries one: JSON (as a refused server
// frame is quoted), JSON quoted again inside a debug form, and bare keys that
// begin like something already masked or like a quoted text.
TEST(Uppladdning, KeysInJsonAndOddBareKeysAreMasked) {
    struct Case {
        const char* name;
        std::string in, out;
    } cases[] = {
        {"json",
         R"(err=obegripligt svar från servern: invalid type: integer `5`, expected a string at line 1, column 36: )"
         R"({"type":"join_accepted","session":5,"ice_servers":[],"reconnect_key":"Qx9+hemlig/nyckel=="})",
         R"(err=obegripligt svar från servern: invalid type: integer `5`, expected a string at line 1, column 36: )"
         R"({"type":"join_accepted","session":5,"ice_servers":[],"reconnect_key":<dold, 19 byte>})"},
        {"json_escaped_in_a_debug_form",
         R"(fel=Malformed("fel: {\"type\":\"join_accepted\",\"reconnect_key\":\"Qx9\\\"hemlig\",\"session\":5}"))",
         R"(fel=Malformed("fel: {\"type\":\"join_accepted\",\"reconnect_key\":<dold, 13 byte>,\"session\":5}"))"},
        {"json_escaped_twice", R"x(a="b(\"{\\\"reconnect_key\\\":\\\"Qx9hemlig\\\"}\")")x",
         R"x(a="b(\"{\\\"reconnect_key\\\":<dold, 9 byte>}\")")x"},
        {"json_escaped_cut_off_by_its_quote", R"(fel="{\"reconnect_key\":\"Qx9hem" x=1)",
         R"(fel="{\"reconnect_key\":<dold, 6 byte>" x=1)"},
        {"json_with_blanks", R"({"reconnect_key" : "Qx9 hemlig" , "a":1})",
         R"({"reconnect_key" : <dold, 10 byte> , "a":1})"},
        {"json_key_with_quote_and_backslash", R"({"reconnect_key":"!\"#~{}\\","a":1})",
         R"({"reconnect_key":<dold, 9 byte>,"a":1})"},
        {"json_turn_credential", R"("ice_servers":[{"urls":["turn:a"],"username":"u","credential":"Hemligt-Losen"}])",
         R"("ice_servers":[{"urls":["turn:a"],"username":"u","credential":<dold, 13 byte>}])"},
        {"json_sdp", R"({"sdp":"v=0\r\no=- 1 2 IN IP4 0.0.0.0","x":1})", R"({"sdp":<dold, 29 byte>,"x":1})"},
        {"json_number", R"({"reconnect_key":12345678,"x":1})", R"({"reconnect_key":<dold, 8 byte>,"x":1})"},
        {"json_at_the_end_of_the_line", R"(x {"reconnect_key":"Qx9hem)", R"(x {"reconnect_key":<dold, 6 byte>)"},
        {"json_closing_marks", R"(["reconnect_key","x"] {"reconnect_key":"Qx9"}] {"password":"Qx9"},)",
         R"(["reconnect_key","x"] {"reconnect_key":<dold, 3 byte>}] {"password":<dold, 3 byte>},)"},
        {"bare_none", "reconnect_key=NoneQx9 x=1", "reconnect_key=<dold, 7 byte> x=1"},
        {"bare_dold", "reconnect_key=<doldQx9", "reconnect_key=<dold, 8 byte>"},
        {"bare_dold_comma", "reconnect_key=<dold,Qx9> x=1", "reconnect_key=<dold, 10 byte> x=1"},
        {"bare_quote", R"(reconnect_key="Qx9)", "reconnect_key=<dold, 4 byte>"},
        {"bare_two_quotes", R"(reconnect_key=""Qx9 x=1)", "reconnect_key=<dold, 5 byte> x=1"},
        {"bare_two_quotes_in_a_debug_form", R"(JoinAccepted { reconnect_key: ""Qx9 })",
         "JoinAccepted { reconnect_key: <dold, 5 byte> }"},
        {"bare_brace", "reconnect_key={Qx9", "reconnect_key=<dold, 4 byte>"},
        {"bare_at_the_end", "x reconnect_key=Qx9", "x reconnect_key=<dold, 3 byte>"},
        {"bare_closing_marks_go_with_it", "reconnect_key=Qx9}) x", "reconnect_key=<dold, 5 byte> x"},
        {"masked_stay", R"(reconnect_key=<dold, 32 byte> "reconnect_key":<dold, 17 byte>, \"sdp\":<dold, 3 byte>)",
         R"(reconnect_key=<dold, 32 byte> "reconnect_key":<dold, 17 byte>, \"sdp\":<dold, 3 byte>)"},
        {"absent_stay", R"(credential: None } "credential":null} password: Some(<dold, 6 byte>) })",
         R"(credential: None } "credential":null} password: Some(<dold, 6 byte>) })"},
    };
    // Each case masks a copy in place and names itself in the failure message.
    for (const auto& c : cases) {
        std::string line = c.in;
        logg::mask_secrets(line);
        EXPECT_EQ(line, c.out) << c.name;
    }
}

// Random keys of visible ASCII, with the beginnings that once fooled the
// masking, in every form above: nothing of a key is left.
TEST(Uppladdning, NoPartOfAKeySurvivesTheMasking) {
    // Puts a backslash before each quote and backslash. again(again(json)) thus gives the doubly
    // quoted text that a debug form inside a debug form carries.
    auto again = [](const std::string& text) {  // quoted once more, as a debug form quotes
        std::string out;
        for (char c : text) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        return out;
    };
    // Each round takes the next beginning in turn, so over 2000 rounds each of the 11 beginnings
    // is used about 180 times.
    const std::vector<std::string> beginnings = {"",   "None", "<dold", "<dold,", "\"", "\"\"",
                                                 "\\", "{",    "[",     "null",   "'"};
    // A fixed seed makes every run draw the same keys, so a failure can be reproduced.
    std::mt19937 random(5813);
    // 0x21 to 0x7e is visible ASCII without the blank, so a tail has no space that could end a
    // bare key early.
    std::uniform_int_distribution<int> visible(0x21, 0x7e);
    for (int round = 0; round < 2000; ++round) {
        std::string tail;
        for (int i = 0; i < 12; ++i) tail += static_cast<char>(visible(random));
        const std::string key = beginnings[static_cast<std::size_t>(round) % beginnings.size()] + tail;
        const std::string json = R"({"type":"join_accepted","reconnect_key":")" + again(key) + R"(","session":5})";
        const std::vector<std::string> lines = {
            "reconnect_key=" + key,
            "reconnect_key=" + key + " x=1",
            "svar: JoinAccepted { reconnect_key: " + key + " }",
            R"(svar: JoinAccepted { reconnect_key: ")" + again(key) + R"(", x: 1 })",
            "err=fel: " + json,
            R"(fel=Malformed("fel: )" + again(json) + R"("))",
            R"(a="b(\")" + again(again(json)) + R"x(\")")x",
        };
        for (const auto& in : lines) {
            std::string line = in;
            logg::mask_secrets(line);
            // Only the 12-byte random tail is searched, through its seven 6-byte windows. The
            // beginnings are left out because text such as "<dold" appears in every mask anyway.
            for (std::size_t i = 0; i + 6 <= tail.size(); ++i)
                ASSERT_EQ(line.find(tail.substr(i, 6)), std::string::npos) << in << "\n -> " << line;
        }
    }
}

TEST(Uppladdning, LinesOfOnlyLineEndsAreNotQueued) {
    logg::LogUploader u;
    for (const char* line : {"", "\r\n", "\n\n\r"}) u.on_log_line(line);
    EXPECT_EQ(u.queued_lines(), 0u);
    u.on_log_line("rad\r\n");
    EXPECT_EQ(u.queued_lines(), 1u);
    // queued_bytes counts the cleaned line, so "rad\r\n" adds 3 bytes, not 5.
    EXPECT_EQ(u.queued_bytes(), 3u);
}

TEST(Uppladdning, BatchJsonHasItsMembersInOrder) {
    // With no user the anvandare member is null; session ids stay strings and sekvens stays a
    // number.
    EXPECT_EQ(logg::batch_json(settings(), {"12", "345"}, std::nullopt, 3, {"a", "\"b\""}),
              R"({"korning":"0123456789abcdef0123456789abcdef","program":"guest","version":"0.9.111",)"
              R"("roll":"vanlig","dator":"DATOR-1","anvandare":null,"sessioner":["12","345"],"sekvens":3,)"
              R"("rader":["a","\"b\""]})");
}

TEST(Uppladdning, BatchesAreFormedByBytesWithTheOverflowLineFirst) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::size_t, std::size_t>> lines;  // count x bytes, queued at once
        std::uint64_t dropped;
        std::vector<std::string> first_batches;  // sent at once, without the clock moving
    } cases[] = {
        {"3000 lines of 1000 bytes", {{3000, 1000}}, 0, {"65x1000", "65x1000", "65x1000"}},
        {"a line over 65536 goes alone", {{1, 100}, {1, 70'000}, {1, 100}}, 0, {"1x100", "1x70000"}},
        {"1000 lines dropped", {{5194, 1000}}, 1000, {"ovf(1000) 65x1000", "65x1000"}},
        {"overflow line ahead of a long line", {{60, 70'000}}, 1, {"ovf(1)", "1x70000", "1x70000"}},
        {"exactly 65536 bytes", {{2, 32'768}, {1, 1}}, 0, {"2x32768"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        for (auto [count, bytes] : c.lines) h.queue(count, bytes);
        // 5194 lines of 1000 bytes exceed what the ceiling holds by 1000 lines, and each dropped
        // line is counted.
        EXPECT_EQ(h.shared->dropped(), c.dropped);
        EXPECT_LE(h.shared->queued_bytes(), logg::kQueueCeiling);
        // Each expected batch must go out with the clock standing still. This shows that a full
        // batch, a lone long line or a pending overflow line does not wait for the send period.
        for (const auto& expected : c.first_batches) {
            const auto step = h.loop.step();
            ASSERT_EQ(step.kind, logg::UploadLoop::Step::Sent);
            EXPECT_EQ(shape(h.body(h.script->bodies.size() - 1)), expected);
        }
        // The overflow count rides in the first batch and is then cleared, so it is reported only
        // once.
        EXPECT_EQ(h.shared->dropped(), 0u);
    }
}

TEST(Uppladdning, TheFullQueueKeepsAllOf3000LinesGoingUntilLessThan65536Remain) {
    Harness h;
    h.queue(3000, 1000);
    std::size_t batches = 0;
    while (h.loop.step().kind == logg::UploadLoop::Step::Sent) ++batches;
    EXPECT_EQ(batches, 46u);  // 46 x 65 lines; the last 10 wait for the send period
    EXPECT_EQ(h.shared->queued_lines(), 10u);
    const auto step = h.loop.step();
    EXPECT_EQ(step.kind, logg::UploadLoop::Step::Waiting);
    // 10 lines of 1000 bytes are 10,000 bytes, far under a batch, so they wait one full
    // kSendPeriod from now.
    EXPECT_EQ(step.until - h.clock.now(), logg::kSendPeriod);
}

TEST(Uppladdning, EachAnswerIsJudged) {
    const std::optional<long> none;
    struct Case {
        const char* name;
        std::vector<std::optional<long>> answers;
        std::vector<std::pair<int, int>> requests;  // seconds since the previous one, sekvens
        bool ends;
    } cases[] = {
        {"200", {200}, {{5, 0}, {5, 1}, {5, 2}}, false},
        {"204", {204}, {{5, 0}, {5, 1}}, false},
        {"400 drops the batch", {400, 200}, {{5, 0}, {5, 1}, {5, 2}}, false},
        {"404 drops the batch", {404, 200}, {{5, 0}, {5, 1}}, false},
        {"401 ends", {401}, {{5, 0}}, true},
        {"403 ends", {403}, {{5, 0}}, true},
        {"429 ends", {429}, {{5, 0}}, true},
        {"503 three times, then 200", {503, 503, 503, 200}, {{5, 0}, {5, 0}, {10, 0}, {20, 0}, {5, 1}}, false},
        {"no answer: the pause doubles up to 60 s",
         {none},
         {{5, 0}, {5, 0}, {10, 0}, {20, 0}, {40, 0}, {60, 0}, {60, 0}},
         false},
        {"302 is retried", {302, 200}, {{5, 0}, {5, 0}, {5, 1}}, false},
    };
    // The first request of each case comes 5 s after the start, and retry pauses start at 5 s and
    // double. Three 503 answers therefore put tries 5, 5, 10 and 20 s apart. The 200 then lets the
    // next batch go after the usual 5 s with sekvens 1, and a dropped batch also moves sekvens on.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.script->answers = c.answers;
        bool ended = false;
        // A case that ends asks drive for one request more than it expects, so drive can only stop
        // by seeing Ended, which sets ended.
        const auto sent = drive(h, c.ends ? c.requests.size() + 1 : c.requests.size(), &ended);
        ASSERT_EQ(sent.size(), c.requests.size());
        EXPECT_EQ(ended, c.ends);
        // A refusal (401, 403, 429) switches the shared uploader off; the other answers leave it
        // active.
        EXPECT_EQ(h.shared->active(), !c.ends);
        for (std::size_t i = 0; i < sent.size(); ++i) {
            EXPECT_EQ(sent[i].gap, std::chrono::seconds(c.requests[i].first)) << "request " << i;
            EXPECT_EQ(sent[i].body["sekvens"], c.requests[i].second) << "request " << i;
            // A retry carries the very same batch, even though newer lines wait.
            // A batch that was done (taken or thrown away) never comes again.
            if (i > 0 && sent[i].body["sekvens"] == sent[i - 1].body["sekvens"]) {
                EXPECT_EQ(sent[i].body, sent[i - 1].body) << "request " << i;
            } else if (i > 0) {
                // drive's distinct lines make each new batch's first line differ from the previous
                // one, so a repeated first line would mean a finished batch was sent again.
                EXPECT_NE(sent[i].body["rader"][0], sent[i - 1].body["rader"][0]) << "request " << i;
            }
        }
        // After the end, new lines are not queued and flush returns Ended at once.
        if (c.ends) {
            h.shared->on_log_line("efter slutet");
            EXPECT_EQ(h.shared->queued_lines(), 0u);
            EXPECT_EQ(h.shared->flush(h.clock), logg::FlushEnd::Ended);
        }
    }
}

TEST(Uppladdning, SessionsAreListedOnceInOrderOfFirstJoin) {
    Harness h;
    // The repeated "42" is listed once, at the position of its first join.
    for (const char* id : {"42", "7", "42", "1000"}) h.shared->add_session(id);
    const auto sent = drive(h, 1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body["sessioner"], Json::array({"42", "7", "1000"}));
    EXPECT_TRUE(sent[0].body["anvandare"].is_null());
}

TEST(Uppladdning, UploadingStopsOnceTwentyMebibytesWereDelivered) {
    struct Case {
        std::size_t line_bytes;
        std::size_t requests_until_end;
    } cases[] = {
        {1'048'576, 20},  // 20 x 1 MiB = 20,971,520: over the cap with the 20th
        {1'048'575, 21},  // 20,971,500 after 20: one more
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line_bytes);
        Harness h;
        std::size_t requests = 0;
        for (int guard = 0; guard < 100; ++guard) {
            // A line is queued only when the queue is empty, so each request carries exactly one
            // line. The fill letter follows the request count, so consecutive lines differ.
            if (h.shared->queued_lines() == 0) h.queue(1, c.line_bytes, static_cast<char>('a' + requests % 26));
            const auto step = h.loop.step();
            if (step.kind == logg::UploadLoop::Step::Ended) break;
            if (step.kind == logg::UploadLoop::Step::Waiting) h.clock.set(step.until);
            if (step.kind == logg::UploadLoop::Step::Sent) ++requests;
        }
        EXPECT_EQ(requests, c.requests_until_end);
        // Reaching kVolumeCap ends the loop, and from then on every step returns Ended.
        EXPECT_GE(h.loop.delivered(), logg::kVolumeCap);
        EXPECT_FALSE(h.shared->active());
        EXPECT_EQ(h.loop.step().kind, logg::UploadLoop::Step::Ended);
    }
}

// A flush that gives up must leave the retry pauses as they were: one early
// try per flush request, and none once nobody waits.
TEST(Uppladdning, AFlushAgainstAnUnreachableCollectorTimesOutWithoutARetryStorm) {
    Harness h;
    h.script->answers = {std::nullopt};
    h.shared->on_log_line("sista raden");
    const auto t0 = h.clock.now();

    // request_flush returns a target that wait_flush waits for; while the flush is pending the
    // loop sends the queued line at once instead of after the send period.
    const auto target = h.shared->request_flush();
    auto step = h.loop.step();
    ASSERT_EQ(step.kind, logg::UploadLoop::Step::Sent);  // at once, for the flush
    step = h.loop.step();
    ASSERT_EQ(step.kind, logg::UploadLoop::Step::Waiting);
    EXPECT_EQ(step.until - t0, 5s);  // the failed batch is not hurried a second time
    // The collector never answers, so the flush is never met. wait_flush returns TimedOut, and the
    // fake clock stands three seconds past t0 when it gives up.
    EXPECT_EQ(h.shared->wait_flush(target, t0 + logg::kFlushWait, h.clock), logg::FlushEnd::TimedOut);
    EXPECT_EQ(h.clock.now() - t0, 3s);
    // end_flush withdraws the request, so the retries below follow the ordinary pauses.
    h.shared->end_flush();

    // The early try at t0 counts as the first attempt. Pauses of 5, 10 and 20 s then put the
    // retries at 5, 15 and 35 s, with no extra tries.
    std::vector<std::chrono::seconds> at;
    for (int guard = 0; at.size() < 3 && guard < 100; ++guard) {
        step = h.loop.step();
        if (step.kind == logg::UploadLoop::Step::Waiting) h.clock.set(step.until);
        if (step.kind == logg::UploadLoop::Step::Sent)
            at.push_back(std::chrono::duration_cast<std::chrono::seconds>(h.clock.now() - t0));
    }
    EXPECT_EQ(at, (std::vector<std::chrono::seconds>{5s, 15s, 35s}));
    // One early try plus three retries make four requests.
    EXPECT_EQ(h.script->requests(), 4u);

    // A new flush request may hurry the batch once more.
    h.shared->request_flush();
    EXPECT_EQ(h.loop.step().kind, logg::UploadLoop::Step::Sent);
    // After that one hurried try the loop waits again instead of retrying at once.
    EXPECT_EQ(h.loop.step().kind, logg::UploadLoop::Step::Waiting);
    h.shared->end_flush();
}

TEST(Uppladdning, AWaitingFlushSendsSmallBatchesAtOnceUntilTheQueueIsEmpty) {
    Harness h;
    h.queue(100, 1000);  // two batches
    const auto target = h.shared->request_flush();
    // The first batch holds 65 lines of 1000 bytes and the second the other 35; the flush lets
    // this partial one go without waiting for the send period.
    EXPECT_EQ(h.loop.step().kind, logg::UploadLoop::Step::Sent);
    EXPECT_EQ(h.loop.step().kind, logg::UploadLoop::Step::Sent);
    EXPECT_EQ(h.loop.step().kind, logg::UploadLoop::Step::Waiting);  // and marks the flush done
    // With the queue empty the flush target is already met, so wait_flush returns Done even with a
    // deadline of now.
    EXPECT_EQ(h.shared->wait_flush(target, h.clock.now(), h.clock), logg::FlushEnd::Done);
    h.shared->end_flush();
}

// --- with the real thread ----------------------------------------------------

struct Running {
    std::shared_ptr<Script> script = std::make_shared<Script>();
    std::shared_ptr<logg::LogUploader> shared = std::make_shared<logg::LogUploader>();
    std::thread thread;

    void start() {
        // The lambda captures copies of both shared_ptrs, so the thread holds its own references
        // to the uploader and the script.
        thread = std::thread([shared = shared, script = script] {
            logg::upload_thread(shared, settings(), std::make_unique<FakeTransport>(script),
                                ravlon_grund::real_clock());
        });
    }
    // stop comes before join because join waits for upload_thread to return. A thread that a test
    // already joined is no longer joinable, so it is skipped here.
    ~Running() {
        shared->stop();
        if (thread.joinable()) thread.join();
    }
};

TEST(UppladdningTrad, FlushWithAnEmptyQueueIsDoneWithoutWaitingForTheLimit) {
    Running r;
    r.start();
    // With nothing queued the flush is Done and no request goes out.
    EXPECT_EQ(r.shared->flush(ravlon_grund::real_clock()), logg::FlushEnd::Done);
    EXPECT_EQ(r.script->requests(), 0u);
}

TEST(UppladdningTrad, FlushHandsOverWhatWasQueued) {
    Running r;
    r.start();
    r.shared->on_log_line("första");
    r.shared->on_log_line("andra\r\n");
    EXPECT_EQ(r.shared->flush(ravlon_grund::real_clock()), logg::FlushEnd::Done);
    ASSERT_EQ(r.script->requests(), 1u);
    // Lines reach the collector cleaned and in queue order.
    EXPECT_EQ(Json::parse(r.script->bodies[0])["rader"], Json::array({"första", "andra"}));
}

TEST(UppladdningTrad, AfterARefusalFlushReturnsAtOnce) {
    Running r;
    // The first answer, 401, ends uploading on the very first request.
    r.script->answers = {401};
    r.start();
    r.shared->on_log_line("rad");
    EXPECT_EQ(r.shared->flush(ravlon_grund::real_clock()), logg::FlushEnd::Ended);
    r.thread.join();  // the thread ended by itself
    // Once uploading has ended, every later flush returns Ended and sends nothing more.
    EXPECT_EQ(r.shared->flush(ravlon_grund::real_clock()), logg::FlushEnd::Ended);
    EXPECT_EQ(r.script->requests(), 1u);
}

TEST(UppladdningTrad, FlushOnTheUploadThreadDoesNotWaitForItself) {
    Running r;
    std::optional<logg::FlushEnd> inner;
    // The hook runs inside post on the upload thread. A flush there returns OwnThread instead of
    // waiting on its own thread, while the outer flush from the test thread still ends as Done.
    r.script->on_post = [&] { inner = r.shared->flush(ravlon_grund::real_clock()); };
    r.start();
    r.shared->on_log_line("rad");
    EXPECT_EQ(r.shared->flush(ravlon_grund::real_clock()), logg::FlushEnd::Done);
    EXPECT_EQ(inner, logg::FlushEnd::OwnThread);
}

TEST(UppladdningTrad, FlushGivesUpWhenTheCollectorCannotBeReached) {
    Running r;
    r.script->answers = {std::nullopt};
    r.start();
    r.shared->on_log_line("rad");
    EXPECT_EQ(r.shared->flush(ravlon_grund::real_clock()), logg::FlushEnd::TimedOut);
    // A collector that cannot be reached does not end uploading; only the flush gives up.
    EXPECT_TRUE(r.shared->active());
}

TEST(UppladdningTrad, WithoutAClientTheUploadEndsAtOnce) {
    auto shared = std::make_shared<logg::LogUploader>();
    // With a null transport upload_thread returns by itself, so joining at once is enough, and the
    // uploader is left inactive.
    std::thread([&] { logg::upload_thread(shared, settings(), nullptr, ravlon_grund::real_clock()); }).join();
    EXPECT_FALSE(shared->active());
    EXPECT_EQ(shared->flush(ravlon_grund::real_clock()), logg::FlushEnd::Ended);
}

}  // namespace
