#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "kund/overgang.hpp"
#include "ravlon_grund/log.hpp"
#include "ravlon_plattform/hjalparror.hpp"
#include "ravlon_plattform/ror.hpp"
#include "ravlon_plattform/rorram.hpp"
#include "ravlon_proto/ror.hpp"

namespace {

namespace ov = ravlon_guest::overgang;
namespace reboot = ravlon_guest::reboot;
namespace ror = ravlon_plattform::ror;
namespace proto = ravlon_proto::proto;
namespace rorram = ravlon_plattform::rorram;
namespace forhojning = ravlon_plattform::forhojning;
namespace rlog = ravlon_grund::log;
using ravlon_grund::Result;

// What the started "installer" (a forked copy of this test) does.
enum class Act {
    Confirm,        // takes the record and answers that the service runs
    Refuse,         // takes the record and answers with an error
    HangUpAfter,    // takes the record and ends without an answer
    DieAtOnce,      // ends before connecting
    Hang,           // never connects
    NotRoot,        // connects as another user
    AfterIntruder,  // a second process connects first and must see nothing; then Confirm
    AwaitsTheLock,  // takes the record, then installs once the installers' lock is free
};

const reboot::Aterkomst kRecord{"wss://s/ws", "nyckel", "00012345", {}, 5};

// `lock_free` gives a byte when the installer ahead of this one lets go of the lock.
[[noreturn]] void act_as_installer(const std::string& pipe, Act act, int lock_free) {
    if (act == Act::DieAtOnce) ::_exit(1);
    if (act == Act::Hang) {
        ::pause();
        ::_exit(0);
    }
    if (act == Act::NotRoot && ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
    auto conn = ror::connect_pipe(pipe, ror::Creator::User);
    if (!conn) ::_exit(3);
    auto body = rorram::read_install_frame(conn->get(), std::chrono::seconds(10));
    if (!body) ::_exit(4);
    auto record = reboot::decode_aterkomst(*body);
    if (!record || record->code != kRecord.code) ::_exit(5);
    if (act == Act::HangUpAfter) ::_exit(0);
    char b = 0;
    if (act == Act::AwaitsTheLock && ::read(lock_free, &b, 1) != 1) ::_exit(6);
    const std::string answer = act == Act::Refuse ? "kunde inte sätta SAS-policyn: nej" : "";
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size());
    (void)rorram::write_frame(conn->get(), bytes, 4096);
    ::_exit(0);
}

// A process that is not the installer: it connects and counts what it reads.
[[noreturn]] void act_as_intruder(const std::string& pipe, int connected) {
    auto conn = ror::connect_pipe(pipe, ror::Creator::User);
    if (!conn) ::_exit(3);
    (void)!::write(connected, "x", 1);
    std::uint8_t b = 0;
    const ssize_t n = ::read(conn->get(), &b, 1);
    ::_exit(n == 0 ? 0 : 9);
}

constexpr std::string_view kUnguessable = "0f1e2d3c4b5a6978";

class FakeSystem final : public ov::HandoverSystem {
public:
    std::optional<std::uint32_t> lua = 1;
    bool admin = false;
    bool approve = true;
    bool startable = true;
    bool own_path_found = true;
    Act act = Act::Confirm;
    int prompts = 0;
    pid_t intruder = 0;
    std::vector<std::string> args;
    int lock_free[2] = {-1, -1};
    int installer_status = 0;

    FakeSystem() {
        if (::pipe(lock_free) != 0) ADD_FAILURE() << "pipe";
    }
    ~FakeSystem() override {
        ::close(lock_free[0]);
        ::close(lock_free[1]);
    }

