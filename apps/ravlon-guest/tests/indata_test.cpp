// The customer's input task and the elevated helper's request: what reaches
// the desktop under the consent rule, what an abort releases, and that a
// helper which never connects gives the input back to local injection.
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "skrivbordsmiljo/elevated.hpp"
#include "skrivbordsmiljo/indatauppgift.hpp"
#include "ravlon_grund/log.hpp"
#include "ravlon_grund/testing/tradar.hpp"
#include "ravlon_plattform/hjalparror.hpp"
#include "ravlon_plattform/trad.hpp"
#include "styrloop_fakes.hpp"

namespace {

using namespace fakes;
namespace rlog = ravlon_grund::log;
namespace input = ravlon_input::input;
namespace elevated = ravlon_guest::elevated;
namespace hjalparror = ravlon_plattform::hjalparror;
namespace forhojning = ravlon_plattform::forhojning;
using K = proto::ConsentKind;

// Only guards against a hang; nothing here is meant to take long.
constexpr auto kHangGuard = std::chrono::seconds(60);

proto::InputEvent key(std::uint16_t scancode, bool down) {
    return proto::input::Key{proto::KeyEvent{scancode, false, down}};
}

using ravlon_plattform::trad::current_thread_name;

// A filter that protects nothing and records the keys it is given to send,
// and the thread that made it.
struct Desk {
    std::pair<ravlon_grund::Sender<input::KeyRecord>, ravlon_grund::Receiver<input::KeyRecord>> keys =
        ravlon_grund::unbounded_queue<input::KeyRecord>();
    std::pair<ravlon_grund::Sender<std::string>, ravlon_grund::Receiver<std::string>> injectors =
        ravlon_grund::unbounded_queue<std::string>();
    std::function<input::InputFilter()> maker() {
        return [tx = keys.first, made = injectors.first]() mutable {
            made.send(current_thread_name());
            input::InputFilter f;
            f.click_test = [] { return false; };
            f.key_test = [] { return false; };
            f.send = [tx](std::span<const input::InputRecord> records) mutable -> input::InjectResult {
                for (const auto& r : records)
                    if (const auto* k = std::get_if<input::KeyRecord>(&r)) tx.send(*k);
                return {};
            };
            return f;
        };
    }
    std::optional<input::KeyRecord> next() {
        auto r = keys.second.recv_for(kHangGuard);
        if (!r) return std::nullopt;
        return *r;
    }
};

struct Running {
    asio::io_context io;
    ui::SharedUiState ui;
    Journal journal;
    Conn technician{journal};
    std::pair<ravlon_grund::Sender<proto::InputEvent>, ravlon_grund::Receiver<proto::InputEvent>> wire =
        ravlon_grund::unbounded_queue<proto::InputEvent>();
    std::shared_ptr<elevated::HelperSlot> slot = std::make_shared<elevated::HelperSlot>();
    Desk desk;
    sl::TaskPtr task;

