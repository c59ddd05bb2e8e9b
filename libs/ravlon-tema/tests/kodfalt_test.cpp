/*
 * Tests the code field: its geometry and how a pointer offset maps to a box, normalise_code,
 * scripted editing and what it paints. Each Script runs in a fresh Harness. run draws the field
 * every frame into a local text and keeps the latest CodeFieldResult. After each Step it compares
 * the text and the result with what the Step expects, so scripts share no state.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "malning.hpp"
#include "ravlon_tema/tema.hpp"

namespace ravlon_tema::tema {
namespace {

using testing::Harness;
using testing::Op;

TEST(CodeField, Geometry) {
    struct Case {
        bool compact;
        float width;
        float box4_left;
    } cases[] = {{false, 410, 4 * 50 + 16}, {true, 278, 4 * 34 + 10}};
    for (const Case& c : cases) {
        CodeFieldGeometry g = code_field_geometry(c.compact);
        EXPECT_EQ(g.width(), c.width);
        EXPECT_EQ(g.box_left(4), c.box4_left);
    }
}

TEST(CodeField, PointerToBox) {
    const CodeFieldGeometry g = code_field_geometry(false);
    struct Case {
        float dx;
        int box;
    } cases[] = {
        {0, 0},
        {46.9f, 0},  // right edge 44 plus half the gap of 6
        {47, 1},
        {3 * 50 + 44 + 10.9f, 3},  // left half of the group gap after box 3
        {3 * 50 + 44 + 11, 4},     // its right half
        {409, 7},
        {600, 7},
        {-5, 0},
    };
    // Each gap is split at its middle between the boxes on either side; offsets before the first
    // box clamp to 0 and offsets past the last clamp to 7.
    for (const Case& c : cases) EXPECT_EQ(g.box_at(c.dx), c.box) << c.dx;
}

TEST(CodeField, Normalise) {
    EXPECT_EQ(normalise_code("123-456 78"), "12345678");
    EXPECT_EQ(normalise_code("123456789"), "12345678");
    EXPECT_EQ(normalise_code("a١2"), "2");  // only ASCII digits
    EXPECT_EQ(normalise_code(""), "");
}

// One step of an editing script: what the customer does in a frame, and what
// the field reports and holds afterwards.
struct Step {
    // Type and Paste feed arg as input, Click aims at box std::stoi(arg), and Idle and Enter
    // ignore it; the defaults expect no change, no submit and no code.
    enum Action { Idle, Type, Paste, Click, Enter };
    Step(Action a, std::string arg_, std::string text_, bool changed_ = false, bool submitted_ = false,
         std::optional<std::uint32_t> code_ = std::nullopt)
        : action(a),
          arg(std::move(arg_)),
          text(std::move(text_)),
          changed(changed_),
          submitted(submitted_),
          code(code_) {}

    Action action;
    std::string arg;  // characters typed or pasted; the box number clicked
    std::string text;
    bool changed;
    bool submitted;
    // In the scripts a code is expected only while eight digits are held.
    std::optional<std::uint32_t> code;
};

struct Script {
    const char* name;
    // The field's text before the first frame; error is passed to code_field on every frame.
    std::string start;
    bool error;
    std::vector<Step> steps;
};

// A click takes three frames (move there, press, release); the result checked is the press frame's.
void run(const Script& s) {
    SCOPED_TRACE(s.name);
    Harness h;
    std::string text = s.start;
    CodeFieldResult r;
    // The lambda captures text and r by reference, so the field edits text in place and each frame
    // overwrites r.
    auto draw = [&](Ui& ui) { r = code_field(ui, text, false, s.error); };
    const CodeFieldGeometry g = code_field_geometry(false);
    h.frame(draw);  // the field takes the focus when it wants it
    // A second frame before any input, so the focus taken in the first frame is in place when
    // typing starts.
    h.frame(draw);
    for (std::size_t i = 0; i < s.steps.size(); ++i) {
        const Step& st = s.steps[i];
        SCOPED_TRACE(i);
        switch (st.action) {
            case Step::Idle: h.frame(draw); break;
            case Step::Type:
                h.io().AddInputCharactersUTF8(st.arg.c_str());
                h.frame(draw);
                break;
            case Step::Paste:
                h.clipboard = st.arg;
                h.io().KeyCtrl = true;
                // Ctrl together with the key mapped as V pastes through the harness's clipboard
                // callback; both are released after the frame so that later frames do not paste
                // again.
                h.io().KeysDown[testing::kKeyV] = true;
                h.frame(draw);
                h.io().KeyCtrl = false;
                h.io().KeysDown[testing::kKeyV] = false;
                break;
            case Step::Click: {
                int box = std::stoi(st.arg);
                // Aims at the centre of the box: for box 3 with the default origin and a 44 px
                // box, x = 20 + 150 + 22 = 192.
                h.io().MousePos = ImVec2(h.origin.x + g.box_left(box) + g.box_width / 2, h.origin.y + g.box_height / 2);
                h.frame(draw);
                h.io().MouseDown[0] = true;
                h.frame(draw);
                // The press frame's result is kept because the release frame that follows would
                // overwrite r.
                CodeFieldResult pressed = r;
                h.io().MouseDown[0] = false;
                h.frame(draw);
                r = pressed;
                break;
            }
            case Step::Enter:
                h.io().KeysDown[testing::kKeyEnter] = true;
                h.frame(draw);
                h.io().KeysDown[testing::kKeyEnter] = false;
                break;
        }
        EXPECT_EQ(text, st.text);
        EXPECT_EQ(r.changed, st.changed);
        EXPECT_EQ(r.submitted, st.submitted);
        EXPECT_EQ(r.code, st.code);
    }
}

// In the click script, clicking box 3 selects the 4 of 12345, so 9 replaces it and 8 then replaces
// the 5; after a click on box 6, past the five digits, 7 is appended. With error set, the field
// selects all of 12345678, so typing 5 leaves just "5".
TEST(CodeField, EditingScripts) {
    const Script scripts[] = {
        {"paste with a dash and a space", "", false, {{Step::Paste, "123-456 78", "12345678", true, false, 12345678u}}},
        {"a ninth digit is dropped",
         "",
         false,
         {{Step::Type, "12345678", "12345678", true, false, 12345678u},
          {Step::Type, "9", "12345678", false, false, 12345678u}}},
        {"letters are dropped", "", false, {{Step::Type, "1a2", "12", true, false, std::nullopt}}},
        {"click on a digit selects it, typing overwrites digit after digit",
         "",
         false,
         {{Step::Type, "12345", "12345", true},
          {Step::Click, "3", "12345"},
          {Step::Type, "9", "12395", true},
          {Step::Type, "8", "12398", true},
          {Step::Click, "6", "12398"},
          {Step::Type, "7", "123987", true}}},
        {"enter with seven digits submits without a code",
         "",
         false,
         {{Step::Type, "1234567", "1234567", true}, {Step::Enter, "", "1234567", false, true, std::nullopt}}},
        {"enter with eight digits submits the code",
         "",
         false,
         {{Step::Type, "87654321", "87654321", true, false, 87654321u},
          {Step::Enter, "", "87654321", false, true, 87654321u}}},
        {"error state takes the focus and selects all",
         "12345678",
         true,
         {{Step::Type, "5", "5", true, false, std::nullopt}}},
    };
    for (const Script& s : scripts) run(s);
}

TEST(CodeField, PaintsHaloOnTheCursorBoxAndTheSeparator) {
    Harness h;
    std::string text = "12";
    auto draw = [&](Ui& ui) { code_field(ui, text, false, false); };
    // A click at 5, 5 from the origin lands inside box 0, which gets the halo.
    h.io().MousePos = ImVec2(h.origin.x + 5, h.origin.y + 5);
    h.frame(draw);
    h.io().MouseDown[0] = true;
    h.frame(draw);
    h.io().MouseDown[0] = false;
    h.frame(draw);
    const CodeFieldGeometry g = code_field_geometry(false);
    auto fills = h.painter.of(Op::RectFilled);
    // The halo first, then eight white boxes.
    ASSERT_EQ(fills.size(), 9u);
    EXPECT_EQ(fills[0].color, palette::kSelection);
    EXPECT_FLOAT_EQ(fills[0].rect.min.x, h.origin.x + g.box_left(0) - 4);
    auto texts = h.painter.of(Op::Text);
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0].font, (Font{Face::Bold, 28}));
    auto lines = h.painter.of(Op::Polyline);
    ASSERT_FALSE(lines.empty());
    const Op& dash = lines.back();
    EXPECT_EQ(dash.color, palette::kBorderHovered);
    // The separator dash is centred in the 22 px gap after box 3, at 4 × 44 + 3 × 6 + 11 = 205
    // from the origin, and is 0.44 × 22 ≈ 9.68 px long.
    EXPECT_FLOAT_EQ((dash.points[0].x + dash.points[1].x) / 2, h.origin.x + 4 * 44 + 3 * 6 + 11);
    EXPECT_NEAR(dash.points[1].x - dash.points[0].x, 0.44f * 22, 1e-3);
}

}  // namespace
}  // namespace ravlon_tema::tema
