/*
 * Stores and reads the return record, the session's server, reconnect key, code, granted consents
 * and optional last-connected time, as a text file of one field per line. check_storable checks
 * every write so that write_aterkomst produces text that parse_aterkomst reads back to the same
 * fields. The root-owned copy in the protected directory is read by read_return_record, which only
 * accepts a file owned by the effective user. The customer's copy beside the program is written by
 * prepare_for_restart together with a run-once autostart entry for "--efter-omstart".
 * read_customer_return_file reads that copy once and removes it, and clear_restart_markers or
 * consume_run_once remove the traces.
 */
#include "aterkomst.hpp"

#include <array>
#include <charconv>
#include <system_error>

#include <fmt/format.h>

#include "ravlon_grund/blanksteg.hpp"
#include "ravlon_grund/klocka.hpp"
#include "ravlon_grund/log.hpp"
#include "ravlon_plattform/engangsstart.hpp"
#include "ravlon_plattform/fil.hpp"
#include "ravlon_plattform/skyddad.hpp"
#include "ravlon_plattform/sokvag.hpp"
#include "ravlon_proto/wire.hpp"
#include "ravlon_transport/signaling/signaling.hpp"
#include "reboot.hpp"
#include "sakerhet.hpp"

RAVLON_WIRE_INSTANCE(ravlon_guest::reboot::Aterkomst);

