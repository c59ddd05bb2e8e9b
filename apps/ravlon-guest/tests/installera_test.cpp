/*
 * Tests the installer's checks, its fixed texts and the order of its steps. run_with gives
 * run_installer a set of ports where each step writes its name into a call list and fails when
 * that name is the chosen one. It sends a return record through a connected pipe pair and reads
 * back the one frame the installer answers with. Tables then check which steps ran, the error
 * text, that the customer end reads the same text, and which clean-up followed. Machine plays one
 * shared service manager, so two runs at the same time can be put in order with bounded waits.
 */
#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "installera/installera.hpp"
#include "ravlon_grund/testing/tempmapp.hpp"
#include "ravlon_plattform/ror.hpp"
#include "ravlon_plattform/rorram.hpp"
#include "ravlon_proto/ror.hpp"

namespace {

namespace inst = ravlon_guest::installera;
namespace reboot = ravlon_guest::reboot;
namespace proto = ravlon_proto::proto;
namespace rorram = ravlon_plattform::rorram;
namespace stadning = ravlon_guest::stadning;
using ravlon_grund::OwnedFd;
using ravlon_grund::Result;

// check_server takes the text after the pipe name's last dash as the process id that must serve
// it. The cases expect it to accept only when that text is a number that fits 32 bits (4294967296,
// which is 2^32, is refused), equals the actual server pid, and the server's image matches our own
// image exactly, letter case included.
TEST(InstallPipeServer, Table) {
    const std::string pipe = R"(\\.\pipe\ravlon-installera-4242)";
    struct Case {
        const char* name;
        std::string pipe;
        std::int32_t actual;
        std::string server_image;
        std::string error;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {"the named process running this file", pipe, 4242, "/opt/x/ravlon-guest", ""},
        {"a tail that is no number", R"(\\.\pipe\ravlon-installera-x1)", 4242, "/opt/x/ravlon-guest",
         R"(installationsröret \\.\pipe\ravlon-installera-x1 bär ingen process)"},
        {"no tail at all", R"(\\.\pipe\ravlon-installera-)", 4242, "/opt/x/ravlon-guest",
         R"(installationsröret \\.\pipe\ravlon-installera- bär ingen process)"},
        {"a tail beyond 32 bits", R"(\\.\pipe\ravlon-installera-4294967296)", 4242, "/opt/x/ravlon-guest",
         R"(installationsröret \\.\pipe\ravlon-installera-4294967296 bär ingen process)"},
        {"another process", pipe, 4243, "/opt/x/ravlon-guest",
         "installationsröret serveras av process 4243, inte 4242"},
        {"another file", pipe, 4242, "/tmp/ravlon-guest",
         "installationsröret serveras av /tmp/ravlon-guest, inte av /opt/x/ravlon-guest"},
        {"the same file in other letters is another file", pipe, 4242, "/opt/x/RAVLON-guest",
         "installationsröret serveras av /opt/x/RAVLON-guest, inte av /opt/x/ravlon-guest"},
    };
    for (const auto& c : cases) {
        auto r = inst::check_server(c.pipe, c.actual, c.server_image, "/opt/x/ravlon-guest");
        // An accepted result becomes an empty string, so success and each failure text are checked
        // by the same expectation.
        EXPECT_EQ(r ? std::string() : r.error().display(), c.error) << c.name;
    }
}

// The entries are read as source and target pairs, and a pair with an empty target is a pending
// deletion. The cases expect only deletions of the directory or of something under it to go, even
// with a counted prefix before the path. Renames, neighbours with longer names, paths in other
// letters and a last unpaired string are kept in order. removed counts the dropped pairs.
TEST(PendingDeletions, OursGoTheRestStaysInOrder) {
    const std::string dir = "/opt/quarvell/ravlon";
    struct Case {
        const char* name;
        std::vector<std::string> entries;
        std::vector<std::string> kept;
        std::size_t removed;
    };
    const std::vector<Case> cases = {
        {"the program with a counted prefix", {R"(*1\??\/opt/quarvell/ravlon/ravlon-guest)", ""}, {}, 1},
        {"the directory itself", {"/opt/quarvell/ravlon", ""}, {}, 1},
        {"the directory with a trailing separator key", {"/opt/quarvell/ravlon/ravlon-guest", ""}, {}, 1},
        {"a rename under it stays", {"/opt/quarvell/ravlon/a", "/tmp/b"}, {"/opt/quarvell/ravlon/a", "/tmp/b"}, 0},
        {"a neighbour with a longer name stays", {"/opt/quarvell/ravlon2/x", ""}, {"/opt/quarvell/ravlon2/x", ""}, 0},
        {"other letters are another path", {"/OPT/quarvell/ravlon", ""}, {"/OPT/quarvell/ravlon", ""}, 0},
        {"mixed, order kept, a lone last string kept",
         {"/tmp/a", "", "/opt/quarvell/ravlon/ravlon-guest", "", "/tmp/c", "/tmp/d", "/tmp/lone"},
         {"/tmp/a", "", "/tmp/c", "/tmp/d", "/tmp/lone"},
         1},
        {"empty", {}, {}, 0},
    };
    for (const auto& c : cases) {
        auto f = inst::filter_pending(
            c.entries, c.name == std::string("the directory with a trailing separator key") ? dir + "/" : dir);
        EXPECT_EQ(f.kept, c.kept) << c.name;
        EXPECT_EQ(f.removed, c.removed) << c.name;
    }
}

// A missing original value gives a fixed word and a present one gives its number. The session text
// ends the id and the name each with a newline, even when they are zero and empty. In the firewall
// arguments, only the program path changes.
TEST(InstallerTexts, FixedForms) {
    EXPECT_EQ(inst::sas_original_text(inst::Saknades{}), "saknades");
    EXPECT_EQ(inst::sas_original_text(inst::Var{3}), "3");
    EXPECT_EQ(inst::kundsession_text(7, "ravlonkund"), "7\nravlonkund\n");
    EXPECT_EQ(inst::kundsession_text(0, ""), "0\n\n");
    const std::vector<std::string> add = {
        "advfirewall", "firewall",   "add",          "rule",
        "name=RAVLON", "dir=in",     "action=allow", "program=/opt/quarvell/ravlon/ravlon-guest",
        "enable=yes",  "profile=any"};
    EXPECT_EQ(inst::add_rule_arguments("/opt/quarvell/ravlon/ravlon-guest"), add);
}

// ------------------------------------------------------- the step order

constexpr std::string_view kPipe = R"(\\.\pipe\ravlon-installera-77)";

// Holds one run's outcome: the step names in call order, the installer's Result, and the answer
// body read at the customer end.
struct InstallRun {
    std::vector<std::string> calls;
    std::string fail_at;  // the step that fails
    std::string answer;   // what the customer side read back, "-" for nothing
    Result<void> result;
};

using Adjust = std::function<void(inst::InstallerPorts&)>;

// When admin is false, is_admin says no. When send_record is false, the customer end's writes are
// closed instead of sending a record, so the installer reads end of stream. adjust runs last, so a
// test can replace any of the default ports.
InstallRun run_with(std::string fail_at, bool admin = true, bool send_record = true, const Adjust& adjust = {}) {
    InstallRun run;
    run.fail_at = std::move(fail_at);
    auto pair = ravlon_plattform::ror::connected_pair();
    EXPECT_TRUE(pair);
    OwnedFd customer = std::move(pair->first);
    // The installer end lives in a shared_ptr because connect is stored in a std::function, which
    // needs a callable that can be copied. connect moves the descriptor out of that holder.
    auto installer_end = std::make_shared<OwnedFd>(std::move(pair->second));
    if (send_record) {
        // The record is written before the installer runs and waits in the pipe. Its code is the
        // one that write_return_file checks below.
        const auto body = reboot::encode_aterkomst({"wss://s/ws", "nyckel", "00012345", {}, 5});
        EXPECT_TRUE(rorram::write_frame(customer.get(), body, proto::kInstallerCeiling));
    } else {
        EXPECT_TRUE(ravlon_plattform::ror::end_writes(customer.get()));
    }
    // step(name) returns a port that logs name and fails with "<name> gick fel" when name equals
    // fail_at. An empty fail_at matches no step, so that run succeeds.
    auto step = [&run](std::string name) {
        return [&run, name]() -> Result<void> {
            run.calls.push_back(name);
            if (run.fail_at == name) return ravlon_grund::fail(name + " gick fel");
            return {};
        };
    };
    inst::InstallerPorts p;
    p.is_admin = [admin] { return admin; };
    p.connect = [&run, installer_end](std::string_view) -> Result<OwnedFd> {
        run.calls.push_back("connect");
        return std::move(*installer_end);
    };
    p.server_pid = [](int) -> Result<std::int32_t> { return 77; };
    p.image_of = [](std::int32_t) -> Result<std::string> { return std::string("/opt/x/ravlon-guest"); };
    p.own_image = []() -> Result<std::string> { return std::string("/opt/x/ravlon-guest"); };
    p.prepare_protected_dir = step("protected dir");
    // lock_installation must return a descriptor, so the logged step's error is passed on as
    // unexpected. On success an empty OwnedFd is returned.
    p.lock_installation = [s = step("lock")]() -> Result<OwnedFd> {
        if (auto r = s(); !r) return tl::unexpected(std::move(r.error()));
        return OwnedFd();
    };
    p.remove_old_service = step("old service");
    p.write_return_file = [&run, s = step("return file")](const reboot::Aterkomst& r) {
        EXPECT_EQ(r.code, "00012345");
        return s();
    };
    p.write_customer_session = step("customer session");
    p.copy_program = step("copy");
    p.undo_pending_deletions = step("pending");
    p.save_and_set_sas = step("sas");
    p.add_firewall_rule = step("firewall");
    p.register_service = step("register");
    p.start_service = step("start");
    // The two names tell apart a clean-up that also removes the service from one that does not.
    p.cleanup = [&run](stadning::ServiceToo service) {
        run.calls.push_back(service == stadning::ServiceToo::Yes ? "cleanup with the service" : "cleanup");
    };
    if (adjust) adjust(p);
    run.result = inst::run_installer(kPipe, p);
    // The customer end reads one frame of at most 4096 bytes. Any other status, such as the pipe
    // closing with no answer, is recorded as "-".
    auto f =
        rorram::read_frame(customer.get(), 4096, rorram::FrameWaits{std::chrono::seconds(0), std::chrono::seconds(5)});
    run.answer = f.status == rorram::FrameStatus::Frame ? std::string(f.body.begin(), f.body.end()) : "-";
    return run;
}

// A failure stops the run right after the failing step, except for "pending" and "firewall", where
// the run goes on and succeeds. Failures from "sas" onward add a clean-up, and it removes the
// service only when "start" failed, after "register" had succeeded. Some errors get a prefix and
// others pass through bare.
TEST(RunInstaller, StepsFailuresAndTheAnswer) {
    const std::vector<std::string> all = {"connect",     "protected dir",    "lock",     "old service",
                                          "return file", "customer session", "copy",     "pending",
                                          "sas",         "firewall",         "register", "start"};
    // upto(n) keeps the first n names. For example, upto(5) ends at "return file", the step that
    // fails in that case.
    auto upto = [&](std::size_t n) { return std::vector<std::string>(all.begin(), all.begin() + n); };
    auto plus = [](std::vector<std::string> v, std::vector<std::string> more) {
        v.insert(v.end(), more.begin(), more.end());
        return v;
    };
    struct Case {
        std::string fail_at;
        std::vector<std::string> calls;
        std::string error;  // empty: success, answered with an empty body
    };
    const std::vector<Case> cases = {
        {"", all, ""},
        {"protected dir", upto(2), "protected dir gick fel"},
        {"lock", upto(3), "kunde inte låsa installationen: lock gick fel"},
        {"old service", upto(4), "kunde inte ta bort en tidigare tjänst: old service gick fel"},
        {"return file", upto(5), "return file gick fel"},
        {"customer session", upto(6), "customer session gick fel"},
        {"copy", upto(7), "kunde inte kopiera programmet till Program Files: copy gick fel"},
        // Not fatal: the install goes on.
        {"pending", all, ""},
        {"firewall", all, ""},
        // After the policy may have changed, the clean-up undoes it, and the
        // service only once this run has registered it.
        {"sas", plus(upto(9), {"cleanup"}), "kunde inte sätta SAS-policyn: sas gick fel"},
        {"register", plus(upto(11), {"cleanup"}), "kunde inte registrera och starta tjänsten: register gick fel"},
        {"start", plus(all, {"cleanup with the service"}), "kunde inte registrera och starta tjänsten: start gick fel"},
    };
    for (const auto& c : cases) {
        InstallRun run = run_with(c.fail_at);
        EXPECT_EQ(run.calls, c.calls) << c.fail_at;
        EXPECT_EQ(run.result ? std::string() : run.result.error().display(), c.error) << c.fail_at;
        // The answer frame carries exactly the error text, or an empty body on success.
        EXPECT_EQ(run.answer, c.error) << c.fail_at;
    }
}

// ------------------------------------------------- two hand-overs at once

// One computer's service manager as two installers see it: the service, once
// registered, runs; a second registration of the name fails.
class Machine {
public:
    // Once any run has registered the service, check fails with the running-service text.
    // Otherwise it records the caller and wakes any waiter.
    Result<void> check(std::string_view who) {
        std::lock_guard guard(mutex_);
        if (service_) return ravlon_grund::fail(std::string(inst::kRunningServiceText));
        checked_.push_back(std::string(who));
        changed_.notify_all();
        return {};
    }
    // A second registration fails, like a service name that already exists, and the first
    // registrant's name is kept.
    Result<void> register_for(std::string_view who) {
        std::lock_guard guard(mutex_);
        if (service_) return ravlon_grund::fail("CreateServiceW misslyckades: tjänsten finns redan");
        service_ = std::string(who);
        changed_.notify_all();
        return {};
    }
    void remove_service() {
        std::lock_guard guard(mutex_);
        service_.reset();
    }
    void arrived(std::string_view who) {
        std::lock_guard guard(mutex_);
        arrived_.push_back(std::string(who));
        changed_.notify_all();
    }
    // Waits, bounded, until `who` has come to the lock or to the check.
    bool wait_for_arrival(std::string_view who) {
        return wait([&] { return std::find(arrived_.begin(), arrived_.end(), who) != arrived_.end(); });
    }
    // Waits, bounded, until some run has registered the service.
    bool wait_for_service() {
        return wait([&] { return service_.has_value(); });
    }
    std::optional<std::string> service() {
        std::lock_guard guard(mutex_);
        return service_;
    }

private:
    // The predicate is checked under the mutex, and the changes that waiters watch all notify. The
    // wait gives up after 60 seconds and returns false, so a broken order fails an expectation
    // instead of hanging.
    template <typename P>
    bool wait(P done) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), done);
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<std::string> service_;  // who registered it
    std::vector<std::string> checked_;
    std::vector<std::string> arrived_;
};

