// The simulated service manager, registry and login sessions, and the real
// process facilities under them. Run as root: sessions, ids and pidfds are
// the kernel's.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ravlon_grund/testing/miljo.hpp"
#include "ravlon_grund/testing/tempmapp.hpp"
#include "ravlon_plattform/forhojning.hpp"
#include "ravlon_plattform/identitet.hpp"
#include "ravlon_plattform/inloggning.hpp"
#include "ravlon_plattform/maskinregister.hpp"
#include "ravlon_plattform/processer.hpp"
#include "ravlon_plattform/sas.hpp"
#include "ravlon_plattform/tjanstehanterare.hpp"

namespace {

namespace fs = std::filesystem;
namespace proc = ravlon_plattform::processer;
namespace reg = ravlon_plattform::maskinregister;
namespace scm = ravlon_plattform::tjanstehanterare;
using ravlon_plattform::simulering::SimRoot;

// The account that process tests run children as; test_user creates it when it is missing.
constexpr const char* kTestUser = "ravlontjanst";

// tmp is declared before root, so the folder exists when the simulated root is built in it and is
// destroyed only after it.
struct Root {
    ravlon_grund::testing::TempDir tmp{"ravlon-sim"};
    SimRoot root{tmp.path() / "sim"};
};

// Returns the test account's uid, creating the account with no home folder and a login shell that
// refuses logins. Not being root, a failed useradd or a failed lookup gives nullopt, which the
// callers turn into a skip.
std::optional<uid_t> test_user() {
    if (::geteuid() != 0) return std::nullopt;
    if (!::getpwnam(kTestUser)) {
        std::string cmd = std::string("useradd -M -s /usr/sbin/nologin ") + kTestUser;
        if (std::system(cmd.c_str()) != 0) return std::nullopt;
    }
    auto* pw = ::getpwnam(kTestUser);
    if (!pw) return std::nullopt;
    return pw->pw_uid;
}

// The child has exec'd (until then it is a copy of this test).
bool runs_program(pid_t pid, const fs::path& program) {
    for (int i = 0; i < 1000; ++i) {
        if (auto image = proc::image_path(pid); image && *image == program) return true;
        ::usleep(10000);
    }
    return false;
}

// Returns the first line of /proc/<pid>/status that starts with key, or an empty string when there
// is none or the process is gone.
std::string status_line(pid_t pid, const char* key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(key)) return line;
    return {};
}

TEST(MachineRegistry, TypedValuesRoundTrip) {
    Root r;
    reg::Registry registry(r.root);
    // The values include a tab and a newline, a list with an empty element and a comma, and an
    // empty list. Each must come back equal, so no separator in the stored form may be lost.
    const std::vector<std::pair<std::string, reg::Value>> cases = {
        {"dword", reg::Value(std::uint32_t{3})},
        {"text", reg::Value(std::string("a\tb\nc"))},
        {"list", reg::Value(std::vector<std::string>{"x", "", "y,z"})},
        {"empty list", reg::Value(std::vector<std::string>{})},
    };
    for (const auto& [name, value] : cases) {
        ASSERT_TRUE(registry.write("K", name, value)) << name;
        auto back = registry.read("K", name);
        ASSERT_TRUE(back && *back) << name;
        EXPECT_EQ(**back, value) << name;
    }
    EXPECT_TRUE(registry.remove("K", "dword"));
    // A removed value reads as a success with nothing in it, not as an error.
    EXPECT_FALSE(*registry.read("K", "dword"));
    EXPECT_TRUE(registry.remove("K", "dword")) << "removing a missing value succeeds";
}

TEST(MachineRegistry, PendingDeletionsAreCarriedOutAtStart) {
    Root r;
    reg::Registry registry(r.root);
    const fs::path dir = r.tmp / "prog";
    fs::create_directory(dir);
    std::ofstream(dir / "exe") << "x";
    // The file is queued before its folder, and pending_operations lists them in that order, each
    // with an empty second string.
    ASSERT_TRUE(registry.delete_at_reboot(dir / "exe"));
    ASSERT_TRUE(registry.delete_at_reboot(dir));
    auto pairs = registry.pending_operations();
    ASSERT_TRUE(pairs);
    EXPECT_EQ(*pairs,
              (std::vector<std::pair<std::string, std::string>>{{(dir / "exe").string(), ""}, {dir.string(), ""}}));
    // Queuing alone removes nothing; only carry_out_pending_operations does, and afterwards the
    // queue is empty.
    EXPECT_TRUE(fs::exists(dir / "exe"));
    ASSERT_TRUE(registry.carry_out_pending_operations());
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_TRUE(registry.pending_operations()->empty());
}

