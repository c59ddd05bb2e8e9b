#include "ravlon_tema/malare.hpp"

#include <algorithm>
#include <utility>

#include <imgui_internal.h>

namespace ravlon_tema::tema {
namespace {
// The window's thread is the only one that paints.
thread_local std::optional<double> pending_repaint;
}  // namespace

void request_repaint(double after_seconds) {
    after_seconds = std::max(after_seconds, 0.0);
    if (!pending_repaint || after_seconds < *pending_repaint) pending_repaint = after_seconds;
}

std::optional<double> take_repaint_request() { return std::exchange(pending_repaint, std::nullopt); }

DrawListPainter DrawListPainter::window() { return DrawListPainter(ImGui::GetWindowDrawList()); }

void DrawListPainter::rect_filled(const Rect& r, float radius, Color c) {
    list_->AddRectFilled(r.min, r.max, c.packed(), radius);
}

void DrawListPainter::rect_stroke(const Rect& r, float radius, Stroke s) {
    list_->AddRect(r.min, r.max, s.color.packed(), radius, 0, s.width);
}

void DrawListPainter::circle(ImVec2 center, float radius, Stroke s) {
    list_->AddCircle(center, radius, s.color.packed(), 0, s.width);
}

void DrawListPainter::disc(ImVec2 center, float radius, Color c) { list_->AddCircleFilled(center, radius, c.packed()); }

void DrawListPainter::polyline(std::span<const ImVec2> points, bool closed, Stroke s) {
    list_->AddPolyline(points.data(), static_cast<int>(points.size()), s.color.packed(),
                       closed ? ImDrawFlags_Closed : ImDrawFlags_None, s.width);
}

void DrawListPainter::convex_filled(std::span<const ImVec2> points, Color c) {
    list_->AddConvexPolyFilled(points.data(), static_cast<int>(points.size()), c.packed());
}

void DrawListPainter::text(ImVec2 pos, Font font, Color c, std::string_view text, float wrap_width) {
    list_->AddText(find_font(font), font.size, pos, c.packed(), text.data(), text.data() + text.size(), wrap_width);
}

}  // namespace ravlon_tema::tema