// Installer A finds no service; before it has registered one, installer B
// asks too. Whatever order the two are let through in, B never finds the
// service missing while A installs, never writes over what A installs, and
// its failure leaves A's running service alone.
TEST(RunInstaller, TwoHandOversAtOnceLeaveTheFirstServiceRunning) {
    ravlon_grund::testing::TempDir tmp{"ravlon-installera"};
    OwnedFd folder(::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder);
    Machine machine;
    // as(who) replaces the lock, check, register and clean-up ports with ones backed by the shared
    // Machine. These do not log, so a run's call list shows only the default steps it reached.
    auto as = [&](std::string who) {
        return [&machine, &folder, who](inst::InstallerPorts& p) {
            p.lock_installation = [&machine, &folder, who]() {
                // Arrival is marked before the real file lock on the shared folder, so A can see
                // that B got there even while B is blocked behind A's lock.
                machine.arrived(who);
                return inst::lock_installation(folder.get(), std::chrono::seconds(60));
            };
            p.remove_old_service = [&machine, who]() -> Result<void> {
                if (auto r = machine.check(who); !r) return r;
                machine.arrived(who);
                // A goes on only once B has asked as well.
                if (who == "A") {
                    // A holds the lock here until B has arrived, which makes B's attempt overlap
                    // A's install.
                    EXPECT_TRUE(machine.wait_for_arrival("B"));
                }
                return {};
            };
            p.register_service = [&machine, who]() -> Result<void> {
                // B comes to this only after A has registered, if at all.
                if (who == "B") {
                    // B reaches this only if its check passed, and it waits until A has
                    // registered.
                    EXPECT_TRUE(machine.wait_for_service());
                }
                return machine.register_for(who);
            };
            p.cleanup = [&machine](stadning::ServiceToo service) {
                // Only a clean-up asked to remove the service touches Machine, so B's failure at
                // its check leaves A's registration in place.
                if (service == stadning::ServiceToo::Yes) machine.remove_service();
            };
        };
    };
    InstallRun b;
    std::thread second;
    InstallRun a = run_with("", true, true, [&](inst::InstallerPorts& p) {
        as("A")(p);
        // B starts once A holds what it holds during its check.
        auto check = p.remove_old_service;
        // B's thread starts inside A's check, while A holds the installation lock. It captures b
        // by reference and must be joined before b is read.
        p.remove_old_service = [&, check] {
            second = std::thread([&] { b = run_with("", true, true, as("B")); });
            return check();
        };
    });
    second.join();

    EXPECT_TRUE(a.result) << a.result.error().display();
    EXPECT_EQ(machine.service(), "A") << "A's service still runs";
    ASSERT_FALSE(b.result);
    EXPECT_EQ(b.result.error().display(),
              "kunde inte ta bort en tidigare tjänst: " + std::string(inst::kRunningServiceText));
    // B stops after "protected dir" because the lock and check ports from as() are not logged. It
    // never reaches copy or register.
    EXPECT_EQ(b.calls, (std::vector<std::string>{"connect", "protected dir"})) << "B changed nothing of A's";
}

// Without administrator rights the run connects and then fails before any step, and it sends no
// answer frame.
TEST(RunInstaller, WithoutRightsOpensThePipeAndStops) {
    InstallRun run = run_with("", false);
    EXPECT_EQ(run.calls, std::vector<std::string>{"connect"});
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error().display(), "installationen kör utan administratörsrättigheter");
    EXPECT_EQ(run.answer, "-");
}

// With the customer end's writes closed before any record, reading the return record fails because
// the pipe closed before the length arrived. No step after connect runs.
TEST(RunInstaller, ARecordThatNeverComesInstallsNothing) {
    InstallRun run = run_with("", true, false);
    EXPECT_EQ(run.calls, std::vector<std::string>{"connect"});
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error().display(), "kunde inte ta emot återkomsten: röret stängdes innan längden kom");
}

}  // namespace