TEST(SecureAttention, RecordedOnlyWhenThePolicyLetsServicesSendIt) {
    // Each case gives the policy value (nullopt means not written), whether the request comes from
    // a user's program, and the events expected. In the table, 1 and 3 record a service's request
    // as tjanst and 2 records a user's as program. Unset, 0, 4 and the other pairings record
    // nothing.
    const std::vector<std::tuple<std::optional<std::uint32_t>, bool, std::vector<std::string>>> cases = {
        {std::nullopt, false, {}}, {0u, false, {}},         {1u, false, {"tjanst"}}, {2u, false, {}},
        {3u, false, {"tjanst"}},   {2u, true, {"program"}}, {1u, true, {}},          {4u, false, {}},
    };
    for (const auto& [policy, as_user, expected] : cases) {
        // A new root per case keeps recorded events from carrying over.
        Root r;
        if (policy) {
            ASSERT_TRUE(reg::Registry(r.root).write(reg::kPolicyKey, reg::kSasValue, reg::Value(*policy)));
        }
        ravlon_plattform::sas::send_sas(as_user, r.root);
        EXPECT_EQ(*ravlon_plattform::sas::recorded_events(r.root), expected) << policy.value_or(99) << as_user;
    }
}

TEST(ServiceManager, RegistrationStatesAndRefusedControls) {
    Root r;
    scm::Manager m(r.root);
    // A relative program path is refused at creation.
    EXPECT_FALSE(m.create({"RAVLON", "R", {"relative"}, false})) << "the program needs an absolute path";
    ASSERT_TRUE(m.create({"RAVLON", "RAVLON", {"/bin/sleep", "600"}, true}));
    EXPECT_EQ(m.config("RAVLON")->argv, (std::vector<std::string>{"/bin/sleep", "600"}));
    EXPECT_FALSE(m.create({"RAVLON", "RAVLON", {"/bin/true"}, false})) << "a second registration";
    // Before start the service is Stopped, and a stop control is refused with kNotRunning.
    EXPECT_EQ(m.status("RAVLON")->state, scm::State::Stopped);
    EXPECT_EQ(m.control("RAVLON", scm::kControlStop).error().message(), scm::kNotRunning);
    EXPECT_FALSE(m.status("NOPE"));

    auto child = m.start("RAVLON");
    ASSERT_TRUE(child);
    // Right after start the status is StartPending with the child's pid.
    EXPECT_EQ(*m.status("RAVLON"), (scm::Status{scm::State::StartPending, 0, child->pid()}));
    // Nothing accepted while start pending: every control but interrogate is refused.
    EXPECT_EQ(m.control("RAVLON", scm::kControlStop).error().message(), scm::kCannotAccept);
    EXPECT_EQ(m.control("RAVLON", scm::kControlSessionChange, 5, 3).error().message(), scm::kCannotAccept);
    EXPECT_FALSE(m.start("RAVLON")) << "already running";

    // Removing a running service only marks it. It cannot be started again, and it disappears
    // after its process ends.
    ASSERT_TRUE(m.remove("RAVLON"));
    EXPECT_TRUE(m.marked_for_deletion("RAVLON")) << "a running service stays until it stops";
    EXPECT_FALSE(m.start("RAVLON"));
    ASSERT_TRUE(child->kill());
    ::waitpid(child->pid(), nullptr, 0);
    // The first status after the child is reaped reports Stopped and drops the marked service, so
    // the next query fails.
    EXPECT_EQ(m.status("RAVLON")->state, scm::State::Stopped) << "the query that notices the end";
    EXPECT_FALSE(m.status("RAVLON")) << "gone once stopped";
}

