// The 22 icons, drawn on a 24 × 24 grid scaled to the rectangle's width.
#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <numbers>
#include <vector>

#include "ravlon_tema/tema.hpp"

namespace ravlon_tema::tema {
namespace {

constexpr float kPi = std::numbers::pi_v<float>;

class Grid {
public:
    Grid(Painter& p, const Rect& r, Color c)
        : p_(p), origin_(r.min), u_(r.width() / 24), stroke_{std::max(2 * r.width() / 24, 1.4f), c}, color_(c) {}

    ImVec2 at(float x, float y) const { return ImVec2(origin_.x + x * u_, origin_.y + y * u_); }

    // Rounded-rectangle outline, radius in whole points.
    void R(float x0, float y0, float x1, float y1, float r) {
        p_.rect_stroke(Rect{at(x0, y0), at(x1, y1)}, whole(r * u_), stroke_);
    }
    void L(std::initializer_list<ImVec2> grid_points) { line(grid_points, false); }
    void P(std::initializer_list<ImVec2> grid_points) { line(grid_points, true); }
    void C(float cx, float cy, float r) { p_.circle(at(cx, cy), r * u_, stroke_); }
    void D(float cx, float cy, float r) { p_.disc(at(cx, cy), r * u_, color_); }
    void A(float cx, float cy, float r, float from, float to, int n) {
        std::vector<ImVec2> pts;
        arc(pts, cx, cy, r, from, to, n);
        p_.polyline(pts, false, stroke_);
    }
    void arc(std::vector<ImVec2>& pts, float cx, float cy, float r, float from, float to, int n) const {
        for (int i = 0; i <= n; ++i) {
            float a = from + (to - from) * static_cast<float>(i) / static_cast<float>(n);
            pts.push_back(at(cx + r * std::cos(a), cy + r * std::sin(a)));
        }
    }
    void open_path(const std::vector<ImVec2>& pts) { p_.polyline(pts, false, stroke_); }
    void filled(std::initializer_list<ImVec2> grid_points) {
        std::vector<ImVec2> pts;
        for (ImVec2 g : grid_points) pts.push_back(at(g.x, g.y));
        p_.convex_filled(pts, color_);
    }
    void square_filled(float x0, float y0, float x1, float y1, float r) {
        p_.rect_filled(Rect{at(x0, y0), at(x1, y1)}, whole(r * u_), color_);
    }

private:
    static float whole(float r) { return std::clamp(std::trunc(r), 0.0f, 255.0f); }
    void line(std::initializer_list<ImVec2> grid_points, bool closed) {
        std::vector<ImVec2> pts;
        for (ImVec2 g : grid_points) pts.push_back(at(g.x, g.y));
        p_.polyline(pts, closed, stroke_);
    }

    Painter& p_;
    ImVec2 origin_;
    float u_;
    Stroke stroke_;
    Color color_;
};

using V = ImVec2;

void shield(Grid& g) {
    g.P({V(12, 3), V(20, 6), V(20, 12), V(18.5f, 16.5f), V(12, 21), V(5.5f, 16.5f), V(4, 12), V(4, 6)});
}

}  // namespace

void paint_icon(Painter& painter, const Rect& rect, Icon which, Color color) {
    Grid g(painter, rect, color);
    switch (which) {
        case Icon::Lock: {
            g.R(5, 11, 19, 21, 2);
            std::vector<ImVec2> pts{g.at(8, 11)};
            g.arc(pts, 12, 7, 4, kPi, 2 * kPi, 12);
            pts.push_back(g.at(16, 11));
            g.open_path(pts);
            break;
        }
        case Icon::Eye: {
            std::vector<ImVec2> pts;
            for (int i = 0; i <= 32; ++i) {
                float a = static_cast<float>(i) * 2 * kPi / 32;
                pts.push_back(g.at(12 + 10 * std::cos(a), 12 + 6.5f * std::sin(a)));
            }
            painter.polyline(pts, true, Stroke{std::max(2 * rect.width() / 24, 1.4f), color});
            g.C(12, 12, 3);
            break;
        }
        case Icon::Mouse:
            g.R(6, 3, 18, 21, 6);
            g.L({V(12, 7), V(12, 11)});
            break;
        case Icon::Folder: g.P({V(3, 6), V(9, 6), V(11, 8), V(21, 8), V(21, 19), V(3, 19)}); break;
        case Icon::Clipboard:
            g.R(6, 5, 18, 21, 2);
            g.R(9, 3, 15, 7, 1);
            break;
        case Icon::Shield: shield(g); break;
        case Icon::Power:
            g.L({V(12, 3), V(12, 11)});
            g.A(12, 13, 8, -0.28f * kPi, 1.28f * kPi, 28);
            break;
        case Icon::Download:
            g.L({V(12, 4), V(12, 15)});
            g.L({V(7, 10), V(12, 15), V(17, 10)});
            g.L({V(5, 20), V(19, 20)});
            break;
        case Icon::Upload:
            g.L({V(12, 15), V(12, 4)});
            g.L({V(7, 9), V(12, 4), V(17, 9)});
            g.L({V(5, 20), V(19, 20)});
            break;
        case Icon::Document:
            g.P({V(5, 3), V(14, 3), V(19, 8), V(19, 21), V(5, 21)});
            g.L({V(14, 3), V(14, 8), V(19, 8)});
            break;
        case Icon::Check: g.L({V(5, 12.5f), V(10, 17), V(19, 7)}); break;
        case Icon::Alert:
            g.C(12, 12, 9);
            g.L({V(12, 7.5f), V(12, 13)});
            g.D(12, 16.5f, 1.3f);
            break;
        case Icon::Retry:
            g.A(12, 12, 8, -0.25f * kPi, 1.6f * kPi, 28);
            g.L({V(20, 4), V(20, 9), V(15, 9)});
            break;
        case Icon::Monitor:
            g.R(3, 4, 21, 16, 2);
            g.L({V(8, 20), V(16, 20)});
            g.L({V(12, 16), V(12, 20)});
            break;
        case Icon::Pause:
            g.L({V(9, 6), V(9, 18)});
            g.L({V(15, 6), V(15, 18)});
            break;
        case Icon::Play: g.filled({V(7, 4.5f), V(19.5f, 12), V(7, 19.5f)}); break;
        case Icon::Stop: g.square_filled(6, 6, 18, 18, 2); break;
        case Icon::Plus:
            g.L({V(12, 5), V(12, 19)});
            g.L({V(5, 12), V(19, 12)});
            break;
        case Icon::Copy:
            g.R(8, 8, 20, 20, 2);
            g.L({V(16, 8), V(16, 5), V(4, 5), V(4, 16), V(8, 16)});
            break;
        case Icon::Keyboard:
            g.R(2, 6, 22, 18, 2);
            for (float x : {6.0f, 10.0f, 14.0f, 18.0f}) g.D(x, 10, 1.1f);
            g.L({V(7, 14), V(17, 14)});
            break;
        case Icon::ShieldCross:
            shield(g);
            g.L({V(9.5f, 9.5f), V(14.5f, 14.5f)});
            g.L({V(14.5f, 9.5f), V(9.5f, 14.5f)});
            break;
        case Icon::ChevronDown: g.L({V(6, 9), V(12, 15), V(18, 9)}); break;
    }
}

}  // namespace ravlon_tema::tema
