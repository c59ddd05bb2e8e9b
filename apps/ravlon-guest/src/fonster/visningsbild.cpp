#include "fonster/visningsbild.hpp"

#include <system_error>

#include "ravlon_grund/log.hpp"
#include "ravlon_grund/fristaende.hpp"
#include "ravlon_view/nv12.hpp"

namespace ravlon_guest::visning {

namespace rlog = ravlon_grund::log;
namespace bs = ravlon_transport::bildsamlare;
namespace mt = ravlon_view::mottagning;
namespace nv12 = ravlon_view::nv12;

namespace {

constexpr const char* kTarget = "ravlon_guest::visning";
constexpr std::size_t kDecoderQueue = 8;

class LibavDecoder final : public mt::FrameDecoder {
public:
    explicit LibavDecoder(nv12::H264Decoder decoder) : decoder_(std::move(decoder)) {}
    nv12::VideoResult<std::optional<nv12::DecodedPicture>> decode(std::span<const std::uint8_t> unit, bool convert,
                                                                  nv12::Conversion conversion) override {
        return nv12::decode_frame(decoder_, unit, convert, std::move(conversion));
    }

private:
    nv12::H264Decoder decoder_;
};

}  // namespace

ViewState new_view_state() { return std::make_shared<ravlon_view::yta::SharedYta>(); }

void reset_view(const ViewState& view) { ravlon_view::yta::reset(*view); }

std::optional<ravlon_grund::Sender<bs::AssembledFrame>> start_decoder(ViewState view, ReplySink reply) {
    auto decoder = nv12::new_h264_decoder();
    if (!decoder) {
        LOG_WARN(kTarget, "kunde inte bygga avkodaren för teknikerns videobild",
                 rlog::field("err", decoder.error().display()));
        return std::nullopt;
    }
    auto [tx, rx] = ravlon_grund::bounded_queue<bs::AssembledFrame>(kDecoderQueue);
    try {
        auto body = [decoder = std::make_shared<LibavDecoder>(std::move(*decoder)), rx = std::move(rx),
                     view = std::move(view), reply = std::move(reply)]() mutable {
            mt::decode_thread_main(*decoder, std::move(rx), *view, [&reply](mt::ViewReply r) { reply(r); });
        };
        // The OS keeps the first 15 bytes of the name. Not joined: it owns
        // what it uses and ends when its frame queue closes.
        ravlon_grund::spawn_detached("visning-avkodning", std::move(body));
    } catch (const std::system_error& e) {
        LOG_WARN(kTarget, "kunde inte starta avkodningstråden", rlog::field("err", e.what()));
        return std::nullopt;
    }
    return std::move(tx);
}

std::optional<ravlon_grund::Sender<bs::AssembledFrame>> start_decoder(ViewState view,
                                                                      ravlon_grund::Sender<ViewReply> replies) {
    return start_decoder(std::move(view), ReplySink([replies = std::move(replies)](const ViewReply& r) mutable {
                             (void)replies.send(r);
                         }));
}

}  // namespace ravlon_guest::visning
