// The update task against the test update server, one server per case.

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/cms.h>
#include <openssl/x509.h>
#include "ravlon_grund/log.hpp"
#include "ravlon_grund/testing/barnprocess.hpp"
#include "ravlon_grund/testing/tempmapp.hpp"

#include "ravlon_update/install.hpp"
#include "ravlon_update/lib.hpp"
#include "ravlon_plattform/programfil.hpp"

namespace fs = std::filesystem;
namespace t = ravlon_grund::testing;
namespace u = ravlon_update;

namespace {

// Name of the customer's program file that is running in the program folder.
constexpr const char* kRunning = "ravlon-guest";
// The name the saved new build is expected to carry in the program folder.
constexpr const char* kNewFile = "guest-1.2.3.exe";

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Writes in binary mode so the bytes read back are exactly the ones given.
void write_all(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// Files in a folder and their contents.
std::map<std::string, std::string> folder(const fs::path& dir) {
    std::map<std::string, std::string> out;
    // Keyed by file name, so two folders, contents included, compare with a single map equality.
    for (const auto& e : fs::directory_iterator(dir)) out[e.path().filename().string()] = read_all(e.path());
    return out;
}

// Scripted window gate. begin_updating asks customer_has_code itself, using up one scripted
// answer, and records the version only when no code is reported. set_update_state only counts its
// calls in restored.
class FakeGate final : public u::WindowGate {
public:
    // Whether a code is there at each call of customer_has_code, the last
    // answer staying.
    std::vector<bool> has_code{false};
    std::optional<std::string> updating_to;
    int restored = 0;

    bool customer_has_code() override {
        // front on an empty list is undefined, so has_code must always hold at least one answer.
        const bool v = has_code.front();
        if (has_code.size() > 1) has_code.erase(has_code.begin());
        return v;
    }
    // Using up an answer here means the answer lists in the tests count this call too.
    bool begin_updating(std::string_view v) override {
        if (customer_has_code()) return false;
        updating_to = std::string(v);
        return true;
    }
    void set_update_state() override { ++restored; }
};

// A host that never runs anything. start records the path, arguments and folder, and reads the
// file through the descriptor it is handed, so the test sees the bytes that would run. start_fails
// makes start return that error text. swap_before_start renames a planted file over the program's
// name first. end_process only sets ended.
class FakeHost final : public u::Host {
public:
    explicit FakeHost(fs::path running) : running_(std::move(running)) {}
    std::optional<fs::path> program_file() override { return running_; }
    ravlon_grund::Result<void> start(int program_fd, const fs::path& program, const std::vector<std::string>& args,
                                     const fs::path& dir) override {
        if (start_fails) return tl::unexpected(ravlon_grund::Error(*start_fails));
        // Someone who can write the folder puts a file of his own under the name.
        if (swap_before_start) {
            // Writing under a side name and renaming replaces only the directory entry, so the
            // descriptor still refers to the file opened before.
            write_all(program.string() + ".planterad", "planted program");
            fs::rename(program.string() + ".planterad", program);
        }
        started = program;
        // What would run: the held file, read through its descriptor.
        auto bytes = ravlon_plattform::programfil::read_whole(program_fd, 1 << 20);
        // If reading fails, started_content stays empty and the content comparison fails.
        if (bytes) started_content = std::string(bytes->begin(), bytes->end());
        start_args = args;
        start_dir = dir;
        return {};
    }
    void end_process() override { ended = true; }
    std::optional<std::string> start_fails;
    bool swap_before_start = false;

    std::optional<fs::path> started;
    std::string started_content;
    std::vector<std::string> start_args;
    fs::path start_dir;
    bool ended = false;

private:
    fs::path running_;
};

// A running test server together with the public key and URL it printed at start.
struct Server {
    t::ChildProcess process;
    std::string key_hex;
    std::string url;
};

class UpdateAgainstServer : public ::testing::Test {
protected:
    // The published build is 500 fields of nine digits and a space, 5000 bytes, so a flipped
    // middle byte or a one-byte size change is easy to detect. The running build holds different
    // text, so any replacement of it would show.
    void SetUp() override {
        fs::create_directories(program_dir_);
        std::string exe;
        for (int i = 0; i < 500; ++i) exe += fmt::format("{:09} ", i);
        new_exe_ = exe;
        write_all(temp_ / "published", new_exe_);
        write_all(program_dir_ / kRunning, "the running build");
    }

    // Starts the Python update server over the published file and reads three lines in any order.
    // These are the key after "nyckel ", a CA file that becomes SSL_CERT_FILE for the whole test
    // process, and the base URL. A missing line fails the test and stops reading, leaving later
    // fields empty.
    Server start(const std::vector<std::string>& extra, const std::string& version = "1.2.3") {
        std::vector<std::string> args = {
            "--dir", (temp_ / "server").string(), "--fil", (temp_ / "published").string(), "--version", version};
        args.insert(args.end(), extra.begin(), extra.end());
        Server s{t::start_python(t::source_dir() / "tools" / "uppdatering" / "uppdateringsserver.py", args), {}, {}};
        for (int i = 0; i < 3; ++i) {
            auto line = s.process.read_line();
            EXPECT_TRUE(line);
            if (!line) break;
            if (line->rfind("nyckel ", 0) == 0) s.key_hex = line->substr(7);
            // SSL_CERT_FILE sets the trust store OpenSSL uses by default, and it stays set for
            // later tests until overwritten.
            if (line->rfind("ca ", 0) == 0) setenv("SSL_CERT_FILE", line->substr(3).c_str(), 1);
            if (line->rfind("url ", 0) == 0) s.url = line->substr(4);
        }
        return s;
    }

    // The client claims 0.9.111, older than the server's default 1.2.3. The signer is given with
    // surrounding spaces and in lowercase, and the tests expect it still to match the certificate.
    // The two-second manifest timeout lets the slow-server case end as a network failure within
    // seconds.
    u::UpdateConfig config_for(const Server& s) {
        u::UpdateConfig c;
        c.base_url = s.url + "/";
        c.program = "guest";
        c.version = "0.9.111";
        c.signer = " quarvell data ab ";
        c.public_key = u::public_key_from_setting(s.key_hex);
        c.manifest_timeout = std::chrono::seconds(2);
        c.file_timeout = std::chrono::seconds(10);
        return c;
    }

    t::TempDir temp_{"ravlon-uppdatering"};
    fs::path program_dir_ = temp_ / "program";
    std::string new_exe_;
};

}  // namespace

// The planted file replaces the saved build's name just before start, yet what would run is still
// the checked build read through the descriptor.
TEST_F(UpdateAgainstServer, WhatStartsIsTheFileThatWasCheckedWhateverItsNameHoldsThen) {
    Server s = start({});
    FakeGate gate;
    FakeHost host(program_dir_ / kRunning);
    host.swap_before_start = true;
    u::run_update(config_for(s), gate, host);
    ASSERT_TRUE(host.started);
    EXPECT_EQ(host.started_content, new_exe_);
}

// The full success path: the gate is told 1.2.3, and the build is saved as kNewFile beside the
// running file with owner execute permission. It is started in the program folder with
// --befordra-till naming the running file, and the old process is ended. The running file is not
// changed.
TEST_F(UpdateAgainstServer, ANewerSignedVersionIsSavedUnderItsNameAndStarted) {
    Server s = start({});
    ravlon_grund::log::Capture capture;
    FakeGate gate;
    FakeHost host(program_dir_ / kRunning);
    u::run_update(config_for(s), gate, host);

    EXPECT_EQ(gate.updating_to, "1.2.3");
    ASSERT_TRUE(host.started);
    EXPECT_EQ(*host.started, program_dir_ / kNewFile);
    EXPECT_EQ(host.start_args, (std::vector<std::string>{"--befordra-till", (program_dir_ / kRunning).string()}));
    EXPECT_EQ(host.start_dir, program_dir_);
    EXPECT_TRUE(host.ended);
    EXPECT_EQ(folder(program_dir_),
              (std::map<std::string, std::string>{{kRunning, "the running build"}, {kNewFile, new_exe_}}));
    EXPECT_EQ(fs::status(program_dir_ / kNewFile).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    EXPECT_EQ(capture.find("ny version tillgänglig").size(), 1u);
    EXPECT_EQ(capture.find("startar den nya versionen").size(), 1u);

    // Every request named this build.
    auto client =
        std::get<std::unique_ptr<u::install::HttpClient>>(u::install::http_client(std::chrono::seconds(5), "x"));
    // The control path sits beside the URL's last segment, which is cut off. The server answers
    // with one user-agent line per request, so four equal lines mean four requests, each naming
    // version 0.9.111.
    auto agents =
        std::get<u::install::Response>(client->get(s.url.substr(0, s.url.rfind('/')) + "/kontroll/agenter", 4096));
    const std::string text(agents.body.begin(), agents.body.end());
    EXPECT_EQ(text, std::string("ravlon-update/0.9.111\n")
                        .append("ravlon-update/0.9.111\n")
                        .append("ravlon-update/0.9.111\n")
                        .append("ravlon-update/0.9.111\n"));
}

// Each fault makes the server misbehave in one way. Each case expects one outcome line whose err
// starts with the given text, and the gate told to begin only when the download had begun. Nothing
// may be started, and the folder must equal its state before the loop, so no partial file stays.
TEST_F(UpdateAgainstServer, EveryMisbehaviourIsRefusedWithItsTextAndLeavesTheFolderAsItWas) {
    struct Case {
        const char* fault;
        const char* message;  // the outcome's log line
        std::string err;      // the start of its `err`, "" when it has none
        bool screen_shown;    // the download had begun
    } cases[] = {
        {"manifest-404", "inget manifest publicerat än", "", false},
        {"manifest-500", "uppdateringen misslyckades", "servern svarade oväntat: HTTP-status 500", false},
        {"signatur-404", "uppdateringen misslyckades", "servern svarade oväntat: HTTP-status 404", false},
        {"fel-signatur", "uppdateringen avvisades av en säkerhetskontroll",
         "manifestet duger inte: signaturen stämmer inte -- manifestet kommer inte från oss", false},
        {"stort-manifest", "uppdateringen avvisades av en säkerhetskontroll",
         "manifestet duger inte: manifestet är 8193 byte, vilket är mer än vi läser in", false},
        {"stor-signatur", "uppdateringen avvisades av en säkerhetskontroll",
         "manifestet duger inte: signaturen är 65 byte, förväntade 64", false},
        {"utgangen", "uppdateringen avvisades av en säkerhetskontroll",
         "manifestet duger inte: manifestet saknar giltighetstid eller har gått ut", false},
        {"langsam", "nådde inte uppdateringsservern, hoppar över", "kunde inte nå uppdateringsservern: ", false},
        {"for-stor", "uppdateringen misslyckades", "filen är 134217729 byte, vilket är mer än vi hämtar", true},
        {"fil-500", "uppdateringen misslyckades", "servern svarade oväntat: HTTP-status 500", true},
        {"fel-hash", "uppdateringen avvisades av en säkerhetskontroll",
         "den hämtade filen stämmer inte med det signerade manifestet", true},
        {"kort-fil", "uppdateringen avvisades av en säkerhetskontroll",
         "den hämtade filen stämmer inte med det signerade manifestet", true},
        {"stor-fil", "uppdateringen avvisades av en säkerhetskontroll",
         "den hämtade filen stämmer inte med det signerade manifestet", true},
        {"osignerad", "uppdateringen avvisades av en säkerhetskontroll",
         "den nedladdade filen är inte signerad av oss: filen är inte signerad (0x800B0100)", true},
        {"fel-signerare", "uppdateringen avvisades av en säkerhetskontroll",
         "den nedladdade filen är inte signerad av oss: signerad av \"Någon Annan AB\", förväntade \"quarvell data "
         "ab\"",
         true},
        {"fel-utfardare", "uppdateringen avvisades av en säkerhetskontroll",
         "den nedladdade filen är inte signerad av oss: certifikatets utfärdare är inte betrodd på den här maskinen "
         "(0x800B0109)",
         true},
    };
    // Taken once before the loop, so every case must leave exactly the running file with its
    // original text.
    const auto before = folder(program_dir_);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        // A new server per case, so each fault is the only one in play.
        Server s = start({"--fel", c.fault});
        ravlon_grund::log::Capture capture;
        FakeGate gate;
        FakeHost host(program_dir_ / kRunning);
        u::run_update(config_for(s), gate, host);

        auto lines = capture.find(c.message);
        ASSERT_EQ(lines.size(), 1u);
        // An empty expected err matches any text, since rfind of an empty string at position 0
        // returns 0.
        EXPECT_EQ(lines[0].get("err").rfind(c.err, 0), 0u) << lines[0].get("err");
        EXPECT_EQ(gate.updating_to.has_value(), c.screen_shown);
        EXPECT_FALSE(host.started);
        EXPECT_EQ(folder(program_dir_), before);
    }
}

// The short and long faults differ from the published size by one byte. The warning names the
// received size in fick and the expected size in vantade, e.g. 4999 or 5001 against 5000.
TEST_F(UpdateAgainstServer, SizeWarningsNameBothLengths) {
    for (auto [fault, got] : {std::pair{"kort-fil", new_exe_.size() - 1}, std::pair{"stor-fil", new_exe_.size() + 1}}) {
        SCOPED_TRACE(fault);
        Server s = start({"--fel", fault});
        ravlon_grund::log::Capture capture;
        FakeGate gate;
        FakeHost host(program_dir_ / kRunning);
        u::run_update(config_for(s), gate, host);
        auto lines = capture.find("den hämtade filen har fel storlek");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].get("fick"), std::to_string(got));
        EXPECT_EQ(lines[0].get("vantade"), std::to_string(new_exe_.size()));
    }
}

