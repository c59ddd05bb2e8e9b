#include "kund/overgang.hpp"

#include <thread>

#include <fmt/format.h>

#include "ravlon_grund/fristaende.hpp"
#include "ravlon_grund/log.hpp"
#include "ravlon_plattform/hjalparror.hpp"
#include "ravlon_plattform/maskinregister.hpp"
#include "ravlon_plattform/processer.hpp"
#include "ravlon_plattform/ror.hpp"
#include "ravlon_plattform/rorram.hpp"
#include "ravlon_proto/kod.hpp"
#include "ravlon_proto/ror.hpp"
#include "sakerhet.hpp"

namespace ravlon_guest::overgang {

namespace {

namespace rlog = ravlon_grund::log;
namespace ror = ravlon_plattform::ror;
namespace processer = ravlon_plattform::processer;
namespace proto = ravlon_proto::proto;
namespace rorram = ravlon_plattform::rorram;
namespace forhojning = ravlon_plattform::forhojning;
using ravlon_grund::Error;
using ravlon_grund::OwnedFd;

constexpr std::string_view kLogTarget = "ravlon_guest::overgang";

HandoverResult declined() { return {HandoverOutcome::Declined, std::nullopt}; }
HandoverResult failed(Error e) { return {HandoverOutcome::Failed, std::move(e)}; }

// Whether the client on `fd` is the started installer: that process, root,
// running this program's file. Anyone else must not see the record.
std::optional<std::string> refusal(int fd, std::int32_t installer, const std::string& own_image,
                                   HandoverSystem& system) {
    auto cred = ror::peer_credentials(fd);
    if (!cred) return cred.error().display();
    if (cred->pid != installer) return fmt::format("process {} är inte installationen ({})", cred->pid, installer);
    if (cred->uid != 0) return fmt::format("process {} kör inte som root (uid {})", cred->pid, cred->uid);
    auto image = system.image_of(cred->pid);
    if (!image) return image.error().display();
    if (*image != own_image)
        return fmt::format("process {} kör {}, inte {}", cred->pid, proto::hide_code_in_path(*image),
                           proto::hide_code_in_path(own_image));
    return std::nullopt;
}

// Ends the started installer once nobody waits for it any more: one that
// went on later would install a service that no session is handed to.
void end_installer(std::int32_t pid) {
    if (auto h = processer::ProcessHandle::open(pid)) (void)h->kill();
}

// Waits for the installer's connection while the installer lives, at most
// `bound`. A connection made before the wait counts; foreign clients are
// closed and the wait goes on.
Result<OwnedFd> wait_for_installer(int listener, std::int32_t installer, const std::string& own_image,
                                   HandoverSystem& system, std::chrono::milliseconds bound) {
    auto admit = [&](int fd) {
        auto why = refusal(fd, installer, own_image, system);
        if (why)
            LOG_WARN(kLogTarget, "en främmande process anslöt till installationsröret, kopplas ner",
                     rlog::field("varfor", *why));
        return !why;
    };
    auto waited = ror::wait_for_client(listener, bound, admit, installer);
    switch (waited.end) {
        case ror::ClientWaitEnd::Connected: return std::move(waited.fd);
        case ror::ClientWaitEnd::Failed: return ravlon_grund::fail("{}: {}", kNeverConnected, waited.error);
        case ror::ClientWaitEnd::TimedOut:
        case ror::ClientWaitEnd::ProcessGone: break;
    }
    return ravlon_grund::fail(std::string(kNeverConnected));
}

Result<void> send_record(int fd, const reboot::Aterkomst& record, std::chrono::milliseconds bound) {
    const proto::Bytes body = reboot::encode_aterkomst(record);
    if (body.size() > proto::kInstallerCeiling)
        return ravlon_grund::fail("kunde inte koda återkomsten: {} byte är för stort", body.size());
    const auto length = proto::length_prefix(static_cast<std::uint32_t>(body.size()));
    auto io_error = [](const rorram::IoResult& r, std::string_view what) {
        return tl::unexpected(Error(rorram::io_text(r)).context(std::string(what)));
    };
    if (auto r = rorram::write_all(fd, length, bound); !r) return io_error(r, "kunde inte skriva längden");
    if (auto r = rorram::write_all(fd, body, bound); !r) return io_error(r, "kunde inte skriva återkomsten");
    return {};
}

// The installer's answer: success once the service runs, its error otherwise.
// An installer that has not answered within `bound` is ended.
Result<void> await_answer(int fd, std::int32_t installer, std::chrono::milliseconds bound) {
    rorram::ReadFrame f = rorram::read_frame(fd, kAnswerCeiling, rorram::FrameWaits{bound, bound});
    switch (f.status) {
        case rorram::FrameStatus::Frame:
            if (f.body.empty()) return {};
            return tl::unexpected(
                Error(std::string(f.body.begin(), f.body.end())).context("installationen misslyckades"));
        case rorram::FrameStatus::TimedOut:
            end_installer(installer);
            return ravlon_grund::fail("installationen svarade inte i tid");
        case rorram::FrameStatus::TooLong:
        case rorram::FrameStatus::Closed:
        case rorram::FrameStatus::Failed: break;
    }
    return ravlon_grund::fail("installationen avbröts utan att bekräfta tjänsten");
}

class SystemHandover final : public HandoverSystem {
public:
    explicit SystemHandover(std::unique_ptr<ravlon_plattform::forhojning::ElevationPrompt> prompt)
        : prompt_(std::move(prompt)) {}
    std::optional<std::uint32_t> enable_lua() override {
        namespace reg = ravlon_plattform::maskinregister;
        // Unreadable for an ordinary user: counts as switched on.
        auto v = reg::Registry().read(reg::kPolicyKey, "EnableLUA");
        if (!v || !*v) return std::nullopt;
        if (const auto* d = std::get_if<std::uint32_t>(&**v)) return *d;
        return std::nullopt;
    }
    bool is_admin() override { return sakerhet::is_user_admin(); }
    std::int32_t own_pid() override { return static_cast<std::int32_t>(processer::own_pid()); }
    Result<std::string> unguessable_part() override { return ror::unguessable_part(); }
    Result<std::string> own_path() override { return ravlon_plattform::hjalparror::executable_of(own_pid()); }
    forhojning::StartOutcome run_elevated(const std::string& program, const std::vector<std::string>& args) override {
        return prompt_->run_elevated(program, args);
    }
    Result<std::string> image_of(std::int32_t pid) override { return ravlon_plattform::hjalparror::executable_of(pid); }
    void reap(std::int32_t pid) override {
        // Not joined, but counted: it owns only the child's id and ends with
        // the child; the hand-over does not wait for the installer to end.
        ravlon_grund::spawn_detached("overgang-skordar", [pid] { ravlon_plattform::forhojning::wait_for_child(pid); });
    }

private:
    std::unique_ptr<ravlon_plattform::forhojning::ElevationPrompt> prompt_;
};

}  // namespace

std::string install_pipe_name(std::int32_t pid, std::string_view unguessable) {
    return fmt::format(R"(\\.\pipe\ravlon-installera-{}-{})", unguessable, pid);
}

std::unique_ptr<HandoverSystem> system_handover_system(
    std::unique_ptr<ravlon_plattform::forhojning::ElevationPrompt> prompt) {
    return std::make_unique<SystemHandover>(std::move(prompt));
}

HandoverResult elevate_for_install(const reboot::Aterkomst& record, HandoverSystem& system, const Bounds& bounds) {
    const auto lua = system.enable_lua();
    if (lua && *lua == 0 && !system.is_admin()) return failed(Error(std::string(kUacOffText)));

    auto unguessable = system.unguessable_part();
    if (!unguessable) return failed(std::move(unguessable.error()));
    const std::string pipe = install_pipe_name(system.own_pid(), *unguessable);
    // One waiting connection: the installer's. The name has one holder only.
    auto listener = ror::listen_pipe(pipe, ror::Creator::User, 1);
    if (!listener) return failed(Error(fmt::format("CreateNamedPipeW misslyckades: {}", listener.error().display())));

    // Without its own file the installer cannot be started: that is no answer of the customer's.
    auto own = system.own_path();
    if (!own) return failed(std::move(own.error()).context(std::string(kNotStarted)));

    LOG_INFO(kLogTarget, "begär förhöjda rättigheter för installationen");
    auto installer = system.run_elevated(*own, {"--installera", pipe});
    if (std::holds_alternative<forhojning::Declined>(installer)) {
        LOG_INFO(kLogTarget, "UAC-rutan för installationen avvisades eller kunde inte visas");
        return declined();
    }
    if (auto* not_started = std::get_if<forhojning::NotStarted>(&installer))
        return failed(std::move(not_started->error).context(std::string(kNotStarted)));
    const std::int32_t pid = std::get<forhojning::Started>(installer).pid;
    // From here the started process is collected whatever happens; a customer
    // process that ends after the hand-over leaves that to the system.
    struct Reaper {
        HandoverSystem& system;
        std::int32_t pid;
        ~Reaper() { system.reap(pid); }
    } reaper{system, pid};

    auto client = wait_for_installer(listener->get(), pid, *own, system, bounds.connect);
    listener->reset();
    if (!client) {
        end_installer(pid);
        return failed(std::move(client.error()));
    }
    if (auto sent = send_record(client->get(), record, bounds.connect); !sent) return failed(std::move(sent.error()));
    LOG_INFO(kLogTarget, "skickade återkomsten till installationen");
    if (auto answer = await_answer(client->get(), pid, bounds.answer); !answer)
        return failed(std::move(answer.error()));
    LOG_INFO(kLogTarget, "installationen bekräftade att tjänsten kör");
    return {HandoverOutcome::HandedOver, std::nullopt};
}

}  // namespace ravlon_guest::overgang
