#include "ravlon_update/lib.hpp"

#include <fmt/format.h>

#include "ravlon_grund/blanksteg.hpp"
#include "ravlon_grund/log.hpp"
#include "ravlon_plattform/programfil.hpp"
#include "ravlon_plattform/sokvag.hpp"
#include "ravlon_proto/kod.hpp"

#include "ravlon_update/install.hpp"
#include "ravlon_update/version.hpp"

namespace ravlon_update {
namespace {

using ravlon_grund::log::field;

constexpr std::string_view kTarget = "ravlon_update";
// Log target for the download and file-check steps; the other steps log under kTarget.
constexpr std::string_view kInstallTarget = "ravlon_update::install";

// Alternative meaning "nothing to do", kept apart from UpdateError: fetch returns it for an
// allowed 404, check_for_update for no manifest or no newer version.
struct NothingToDo {};

// The customer's copy of the program may carry the session code in its name.
std::string shown(const std::filesystem::path& path) { return ravlon_proto::proto::hide_code_in_path(path.string()); }

// Removes one trailing slash so that appending "/name" gives a single separator: base "srv/"
// becomes "srv", and "srv//" only becomes "srv/".
std::string base_of(const UpdateConfig& config) {
    std::string base = config.base_url;
    if (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

// One GET with a cap: the body, none when there is nothing (404 where
// `absent_ok`), or the failure.
struct Fetched {
    std::variant<std::vector<std::uint8_t>, NothingToDo, UpdateError> value;
};

// Each caller passes its own limit plus one as the cap and checks the length itself afterwards
// (verify_manifest for the manifest and signature, check_body for the file).
Fetched fetch(install::HttpClient& client, const std::string& url, std::size_t cap, bool absent_ok) {
    auto got = client.get(url, cap);
    // A transport failure is a Network error, which LevelOf logs only at Info.
    if (auto* failure = std::get_if<install::NetworkFailure>(&got)) return {error::Network{failure->text}};
    auto& response = std::get<install::Response>(got);
    // A 404 counts as "nothing" only when the caller allows it; otherwise it falls through to the
    // status check and becomes Unexpected.
    if (response.status == 404 && absent_ok) return {NothingToDo{}};
    // Anything outside 2xx, redirects included, is reported with its status and URL.
    if (response.status < 200 || response.status > 299)
        return {error::Unexpected{fmt::format("HTTP-status {} för {}", response.status, url)}};
    return {std::move(response.body)};
}

// Builds a client from the given timeout plus the config's version and stop; a failure to build is
// reported as a Network error. The caller keeps the returned variant alive while it uses the
// client through a reference.
std::variant<std::unique_ptr<install::HttpClient>, UpdateError> client_for(std::chrono::milliseconds timeout,
                                                                           const UpdateConfig& config) {
    auto made = install::http_client(timeout, config.version, config.stop);
    if (auto* failure = std::get_if<install::NetworkFailure>(&made)) return error::Network{failure->text};
    return std::move(std::get<std::unique_ptr<install::HttpClient>>(made));
}

std::variant<NothingToDo, manifest::Manifest, UpdateError> check_for_update(const UpdateConfig& config) {
    // Without a public key nothing is fetched at all.
    if (!config.public_key) return error::NoKey{};
    auto client = client_for(config.manifest_timeout, config);
    if (auto* e = std::get_if<UpdateError>(&client)) return std::move(*e);
    auto& http = *std::get<std::unique_ptr<install::HttpClient>>(client);

    const std::string manifest_url = base_of(config) + "/" + config.program + ".json";
    // A 404 on the manifest means nothing is published yet and is not an error.
    auto body = fetch(http, manifest_url, manifest::kMaxManifestBytes + 1, true);
    if (std::holds_alternative<NothingToDo>(body.value)) {
        LOG_DEBUG(kTarget, "inget manifest publicerat än", field("program", config.program));
        return NothingToDo{};
    }
    if (auto* e = std::get_if<UpdateError>(&body.value)) return std::move(*e);
    // The signature lives at the manifest URL plus ".sig"; here a 404 is an error, since a
    // published manifest must be signed.
    auto sig = fetch(http, manifest_url + ".sig", manifest::kSignatureBytes + 1, false);
    if (auto* e = std::get_if<UpdateError>(&sig.value)) return std::move(*e);

    const auto& bytes = std::get<std::vector<std::uint8_t>>(body.value);
    const auto& signature = std::get<std::vector<std::uint8_t>>(sig.value);
    // verify_manifest checks the signature, the program name, the file name, the digest's form and
    // the expiry before any field is used.
    auto checked = manifest::verify_manifest(bytes, *config.public_key, signature, config.program);
    if (auto* e = std::get_if<manifest::ManifestError>(&checked)) return error::Manifest{std::move(*e)};
    auto& m = std::get<manifest::Manifest>(checked);
    // Only a version that version::is_newer ranks above the running one is acted on; an equal or
    // older one ends quietly.
    if (!version::is_newer(m.version, config.version)) {
        LOG_DEBUG(kTarget, "redan senaste versionen", field("version", config.version));
        return NothingToDo{};
    }
    LOG_INFO(kTarget, "ny version tillgänglig", field("from", config.version), field("to", m.version));
    return std::move(m);
}

// Case is folded for ASCII letters only, so a digest published as "AB12" matches "ab12"; other
// bytes must be equal as they are.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// The body's length and hash against the signed manifest.
std::optional<UpdateError> check_body(const manifest::Manifest& m, const std::vector<std::uint8_t>& body) {
    // The length is compared before the more costly hash.
    if (body.size() != m.size) {
        LOG_WARN(kInstallTarget, "den hämtade filen har fel storlek", field("fick", body.size()),
                 field("vantade", m.size));
        return error::Mismatch{};
    }
    const std::string actual = install::sha256_hex(body);
    // Surrounding whitespace in the manifest's digest is trimmed before comparing.
    const auto expected = ravlon_grund::blanksteg::trim(m.sha256);
    if (!equal_ignoring_ascii_case(actual, expected)) {
        LOG_WARN(kInstallTarget, "kontrollsumman stämmer inte", field("faktisk", actual), field("vantade", expected));
        return error::Mismatch{};
    }
    return std::nullopt;
}

// The executable's detached signature; empty when none is published.
std::variant<std::vector<std::uint8_t>, UpdateError> fetch_signer_file(install::HttpClient& http,
                                                                       const std::string& url) {
    // A 404 yields an empty vector, which is still handed to check_signer; any other failure is
    // returned.
    auto got = fetch(http, url, install::kMaxSignerFileBytes + 1, true);
    if (std::holds_alternative<NothingToDo>(got.value)) return std::vector<std::uint8_t>{};
    if (auto* e = std::get_if<UpdateError>(&got.value)) return std::move(*e);
    return std::move(std::get<std::vector<std::uint8_t>>(got.value));
}

// The new version as saved: its name, and the file itself held open, so that
// what was checked is what is started, whoever can write its folder.
struct Saved {
    std::filesystem::path path;
    // Descriptor of the written file, kept open until start_new_version starts the program from
    // it.
    ravlon_grund::OwnedFd file;
};

std::variant<Saved, UpdateError> download_and_check(const UpdateConfig& config, const manifest::Manifest& m,
                                                    Host& host) {
    // The declared size is checked before any connection, which also keeps the size_t cast and the
    // "+ 1" cap below in range.
    if (m.size > kMaxFileBytes) return error::TooLarge{m.size};
    auto client = client_for(config.file_timeout, config);
    if (auto* e = std::get_if<UpdateError>(&client)) return std::move(*e);
    auto& http = *std::get<std::unique_ptr<install::HttpClient>>(client);

    // m.file has passed file_name_ok (letters, digits, '.', '_', '-', ending ".exe", no ".."), so
    // it cannot climb out of the base URL here or out of the program's folder below.
    const std::string url = base_of(config) + "/" + m.file;
    auto got = fetch(http, url, static_cast<std::size_t>(m.size) + 1, false);
    if (auto* e = std::get_if<UpdateError>(&got.value)) return std::move(*e);
    const auto& body = std::get<std::vector<std::uint8_t>>(got.value);
    if (auto e = check_body(m, body)) return std::move(*e);

    std::vector<std::uint8_t> signer_file;
    // The ".p7s" file is fetched only when a signer is configured.
    if (config.signer) {
        auto sig = fetch_signer_file(http, url + ".p7s");
        if (auto* e = std::get_if<UpdateError>(&sig)) return std::move(*e);
        signer_file = std::move(std::get<std::vector<std::uint8_t>>(sig));
    }

    const auto running = host.program_file();
    if (!running) return error::Replace{"kunde inte läsa programmets sökväg"};
    if (!running->has_parent_path()) return error::Replace{"kunde inte hitta programkatalogen"};
    // Saved beside the running program under a temporary suffix: "app.exe" becomes
    // "<dir>/app.exe.ny".
    const std::filesystem::path saved = running->parent_path() / (m.file + ".ny");
    auto held = ravlon_plattform::programfil::write_executable(saved, body);
    if (!held) return error::Replace{held.error().display()};
    // The checks read the held file: the bytes that will run.
    auto content = ravlon_plattform::programfil::read_whole(held->get(), static_cast<std::size_t>(m.size));
    if (!content) return error::Replace{content.error().display()};
    // Differing bytes remove the file and count as Mismatch, like a bad hash.
    if (*content != body) {
        ravlon_plattform::programfil::remove_quietly(saved);
        return error::Mismatch{};
    }
    if (config.signer) {
        if (auto reason = install::check_signer(std::span<const std::uint8_t>(*content), signer_file, *config.signer)) {
            ravlon_plattform::programfil::remove_quietly(saved);
            return error::NotSigned{std::move(*reason)};
        }
    }
    LOG_INFO(kInstallTarget, "ny version hämtad och kontrollerad", field("version", m.version),
             field("path", shown(saved)));
    // The descriptor moves into the result so it stays open for start_new_version.
    return Saved{saved, std::move(*held)};
}

// Puts the saved file under its final name, starts it and ends this process;
// an error when that could not be done.
std::optional<UpdateError> start_new_version(const Saved& checked, const std::filesystem::path& running, Host& host) {
    const std::filesystem::path& saved = checked.path;
    std::filesystem::path target = saved;
    // Drops the ".ny" only from a name like "app.exe.ny", giving "<dir>/app.exe"; any other name
    // is started as saved, with no rename.
    if (saved.extension() == ".ny" && saved.stem().extension() == ".exe") target = saved.parent_path() / saved.stem();
    if (target != saved) {
        // Replaces any existing file of the target name.
        if (auto r = ravlon_plattform::programfil::rename_replacing(saved, target); !r)
            return error::Replace{r.error().display()};
    }
    // The program is started from the held descriptor, with the running path after
    // "--befordra-till" so that promote_new_version in the new process knows which file to
    // overwrite.
    if (auto r = host.start(checked.file.get(), target, {"--befordra-till", running.string()}, target.parent_path());
        !r)
        return error::Replace{fmt::format("den nya versionen ligger som {} men kunde inte startas ({})", shown(target),
                                          r.error().display())};
    host.end_process();
    // Reached only if end_process returns.
    return std::nullopt;
}

// The level a failure is logged at: refusals by a check are errors, an
// unreachable server is routine.
struct LevelOf {
    // Network failures are routine (Info); Manifest, Mismatch and NotSigned are check refusals
    // (Error); Unexpected, NoKey, TooLarge and Replace fall to the template and log as Warn.
    ravlon_grund::log::Level operator()(const error::Network&) const { return ravlon_grund::log::Level::Info; }
    ravlon_grund::log::Level operator()(const error::Manifest&) const { return ravlon_grund::log::Level::Error; }
    ravlon_grund::log::Level operator()(const error::Mismatch&) const { return ravlon_grund::log::Level::Error; }
    ravlon_grund::log::Level operator()(const error::NotSigned&) const { return ravlon_grund::log::Level::Error; }
    template <typename Other>
    ravlon_grund::log::Level operator()(const Other&) const {
        return ravlon_grund::log::Level::Warn;
    }
};

}  // namespace

// Only text of exactly 64 characters, two hex digits per key byte, is decoded; parse_public_key
// then checks the digits and the decoded length.
std::optional<manifest::PublicKey> public_key_from_setting(std::string_view text) {
    if (text.size() != 64) return std::nullopt;
    return manifest::parse_public_key(text);
}

std::string update_error_display(const UpdateError& e) {
    struct Visitor {
        std::string operator()(const error::Network& x) const {
            return fmt::format("kunde inte nå uppdateringsservern: {}", x.text);
        }
        std::string operator()(const error::Unexpected& x) const {
            return fmt::format("servern svarade oväntat: {}", x.text);
        }
        std::string operator()(const error::Manifest& x) const {
            return fmt::format("manifestet duger inte: {}", manifest::manifest_error_display(x.error));
        }
        std::string operator()(const error::NoKey&) const {
            return "klienten har ingen publik nyckel inbakad -- uppdateringen är avstängd";
        }
        std::string operator()(const error::Mismatch&) const {
            return "den hämtade filen stämmer inte med det signerade manifestet";
        }
        std::string operator()(const error::TooLarge& x) const {
            return fmt::format("filen är {} byte, vilket är mer än vi hämtar", x.size);
        }
        std::string operator()(const error::NotSigned& x) const {
            return fmt::format("den nedladdade filen är inte signerad av oss: {}", x.reason);
        }
        std::string operator()(const error::Replace& x) const {
            return fmt::format("kunde inte byta ut programfilen: {}", x.text);
        }
    };
    return std::visit(Visitor{}, e);
}

void log_update_outcome(const UpdateError& e) {
    const std::string text = update_error_display(e);
    // The default branch handles Warn, the level the template in LevelOf gives every other error.
    switch (std::visit(LevelOf{}, e)) {
        case ravlon_grund::log::Level::Info:
            LOG_INFO(kTarget, "nådde inte uppdateringsservern, hoppar över", field("err", text));
            break;
        case ravlon_grund::log::Level::Error:
            LOG_ERROR(kTarget, "uppdateringen avvisades av en säkerhetskontroll", field("err", text));
            break;
        default: LOG_WARN(kTarget, "uppdateringen misslyckades", field("err", text)); break;
    }
}

// Default Host behaviour, delegating to the platform layer.
std::optional<std::filesystem::path> Host::program_file() { return ravlon_plattform::sokvag::program_file(); }

ravlon_grund::Result<void> Host::start(int program_fd, const std::filesystem::path& program,
                                       const std::vector<std::string>& args, const std::filesystem::path& working_dir) {
    return ravlon_plattform::programfil::start_detached(program_fd, program, args, working_dir);
}

// Ends the process at once with exit code 0.
void Host::end_process() { ravlon_plattform::programfil::end_process_now(0); }

void run_update(const UpdateConfig& config, WindowGate& gate, Host& host) {
    // Skips all network work while the customer already has a code.
    if (gate.customer_has_code()) {
        LOG_DEBUG(kTarget, "kunden har redan en kod -- hoppar över uppdateringen");
        return;
    }
    auto checked = check_for_update(config);
    if (auto* e = std::get_if<UpdateError>(&checked)) {
        log_update_outcome(*e);
        // Each failure path after this point reports to the gate; NothingToDo returns without
        // doing so.
        gate.set_update_state();
        return;
    }
    if (std::holds_alternative<NothingToDo>(checked)) return;
    const auto& m = std::get<manifest::Manifest>(checked);

    // The gate may refuse if a code was entered during the check; then nothing is downloaded.
    if (!gate.begin_updating(m.version)) {
        LOG_INFO(kTarget, "kunden knappade in en kod -- uppdateringen får vänta");
        return;
    }
    LOG_INFO(kTarget, "hämtar ny version", field("version", m.version));

    auto saved = download_and_check(config, m, host);
    if (auto* e = std::get_if<UpdateError>(&saved)) {
        log_update_outcome(*e);
        gate.set_update_state();
        return;
    }
    // Asked again because the download may take long enough for a customer to start meanwhile; the
    // checked file stays on disk.
    if (gate.customer_has_code()) {
        LOG_INFO(kTarget, "kunden är igång -- uppdateringen tas nästa gång");
        gate.set_update_state();
        return;
    }
    const auto running = host.program_file();
    if (!running) {
        LOG_WARN(kTarget, "vet inte vilken fil som ska ersättas -- hoppar över");
        gate.set_update_state();
        return;
    }
    LOG_INFO(kTarget, "startar den nya versionen", field("version", m.version), field("ersatter", shown(*running)));
    // On success the process ends inside start_new_version, so only a failure comes back here.
    const auto failed = start_new_version(std::get<Saved>(saved), *running, host);
    if (!failed) return;
    LOG_WARN(kTarget, "kunde inte starta den nya versionen", field("err", update_error_display(*failed)));
    gate.set_update_state();
}

void promote_new_version(std::span<const std::string> args, Host& host) {
    std::optional<std::filesystem::path> target;
    // The first "--befordra-till" followed by a value wins; a flag in the last position has no
    // value and is ignored.
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "--befordra-till") {
            target = args[i + 1];
            break;
        }
    if (!target) return;
    const auto running = host.program_file();
    if (!running) {
        LOG_WARN(kTarget, "kunde inte skriva kundens fil", field("err", "kunde inte läsa programmets sökväg"),
                 field("mal", shown(*target)));
        return;
    }
    // When the new build already runs under the customer's path there is nothing to copy.
    if (*running == *target) {
        LOG_INFO(kTarget, "kundens fil är uppdaterad", field("mal", shown(*target)));
        return;
    }
    // Otherwise the running build, e.g. "<dir>/app.exe", is copied over the path it was given,
    // such as a copy whose name carries the session code.
    if (auto r = ravlon_plattform::programfil::copy_over(*running, *target); !r) {
        LOG_WARN(kTarget, "kunde inte skriva kundens fil", field("err", r.error().display()),
                 field("mal", shown(*target)));
        return;
    }
    LOG_INFO(kTarget, "befordrade den nya versionen till kundens fil", field("fran", shown(*running)),
             field("till", shown(*target)));
    LOG_INFO(kTarget, "kundens fil är uppdaterad", field("mal", shown(*target)));
}

}  // namespace ravlon_update