// No key, an equal version, or an older one (0.9.9 is below 0.9.111 because parts compare as
// numbers) each stop the update with their own line. So does a code reported at the first, second
// or third gate answer. Only the code that arrives during the download leaves the downloaded bytes
// under kNewFile plus ".ny".
TEST_F(UpdateAgainstServer, NothingHappensWithoutAKeyOrANewerVersionOrWhenACodeIsTyped) {
    struct Case {
        const char* what;
        std::string version;
        bool key;
        std::vector<bool> has_code;
        const char* message;
        std::map<std::string, std::string> files;  // extra files afterwards
    } cases[] = {
        {"no key", "1.2.3", false, {false}, "uppdateringen misslyckades", {}},
        {"same version", "0.9.111", true, {false}, "redan senaste versionen", {}},
        {"older version", "0.9.9", true, {false}, "redan senaste versionen", {}},
        {"code before start", "1.2.3", true, {true}, "kunden har redan en kod -- hoppar över uppdateringen", {}},
        {"code before download",
         "1.2.3",
         true,
         {false, true},
         "kunden knappade in en kod -- uppdateringen får vänta",
         {}},
        {"code during download",
         "1.2.3",
         true,
         {false, false, true},
         "kunden är igång -- uppdateringen tas nästa gång",
         {{std::string(kNewFile) + ".ny", new_exe_}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes a .ny file a previous case left, so each case starts from the running file
        // alone.
        fs::remove(program_dir_ / (std::string(kNewFile) + ".ny"));
        Server s = start({}, c.version);
        ravlon_grund::log::Capture capture;
        FakeGate gate;
        gate.has_code = c.has_code;
        FakeHost host(program_dir_ / kRunning);
        auto config = config_for(s);
        // Without a key the update stops and logs the failure line, before any version comparison.
        if (!c.key) config.public_key.reset();
        u::run_update(config, gate, host);
        EXPECT_EQ(capture.find(c.message).size(), 1u);
        EXPECT_FALSE(host.started);
        auto want = c.files;
        want[kRunning] = "the running build";
        EXPECT_EQ(folder(program_dir_), want);
    }
}

// Fetches the detached .p7s for the new file. It must pass against the published bytes and, with
// one bit flipped in the middle, fail with the digest-mismatch text.
TEST_F(UpdateAgainstServer, TheExecutablesSignatureCoversEveryByte) {
    Server s = start({});
    auto made = u::install::http_client(std::chrono::seconds(5), "x");
    auto& client = *std::get<std::unique_ptr<u::install::HttpClient>>(made);
    auto got = std::get<u::install::Response>(client.get(s.url + "/" + kNewFile + ".p7s", 65536));
    ASSERT_EQ(got.status, 200);

    const fs::path file = temp_ / "check.exe";
    write_all(file, new_exe_);
    EXPECT_EQ(u::install::check_signer(file, got.body, "Quarvell Data AB"), std::nullopt);
    std::string changed = new_exe_;
    changed[changed.size() / 2] ^= 1;
    write_all(file, changed);
    EXPECT_EQ(u::install::check_signer(file, got.body, "Quarvell Data AB"),
              "signaturen stämmer inte med filens innehåll (0x80096010)");
}

// The trust store is set to the server's own certificate without its CA. Verification therefore
// fails, and the update ends as a network failure rather than any other error.
TEST_F(UpdateAgainstServer, AServerThisMachineDoesNotTrustIsNotReached) {
    Server s = start({});
    // The server's own certificate, without the CA that issued it.
    const fs::path other_ca = temp_ / "server" / "server.pem";
    setenv("SSL_CERT_FILE", other_ca.c_str(), 1);
    ravlon_grund::log::Capture capture;
    FakeGate gate;
    FakeHost host(program_dir_ / kRunning);
    auto config = config_for(s);
    u::run_update(config, gate, host);
    auto lines = capture.find("nådde inte uppdateringsservern, hoppar över");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].get("err").rfind("kunde inte nå uppdateringsservern: ", 0), 0u);

    // Nor is one spoken to without TLS.
    auto made = u::install::http_client(std::chrono::seconds(5), "x");
    auto& client = *std::get<std::unique_ptr<u::install::HttpClient>>(made);
    // Replacing the first five characters of the https URL with "http" gives the same address
    // without TLS, which the client must refuse as a network failure.
    const std::string plain = "http" + s.url.substr(5);
    EXPECT_TRUE(std::holds_alternative<u::install::NetworkFailure>(client.get(plain + "/guest.json", 100)));
}

