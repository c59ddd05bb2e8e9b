#include "ravlon_grund/maskering.hpp"

#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ravlon_grund/tecken.hpp"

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

namespace {

constexpr std::string_view kSecretNames[] = {"reconnect_key", "credential", "password", "lösen/\b\f\n\r\t\U0001F511"};

// A text put in a quoted text once more, as a debug form quotes it.
std::string quoted_again(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

}  // namespace

// The JSON reader takes a member name with escapes in it for the name they
// spell, at whatever level the JSON was quoted; one that spells another name,
// or holds an escape the reader refuses, is another member.
TEST(Maskering, EscapedMemberNamesAreReadBeforeTheyAreCompared) {
    struct Case {
        const char* name;
        std::string in, out;
    } cases[] = {
        {"underscore", R"({"reconnect\u005fkey":"Qx9hemlig","x":1})", R"({"reconnect\u005fkey":<dold, 9 byte>,"x":1})"},
        {"first_letter", R"({"\u0072econnect_key":"Qx9hemlig"})", R"({"\u0072econnect_key":<dold, 9 byte>})"},
        {"credential", R"([{"urls":[],"cred\u0065ntial":"Hemligt-Losen"}])",
         R"([{"urls":[],"cred\u0065ntial":<dold, 13 byte>}])"},
        {"upper_case_digits_and_a_number", R"({"pass\u0077\u006Frd":12345})",
         R"({"pass\u0077\u006Frd":<dold, 5 byte>})"},
        {"every_letter", R"({"\u0070\u0061\u0073\u0073\u0077\u006f\u0072\u0064" : ["a","b"]})",
         R"({"\u0070\u0061\u0073\u0073\u0077\u006f\u0072\u0064" : <dold, 9 byte>})"},
        {"short_escapes_and_a_surrogate_pair", R"({"l\u00f6sen\/\b\f\n\r\t\ud83d\udd11":"Qx9"})",
         R"({"l\u00f6sen\/\b\f\n\r\t\ud83d\udd11":<dold, 3 byte>})"},
        {"escaped_in_a_debug_form", R"(fel=Malformed("{\"reconnect\\u005fkey\":\"Qx9hemlig\",\"x\":1}"))",
         R"(fel=Malformed("{\"reconnect\\u005fkey\":<dold, 9 byte>,\"x\":1}"))"},
        {"escaped_twice", R"x(a="b(\"{\\\"cred\\\\u0065ntial\\\":\\\"Qx9\\\"}\")")x",
         R"x(a="b(\"{\\\"cred\\\\u0065ntial\\\":<dold, 3 byte>}\")")x"},
        {"escapes_of_two_levels", R"(f("{\"\u0072econnect\\u005fkey\":\"Qx9hemlig\"}"))",
         R"(f("{\"\u0072econnect\\u005fkey\":<dold, 9 byte>}"))"},
        {"an_escaped_backslash_is_no_escape", R"({"reconnect\\u005fkey":"Qx9"})", R"({"reconnect\\u005fkey":"Qx9"})"},
        {"another_name", R"({"reconnect\u005fkeys":"Qx9","\u0078password":"Qx9"})",
         R"({"reconnect\u005fkeys":"Qx9","\u0078password":"Qx9"})"},
        {"refused_escapes",
         R"({"reconnect\x5fkey":"Qx9","password\ud800":"Qx9","password\udc00":"Qx9","pass\u77ord":1})",
         R"({"reconnect\x5fkey":"Qx9","password\ud800":"Qx9","password\udc00":"Qx9","pass\u77ord":1})"},
        {"a_value_is_no_name", R"({"x":"reconnect\u005fkey","y":1})", R"({"x":"reconnect\u005fkey","y":1})"},
        {"absent_stays", R"({"reconnect\u005fkey":null,"cred\u0065ntial":<dold, 4 byte>})",
         R"({"reconnect\u005fkey":null,"cred\u0065ntial":<dold, 4 byte>})"},
    };
    for (const auto& c : cases) EXPECT_EQ(maskering::masked(c.in, kSecretNames), c.out) << c.name;
}