namespace ravlon_guest::reboot {

namespace {

namespace rlog = ravlon_grund::log;
namespace skyddad = ravlon_plattform::skyddad;
namespace proto = ravlon_proto::proto;
constexpr std::string_view kLogTarget = "ravlon_guest::reboot";

// Indexed by the numeric value of ConsentKind, so the order must follow the enum; consent_name's
// .at throws std::out_of_range for a value past the sixth, and the names are the file's text, so
// renaming one makes older files lose that consent.
constexpr std::array<std::string_view, 6> kConsentNames = {"skärm", "styrning", "urklipp",
                                                           "filer", "omstart",  "får starta om"};

using ravlon_grund::blanksteg::trim;

// Accepts only decimal digits after trimming and one optional '+': "+42" gives 42, while "", "-1"
// and "4x" give none; a number above the uint64 range fails in from_chars and gives none.
std::optional<std::uint64_t> parse_time(std::string_view s) {
    s = trim(s);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    for (char c : s)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// Log form only, for example "[A, B]", with each consent's enum name from variant_names rather
// than its file name.
std::string granted_form(const std::vector<ConsentKind>& granted) {
    std::string out = "[";
    for (std::size_t i = 0; i < granted.size(); ++i) {
        if (i) out += ", ";
        out += variant_names(ConsentKind{})[static_cast<std::size_t>(granted[i])];
    }
    return out + "]";
}

// A text that stands as one whole line: no control character that could end
// it or hide in it, and no white space at its ends, which reading trims.
bool one_line(std::string_view text) {
    // Empty text fails too, which parse_aterkomst would reject anyway for the three required
    // lines.
    if (text.empty() || text != trim(text)) return false;
    for (const unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return false;
    return true;
}

}  // namespace

// A newline in server or code would shift every later line, and ends that reading trims would come
// back changed, so these are refused before anything is written.
Result<void> check_storable(const Aterkomst& r) {
    if (!one_line(r.server)) return ravlon_grund::fail("återkomstens server går inte att spara som en rad");
    if (!ravlon_transport::signaling::is_token(r.reconnect_key))
        return ravlon_grund::fail("återkomstens nyckel är ingen token");
    if (!one_line(r.code)) return ravlon_grund::fail("återkomstens kod går inte att spara som en rad");
    return {};
}

std::string debug_form(const Aterkomst& r) { return proto::debug_form(r); }

proto::Bytes encode_aterkomst(const Aterkomst& record) { return proto::encode(record); }

proto::Decoded<Aterkomst> decode_aterkomst(std::span<const std::uint8_t> bytes) {
    return proto::decode<Aterkomst>(bytes);
}

std::string_view consent_name(ConsentKind kind) { return kConsentNames.at(static_cast<std::size_t>(kind)); }

std::optional<ConsentKind> parse_consent_name(std::string_view piece) {
    piece = trim(piece);
    for (std::size_t i = 0; i < kConsentNames.size(); ++i)
        if (piece == kConsentNames[i]) return static_cast<ConsentKind>(i);
    return std::nullopt;
}

// Server "s", key "k", code "c" and two granted consents give "s\nk\nc\nskärm,filer\n", plus
// "42\n" when the time is 42; the consent line is written even when empty, so the time always
// stays on the fifth line.
std::string write_aterkomst(const Aterkomst& r) {
    std::string out;
    out += r.server + "\n" + r.reconnect_key + "\n" + r.code + "\n";
    for (std::size_t i = 0; i < r.granted.size(); ++i) {
        if (i) out += ",";
        out += consent_name(r.granted[i]);
    }
    out += "\n";
    if (r.senast_ansluten) out += std::to_string(*r.senast_ansluten) + "\n";
    return out;
}

// A final "\n" adds no empty line, because the loop stops once the text is used up; "s\nk\nc\n"
// gives three lines, no consents and no time.
std::optional<Aterkomst> parse_aterkomst(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto nl = text.find('\n');
        auto line = text.substr(0, nl);
        // Drops the '\r' of CRLF line ends only on lines that a newline follows.
        if (!line.empty() && line.back() == '\r' && nl != std::string_view::npos) line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    // A record with fewer than three lines, or with an empty server, key or code after trimming,
    // is refused as a whole.
    if (lines.size() < 3) return std::nullopt;
    Aterkomst r;
    r.server = std::string(trim(lines[0]));
    r.reconnect_key = std::string(trim(lines[1]));
    r.code = std::string(trim(lines[2]));
    if (r.server.empty() || r.reconnect_key.empty() || r.code.empty()) return std::nullopt;
    // Unknown or empty consent names are skipped rather than failing the record, so an empty
    // consent line gives no consents.
    if (lines.size() > 3) {
        std::string_view rest = lines[3];
        for (;;) {
            auto comma = rest.find(',');
            if (auto kind = parse_consent_name(rest.substr(0, comma))) r.granted.push_back(*kind);
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    // A time line that does not parse leaves the time unset but keeps the record.
    if (lines.size() > 4) r.senast_ansluten = parse_time(lines[4]);
    LOG_INFO(kLogTarget, "hittade en sparad återkomst", rlog::field("granted", granted_form(r.granted)),
             rlog::field("senast_ansluten",
                         r.senast_ansluten ? fmt::format("Some({})", *r.senast_ansluten) : std::string("None")));
    return r;
}

std::uint64_t unix_now() { return ravlon_grund::real_clock().unix_now(); }

Result<void> write_private_file(const std::filesystem::path& path, std::string_view text) {
    return ravlon_plattform::fil::write_private_file(path, text);
}

Result<void> write_return_record_file(const std::filesystem::path& path, const Aterkomst& record) {
    if (auto ok = check_storable(record); !ok)
        return tl::unexpected(std::move(ok.error()).context(fmt::format("kunde inte skriva {}", path.string())));
    if (auto r = skyddad::replace_file(path, write_aterkomst(record), 0600); !r)
        return ravlon_grund::fail("kunde inte skriva {}: {}", path.string(), skyddad::error_text(r.error()));
    return {};
}

std::optional<Aterkomst> read_return_record(const std::filesystem::path& path) {
    auto refuse = [&](std::string why) -> std::optional<Aterkomst> {
        LOG_WARN(kLogTarget, "kunde inte läsa återkomstfilen", rlog::field("fil", path.string()),
                 rlog::field("err", why));
        return std::nullopt;
    };
    auto file = skyddad::open_regular(path);
    if (!file) return refuse(skyddad::error_text(file.error()));
    // Only this process's user could have written our record; root's file
    // in the protected directory cannot be planted by anyone else.
    if (file->status.uid != skyddad::effective_uid())
        return refuse(fmt::format("filen ägs av uid {}", file->status.uid));
    // Reading stops at kMaxRecordBytes, so an oversized file cannot be read into memory whole.
    auto text = skyddad::read_all(*file, kMaxRecordBytes);
    if (!text) return refuse(skyddad::error_text(text.error()));
    auto record = parse_aterkomst(*text);
    if (!record)
        LOG_WARN(kLogTarget, "återkomstfilen gick inte att tolka", rlog::field("fil", path.string()),
                 rlog::field("langd", static_cast<std::uint64_t>(text->size())));
    return record;
}

std::optional<Aterkomst> read_customer_return_file(const std::filesystem::path& path) {
    auto there = skyddad::status_of(path);
    // A missing file, or one whose status cannot be read, returns none without logging or removing
    // anything.
    if (!there || !*there) return std::nullopt;
    auto throw_away = [&](std::string owner) -> std::optional<Aterkomst> {
        LOG_WARN(kLogTarget, "återkomstfilen ägs inte av kunden, kastas", rlog::field("agare", owner));
        (void)skyddad::remove_name(path);
        return std::nullopt;
    };
    // A link fails this open (it is removed, never followed), and so does
    // anything that is not a plain file with a single name.
    auto file = skyddad::open_regular(path);
    if (!file)
        return throw_away(fmt::format("kunde inte öppna {}: {}", path.string(), skyddad::error_text(file.error())));
    auto owner = sakerhet::owner_sid_string(file->fd.get());
    auto user = sakerhet::process_user_sid_string();
    if (!owner) return throw_away(owner.error().display());
    // A file owned by anyone but this process's user is removed rather than read, so it is not
    // tried again at the next start.
    if (!user || *owner != *user) return throw_away(*owner);
    auto text = skyddad::read_all(*file, kMaxRecordBytes);
    if (!text) return std::nullopt;  // left in place for the next start
    (void)skyddad::remove_name(path);
    return parse_aterkomst(*text);
}

std::optional<Aterkomst> read_customer_return_file() {
    auto path = customer_return_file_path();
    if (!path) return std::nullopt;
    return read_customer_return_file(*path);
}

std::optional<std::filesystem::path> return_file_path() {
    auto dir = protected_dir();
    if (!dir) return std::nullopt;
    return *dir / kReturnFileName;
}

// Beside the program file itself; none when the program's own path or its directory cannot be
// found.
std::optional<std::filesystem::path> customer_return_file_path() {
    auto exe = ravlon_plattform::sokvag::program_file();
    if (!exe || !exe->has_parent_path()) return std::nullopt;
    return exe->parent_path() / kReturnFileName;
}

std::optional<std::filesystem::path> autostart_entry_path() { return ravlon_plattform::engangsstart::entry_path(); }

// Any of the three paths may be none; each caller checks the ones it uses.
RestartTraces RestartTraces::of_this_program() {
    RestartTraces t;
    t.return_file = customer_return_file_path();
    t.autostart_entry = autostart_entry_path();
    t.program = ravlon_plattform::sokvag::program_file();
    return t;
}

std::string autostart_entry_text(const std::filesystem::path& program) {
    return ravlon_plattform::engangsstart::entry_text(program, "--efter-omstart");
}

// Order matters: the record is checked before anything is written, then the file is written, then
// the autostart entry; a failure at the entry step leaves the written file in place for
// clear_restart_markers to remove.
Result<void> prepare_for_restart(const Aterkomst& record, const RestartTraces& traces) {
    if (!traces.return_file) return ravlon_grund::fail("hittar inte programmets egen sökväg");
    if (auto ok = check_storable(record); !ok) return ok;
    // Root and the customer: the file is the customer's own, 0600.
    auto sid = sakerhet::process_user_sid_string();
    if (!sid) return tl::unexpected(sid.error());
    auto rule = sakerhet::security_attributes_from_sddl(sakerhet::user_only_sddl(*sid));
    if (!rule) return tl::unexpected(rule.error());
    // Written beside and renamed over an old file, rather than deleted and
    // created anew: a crash in between leaves a whole record.
    if (auto r = skyddad::replace_file(*traces.return_file, write_aterkomst(record), rule->mode); !r)
        return ravlon_grund::fail("kunde inte skapa {}: {}", traces.return_file->string(),
                                  skyddad::error_text(r.error()));
    // The return file is already written when this check fails.
    if (!traces.program || !traces.autostart_entry) return ravlon_grund::fail("hittar inte programmets egen sökväg");
    if (auto r =
            ravlon_plattform::engangsstart::write_entry(*traces.autostart_entry, *traces.program, "--efter-omstart");
        !r)
        return r;
    LOG_INFO(kLogTarget, "förberedd för omstart", rlog::field("fil", traces.return_file->string()));
    return {};
}

Result<void> prepare_for_restart(const Aterkomst& record) {
    return prepare_for_restart(record, RestartTraces::of_this_program());
}

// Removes only the autostart entry, so the return file stays for read_customer_return_file; a
// failed removal is only logged at debug level.
void consume_run_once(const RestartTraces& traces) {
    if (!traces.autostart_entry) return;
    if (auto r = ravlon_plattform::engangsstart::remove_entry(*traces.autostart_entry); !r)
        LOG_DEBUG(kLogTarget, "kunde inte ta bort autostarten", rlog::field("err", r.error()));
}

// The file removal ignores its error, so a file that is already gone is not reported; the
// autostart entry is then removed in the same way as in consume_run_once.
void clear_restart_markers(const RestartTraces& traces) {
    if (traces.return_file) {
        std::error_code ignored;
        std::filesystem::remove(*traces.return_file, ignored);
    }
    if (!traces.autostart_entry) {
        LOG_DEBUG(kLogTarget, "kunde inte ta bort autostarten", rlog::field("err", "hittar ingen autostartkatalog"));
        return;
    }
    if (auto r = ravlon_plattform::engangsstart::remove_entry(*traces.autostart_entry); !r)
        LOG_DEBUG(kLogTarget, "kunde inte ta bort autostarten", rlog::field("err", r.error()));
}

}  // namespace ravlon_guest::reboot