// The program's end must not wait out a slow download.
TEST_F(UpdateAgainstServer, AStopEndsARunningRequest) {
    // The stop flag is shared with the client. A thread sets it after 300 ms while get blocks on
    // the slow server under a 60-second timeout, so only the flag can end the request this early.
    Server s = start({"--fel", "langsam"});
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto made = u::install::http_client(std::chrono::seconds(60), "x", stop);
    auto& client = *std::get<std::unique_ptr<u::install::HttpClient>>(made);
    std::thread stopper([stop] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stop->store(true);
    });
    const auto got = client.get(s.url + "/guest.json", 8193);
    stopper.join();
    // The slow body takes minutes; only the stop ends the request in time to
    // be a failure instead of a whole answer.
    ASSERT_TRUE(std::holds_alternative<u::install::NetworkFailure>(got));
    // The failure text names the file that was requested.
    EXPECT_NE(std::get<u::install::NetworkFailure>(got).text.find("guest.json"), std::string::npos);
}

// Runs the old and new builds themselves. The old build, copied over the customer's file,
// downloads, saves and starts the new one. The new one promotes itself over the customer's file
// and writes a report beside it by rename. No first report appears because the old build ended
// before reaching that line.
TEST_F(UpdateAgainstServer, AnOlderBuildUpdatesItselfIntoTheNewerOneForReal) {
    Server s = start({"--fil", RAVLON_PROVPROGRAM_NEW}, "1.2.3");
    const fs::path customer = program_dir_ / kRunning;
    fs::copy_file(RAVLON_PROVPROGRAM_OLD, customer, fs::copy_options::overwrite_existing);
    ASSERT_EQ(t::run_capture({customer.string(), "--version"}), "1.0.0\n");

    const fs::path first_report = temp_ / "forsta";
    ASSERT_TRUE(t::run_capture({customer.string(), "--uppdatera", s.url, s.key_hex, first_report.string()}));
    // The old build ended after starting the new one, which reports once it
    // has promoted itself. It is not our child, so its report is awaited.
    const fs::path promoted = fs::path(customer.string() + ".rapport");
    // Polls up to 600 times at 100 ms, about one minute, because the new process is not a child
    // that could be waited for.
    for (int i = 0; i < 600 && !fs::exists(promoted); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(fs::exists(promoted));
    EXPECT_EQ(read_all(promoted), "befordrad 1.2.3\n");
    EXPECT_FALSE(fs::exists(first_report));

    const std::string new_build = read_all(RAVLON_PROVPROGRAM_NEW);
    EXPECT_EQ(read_all(customer), new_build);
    EXPECT_EQ(read_all(program_dir_ / kNewFile), new_build);
    EXPECT_EQ(t::run_capture({customer.string(), "--version"}), "1.2.3\n");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(program_dir_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    // Only the saved build, the customer's file and the report remain, so no temporary file stays
    // behind.
    EXPECT_EQ(names, (std::vector<std::string>{kNewFile, kRunning, std::string(kRunning) + ".rapport"}));

    // Started again, the customer's copy is current and stays as it is.
    const fs::path second_report = temp_ / "andra";
    // The customer's file now reports 1.2.3, equal to the server, so this run reaches the line
    // that writes the no-update report.
    ASSERT_TRUE(t::run_capture({customer.string(), "--uppdatera", s.url, s.key_hex, second_report.string()}));
    EXPECT_EQ(read_all(second_report), "ingen uppdatering 1.2.3\n");
}

// start fails with a permission error. The saved file stays under its name and the window state is
// restored once. The old process keeps running, and err names the saved path and the start error.
TEST_F(UpdateAgainstServer, ANewVersionThatCannotBeStartedStaysUnderItsNameAndTheWindowComesBack) {
    Server s = start({});
    ravlon_grund::log::Capture capture;
    FakeGate gate;
    FakeHost host(program_dir_ / kRunning);
    host.start_fails = "Permission denied";
    u::run_update(config_for(s), gate, host);

    auto lines = capture.find("kunde inte starta den nya versionen");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].get("err"), "kunde inte byta ut programfilen: den nya versionen ligger som " +
                                       (program_dir_ / kNewFile).string() +
                                       " men kunde inte startas (Permission denied)");
    EXPECT_EQ(gate.restored, 1);
    EXPECT_FALSE(host.ended);
    EXPECT_EQ(read_all(program_dir_ / kNewFile), new_exe_);
}