// What a value took is gone once it is masked: it neither begins nor escapes
// the name after it, so a second pass finds nothing the first left. A bare
// value takes the backslashes of its JSON, not those of the quoted text
// around it.
TEST(Maskering, AValueTakesNothingFromTheNameAfterIt) {
    struct Case {
        const char* name;
        std::string in, out;
    } cases[] = {
        {"bare_value_ending_in_a_backslash", R"("password":abc\"password":secret")",
         R"("password":<dold, 4 byte>"password":<dold, 6 byte>")"},
        {"the_same_quoted", R"(f("{\"password\":abc\\\"password\":secret\"}"))",
         R"(f("{\"password\":<dold, 5 byte>\"password\":<dold, 6 byte>\"}"))"},
        {"a_line_end_of_the_quoted_text_ends_it", R"(f("{\"password\":123\n\"x\":1}"))",
         R"(f("{\"password\":<dold, 3 byte>\n\"x\":1}"))"},
    };
    for (const auto& c : cases) {
        const std::string once = maskering::masked(c.in, kSecretNames);
        EXPECT_EQ(once, c.out) << c.name;
        EXPECT_EQ(maskering::masked(once, kSecretNames), once) << c.name;
    }
}

namespace {

// Only planted values hold these letters: no name, mask, None, Some, hex
// digit or noise does.
constexpr std::string_view kValueLetters = "GHIJKLMPQRTUVWXYZ";

class Planter {
public:
    explicit Planter(unsigned seed) : random_(seed) {}

    // A line of planted secrets among harmless members and words.
    std::string line() {
        std::vector<std::string> items;
        for (int n = below(4); n >= 0; --n) {
            switch (below(3)) {
                case 0: items.push_back(pick({"x=1", "ok", "rad: \"a b\"", "y: None", "z: Some(2)"})); break;
                case 1: items.push_back(plain_member()); break;
                default: items.push_back(json_quoted(json_object(), below(3))); break;
            }
        }
        std::string out;
        for (const auto& item : items) out += (out.empty() ? "" : " ") + item;
        return out;
    }

    // `text` with a few random cuts, insertions and repeats.
    std::string mutated(std::string text) {
        static const std::vector<std::string> kPieces = {"\"",
                                                         "\\",
                                                         ":",
                                                         "=",
                                                         " ",
                                                         ",",
                                                         "}",
                                                         "{",
                                                         "[",
                                                         "\\u005f",
                                                         "\\\"",
                                                         "password",
                                                         "reconnect_key",
                                                         "Some(",
                                                         "<dold, 2 byte>"};
        for (int n = below(4); n >= 0; --n) {
            const std::size_t at = below(static_cast<int>(text.size()) + 1);
            switch (below(3)) {
                case 0: text.insert(at, pick(kPieces)); break;
                case 1: text.erase(at, below(4)); break;
                default: text.insert(at, text.substr(below(static_cast<int>(text.size()) + 1), below(12))); break;
            }
        }
        return text;
    }

private:
    std::size_t below(int n) { return static_cast<std::size_t>(std::uniform_int_distribution<int>(0, n - 1)(random_)); }
    bool chance(int percent) { return static_cast<int>(below(100)) < percent; }
    std::string pick(std::initializer_list<const char*> options) {
        return std::data(options)[below(static_cast<int>(options.size()))];
    }
    const std::string& pick(const std::vector<std::string>& options) {
        return options[below(static_cast<int>(options.size()))];
    }

    // Value letters, now and then a character that quotes, escapes or ends something.
    std::string value(bool blanks) {
        std::string out;
        for (int n = 0; n < 8; ++n) {
            std::string_view others = blanks ? " \"\\{}[],:=" : "\"\\{}[],:=";
            out += chance(20) ? others[below(static_cast<int>(others.size()))]
                              : kValueLetters[below(static_cast<int>(kValueLetters.size()))];
        }
        return out;
    }

