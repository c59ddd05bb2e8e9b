// Hashing, naming and the file helpers.

#include <cstdio>
#include <memory>

#include <gtest/gtest.h>

#include "prov.hpp"
#include "ravlon_grund/log.hpp"

namespace ravlon_files::testing {
namespace {

// The official test vectors' input is the byte sequence 0, 1, …, 250, 0, 1, …
struct Vector {
    std::size_t length;
    std::string hex;
};
// Names each instance by its input length rather than printing the whole digest.
void PrintTo(const Vector& v, std::ostream* os) { *os << v.length; }

class Blake3Vectors : public ::testing::TestWithParam<Vector> {};

// Lengths 1023, 1024 and 1025 sit just below, on and just past one 1024-byte BLAKE3 chunk; 102400
// is a hundred chunks.
TEST_P(Blake3Vectors, MatchesTheReference) {
    // pattern must yield the repeating byte sequence described above, or no reference digest would
    // match.
    auto data = pattern(GetParam().length);
    EXPECT_EQ(to_hex(blake3(data)), GetParam().hex);
    // Fed in uneven pieces, the result is the same.
    Blake3 h;
    std::size_t off = 0;
    // Piece sizes grow 1, 4, 13, 40, 121, 364, 1093 and so on; for 1025 bytes the first six cover
    // 543 and the seventh is cut to 482 by the min below, so pieces straddle the chunk boundaries.
    // For length 0 the loop never runs and finalize must still give the empty-input digest.
    for (std::size_t step = 1; off < data.size(); step = step * 3 + 1) {
        std::size_t n = std::min(step, data.size() - off);
        h.update(std::span<const std::uint8_t>(data.data() + off, n));
        off += n;
    }
    EXPECT_EQ(to_hex(h.finalize()), GetParam().hex);
}

// As b3sum prints them.
INSTANTIATE_TEST_SUITE_P(
    Official, Blake3Vectors,
    ::testing::Values(Vector{0, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
                      Vector{1, "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213"},
                      Vector{1023, "10108970eeda3eb932baac1428c7a2163b0e924c9a9e25b35bba72b28f70bd11"},
                      Vector{1024, "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7"},
                      Vector{1025, "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444"},
                      Vector{102400, "bc3e3d41a1146b069abffad3c0d44860cf664390afce4d9661f7902e7943e085"}));

#ifdef RAVLON_B3SUM
// A size past every SIMD batch boundary, checked against the system's tool.
TEST(Blake3, AgreesWithB3sumOnAMebibyteAndOne) {
    TempDir dir;
    auto data = pattern(1048577, 9);
    write_file(dir.path() / "v", data);
    // --no-names makes the tool print only the hex digest, which the first 64 characters read
    // below hold.
    std::string cmd = std::string(RAVLON_B3SUM) + " --no-names " + (dir.path() / "v").string();
    // pclose as the deleter closes the pipe and waits for the tool even when an ASSERT returns
    // early.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(cmd.c_str(), "r"), ::pclose);
    ASSERT_TRUE(pipe);
    // 80 bytes hold the 64 hex digits and the newline, and the zeroed buffer stays terminated.
    char line[80] = {};
    ASSERT_TRUE(std::fgets(line, sizeof line, pipe.get()));
    EXPECT_EQ(std::string(line, 64), to_hex(blake3(data)));
}
#endif

TEST(PartFileName, AppendsToTheWholeName) {
    // The suffix is appended after the extension, not in its place.
    EXPECT_EQ(part_file_name("/x/rapport.pdf"), fs::path("/x/rapport.pdf.ravlon-part"));
    EXPECT_EQ(part_file_name("namn"), fs::path("namn.ravlon-part"));
}

struct NameCase {
    std::string name;
    // Files created before the call, one byte each.
    std::vector<std::string> present;
    std::string wanted;
    std::string expected;
};
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

// n times "å", two bytes each.
std::string aring(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "\xc3\xa5";
    return s;
}

class UniqueName : public ::testing::TestWithParam<NameCase> {};

// Byte budgets in the table, with 243 bytes as the limit: 235 + " (1)" + ".txt" = 243. For
// aring(119) the stem would be cut to 235 bytes, which splits a character, so 234 bytes (117
// characters) are kept. With "a." and a number, 243 − 2 − 4 = 237 bytes remain for the extension,
// and with aring that odd count drops to 236 (118 characters).
TEST_P(UniqueName, FirstFreeNumber) {
    TempDir dir;
    // Only existence matters to the naming, so one byte is enough.
    for (auto& p : GetParam().present) write_file(dir.path() / p, {1});
    // The result stays in the same directory; only the last component changes.
    EXPECT_EQ(unique_destination_name(dir.path() / GetParam().wanted), dir.path() / GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, UniqueName,
    ::testing::Values(
        NameCase{"free", {}, "rapport.pdf", "rapport.pdf"},
        NameCase{"taken", {"rapport.pdf"}, "rapport.pdf", "rapport (1).pdf"},
        NameCase{"part_file_taken", {"rapport.pdf.ravlon-part"}, "rapport.pdf", "rapport (1).pdf"},
        NameCase{"no_extension", {"namn"}, "namn", "namn (1)"},
        NameCase{"one_already_numbered", {"a.txt", "a (1).txt"}, "a.txt", "a (2).txt"},
        NameCase{"numbered_part_file", {"a.txt", "a (1).txt.ravlon-part"}, "a.txt", "a (2).txt"},
        NameCase{"stem_not_utf8", {"\xff\xfe.txt"}, "\xff\xfe.txt", "fil (1).txt"},
        NameCase{"last_extension_only", {"x.tar.gz"}, "x.tar.gz", "x.tar (1).gz"},
        // 239 + ".txt" is the longest cleaned name; its number costs the stem 4 bytes.
        NameCase{"longest_name",
                 {std::string(239, 'a') + ".txt"},
                 std::string(239, 'a') + ".txt",
                 std::string(235, 'a') + " (1).txt"},
        NameCase{
            "longest_name_cut_between_characters", {aring(119) + ".txt"}, aring(119) + ".txt", aring(117) + " (1).txt"},
        // The number and a long extension leave the stem no room: the whole name gives way.
        NameCase{"extension_too_long_for_a_number",
                 {"a." + std::string(239, 'b')},
                 "a." + std::string(239, 'b'),
                 "a." + std::string(237, 'b') + " (1)"},
        NameCase{
            "extension_cut_between_characters", {"a." + aring(120)}, "a." + aring(120), "a." + aring(118) + " (1)"}),
    [](const auto& p) { return p.param.name; });

TEST(HashFile, FromThePositionToTheEnd) {
    TempDir dir;
    auto data = pattern(50000);
    write_file(dir.path() / "f", data);
    auto f = ravlon_plattform::filer::open_for_reading(dir.path() / "f");
    ASSERT_TRUE(f);
    // hash_file starts where the file stands, so the digest must equal that of the data past its
    // first ten bytes.
    ASSERT_TRUE(f->seek(10));
    auto d = hash_file(*f);
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, blake3(std::span<const std::uint8_t>(data).subspan(10)));
}

TEST(SeekResumeOffset, MovesEveryPositionOrRefusesPastTheEnd) {
    TempDir dir;
    write_file(dir.path() / "f", pattern(100));
    OutgoingTransfer t;
    t.file = std::move(*ravlon_plattform::filer::open_for_reading(dir.path() / "f"));
    t.size = 100;
    // 101 is one past the recorded size of 100 and is refused; 100 itself, the end, is allowed.
    auto beyond = seek_resume_offset(t, 101);
    ASSERT_FALSE(beyond);
    EXPECT_EQ(proto::file_error_display(beyond.error()), "chunken sträcker sig utanför den uppgivna filstorleken");
    ASSERT_TRUE(seek_resume_offset(t, 100));
    ASSERT_TRUE(seek_resume_offset(t, 40));
    // A resume sets the transfer's position, its shared sent counter and the file offset together;
    // the byte read back is 40 because pattern byte 40 holds 40.
    EXPECT_EQ(t.position, 40U);
    EXPECT_EQ(t.sent->load(), 40U);
    std::uint8_t b = 0;
    ASSERT_EQ(t.file.read(std::span<std::uint8_t>(&b, 1)).value_or(0), 1U);
    EXPECT_EQ(b, 40);
}

TEST(RemovePartFile, AMissingFileIsADebugLine) {
    ravlon_grund::log::Capture logs;
    TempDir dir;
    // A part file that is already gone is not an error, only exactly one debug line under the
    // target ravlon_files.
    remove_part_file(dir.path() / "saknas.ravlon-part");
    auto lines = logs.find("kunde inte städa bort delfil");
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0].level, ravlon_grund::log::Level::Debug);
    EXPECT_EQ(lines[0].target, "ravlon_files");
}

struct FolderCase {
    std::string name;
    // Prepares the home directory before the choice; it may be empty, which the test checks before
    // calling it.
    std::function<void(const fs::path& home)> setup;
    std::string expected;  // below home
    bool fell_back;
};
void PrintTo(const FolderCase& c, std::ostream* os) { *os << c.name; }

class ReceiveFolderChoice : public ::testing::TestWithParam<FolderCase> {};

TEST_P(ReceiveFolderChoice, OwnFolderElseDocuments) {
    TempDir dir;
    auto home = dir.path() / "hem";
    fs::create_directories(home);
    if (GetParam().setup) GetParam().setup(home);
    // fell_back tells whether the choice left home/ravlon for a documents folder.
    auto chosen = session::choose_receive_folder(home);
    EXPECT_EQ(chosen.path, home / GetParam().expected);
    EXPECT_EQ(chosen.fell_back, GetParam().fell_back);
}

INSTANTIATE_TEST_SUITE_P(Table, ReceiveFolderChoice,
                         ::testing::Values(FolderCase{"own_folder", {}, "ravlon", false},
                                           FolderCase{"own_folder_is_a_link",
                                                      [](const fs::path& home) {
                                                          fs::create_directories(home / "annan");
                                                          // A symbolic link at home/ravlon is not taken as the
                                                          // own folder, even when it points to a real
                                                          // directory.
                                                          fs::create_directory_symlink(home / "annan", home / "ravlon");
                                                      },
                                                      "Documents/RAVLON", true},
                                           FolderCase{"documents_from_user_dirs",
                                                      [](const fs::path& home) {
                                                          // A regular file named ravlon blocks the own folder,
                                                          // so the choice falls back to the documents
                                                          // directory read from user-dirs.dirs, with $HOME
                                                          // standing for home and the comment line skipped.
                                                          write_file(home / "ravlon", {1});
                                                          fs::create_directories(home / ".config");
                                                          std::string text =
                                                              "# x\nXDG_DOCUMENTS_DIR=\"$HOME/Dokument\"\n";
                                                          write_file(
                                                              home / ".config/user-dirs.dirs",
                                                              std::vector<std::uint8_t>(text.begin(), text.end()));
                                                      },
                                                      "Dokument/RAVLON", true}),
                         [](const auto& p) { return p.param.name; });

}  // namespace
}  // namespace ravlon_files::testing