    std::optional<std::uint32_t> enable_lua() override { return lua; }
    bool is_admin() override { return admin; }
    std::int32_t own_pid() override { return static_cast<std::int32_t>(::getpid()); }
    Result<std::string> unguessable_part() override { return std::string(kUnguessable); }
    Result<std::string> own_path() override {
        if (!own_path_found) return ravlon_grund::fail("borta");
        return ravlon_plattform::hjalparror::executable_of(own_pid());
    }
    forhojning::StartOutcome run_elevated(const std::string&, const std::vector<std::string>& a) override {
        ++prompts;
        args = a;
        if (!approve) return forhojning::Declined{};
        if (!startable) return forhojning::NotStarted{ravlon_grund::Error("kunde inte starta /x/ravlon: borta")};
        const std::string pipe = a.at(1);
        if (act == Act::AfterIntruder) {
            // The intruder is in the queue before the installer.
            int connected[2];
            if (::pipe(connected) != 0) return forhojning::NotStarted{ravlon_grund::Error("pipe")};
            intruder = ::fork();
            if (intruder == 0) act_as_intruder(pipe, connected[1]);
            char b = 0;
            (void)!::read(connected[0], &b, 1);
            ::close(connected[0]);
            ::close(connected[1]);
        }
        const pid_t pid = ::fork();
        if (pid == 0) act_as_installer(pipe, act == Act::AfterIntruder ? Act::Confirm : act, lock_free[0]);
        return forhojning::Started{static_cast<std::int32_t>(pid)};
    }
    Result<std::string> image_of(std::int32_t pid) override { return ravlon_plattform::hjalparror::executable_of(pid); }
    void reap(std::int32_t pid) override {
        // The installer ahead ends only after the customer side is done with this one.
        (void)!::write(lock_free[1], "x", 1);
        ::waitpid(pid, &installer_status, 0);
    }
};

std::string outcome_text(const ov::HandoverResult& r) {
    switch (r.outcome) {
        case ov::HandoverOutcome::HandedOver: return "HandedOver";
        case ov::HandoverOutcome::Declined: return "Declined";
        case ov::HandoverOutcome::Failed: return "Failed: " + (r.error ? r.error->display() : std::string("?"));
    }
    return "?";
}

TEST(ElevateForInstall, UacCheckDecidesWhetherToAsk) {
    struct Case {
        const char* name;
        std::optional<std::uint32_t> lua;
        bool admin;
        bool prompted;
    };
    const std::vector<Case> cases = {
        {"UAC off, not admin: no prompt", 0, false, false},
        {"UAC off, admin", 0, true, true},
        {"UAC unreadable counts as on", std::nullopt, false, true},
        {"UAC on", 1, false, true},
    };
    for (const auto& c : cases) {
        FakeSystem sys;
        sys.lua = c.lua;
        sys.admin = c.admin;
        sys.approve = false;
        auto r = ov::elevate_for_install(kRecord, sys);
        EXPECT_EQ(sys.prompts, c.prompted ? 1 : 0) << c.name;
        EXPECT_EQ(outcome_text(r), c.prompted ? "Declined" : "Failed: " + std::string(ov::kUacOffText)) << c.name;
    }
}

TEST(ElevateForInstall, OutcomesOfTheInstaller) {
    if (::geteuid() != 0) GTEST_SKIP() << "the installer's peer check wants root";
    // Only the installer that never connects needs the wait to end at its
    // bound; for the others a bound far above any real delay only ends a hang,
    // so a forked installer slow to start on a busy machine still connects.
    const ov::Bounds ends_the_wait{std::chrono::milliseconds(1500), std::chrono::seconds(10)};
    const ov::Bounds only_against_hangs{std::chrono::seconds(60), std::chrono::seconds(60)};
    struct Case {
        const char* name;
        Act act;
        std::string outcome;
    };
    const std::vector<Case> cases = {
        {"the service runs", Act::Confirm, "HandedOver"},
        {"the installer's error", Act::Refuse,
         "Failed: installationen misslyckades: kunde inte sätta SAS-policyn: nej"},
        {"no answer", Act::HangUpAfter, "Failed: installationen avbröts utan att bekräfta tjänsten"},
        {"dead before connecting", Act::DieAtOnce, "Failed: installationen anslöt aldrig till röret"},
        {"never connects (bounded)", Act::Hang, "Failed: installationen anslöt aldrig till röret"},
        {"not root: refused, then gone", Act::NotRoot, "Failed: installationen anslöt aldrig till röret"},
        {"an intruder first", Act::AfterIntruder, "HandedOver"},
    };
    for (const auto& c : cases) {
        FakeSystem sys;
        sys.act = c.act;
        auto r = ov::elevate_for_install(kRecord, sys, c.act == Act::Hang ? ends_the_wait : only_against_hangs);
        EXPECT_EQ(outcome_text(r), c.outcome) << c.name;
        EXPECT_EQ(sys.args,
                  (std::vector<std::string>{"--installera", ov::install_pipe_name(sys.own_pid(), kUnguessable)}))
            << c.name;
        if (sys.intruder) {
            int status = 0;
            ::waitpid(sys.intruder, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the intruder read nothing";
        }
    }
}

// An installer held up on the installers' lock behind a slow one gets it
// after its customer stopped waiting for the answer and went on unelevated:
// by then it must be gone, or it installs a service that nobody hands the
// session to.
TEST(ElevateForInstall, AnInstallerThatDoesNotAnswerInTimeIsEnded) {
    if (::geteuid() != 0) GTEST_SKIP() << "the installer's peer check wants root";
    const ov::Bounds answer_ends_the_wait{std::chrono::seconds(60), std::chrono::milliseconds(1500)};
    FakeSystem sys;
    sys.act = Act::AwaitsTheLock;
    EXPECT_EQ(outcome_text(ov::elevate_for_install(kRecord, sys, answer_ends_the_wait)),
              "Failed: installationen svarade inte i tid");
    EXPECT_TRUE(WIFSIGNALED(sys.installer_status) && WTERMSIG(sys.installer_status) == SIGKILL)
        << "the installer went on and installed (wait status " << sys.installer_status << ")";
}

// Only the customer's no is a refusal; an installer that cannot be started
// is a failure with its cause.
TEST(ElevateForInstall, DeclinedOnlyWhenTheCustomerSaysNo) {
    struct Case {
        const char* name;
        bool approve;
        bool startable;
        bool own_path_found;
        int prompts;
        std::string outcome;
    };
    const std::vector<Case> cases = {
        {"refused", false, true, true, 1, "Declined"},
        {"cannot be started", true, false, true, 1,
         "Failed: kunde inte starta installationen: kunde inte starta /x/ravlon: borta"},
        {"no own program file", true, true, false, 0, "Failed: kunde inte starta installationen: borta"},
    };
    for (const auto& c : cases) {
        rlog::Capture cap;
        FakeSystem sys;
        sys.approve = c.approve;
        sys.startable = c.startable;
        sys.own_path_found = c.own_path_found;
        EXPECT_EQ(outcome_text(ov::elevate_for_install(kRecord, sys)), c.outcome) << c.name;
        EXPECT_EQ(sys.prompts, c.prompts) << c.name;
        EXPECT_EQ(cap.find("UAC-rutan för installationen avvisades eller kunde inte visas").size(), c.approve ? 0u : 1u)
            << c.name;
    }
}

TEST(ElevateForInstall, ASecondHolderOfThePipeNameFailsTheCreate) {
    auto held = ror::listen_pipe(ov::install_pipe_name(static_cast<std::int32_t>(::getpid()), kUnguessable),
                                 ror::Creator::User, 1);
    ASSERT_TRUE(held);
    FakeSystem sys;
    auto r = ov::elevate_for_install(kRecord, sys);
    ASSERT_EQ(r.outcome, ov::HandoverOutcome::Failed);
    EXPECT_TRUE(r.error->display().starts_with("CreateNamedPipeW misslyckades: ")) << r.error->display();
    EXPECT_EQ(sys.prompts, 0);
}

// Another account takes the name the customer's process id would give the
// pipe, before the customer asks for the hand-over: the pipe has another name.
TEST(ElevateForInstall, ANameTakenInAdvanceDoesNotStopTheHandOver) {
    auto squatter =
        ror::listen_pipe(R"(\\.\pipe\ravlon-installera-)" + std::to_string(::getpid()), ror::Creator::User, 1);
    ASSERT_TRUE(squatter);
    FakeSystem sys;
    EXPECT_EQ(outcome_text(ov::elevate_for_install(kRecord, sys)), "HandedOver");
}

}  // namespace