    // name=key, name: "text" and name: Some("text"), as fields and debug forms write them.
    std::string plain_member() {
        const std::string_view name = kSecretNames[below(3)];
        // A key that begins with a quote would quote what follows it.
        if (chance(40)) return fmt::format("{}={}{}", name, kValueLetters[0], value(false));
        const std::string text = "\"" + quoted_again(value(true)) + "\"";
        return fmt::format("{}: {}", name, chance(50) ? text : "Some(" + text + ")");
    }

    // A JSON string's content, a character escaped where it must be and at
    // `escaped_percent` elsewhere, in any form the JSON reader reads.
    std::string json_text(std::string_view text, int escaped_percent) {
        std::string out;
        tecken::for_each(text, [&](char32_t cp, std::string_view bytes) {
            const std::string_view kShort = "\"\\/\b\f\n\r\t";
            const std::string_view kLetter = "\"\\/bfnrt";
            const auto k = kShort.find(bytes.front());
            const bool must = cp < 0x20 || cp == '"' || cp == '\\';
            if (!must && !chance(escaped_percent)) {
                out += bytes;
            } else if (k != std::string_view::npos && chance(50)) {
                out += fmt::format("\\{}", kLetter[k]);
            } else if (cp < 0x10000) {
                const auto unit = static_cast<unsigned>(cp);
                out += chance(50) ? fmt::format("\\u{:04x}", unit) : fmt::format("\\u{:04X}", unit);
            } else {
                const unsigned v = cp - 0x10000;
                out += fmt::format("\\u{:04x}\\u{:04x}", 0xD800 + (v >> 10), 0xDC00 + (v & 0x3FF));
            }
        });
        return out;
    }

    std::string json_value() {
        const std::string text = "\"" + json_text(value(true), 30) + "\"";
        switch (below(4)) {
            case 0: return text;
            case 1: return "[" + text + ",1]";
            case 2: return R"({"a":)" + text + "}";
            default: {
                // No JSON, as a hostile frame may hold: a backslash in it
                // or at its end, right before the next name.
                std::string bare;
                for (int n = 0; n < 6; ++n)
                    bare += chance(15) ? '\\' : kValueLetters[below(static_cast<int>(kValueLetters.size()))];
                return chance(30) ? bare + '\\' : bare;
            }
        }
    }

    std::string json_object() {
        std::string out = "{";
        for (int n = below(4); n >= 0; --n) {
            if (out.size() > 1 && chance(80)) out += ",";
            if (chance(40)) {
                out += pick({R"("x":1)", R"("y":"a b")", R"("z":[1,"c"])", R"("n":null)"});
                continue;
            }
            const std::string_view plain = kSecretNames[below(std::size(kSecretNames))];
            const std::string name = "\"" + json_text(plain, chance(50) ? 0 : 30) + "\"";
            out += name + pick({":", " : ", ": "}) + json_value();
        }
        return out + "}";
    }

    // JSON as a debug form quotes it, `times` times over.
    static std::string json_quoted(std::string json, std::size_t times) {
        for (; times > 0; --times) json = "f(\"" + quoted_again(json) + "\")";
        return json;
    }

    std::mt19937 random_;
};

}  // namespace

// Secrets planted at random, in every escaping of their names, separator and
// quoting level, among harmless members: none is left, and a second pass
// changes nothing. The same lines cut and spliced at random are masked once
// and for all too.
TEST(Maskering, NoPlantedSecretIsLeftAndASecondPassChangesNothing) {
    Planter planter(4127);
    for (int round = 0; round < 1000; ++round) {
        const std::string in = planter.line();
        const std::string once = maskering::masked(in, kSecretNames);
        ASSERT_EQ(once.find_first_of(kValueLetters), std::string::npos) << in << "\n -> " << once;
        ASSERT_EQ(maskering::masked(once, kSecretNames), once) << in;
        for (int n = 0; n < 2; ++n) {
            const std::string odd = planter.mutated(in);
            const std::string odd_once = maskering::masked(odd, kSecretNames);
            ASSERT_EQ(maskering::masked(odd_once, kSecretNames), odd_once) << odd;
        }
    }
}