namespace {

// The signature with the CRL added to its certificate set: CRLs lie outside
// what the signer signed, so the signature stays valid.
std::vector<std::uint8_t> with_crl(const std::vector<std::uint8_t>& p7s, const std::vector<std::uint8_t>& der_crl) {
    // d2i advances the pointer it is given, so local copies are passed and the vectors' own data
    // pointers stay as they are.
    const unsigned char* p = p7s.data();
    CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(p7s.size()));
    const unsigned char* q = der_crl.data();
    X509_CRL* crl = d2i_X509_CRL(nullptr, &q, static_cast<long>(der_crl.size()));
    EXPECT_TRUE(cms && crl);
    std::vector<std::uint8_t> out;
    // CMS_add1_crl takes its own reference, so the CRL is still freed below. The DER from i2d is
    // allocated by OpenSSL and released with OPENSSL_free. On any failure out stays empty.
    if (cms && crl && CMS_add1_crl(cms, crl) == 1) {
        unsigned char* der = nullptr;
        const int n = i2d_CMS_ContentInfo(cms, &der);
        if (n > 0) out.assign(der, der + n);
        OPENSSL_free(der);
    }
    X509_CRL_free(crl);
    CMS_ContentInfo_free(cms);
    return out;
}

}  // namespace

// A CRL carried in the signature is heeded, and only a certificate made for
// signing code signs a program.
TEST_F(UpdateAgainstServer, TheSignersCertificateIsUnrevokedAndForCodeSigning) {
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> reason;
    } cases[] = {
        {{}, std::nullopt},
        {{"--fel", "aterkallad"}, "certifikatet är återkallat (0x800B010C)"},
        {{"--fel", "fel-anvandning"}, "certifikatet är inte utfärdat för kodsignering (0x800B0110)"},
        {{"--fel", "utan-anvandning"}, "certifikatet är inte utfärdat för kodsignering (0x800B0110)"},
    };
    // Each case fetches the signature and a CRL from that case's server and puts the CRL into the
    // signature. Revocation is then checked from data the signature carries. nullopt means the
    // signer check passed.
    for (const auto& c : cases) {
        Server s = start(c.args);
        auto made = u::install::http_client(std::chrono::seconds(5), "x");
        auto& client = *std::get<std::unique_ptr<u::install::HttpClient>>(made);
        auto p7s = std::get<u::install::Response>(client.get(s.url + "/" + kNewFile + ".p7s", 65536));
        auto crl = std::get<u::install::Response>(client.get(s.url + "/" + kNewFile + ".crl", 65536));
        ASSERT_EQ(p7s.status, 200);
        ASSERT_EQ(crl.status, 200);
        const fs::path file = temp_ / "check.exe";
        write_all(file, new_exe_);
        EXPECT_EQ(u::install::check_signer(file, with_crl(p7s.body, crl.body), "Quarvell Data AB"), c.reason);
    }
}
