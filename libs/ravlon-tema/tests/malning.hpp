/*
 * RecordingPainter turns each Painter call into an Op and appends it to ops in call order. Harness
 * owns one painter, hands it to the body through a Ui in frame, and clears ops at the start of
 * each frame. An Op keeps its defaults in the fields its kind does not use. For example, points
 * stays empty for rectangles, and circles, discs and text keep their single point as a zero-size
 * rect.
 */
#pragma once
// For the theme's tests: a painter that records what the widgets draw, and an
// ImGui context with the theme installed that runs one frame at a time.

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <imgui.h>

#include "ravlon_tema/tema.hpp"

namespace ravlon_tema::testing {

using tema::Color;
using tema::Font;
using tema::Rect;
using tema::Stroke;

struct Op {
    enum Kind { RectFilled, RectStroke, Circle, Disc, Polyline, ConvexFilled, Text } kind = RectFilled;
    Rect rect{};
    float radius = 0;
    float width = 0;
    Color color{};
    std::vector<ImVec2> points;
    bool closed = false;
    Font font{};
    std::string text;
};

inline Op make_op(Op::Kind kind, Rect rect, float radius, float width, Color color) {
    Op op;
    op.kind = kind;
    op.rect = rect;
    op.radius = radius;
    op.width = width;
    op.color = color;
    return op;
}

class RecordingPainter final : public tema::Painter {
public:
    std::vector<Op> ops;

    void rect_filled(const Rect& r, float radius, Color c) override {
        ops.push_back(make_op(Op::RectFilled, r, radius, 0, c));
    }
    void rect_stroke(const Rect& r, float radius, Stroke s) override {
        ops.push_back(make_op(Op::RectStroke, r, radius, s.width, s.color));
    }
    void circle(ImVec2 c, float radius, Stroke s) override {
        ops.push_back(make_op(Op::Circle, Rect{c, c}, radius, s.width, s.color));
    }
    void disc(ImVec2 c, float radius, Color col) override {
        ops.push_back(make_op(Op::Disc, Rect{c, c}, radius, 0, col));
    }
    void polyline(std::span<const ImVec2> pts, bool closed, Stroke s) override {
        Op op = make_op(Op::Polyline, Rect{}, 0, s.width, s.color);
        op.points.assign(pts.begin(), pts.end());
        op.closed = closed;
        ops.push_back(std::move(op));
    }
    void convex_filled(std::span<const ImVec2> pts, Color c) override {
        Op op = make_op(Op::ConvexFilled, Rect{}, 0, 0, c);
        op.points.assign(pts.begin(), pts.end());
        ops.push_back(std::move(op));
    }
    // The last parameter is not recorded.
    void text(ImVec2 pos, Font font, Color c, std::string_view text, float) override {
        Op op = make_op(Op::Text, Rect{pos, pos}, 0, 0, c);
        op.font = font;
        op.text = std::string(text);
        ops.push_back(std::move(op));
    }

    // Copies the ops of one kind in drawing order, so index 0 is the first op of that kind that
    // was drawn.
    std::vector<Op> of(Op::Kind kind) const {
        std::vector<Op> out;
        for (const Op& o : ops)
            if (o.kind == kind) out.push_back(o);
        return out;
    }
};

// Key indices of this harness's key map.
enum HarnessKey { kKeyEnter = 1, kKeyV = 2, kKeyBackspace = 3 };

// Not copyable, since the constructor stores this as ImGui's clipboard user data.
class Harness {
public:
    Harness();
    ~Harness();
    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;

    // Runs one frame with `body` inside a full-size window, its cursor at
    // `origin`; what the widgets painted is in `painter.ops` afterwards.
    void frame(const std::function<void(tema::Ui&)>& body);

    // Reads the IO of whichever context is current; the constructor and frame make ctx_ current.
    ImGuiIO& io() { return ImGui::GetIO(); }
    ImGuiContext* context() { return ctx_; }

    RecordingPainter painter;
    // Screen position of the body's first widget; frame puts the cursor here.
    ImVec2 origin{20, 20};
    std::string clipboard;
    // Advanced by 1/60 each frame.
    double time = 0;

private:
    // The context that was current before construction, restored on destruction.
    ImGuiContext* previous_;
    ImGuiContext* ctx_;
};

}  // namespace ravlon_tema::testing