    explicit Running(bool agent = false) {
        const sl::InputFeed feed{io.get_executor(), [this] { return wire.second.async_recv(); },
                                 ravlon_guest::main::input_consent_rule(ui), technician};
        task = agent ? ravlon_guest::main::start_agent_input_task(feed, desk.maker())
                     : ravlon_guest::main::start_input_task(feed, slot, desk.maker());
    }
    void from_technician(const proto::InputEvent& e) {
        wire.first.send(e);
        io.poll();
    }
    void set(bool control, bool question, bool paused) {
        ui.modify([&](ui::UiState& s) {
            s.granted_consents.clear();
            if (control) s.granted_consents.push_back(K::Control);
            s.pending_consents.clear();
            if (question) s.pending_consents.push_back({"?", K::Clipboard});
            s.view_paused = paused;
        });
    }
};

constexpr std::uint32_t kDown = input::kKeyScancode;
constexpr std::uint32_t kUp = input::kKeyScancode | input::kKeyUp;

TEST(InputTask, TheCustomerProcessAndTheAgentEachInjectOnTheirOwnThread) {
    for (const bool agent : {false, true}) {
        SCOPED_TRACE(agent ? "agent" : "customer process");
        Running r(agent);
        auto where = r.desk.injectors.second.recv_for(kHangGuard);
        ASSERT_TRUE(where);
        EXPECT_EQ(*where, agent ? "agent-indata" : "indata");
    }
}

TEST(InputTask, OnlyWhatTheConsentRuleLetsThroughReachesTheDesktop) {
    struct Case {
        const char* what;
        bool control;
        bool question;
        bool paused;
        bool arrives;
    };
    const std::vector<Case> cases = {
        {"Control given", true, false, false, true},
        {"Control not given", false, false, false, false},
        {"a question open", true, true, false, false},
        {"the view paused", true, false, true, false},
    };
    for (const bool agent : {false, true}) {
        for (const auto& tc : cases) {
            SCOPED_TRACE(tc.what);
            SCOPED_TRACE(agent ? "agent" : "customer process");
            Running r(agent);
            r.set(tc.control, tc.question, tc.paused);
            r.from_technician(key(0x1E, true));
            r.from_technician(key(0x1E, false));
            // Then a key that passes: the first thing the desktop sees tells
            // whether the first one got there.
            r.set(true, false, false);
            r.from_technician(key(0x30, true));
            auto first = r.desk.next();
            ASSERT_TRUE(first);
            EXPECT_EQ(first->scancode, tc.arrives ? 0x1E : 0x30);
        }
    }
}

TEST(InputTask, AnAbortReleasesTheHeldKey) {
    for (const bool agent : {false, true}) {
        SCOPED_TRACE(agent ? "agent" : "customer process");
        Running r(agent);
        r.set(true, false, false);
        r.from_technician(key(0x1D, true));
        auto pressed = r.desk.next();
        ASSERT_TRUE(pressed);
        EXPECT_EQ(*pressed, (input::KeyRecord{0x1D, kDown}));
        r.task->abort();
        r.task.reset();
        auto released = r.desk.next();
        ASSERT_TRUE(released);
        EXPECT_EQ(*released, (input::KeyRecord{0x1D, kUp}));
    }
}

TEST(InputTask, TheEndOfTheChannelReleasesTheAgentsHeldKey) {
    Running r(true);
    r.set(true, false, false);
    r.from_technician(key(0x2A, true));
    auto pressed = r.desk.next();
    ASSERT_TRUE(pressed);
    EXPECT_EQ(*pressed, (input::KeyRecord{0x2A, kDown}));
    r.wire.first.close();
    r.io.poll();
    auto released = r.desk.next();
    ASSERT_TRUE(released);
    EXPECT_EQ(*released, (input::KeyRecord{0x2A, kUp}));
}

// Lowers the process's descriptor limit to the lowest free descriptor for its
// life, so that no new descriptor can be opened meanwhile.
class DescriptorLimit {
public:
    DescriptorLimit() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        const int lowest_free = ::dup(0);
        ::close(lowest_free);
        rlimit lowered = saved_;
        lowered.rlim_cur = static_cast<rlim_t>(lowest_free);
        ::setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    DescriptorLimit(const DescriptorLimit&) = delete;
    DescriptorLimit& operator=(const DescriptorLimit&) = delete;

private:
    rlimit saved_{};
};

// Answers every request with one outcome, without starting anything.
class FixedPrompt final : public forhojning::ElevationPrompt {
public:
    explicit FixedPrompt(forhojning::StartOutcome outcome) : outcome_(std::move(outcome)) {}
    forhojning::StartOutcome run_elevated(const std::string&, const std::vector<std::string>&) override {
        return outcome_;
    }

private:
    forhojning::StartOutcome outcome_;
};

// Only the customer's no is logged as his no; a helper that cannot be
// started is logged with its cause.
TEST(ElevatedHelper, ARefusalIsOneNoticeAndInputStaysLocal) {
    struct Case {
        const char* what;
        forhojning::StartOutcome outcome;
        bool no_descriptors;  // the process can open no descriptor, so the pipe cannot be made
        std::vector<std::pair<rlog::Level, std::string>> logged;
        std::string cause;  // the field err of the last line
    };
    const std::vector<Case> cases = {
        {"refused in the prompt",
         forhojning::Declined{},
         false,
         {{rlog::Level::Info, "begär förhöjda rättigheter av kunden"},
          {rlog::Level::Info, "UAC-rutan avvisades eller kunde inte visas"},
          {rlog::Level::Info, "kunden godkände inte förhöjda rättigheter"},
          {rlog::Level::Info, "ingen förhöjd indata den här sessionen"}},
         "kunden godkände inte förhöjda rättigheter"},
        {"the program cannot be started",
         forhojning::NotStarted{ravlon_grund::Error("kunde inte starta /x/ravlon-<dold, 8 byte>: No such file")},
         false,
         {{rlog::Level::Info, "begär förhöjda rättigheter av kunden"},
          {rlog::Level::Warn, "kunde inte starta indatahjälparen"},
          {rlog::Level::Info, "ingen förhöjd indata den här sessionen"}},
         "kunde inte starta /x/ravlon-<dold, 8 byte>: No such file"},
        {"no pipe",
         forhojning::Declined{},
         true,
         {{rlog::Level::Warn, "kunde inte skapa röret för indatahjälparen"},
          {rlog::Level::Info, "ingen förhöjd indata den här sessionen"}},
         ""},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        rlog::Capture cap;
        elevated::HelperSlot slot;
        FixedPrompt prompt(tc.outcome);
        {
            // The pipe's name cannot be taken in advance, so its creation is
            // made to fail by a descriptor limit just under the next free one.
            std::optional<DescriptorLimit> limit;
            if (tc.no_descriptors) limit.emplace();
            EXPECT_EQ(elevated::request_input_helper(slot, prompt), std::string(elevated::kRefusedNotice));
        }
        std::vector<std::pair<rlog::Level, std::string>> logged;
        for (const auto& r : cap.records())
            if (r.target == "ravlon_guest::elevated" || r.target == "ravlon_guest")
                logged.emplace_back(r.level, r.message);
        EXPECT_EQ(logged, tc.logged);
        if (!tc.cause.empty()) {
            EXPECT_EQ(cap.find("ingen förhöjd indata den här sessionen").at(0).get("err"), tc.cause);
        }
        EXPECT_FALSE(slot.hand_over(key(0x1E, true)));
    }
}

TEST(ElevatedHelper, AHelperThatNeverConnectsEndsTheWaitAndInputGoesOnLocally) {
    rlog::Capture cap;
    Running r;
    r.set(true, false, false);
    VanishingHelper prompt;
    EXPECT_EQ(elevated::request_input_helper(*r.slot, prompt), std::nullopt);
    EXPECT_EQ(cap.find("begär förhöjda rättigheter av kunden").size(), 1u);

    // The technician hears of it through the input task.
    for (auto start = std::chrono::steady_clock::now(); r.technician.sent.empty();) {
        r.io.run_one_for(std::chrono::milliseconds(100));
        ASSERT_LT(std::chrono::steady_clock::now() - start, kHangGuard);
    }
    EXPECT_EQ(r.journal, (Journal{sent_form(proto::guest::Notice{std::string(elevated::kHelperLostNotice)})}));

    r.from_technician(key(0x1E, true));
    auto local = r.desk.next();
    ASSERT_TRUE(local);
    EXPECT_EQ(*local, (input::KeyRecord{0x1E, kDown}));

    // The slot stays taken for the session.
    EXPECT_EQ(elevated::request_input_helper(*r.slot, prompt), std::nullopt);
    EXPECT_EQ(cap.find("indatahjälparen är redan igång").size(), 1u);
}

// Approves and starts a stand-in that outlives any wait; from then on the
// process has no room for another thread.
class HelperWithoutRoomForItsWriter final : public ravlon_plattform::forhojning::ElevationPrompt {
public:
    forhojning::StartOutcome run_elevated(const std::string&, const std::vector<std::string>&) override {
        char name[] = "sleep";
        char seconds[] = "30";
        char* argv[] = {name, seconds, nullptr};
        if (::posix_spawnp(&started, "sleep", nullptr, nullptr, argv, environ) != 0)
            return forhojning::NotStarted{ravlon_grund::Error("spawn")};
        no_room.emplace();
        return forhojning::Started{static_cast<std::int32_t>(started)};
    }
    pid_t started = 0;
    std::optional<ravlon_grund::testing::NoRoomForThreads> no_room;
};

// In a process of its own: 7 when the technician hears the refusal, input
// stays local and the started helper is ended and reaped.
[[noreturn]] void ask_for_a_helper_whose_writer_cannot_start() {
    elevated::HelperSlot slot;
    HelperWithoutRoomForItsWriter prompt;
    const auto notice = elevated::request_input_helper(slot, prompt);
    prompt.no_room.reset();
    const bool refused = notice == std::string(elevated::kRefusedNotice);
    const bool local = !slot.hand_over(key(0x1E, true));
    // Not even a zombie is left of it.
    const bool helper_gone = ::kill(prompt.started, 0) != 0 && errno == ESRCH;
    std::_Exit(refused && local && helper_gone ? 7 : 2);
}

TEST(ElevatedHelper, AWriterThatCannotStartIsARefusalAndTheHelperIsEnded) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer needs room of its own for a thread";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(ask_for_a_helper_whose_writer_cannot_start(), ::testing::ExitedWithCode(7), "");
}

}  // namespace