TEST(ServiceManager, DispatcherDeliversControlsToTheRegisteredHandler) {
    if (::geteuid() != 0) GTEST_SKIP() << "the control socket takes root peers only";
    Root r;
    scm::Manager m(r.root);
    ASSERT_TRUE(m.create({"S", "S", {"/bin/true"}, false}));
    // Outside run_dispatcher no handler can be registered.
    EXPECT_FALSE(scm::register_handler("S", nullptr)) << "no dispatcher runs";
    std::vector<std::string> seen;
    std::thread admin;
    // run_dispatcher runs the callback. Inside it the handler is registered and the service is
    // declared Running with stop and session change accepted, so controls sent through the manager
    // reach the handler.
    auto result = scm::run_dispatcher(
        "S",
        [&] {
            auto handle =
                scm::register_handler("S", [&](std::uint32_t c, std::uint32_t e, std::optional<std::uint32_t> s) {
                    // Records each control as code, event type and session, with "-" when no
                    // session is given.
                    seen.push_back(fmt::format("{} {} {}", c, e, s ? std::to_string(*s) : "-"));
                    return 0u;
                });
            ASSERT_TRUE(handle);
            ASSERT_TRUE(scm::set_status(*handle, scm::State::Running, scm::kAcceptStop | scm::kAcceptSessionChange));
            EXPECT_TRUE(m.control("S", scm::kControlSessionChange, 5, 7));
            // Preshutdown is not in the accept mask, so it is refused and the handler never sees
            // it.
            EXPECT_FALSE(m.control("S", scm::kControlPreshutdown)) << "not accepted";
            // Interrogate is delivered even though it is not in the mask.
            EXPECT_TRUE(m.control("S", scm::kControlInterrogate));
            EXPECT_TRUE(m.control("S", scm::kControlStop));
            ASSERT_TRUE(scm::set_status(*handle, scm::State::Stopped, 0));
        },
        r.root);
    ASSERT_TRUE(result);
    // The expected entries, in order, are the session change with 5 and 7, interrogate, and stop.
    EXPECT_EQ(seen, (std::vector<std::string>{"14 5 7", "4 0 -", "1 0 -"}));
    EXPECT_EQ(m.status("S")->state, scm::State::Stopped);
}

