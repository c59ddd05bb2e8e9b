/*
 * Builds display texts for session identifiers and for the file and update error variants. Each
 * error text comes from std::visit over an Overloaded set with one lambda per alternative, so
 * every alternative needs a matching lambda for the code to compile.
 */
#include "ravlon_proto/texter.hpp"

#include "ravlon_grund/besok.hpp"

#include <algorithm>

namespace ravlon_proto::proto {

namespace {
using ravlon_grund::Overloaded;
}  // namespace

std::string format_session_id(SessionIdValue id) {
    // Zero needs its own case, since the digit loop would not run and would return an empty
    // string.
    if (id == 0) return "0";
    std::string s;
    while (id != 0) {
        // Digits come out least significant first and are reversed afterwards, so 305 builds "503"
        // and becomes "305".
        s += static_cast<char>('0' + static_cast<int>(id % 10));
        id /= 10;
    }
    std::reverse(s.begin(), s.end());
    return s;
}

std::string file_error_display(const FileError& e) {
    namespace fe = file_error;
    return std::visit(
        Overloaded{
            [](const fe::Read& v) { return fmt::format("kunde inte läsa filen: {}", v.err); },
            [](const fe::Write& v) { return fmt::format("kunde inte skriva filen: {}", v.err); },
            [](const fe::BadName&) { return std::string("filnamnet går inte att använda"); },
            [](const fe::TooLarge& v) {
                // Reports both the offered size and the ceiling it exceeded.
                return fmt::format("filen är för stor ({} bytes, taket är {})", v.size, v.max);
            },
            [](const fe::OutOfOrder& v) {
                // Reports the offset the receiver expected next beside the one the chunk carried.
                return fmt::format("chunken kom på fel plats: väntade offset {}, fick {}", v.expected, v.got);
            },
            [](const fe::BeyondSize&) { return std::string("chunken sträcker sig utanför den uppgivna filstorleken"); },
            [](const fe::HashMismatch&) { return std::string("filen stämmer inte med sin hash"); },
            [](const fe::WrongTransfer&) { return std::string("överföringen hör inte till den här filen"); },
        },
        e);
}

std::string update_error_display(const UpdateError& e) {
    namespace ue = update_error;
    return std::visit(
        Overloaded{
            [](const ue::Transport& v) { return fmt::format("kunde inte nå uppdateringsservern: {}", v.err); },
            [](const ue::UnexpectedAnswer& v) { return fmt::format("servern svarade oväntat: {}", v.what); },
            [](const ue::Manifest& v) { return fmt::format("manifestet duger inte: {}", v.err); },
            [](const ue::NoPublicKey&) {
                // The text this variant shows says that updating is switched off when no public
                // key is built in.
                return std::string("klienten har ingen publik nyckel inbakad -- uppdateringen är avstängd");
            },
            [](const ue::Mismatch&) {
                return std::string("den hämtade filen stämmer inte med det signerade manifestet");
            },
            [](const ue::TooLarge& v) { return fmt::format("filen är {} byte, vilket är mer än vi hämtar", v.size); },
            [](const ue::NotSigned& v) {
                // The reason text from the check is appended after the colon.
                return fmt::format("den nedladdade filen är inte signerad av oss: {}", v.reason);
            },
            [](const ue::Replace& v) { return fmt::format("kunde inte byta ut programfilen: {}", v.err); },
        },
        e);
}

}  // namespace ravlon_proto::proto
