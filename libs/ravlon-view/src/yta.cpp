#include "ravlon_view/yta.hpp"

#include "ravlon_grund/log.hpp"

#include "ravlon_view/mottagning.hpp"

namespace ravlon_view::yta {

namespace {
constexpr const char* kTarget = "ravlon_view::yta";
namespace proto = ravlon_proto::proto;
namespace rlog = ravlon_grund::log;
}  // namespace

SharedYta::SharedYta()
    : reception_(
          std::make_unique<mottagning::Mottagning>(mottagning::new_reception(std::chrono::steady_clock::now()))) {}
SharedYta::~SharedYta() = default;

void SharedYta::replace_reception(std::unique_ptr<mottagning::Mottagning> fresh) { reception_ = std::move(fresh); }

void SharedYta::repaint() {
    RepaintTarget target;
    {
        auto guard = lock();
        target = yta_.repaint_target;
    }
    if (target) target();
}

void reset(SharedYta& shared) {
    {
        auto guard = shared.lock();
        Yta& y = shared.picture();
        RepaintTarget keep = std::move(y.repaint_target);
        const auto view_size = y.view_size;
        y = Yta{};
        y.repaint_target = std::move(keep);
        y.view_size = view_size;
    }
    auto fresh = std::make_unique<mottagning::Mottagning>(mottagning::new_reception(std::chrono::steady_clock::now()));
    auto guard = shared.lock_reception();
    shared.replace_reception(std::move(fresh));
}

void set_cursor_shape(SharedYta& shared, const proto::CursorUpdate& update) {
    {
        auto guard = shared.lock();
        Yta& y = shared.picture();
        std::visit(
            [&](const auto& u) {
                using T = std::decay_t<decltype(u)>;
                if constexpr (std::is_same_v<T, proto::cursor::Moved>) {
                    y.cursor_pos = CursorPos{u.x, u.y};
                } else if constexpr (std::is_same_v<T, proto::cursor::Hidden>) {
                    y.cursor_pos.reset();
                } else {
                    const bool sized =
                        u.width >= 1 && u.width <= kMaxCursorSide && u.height >= 1 && u.height <= kMaxCursorSide;
                    const std::uint64_t need = std::uint64_t{u.width} * u.height * 4;
                    if (!sized || u.rgba.size() < need) {
                        LOG_WARN(kTarget, "orimlig pekarform, kastas", rlog::field("width", u.width),
                                 rlog::field("height", u.height), rlog::field("bytes", u.rgba.size()));
                        return;
                    }
                    y.cursor_generation = y.cursor_shape ? y.cursor_generation + 1 : 1;
                    y.cursor_shape = CursorShape{u.width, u.height, u.hotspot_x, u.hotspot_y,
                                                 std::vector<std::uint8_t>(u.rgba.begin(), u.rgba.begin() + need)};
                }
            },
            update);
    }
    shared.repaint();
}

void publish_video(SharedYta& shared, std::shared_ptr<const VideoPicture> picture) {
    {
        auto guard = shared.lock();
        Yta& y = shared.picture();
        if (!picture || picture->source_width < 1 || picture->source_width > kMaxSide || picture->source_height < 1 ||
            picture->source_height > kMaxSide)
            return;
        y.width = picture->source_width;
        y.height = picture->source_height;
        y.canvas.clear();
        y.canvas.shrink_to_fit();
        y.video_picture = std::move(picture);
        y.full_upload = true;
        y.dirty_rects.clear();
        ++y.generation;
    }
    shared.repaint();
}

}  // namespace ravlon_view::yta
