#include "ravlon_plattform/urklipp.hpp"

// gtest first: Xlib's macros (None, Bool) would break its templates.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ravlon_grund/testing/tradar.hpp"
#include "ravlon_plattform/testing/virtuell_skarm.hpp"

namespace {

namespace urklipp = ravlon_plattform::urklipp;
using ravlon_grund::testing::threads_named;
using ravlon_grund::testing::wait_threads_named;

// A reader of our own that speaks the protocol step by step, so the test
// sees how the text travels and not only that it arrives.
class RawReader {
public:
    explicit RawReader(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
        window_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1, 1, 0, 0, 0);
        XSelectInput(dpy_, window_, PropertyChangeMask);
        property_ = XInternAtom(dpy_, "PROV", False);
    }
    ~RawReader() { XCloseDisplay(dpy_); }

    struct Answer {
        std::string first_type;  // the type of the first answer: the text's or INCR
        std::string text;
    };

    Answer convert(const char* target) {
        Atom clipboard = XInternAtom(dpy_, "CLIPBOARD", False);
        XConvertSelection(dpy_, clipboard, XInternAtom(dpy_, target, False), property_, window_, CurrentTime);
        XEvent event;
        do XNextEvent(dpy_, &event);
        while (event.type != SelectionNotify);
        Answer answer;
        if (event.xselection.property == None) return answer;
        auto [type, bytes] = take();
        char* name = XGetAtomName(dpy_, type);
        answer.first_type = name;
        XFree(name);
        if (answer.first_type != "INCR") {
            answer.text = bytes;
            return answer;
        }
        // Each deletion asks for the next step; an empty one ends it.
        for (;;) {
            do XNextEvent(dpy_, &event);
            while (!(event.type == PropertyNotify && event.xproperty.state == PropertyNewValue &&
                     event.xproperty.atom == property_));
            auto [step_type, step] = take();
            if (step.empty()) return answer;
            answer.text += step;
        }
    }

private:
    std::pair<Atom, std::string> take() {
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* value = nullptr;
        XGetWindowProperty(dpy_, window_, property_, 0, 0x7fffffff, True, AnyPropertyType, &type, &format, &items,
                           &after, &value);
        std::string bytes(reinterpret_cast<char*>(value), format == 8 ? items : 0);
        if (value) XFree(value);
        return {type, bytes};
    }

    Display* dpy_;
    Window window_;
    Atom property_;
};

// Our selection on a virtual display, and a raw reader beside it.
class ServedSelection : public ::testing::Test {
protected:
    void SetUp() override {
        RAVLON_NEEDS_X(display_);
        auto opened = urklipp::Selection::open(display_.name().c_str());
        ASSERT_TRUE(opened) << opened.error().display();
        selection_ = std::move(*opened);
        reader_.emplace(display_.name());
    }

    ravlon_plattform::testing::VirtualDisplay display_;
    std::unique_ptr<urklipp::Selection> selection_;
    std::optional<RawReader> reader_;
};

TEST_F(ServedSelection, LargeTextsAreServedInSteps) {
    struct Case {
        std::size_t bytes;
        const char* first_type;
    };
    for (const Case& c : {Case{urklipp::kLargestSingleTransfer, "UTF8_STRING"},
                          Case{urklipp::kLargestSingleTransfer + 1, "INCR"}, Case{1'048'576, "INCR"}}) {
        SCOPED_TRACE(c.bytes);
        std::string text(c.bytes, 'x');
        text[c.bytes / 2] = 'y';
        ASSERT_TRUE(selection_->write_text(text));
        auto answer = reader_->convert("UTF8_STRING");
        EXPECT_EQ(answer.first_type, c.first_type);
        EXPECT_TRUE(answer.text == text);
    }
    // A target that is not text is refused.
    EXPECT_EQ(reader_->convert("image/png").first_type, "");
}

// A reader that takes only STRING gets Latin-1: what Latin-1 cannot hold
// becomes '?', one for each character, and a broken sequence counts as one
// character the way every other reader of UTF-8 in the program counts it.
TEST_F(ServedSelection, PlainStringReadersGetLatin1) {
    struct Case {
        std::string text;
        std::string latin1;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {"gr\xC3\xA5tt \xC3\xBF", "gr\xE5tt \xFF"},
        {"\xE2\x82\xAC \xF0\x9F\x98\x80", "? ?"},  // beyond Latin-1
        {"p\xFFq", "p?q"},                         // a byte that starts nothing
        {"q\xC3", "q?"},                           // cut short at the end
        {"\xC3q", "?q"},                           // cut short by a plain character
        {"\xE2\x82q", "?q"},                       // the start of a longer one, cut short
        {"\x80\x80", "??"},                        // lone continuation bytes
        {"\xC0\x80", "??"},                        // an overlong form
        {"\xED\xA0\x80", "???"},                   // a surrogate
        {"\xF4\x90\x80\x80", "????"},              // above U+10FFFF
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_TRUE(selection_->write_text(c.text));
        const auto answer = reader_->convert("STRING");
        EXPECT_EQ(answer.first_type, "STRING");
        EXPECT_EQ(answer.text, c.latin1);
    }
}

// A server killed under the clipboard (a crash, an ended session) fails every
// call at once with the reason, even where we owned the clipboard; the event
// thread ends and the process goes on. Each call is also the first on a
// connection of its own: the one that meets the broken connection.
TEST(ClipboardSelection, AServerThatGoesAwayFailsEveryCall) {
    ravlon_plattform::testing::VirtualDisplay display;
    RAVLON_NEEDS_X(display);
    auto gone = [](const urklipp::Failure& f) {
        return f.kind == urklipp::Failure::Kind::System && f.text == "X-servern försvann";
    };
    struct Case {
        const char* name;
        std::function<bool(urklipp::Selection&)> fails;
    };
    const std::vector<Case> cases{
        {"read_text",
         [&](auto& s) {
             auto r = s.read_text(100);
             return !r && gone(r.error());
         }},
        {"write_text",
         [&](auto& s) {
             auto r = s.write_text("y");
             return !r && gone(r.error());
         }},
        {"owns", [](auto& s) { return !s.owns(); }},
    };
    std::vector<std::unique_ptr<urklipp::Selection>> selections;
    for (std::size_t n = 0; n < cases.size(); ++n) {
        auto selection = urklipp::Selection::open(display.name().c_str());
        ASSERT_TRUE(selection) << selection.error().display();
        ASSERT_TRUE((*selection)->write_text("x"));
        selections.push_back(std::move(*selection));
    }
    ASSERT_EQ(threads_named("urklippsagare"), static_cast<int>(cases.size()));
    display.kill();
    for (std::size_t n = 0; n < cases.size(); ++n) {
        SCOPED_TRACE(cases[n].name);
        EXPECT_TRUE(cases[n].fails(*selections[n]));
        for (const Case& again : cases) EXPECT_TRUE(again.fails(*selections[n])) << again.name;
    }
    // The event threads end on their own, while their selections still live.
    EXPECT_EQ(wait_threads_named("urklippsagare", 0), 0);
}

}  // namespace