TEST(ServiceManager, EveryUserSeesTheMachineShutDownAndTheRestStaysClosed) {
    if (::geteuid() != 0) GTEST_SKIP() << "another user's view needs root";
    Root r;
    // The test's own folder stands for the system's folders above the state.
    fs::permissions(r.tmp.path(), fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
    scm::Manager m(r.root);
    ASSERT_TRUE(m.create({"S", "S", {"/bin/true"}, false}));
    // 1 when the child, as nobody, sees the shutdown; 0 when not.
    auto seen_by_nobody = [&] {
        // The child drops its group ids before its user ids, since after giving up root it could
        // no longer change its groups; if either call fails it exits 2.
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
            ::_exit(scm::Manager(r.root).shutting_down() ? 1 : 0);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        // Gives -1 when the child did not exit normally.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_EQ(seen_by_nobody(), 0);
    // Once shutdown has been called with a zero wait, both this process and another account must
    // see it.
    m.shutdown(std::chrono::milliseconds(0));
    EXPECT_TRUE(m.shutting_down());
    EXPECT_EQ(seen_by_nobody(), 1);
    // The services' records stay the owner's.
    EXPECT_EQ(fs::status(r.root.services()).permissions() & (fs::perms::group_all | fs::perms::others_all),
              fs::perms::none);
}

TEST(Processes, PidfdWaitEndsWhenTheChildDies) {
    // A detached sleep. runs_program waits for its exec, with /bin/sleep expected to show as
    // /usr/bin/sleep.
    auto child = proc::spawn({.argv = {"/bin/sleep", "600"}, .env = {}, .as = {}, .detached = true});
    ASSERT_TRUE(child);
    EXPECT_TRUE(child->running());
    EXPECT_TRUE(runs_program(child->pid(), "/usr/bin/sleep"));
    ASSERT_TRUE(child->kill());
    // wait_for must end within ten seconds of the kill; the later waitpid only reaps the child.
    EXPECT_TRUE(child->wait_for(std::chrono::milliseconds(10000)));
    EXPECT_FALSE(child->running());
    ::waitpid(child->pid(), nullptr, 0);
    EXPECT_TRUE(child->kill()) << "ending an ended process is no error";
}

// The installer ends only the processes that run the very file it replaces: a
// copy with the same bytes under another name is another program.
TEST(Processes, TheProcessesRunningAFileAreThoseOfThatFile) {
    ravlon_grund::testing::TempDir tmp{"ravlon-kor"};
    const auto ours = tmp.path() / "sov";
    const auto copy = tmp.path() / "sov-kopia";
    std::filesystem::copy_file("/bin/sleep", ours);
    std::filesystem::copy_file("/bin/sleep", copy);
    // ours and copy hold the same bytes of sleep under different names, and only the child started
    // from ours may be found.
    auto child = proc::spawn({.argv = {ours.string(), "600"}, .env = {}, .as = {}, .detached = true});
    ASSERT_TRUE(child);
    // Until its exec the child still runs the test program.
    for (int i = 0; i < 1000 && proc::processes_running(ours).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The poll above waits at most about ten seconds for the child to exec ours. After that the
    // child is the only process found for ours, and none is found for copy or for a path that does
    // not exist.
    EXPECT_EQ(proc::processes_running(ours), std::vector<pid_t>{child->pid()});
    EXPECT_TRUE(proc::processes_running(copy).empty());
    EXPECT_TRUE(proc::processes_running(tmp.path() / "finns-inte").empty());
    ASSERT_TRUE(child->kill());
    EXPECT_TRUE(child->wait_for(std::chrono::milliseconds(10000)));
    ::waitpid(child->pid(), nullptr, 0);
}

TEST(Processes, StartedAsAUserTakesItsIds) {
    auto uid = test_user();
    if (!uid) GTEST_SKIP() << "needs root and a test user";
    auto user = ravlon_plattform::identitet::lookup_user(*uid);
    ASSERT_TRUE(user);
    auto child = proc::spawn({.argv = {"/bin/sleep", "600"},
                              .env = {},
                              .as = proc::Credentials{user->uid, user->gid, user->groups},
                              .detached = true});
    ASSERT_TRUE(child);
    ASSERT_TRUE(runs_program(child->pid(), "/usr/bin/sleep"));
    // The Uid and Gid lines in /proc list real, effective, saved and file-system ids. All four
    // must be the user's, so none stays at root.
    const std::string ids = fmt::format("\t{}\t{}\t{}\t{}", user->uid, user->uid, user->uid, user->uid);
    const std::string gids = fmt::format("\t{}\t{}\t{}\t{}", user->gid, user->gid, user->gid, user->gid);
    EXPECT_EQ(status_line(child->pid(), "Uid:"), "Uid:" + ids);
    EXPECT_EQ(status_line(child->pid(), "Gid:"), "Gid:" + gids);
    (void)child->kill();
    ::waitpid(child->pid(), nullptr, 0);
}

TEST(LoginSessions, AProcessStartedInASessionHasItsIdAndUser) {
    auto uid = test_user();
    if (!uid) GTEST_SKIP() << "needs root and a test user";
    Root r;
    ravlon_plattform::inloggning::LoginManager lm(r.root);
    // Starts a session for the test user on display :5, active and on the console.
    auto session =
        lm.start_session({.user = kTestUser, .domain = "", .display = ":5", .active = true, .console = true});
    ASSERT_TRUE(session) << session.error().display();
    EXPECT_NE(session->id, 0u);
    EXPECT_EQ(lm.console_session(), session->id);
    auto list = lm.sessions();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].user, kTestUser);
    EXPECT_TRUE((*list)[0].active);

    auto user = ravlon_plattform::identitet::lookup_user(*uid);
    auto as_root =
        lm.start_in_session(session->id, {.argv = {"/bin/sleep", "600"}, .env = {}, .as = {}, .detached = true});
    auto as_user = lm.start_in_session(session->id, {.argv = {"/bin/sleep", "600"},
                                                     .env = {},
                                                     .as = proc::Credentials{user->uid, user->gid, user->groups},
                                                     .detached = true});
    ASSERT_TRUE(as_root && as_user);
    ASSERT_TRUE(runs_program(as_root->pid(), "/usr/bin/sleep") && runs_program(as_user->pid(), "/usr/bin/sleep"));
    // Both children, the one started as root and the one started as the user, carry the session's
    // id.
    EXPECT_EQ(*proc::login_session(as_root->pid()), session->id);
    EXPECT_EQ(*proc::login_session(as_user->pid()), session->id);
    EXPECT_EQ(status_line(as_root->pid(), "Uid:"), "Uid:\t0\t0\t0\t0");
    EXPECT_TRUE(status_line(as_user->pid(), "Uid:").starts_with(fmt::format("Uid:\t{}\t", *uid)));
    // The test process itself is not in the session.
    EXPECT_EQ(*proc::login_session(::getpid()) == session->id, false) << "the test itself is outside the session";

    ASSERT_TRUE(as_user->kill());
    EXPECT_TRUE(as_user->wait_for(std::chrono::milliseconds(10000))) << "a pidfd from the broker tells the end";
    (void)as_root->kill();
    // Deactivating the session and then ending it leaves no sessions and no console session.
    ASSERT_TRUE(lm.set_active(session->id, false));
    EXPECT_FALSE((*lm.sessions())[0].active);
    ASSERT_TRUE(lm.end_session(session->id));
    EXPECT_TRUE(lm.sessions()->empty());
    EXPECT_FALSE(lm.console_session());
}

// The desktop's simulated consent prompt answers as the environment says when
// it is asked; every text it does not know refuses.
TEST(ElevationPrompt, AnswersAsTheEnvironmentSaysAndRefusesWhatItDoesNotKnow) {
    namespace forhojning = ravlon_plattform::forhojning;
    struct Case {
        const char* answer;  // nullptr: unset
        enum { Runs, Refused, Dies } outcome;
    };
    // In the table, the accepted answers are unset, ja, nej and dor, bare or with a colon and
    // digits. Upper case, an empty or non-digit number, a trailing space and 999999 are refused.
    const Case cases[] = {
        {nullptr, Case::Runs},     {"ja", Case::Runs},      {"ja:30", Case::Runs},     {"nej", Case::Refused},
        {"nej:20", Case::Refused}, {"dor", Case::Dies},     {"dor:5", Case::Dies},     {"JA", Case::Refused},
        {"ja:", Case::Refused},    {"ja:x", Case::Refused}, {"ja:10 ", Case::Refused}, {"ja:999999", Case::Refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer ? c.answer : "(unset)");
        // Set for this case only; an empty optional unsets the variable.
        ravlon_grund::testing::EnvSetting answer("RAVLON_UAC_SVAR",
                                                 c.answer ? std::optional<std::string>(c.answer) : std::nullopt);
        auto prompt = ravlon_plattform::forhojning::desktop_prompt();
        // The program exits with 7, so a real run can be told from a run that failed.
        auto outcome = prompt->run_elevated("/bin/sh", {"-c", "exit 7"});
        if (c.outcome == Case::Refused) {
            EXPECT_TRUE(std::holds_alternative<forhojning::Declined>(outcome));
            continue;
        }
        const auto* started = std::get_if<forhojning::Started>(&outcome);
        ASSERT_TRUE(started);
        const pid_t pid = started->pid;
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // Runs must end with exit status 7, and Dies must end by SIGKILL.
        if (c.outcome == Case::Runs)
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7);
        else
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    }
}

}  // namespace

