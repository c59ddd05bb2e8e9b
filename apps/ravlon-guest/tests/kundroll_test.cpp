// The customer's return file: read once from one descriptor, only when it is
// the customer's own regular file, and gone after a read.
#include "kundroll.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace ravlon_guest::main {
namespace {

namespace fs = std::filesystem;

struct ReturnFile : ::testing::Test {
    fs::path dir = fs::temp_directory_path() / ("kundroll-" + std::to_string(::getpid()));
    fs::path file = dir / "aterkomst.txt";
    reboot::Aterkomst record{"wss://signal.example/ws", "nyckel", "12345678", {}, std::nullopt};

    void SetUp() override { fs::create_directories(dir); }
    void TearDown() override { fs::remove_all(dir); }
    void write(const std::string& text) { std::ofstream(file) << text; }
};

TEST_F(ReturnFile, OwnFileIsReadAndRemoved) {
    write(reboot::write_aterkomst(record));
    EXPECT_EQ(read_customer_return_file(file), record);
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(ReturnFile, GarbageIsRemovedWithoutARecord) {
    write("inte en återkomst");
    EXPECT_EQ(read_customer_return_file(file), std::nullopt);
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(ReturnFile, ALinkIsNotFollowed) {
    const fs::path target = dir / "annan.txt";
    std::ofstream(target) << reboot::write_aterkomst(record);
    fs::create_symlink(target, file);
    EXPECT_EQ(read_customer_return_file(file), std::nullopt);
    EXPECT_TRUE(fs::exists(target));
}

TEST_F(ReturnFile, AnotherUsersFileIsThrownAway) {
    if (::geteuid() != 0) GTEST_SKIP() << "chown needs root";
    write(reboot::write_aterkomst(record));
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    EXPECT_EQ(read_customer_return_file(file), std::nullopt);
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(ReturnFile, NoFileNoRecord) { EXPECT_EQ(read_customer_return_file(file), std::nullopt); }

}  // namespace
}  // namespace ravlon_guest::main
