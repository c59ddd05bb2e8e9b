#include <string>

#include <gtest/gtest.h>

#include "ravlon_plattform/ror.hpp"

namespace ror = ravlon_plattform::ror;

TEST(PipeAddress, Table) {
    using std::string_literals::operator""s;
    struct Case {
        std::string pipe;
        ror::Creator creator;
        bool ok;
        std::string display;
    } cases[] = {
        {R"(\\.\pipe\ravlon-tjanst)", ror::Creator::Root, true, "/run/ravlon/ravlon-tjanst"},
        {R"(\\.\pipe\ravlon-fonster-42-bild)", ror::Creator::Root, true, "/run/ravlon/ravlon-fonster-42-bild"},
        {R"(\\.\pipe\ravlon-kundsession)", ror::Creator::User, true, "@ravlon/ravlon-kundsession"},
        {R"(\\.\pipe\ravlon-input-7)", ror::Creator::User, true, "@ravlon/ravlon-input-7"},
        {R"(\\.\pipe\)", ror::Creator::User, false, ""},
        {R"(\\.\pipe\ravlon-../x)", ror::Creator::Root, false, ""},
        {R"(\\.\pipe\ravlon-a/b)", ror::Creator::Root, false, ""},
        {R"(\\.\pipe\ravlon-a..b)", ror::Creator::User, false, ""},
        {"\\\\.\\pipe\\ravlon-a\0b"s, ror::Creator::User, false, ""},
        {R"(\\.\pipe\ravlon-a\b)", ror::Creator::User, false, ""},
        {"/run/ravlon/ravlon-tjanst", ror::Creator::Root, false, ""},
        {R"(\\.\pipe\)" + std::string(100, 'x'), ror::Creator::User, true, "@ravlon/" + std::string(100, 'x')},
        {R"(\\.\pipe\)" + std::string(100, 'x'), ror::Creator::Root, false, ""},
        {R"(\\.\pipe\)" + std::string(120, 'x'), ror::Creator::User, false, ""},
    };
    for (const auto& c : cases) {
        auto a = ror::socket_address(c.pipe, c.creator);
        ASSERT_EQ(bool(a), c.ok) << c.pipe;
        if (!a) continue;
        EXPECT_EQ(a->display(), c.display);
        EXPECT_EQ(a->addr.sun_family, AF_UNIX);
        // The length covers the name exactly (abstract: no terminator; path: one NUL).
        std::size_t name = c.display.size() - (c.creator == ror::Creator::User ? 1 : 0) + 1;
        EXPECT_EQ(a->length, offsetof(sockaddr_un, sun_path) + name) << c.pipe;
    }
}
