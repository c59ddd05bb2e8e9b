/*
 * Maps each codec failure reason to a fixed identifier name and a Swedish user text, and builds a
 * CodecError's display and debug strings from those two switches. It also logs a message that
 * could not be decoded as a warning, and quotes strings for the codec's debug forms.
 * Wire<std::string>::show in wire.hpp calls show_quoted.
 */
#include "ravlon_proto/codec.hpp"

#include <string_view>

#include "ravlon_grund/log.hpp"
#include "ravlon_proto/wire.hpp"

namespace ravlon_proto::proto {

// Gives the enumerator's own spelling for debug_form. A value that no case matches, such as one
// cast from an out-of-range integer, falls through to "Unknown".
std::string_view codec_reason_name(CodecReason r) {
    switch (r) {
        case CodecReason::UnexpectedEnd: return "UnexpectedEnd";
        case CodecReason::BadVarint: return "BadVarint";
        case CodecReason::BadBool: return "BadBool";
        case CodecReason::BadUtf8: return "BadUtf8";
        case CodecReason::BadOption: return "BadOption";
        case CodecReason::Rejected: return "Rejected";
        case CodecReason::OutputFull: return "OutputFull";
        case CodecReason::LengthUnknown: return "LengthUnknown";
        case CodecReason::BadChar: return "BadChar";
        case CodecReason::EnumIndexTooLarge: return "EnumIndexTooLarge";
        case CodecReason::BadEncoding: return "BadEncoding";
        case CodecReason::BadChecksum: return "BadChecksum";
        case CodecReason::FormatFailed: return "FormatFailed";
        case CodecReason::NeverImplemented: return "NeverImplemented";
        case CodecReason::NotYetImplemented: return "NotYetImplemented";
    }
    return "Unknown";
}

// The user-facing counterpart of codec_reason_name, with the same fallback. A new CodecReason
// needs a case in both switches, or it shows as unknown here.
std::string_view codec_reason_text(CodecReason r) {
    switch (r) {
        case CodecReason::UnexpectedEnd: return "indata tog slut för tidigt";
        case CodecReason::BadVarint: return "ogiltigt varint-tal";
        case CodecReason::BadBool: return "ogiltigt sanningsvärde";
        case CodecReason::BadUtf8: return "ogiltig UTF-8";
        case CodecReason::BadOption: return "ogiltig markering för valfritt värde";
        case CodecReason::Rejected: return "värdet avvisades av meddelandetypen";
        case CodecReason::OutputFull: return "utbufferten är full";
        case CodecReason::LengthUnknown: return "sekvensens längd är okänd";
        case CodecReason::BadChar: return "ogiltigt tecken";
        case CodecReason::EnumIndexTooLarge: return "varianttalet ryms inte i 32 bitar";
        case CodecReason::BadEncoding: return "felaktigt kodade data";
        case CodecReason::BadChecksum: return "felaktig kontrollsumma";
        case CodecReason::FormatFailed: return "fel när ett värde skulle skrivas ut";
        case CodecReason::NeverImplemented: return "funktionen finns inte";
        case CodecReason::NotYetImplemented: return "funktionen finns inte än";
    }
    return "okänt fel";
}

// Prefixes the reason text with the direction of the failure. Any kind other than Encode reads as
// a decode failure.
std::string codec_error_display(const CodecError& e) {
    return fmt::format(
        "{}: {}", e.kind == CodecError::Kind::Encode ? "kunde inte koda meddelandet" : "kunde inte avkoda meddelandet",
        codec_reason_text(e.reason));
}

// Produces a compact form such as Decode(UnexpectedEnd), in the Name(value) shape that
// Wire<T>::show gives records.
std::string debug_form(const CodecError& e) {
    return fmt::format("{}({})", e.kind == CodecError::Kind::Encode ? "Encode" : "Decode", codec_reason_name(e.reason));
}

// The message is built before LOG_WARN is called. The error's display text goes in a separate
// "err" field rather than into the message itself.
void log_undecodable(std::string_view label, std::string_view target, const CodecError& err) {
    const std::string msg = fmt::format("kastade obegripligt {}", label);
    LOG_WARN(target, msg, ravlon_grund::log::field("err", codec_error_display(err)));
}

void show_quoted(std::string& out, std::string_view s) {
    out += '"';
    for (char c : s) {
        // Converting to unsigned keeps the range test correct where char is signed.
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (u < 0x20 || u == 0x7F)
                    fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", u);
                else
                    out += c;
        }
    }
    out += '"';
}

}  // namespace ravlon_proto::proto
