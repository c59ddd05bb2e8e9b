#include "ravlon_grund/maskering.hpp"

#include <string>

#include <gtest/gtest.h>

using namespace ravlon_grund;

// Values that are arrays or objects, and JSON put in a quoted text once and
// twice: each goes whole, and no further than its own end or the end of the
// text it was put in.
TEST(Maskering, JsonValuesGoWholeAtTheLevelOfTheirName) {
    constexpr std::string_view kNames[] = {"pake", "auth"};
    struct Case {
        const char* name;
        std::string in, out;
    } cases[] = {
        {"array", R"({"pake":[1,2,3],"x":1})", R"({"pake":<dold, 7 byte>,"x":1})"},
        {"object_with_brackets_in_a_string", R"({"auth":{"nonce":"]}","mac":[1]},"x":1})",
         R"({"auth":<dold, 24 byte>,"x":1})"},
        {"array_escaped", R"(f("{\"pake\":[1,2],\"x\":\"]\"}"))", R"(f("{\"pake\":<dold, 5 byte>,\"x\":\"]\"}"))"},
        {"array_cut_off_by_its_quote", R"(f("{\"pake\":[1,2" y)", R"(f("{\"pake\":<dold, 4 byte>" y)"},
        {"object_escaped_twice", R"x(f("g(\"{\\\"auth\\\":{\\\"mac\\\":\\\"}\\\"},\\\"x\\\":1}\")"))x",
         R"x(f("g(\"{\\\"auth\\\":<dold, 23 byte>,\\\"x\\\":1}\")"))x"},
        {"array_to_the_end", R"({"pake":[1,2,)", R"({"pake":<dold, 5 byte>)"},
        {"a_longer_name_is_another", R"({"pakes":[1],"xpake":[2],"pake_":3})",
         R"({"pakes":[1],"xpake":[2],"pake_":3})"},
    };
    for (const auto& c : cases) EXPECT_EQ(maskering::masked(c.in, kNames), c.out) << c.name;
}
