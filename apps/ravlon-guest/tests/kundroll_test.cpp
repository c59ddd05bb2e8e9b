// The customer role's start: the return file (read once from one descriptor,
// only when it is the customer's own regular file, and gone after a read),
// the update's settings and gate, and the clean-up of side-loaded copies.
#include "kund/kundroll.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "ravlon_grund/log.hpp"
#include "ravlon_grund/testing/tempmapp.hpp"

namespace ravlon_guest::main {
namespace {

namespace fs = std::filesystem;

// Each test gets its own temporary directory, so a file left by one case cannot reach another; the
// record's last two fields are an empty consent list and no value.
struct ReturnFile : ::testing::Test {
    ravlon_grund::testing::TempDir temp{"kundroll"};
    // dir refers into temp and file is built from dir, so these members must stay declared after
    // temp, since members are initialised in declaration order.
    const fs::path& dir = temp.path();
    fs::path file = dir / "aterkomst.txt";
    reboot::Aterkomst record{"wss://signal.example/ws", "nyckel", "12345678", {}, std::nullopt};

    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // read() runs; an existing file is truncated.
    void write(const std::string& text) { std::ofstream(file) << text; }
    // The reading itself: the role's wrapper first takes the machine-wide
    // session lock, which any customer session running beside the tests may
    // hold, and then leaves the file alone.
    std::optional<reboot::Aterkomst> read() const { return reboot::read_customer_return_file(file); }
};

// The file is the test user's own regular file, so the record comes back equal to what was written
// and the file is removed, which leaves nothing for a second read.
TEST_F(ReturnFile, OwnFileIsReadAndRemoved) {
    write(reboot::write_aterkomst(record));
    EXPECT_EQ(read(), record);
    EXPECT_FALSE(fs::exists(file));
}

// Text that does not parse still uses up the file, so a bad record is not tried again at the next
// start.
TEST_F(ReturnFile, GarbageIsRemovedWithoutARecord) {
    write("inte en återkomst");
    EXPECT_EQ(read(), std::nullopt);
    EXPECT_FALSE(fs::exists(file));
}

// The path is a link to a file holding a valid record: the read gives nothing and the target
// stays, so the link is not followed and no removal reaches through it.
TEST_F(ReturnFile, ALinkIsNotFollowed) {
    const fs::path target = dir / "annan.txt";
    std::ofstream(target) << reboot::write_aterkomst(record);
    fs::create_symlink(target, file);
    EXPECT_EQ(read(), std::nullopt);
    EXPECT_TRUE(fs::exists(target));
}

// Moving the file to uid 65534 needs root; the record inside is valid, yet a file the reader does
// not own is removed unread.
TEST_F(ReturnFile, AnotherUsersFileIsThrownAway) {
    if (::geteuid() != 0) GTEST_SKIP() << "chown needs root";
    write(reboot::write_aterkomst(record));
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    EXPECT_EQ(read(), std::nullopt);
    EXPECT_FALSE(fs::exists(file));
}

// A missing file is no error, just no record.
TEST_F(ReturnFile, NoFileNoRecord) { EXPECT_EQ(read(), std::nullopt); }

// A 64-character hex key; the cases cut it to 63 characters (odd), to 62 characters (31 bytes), or
// swap its first character for one that is not hex.
constexpr std::string_view kKey = "c47cc734cbbcbb9c54cd3de01febee774731f9fd1f621ac5e1de01a7c01c6f21";
// These texts must be logged word for word, since whole messages are compared.
constexpr std::string_view kKeyError = "UPDATE_PUBLIC_KEY är inte 64 hextecken -- uppdateringen är avstängd";
constexpr std::string_view kNoUpdateLine = "RAVLON_NO_UPDATE är satt -- ingen uppdateringskontroll";

TEST(UpdateConfig, OffSwitchesAndTheKeysForm) {
    struct Case {
        const char* name;
        const char* no_update;
        UpdateSettings settings;
        bool on;
        std::string_view said;  // the one line logged, if any
    };
    const UpdateSettings good{"https://uppdatering.example/", kKey, " Quarvell Data AB "};
    // A null no_update means the variable is unset. Blank-only values do not switch updating off;
    // a digit does and logs kNoUpdateLine. A blank address or key turns updating off without a
    // line, while a key of the wrong form logs kKeyError.
    const std::vector<Case> cases = {
        {"all set", nullptr, good, true, ""},
        {"three blanks do not switch off", "   ", good, true, ""},
        {"a digit switches off", "0", good, false, kNoUpdateLine},
        {"blank address", nullptr, {"  ", kKey, ""}, false, ""},
        {"blank key: silent", nullptr, {"https://u.example", " ", ""}, false, ""},
        {"odd length", nullptr, {"https://u.example", kKey.substr(1), ""}, false, kKeyError},
        {"not hex", nullptr, {"https://u.example", "x" + std::string(kKey.substr(1)), ""}, false, kKeyError},
        {"31 bytes", nullptr, {"https://u.example", kKey.substr(2), ""}, false, kKeyError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh capture per case, so lines from one case are not counted in the next.
        ravlon_grund::log::Capture capture;
        const auto config = update_config(c.settings, c.no_update);
        EXPECT_EQ(config.has_value(), c.on);
        std::vector<std::string> said;
        // Only records whose level compares at or below Info count as said, so debug lines may
        // come and go freely.
        for (const auto& r : capture.records())
            if (r.level <= ravlon_grund::log::Level::Info) said.push_back(r.message);
        EXPECT_EQ(said, c.said.empty() ? std::vector<std::string>{} : std::vector<std::string>{std::string(c.said)});
    }
    // With good settings, the address gets "uppdatering" appended after its slash, the program is
    // "guest", the version is kProgramVersion and the signer loses its surrounding blanks.
    const auto config = update_config(good, nullptr);
    ASSERT_TRUE(config);
    EXPECT_EQ(config->base_url, "https://uppdatering.example/uppdatering");
    EXPECT_EQ(config->program, "guest");
    EXPECT_EQ(config->version, kProgramVersion);
    EXPECT_EQ(config->signer, "Quarvell Data AB");
    // An empty signer gives no signer at all rather than an empty string.
    EXPECT_EQ(update_config({"https://u.example", kKey, ""}, nullptr)->signer, std::nullopt);
}

// Against version 0.9.111, 0.9.100 is older and 0.9.111 equal, so both go. 0.10.0 stays because
// the parts compare as numbers (10 > 9), though it sorts first as text. Names with non-numeric
// versions, another letter case, a suffix after .exe, or no .exe do not match and stay.
TEST(SideLoadedCopies, OlderAndEqualGoNewerAndOthersStay) {
    ravlon_grund::testing::TempDir temp("sidoladdning");
    const fs::path& dir = temp.path();
    const std::vector<std::string> names = {
        "ravlon-guest-0.9.100.exe", "ravlon-guest-0.9.111.exe", "ravlon-guest-0.10.0.exe", "ravlon-guest-x.y.exe",
        "ravlon-guest-beta.exe",    "RAVLON-guest-0.1.exe",     "ravlon-guest-0.1.exe.ny", "ravlon-guest-0.1"};
    for (const auto& n : names) std::ofstream(dir / n) << n;
    // The running file is skipped even when its name matches.
    const fs::path running = dir / "ravlon-guest-0.9.1.exe";
    std::ofstream(running) << "körs";
    remove_older_copies(running, "0.9.111");
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(dir)) left.insert(e.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"ravlon-guest-0.10.0.exe", "ravlon-guest-beta.exe", "RAVLON-guest-0.1.exe",
                                           "ravlon-guest-0.1.exe.ny", "ravlon-guest-0.1", "ravlon-guest-0.9.1.exe"}));
}

// Before the customer joins, the gate may show the update screen and later return it to code
// entry; after joining it refuses to start and leaves the window state alone.
TEST(UpdateGate, TheJoinedFlagHoldsTheUpdateBack) {
    using WS = ui::WindowState;
    auto state = std::make_shared<ui::SharedUiState>();
    UpdateWindowGate gate(state);
    EXPECT_FALSE(gate.customer_has_code());
    ASSERT_TRUE(gate.begin_updating("0.9.112"));
    EXPECT_EQ(state->snapshot().window_state, (WS{WS::Updating{"0.9.112"}}));
    gate.set_update_state();
    EXPECT_EQ(state->snapshot().window_state, (WS{WS::CodeEntry{}}));

    // The gate holds this same shared state, so this change is what its next calls see.
    state->modify([](ui::UiState& s) {
        s.joined = true;
        s.window_state = WS{WS::Connecting{}};
    });
    EXPECT_TRUE(gate.customer_has_code());
    EXPECT_FALSE(gate.begin_updating("0.9.112"));
    gate.set_update_state();  // only the update screen goes back to code entry
    EXPECT_EQ(state->snapshot().window_state, (WS{WS::Connecting{}}));
}

}  // namespace
}  // namespace ravlon_guest::main
