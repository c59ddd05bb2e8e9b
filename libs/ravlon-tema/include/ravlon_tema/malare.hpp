#pragma once
// Namespace ravlon_tema::tema. The painter the widgets draw with: the few
// primitives they need, so that a test can record them instead of reading
// pixels. `DrawListPainter` paints into an ImGui draw list.

#include <optional>
#include <span>
#include <string_view>

#include <imgui.h>

#include "ravlon_tema/farger.hpp"
#include "ravlon_tema/typsnitt.hpp"

namespace ravlon_tema::tema {

struct Rect {
    ImVec2 min, max;
    float width() const { return max.x - min.x; }
    float height() const { return max.y - min.y; }
    ImVec2 center() const { return ImVec2((min.x + max.x) / 2, (min.y + max.y) / 2); }
    Rect grown(float by) const { return Rect{ImVec2(min.x - by, min.y - by), ImVec2(max.x + by, max.y + by)}; }
};

struct Stroke {
    float width = 1.0f;
    Color color;
};

class Painter {
public:
    virtual ~Painter() = default;
    // `radius` is the corner radius in points.
    virtual void rect_filled(const Rect& r, float radius, Color c) = 0;
    // The stroke is centred on the rectangle's edge.
    virtual void rect_stroke(const Rect& r, float radius, Stroke s) = 0;
    virtual void circle(ImVec2 center, float radius, Stroke s) = 0;
    virtual void disc(ImVec2 center, float radius, Color c) = 0;
    virtual void polyline(std::span<const ImVec2> points, bool closed, Stroke s) = 0;
    virtual void convex_filled(std::span<const ImVec2> points, Color c) = 0;
    // `pos` is the text's top-left corner; a `wrap_width` above 0 breaks
    // lines at that width.
    virtual void text(ImVec2 pos, Font font, Color c, std::string_view text, float wrap_width = 0) = 0;
};

class DrawListPainter final : public Painter {
public:
    explicit DrawListPainter(ImDrawList* list) : list_(list) {}
    // The current window's draw list.
    static DrawListPainter window();

    void rect_filled(const Rect& r, float radius, Color c) override;
    void rect_stroke(const Rect& r, float radius, Stroke s) override;
    void circle(ImVec2 center, float radius, Stroke s) override;
    void disc(ImVec2 center, float radius, Color c) override;
    void polyline(std::span<const ImVec2> points, bool closed, Stroke s) override;
    void convex_filled(std::span<const ImVec2> points, Color c) override;
    void text(ImVec2 pos, Font font, Color c, std::string_view text, float wrap_width = 0) override;

private:
    ImDrawList* list_;
};

// Paints into whichever ImGui window is current at each call, so one painter
// serves a whole screen across its windows and popups.
class WindowPainter final : public Painter {
public:
    void rect_filled(const Rect& r, float radius, Color c) override { now().rect_filled(r, radius, c); }
    void rect_stroke(const Rect& r, float radius, Stroke s) override { now().rect_stroke(r, radius, s); }
    void circle(ImVec2 center, float radius, Stroke s) override { now().circle(center, radius, s); }
    void disc(ImVec2 center, float radius, Color c) override { now().disc(center, radius, c); }
    void polyline(std::span<const ImVec2> points, bool closed, Stroke s) override { now().polyline(points, closed, s); }
    void convex_filled(std::span<const ImVec2> points, Color c) override { now().convex_filled(points, c); }
    void text(ImVec2 pos, Font font, Color c, std::string_view text, float wrap_width = 0) override {
        now().text(pos, font, c, text, wrap_width);
    }

private:
    static DrawListPainter now() { return DrawListPainter::window(); }
};

// Widgets that animate ask for the next frame here; the window's loop takes
// the earliest request once per frame. Seconds from now; 0 means at once.
void request_repaint(double after_seconds);
std::optional<double> take_repaint_request();

// What a widget works with: ImGui's current window for layout and input, and
// the painter it draws with.
struct Ui {
    Painter& painter;
};

}  // namespace ravlon_tema::tema