namespace {

// Binary mode keeps the NUL bytes that separate the arguments in /proc cmdline.
std::string whole_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every local user can list a process's command line and name; a file name
// that carries the session code must show in neither.
TEST(ElevationPrompt, StartsTheProgramUnderItsPlainNameNotItsFileName) {
    ravlon_grund::testing::TempDir tmp{"ravlon-forhojning"};
    // The copy's file name carries a code that must not show in the process's command line or
    // name.
    const fs::path copy = tmp.path() / "ravlon-12345678";
    fs::copy_file("/usr/bin/sleep", copy);
    auto outcome = ravlon_plattform::forhojning::simulated_prompt(true)->run_elevated(copy.string(), {"30"});
    const auto* started = std::get_if<ravlon_plattform::forhojning::Started>(&outcome);
    ASSERT_TRUE(started);
    const pid_t child = started->pid;
    // The start may return before the kernel has set up the new program's
    // arguments.
    const fs::path proc = fs::path("/proc") / std::to_string(child);
    std::string cmdline;
    // Polls for up to about ten seconds until cmdline is nonempty.
    for (int i = 0; i < 1000 && cmdline.empty(); ++i) {
        ::usleep(10000);
        cmdline = whole_file(proc / "cmdline");
    }
    // Everything is read before the child is killed and reaped, so a failing check below leaves
    // nothing running.
    const bool runs = runs_program(child, copy);
    const std::string name = whole_file(proc / "comm");
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_TRUE(runs) << "the very file runs";
    // The command line is argv joined by NULs: ravlon-guest (12 bytes), a NUL, 30 and a NUL make
    // the 16 bytes compared.
    EXPECT_EQ(cmdline, std::string("ravlon-guest\0"
                                   "30\0",
                                   16));
    // comm, the process name other users can list, must not contain the code.
    EXPECT_EQ(name.find("1234"), std::string::npos) << name;
}

// A file that is gone cannot be started: that is no refusal by the customer,
// and the error names the file without the code in its name.
TEST(ElevationPrompt, AFileThatIsGoneIsNotStartedAndItsCodeIsNotNamed) {
    ravlon_grund::testing::TempDir tmp{"ravlon-forhojning"};
    const fs::path gone = tmp.path() / "ravlon-12345678.exe";
    // A path marked (deleted) names a file that no longer exists.
    auto outcome = ravlon_plattform::forhojning::simulated_prompt(true)->run_elevated(gone.string() + " (deleted)", {});
    // The result is NotStarted, not Declined, because the prompt never refused anything.
    const auto* failed = std::get_if<ravlon_plattform::forhojning::NotStarted>(&outcome);
    ASSERT_TRUE(failed);
    // The message shows the code as <dold, 8 byte> and keeps the system's error text.
    EXPECT_EQ(failed->error.display(), "kunde inte starta " + (tmp.path() / "ravlon-<dold, 8 byte>.exe").string() +
                                           " (deleted): No such file or directory");
}

}  // namespace
