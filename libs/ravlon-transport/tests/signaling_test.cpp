// The signalling wire format: exact writing, strict reading, debug forms and
// error texts.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ravlon_transport/signaling/signaling.hpp"

namespace sig = ravlon_transport::signaling;
using sig::ClientMessage;
using sig::ServerMessage;
using sig::SignalPayload;

namespace {

// Builds an auth value whose nonce bytes all equal `nonce` and whose mac bytes all equal `mac`.
// That lets the expected JSON be written with byte_list(nonce, 16) and byte_list(mac, 32), the
// sizes the debug forms report for these two arrays.
sig::FingerprintAuth auth_of(std::uint8_t nonce, std::uint8_t mac) {
    sig::FingerprintAuth a;
    a.nonce.fill(nonce);
    a.mac.fill(mac);
    return a;
}

// The outer object counts as one level, so `depth` yields depth − 1 bracket pairs. For example,
// nested(3) gives {"type":"peer_away","x":[[]]}. With depth below 2 the member `x` gets no value
// and the text is not JSON, so callers pass 127 or 128, just under and at the reader's limit.
std::string nested(std::size_t depth) {
    // {"type":"peer_away","x":[[...]]} with `depth` levels in all.
    std::string s = R"({"type":"peer_away","x":)";
    // Both loops start at 1, not 0, because the enclosing object is already the first level.
    for (std::size_t i = 1; i < depth; ++i) s += "[";
    for (std::size_t i = 1; i < depth; ++i) s += "]";
    return s + "}";
}

// ---------------------------------------------------------------------------
// Writing.

struct WriteCase {
    // `name` only labels a failing case. `json` is compared with the serializer's output as one
    // whole string, so member order, spacing and escapes must match byte for byte.
    const char* name;
    ClientMessage msg;
    std::string json;
};

// Gives a JSON array of n copies of the decimal value v, with no spaces. For example, byte_list(1,
// 3) is "[1,1,1]", and n = 0 gives "[]".
std::string byte_list(std::uint8_t v, std::size_t n) {
    std::string s = "[";
    // The empty prefix for i = 0 puts a comma before every element except the first.
    for (std::size_t i = 0; i < n; ++i) s += (i ? "," : "") + std::to_string(v);
    return s + "]";
}

std::vector<WriteCase> write_cases() {
    // Writing puts `nonce` before `mac`. accepted_cases builds the same object in the other order,
    // so reading must not depend on member order while writing keeps one fixed order.
    const std::string auth_json = R"({"nonce":)" + byte_list(1, 16) + R"(,"mac":)" + byte_list(2, 32) + "}";
    return {
        {"hello", ClientMessage{ClientMessage::Hello{3, sig::Role::Guest, "0.9.111"}},
         R"({"type":"hello","protocol_version":3,"role":"guest","client_version":"0.9.111"})"},
        {"hello_console", ClientMessage{ClientMessage::Hello{0, sig::Role::Console, ""}},
         R"({"type":"hello","protocol_version":0,"role":"console","client_version":""})"},
        {"create_without_reference", ClientMessage{ClientMessage::CreateSession{"tok", std::nullopt}},
         R"({"type":"create_session","auth_token":"tok","case_reference":null})"},
        {"create_with_reference", ClientMessage{ClientMessage::CreateSession{"tok", "ärende/7"}},
         R"({"type":"create_session","auth_token":"tok","case_reference":"ärende/7"})"},
        {"join_small_code", ClientMessage{ClientMessage::JoinSession{sig::ServerKod{1}}},
         R"({"type":"join_session","code":"00001"})"},
        {"join_large_code", ClientMessage{ClientMessage::JoinSession{sig::ServerKod{99999}}},
         R"({"type":"join_session","code":"99999"})"},
        {"reconnect_without_token", ClientMessage{ClientMessage::Reconnect{"k", std::nullopt}},
         R"({"type":"reconnect","key":"k"})"},
        {"reconnect_with_token", ClientMessage{ClientMessage::Reconnect{"k", "t"}},
         R"({"type":"reconnect","key":"k","auth_token":"t"})"},
        {"expect_return", ClientMessage{ClientMessage::ExpectReturn{true}},
         R"({"type":"expect_return","expect":true})"},
        {"expect_no_return", ClientMessage{ClientMessage::ExpectReturn{false}},
         R"({"type":"expect_return","expect":false})"},
        {"leave", ClientMessage{ClientMessage::Leave{}}, R"({"type":"leave"})"},
        {"offer_empty_bytes", ClientMessage{ClientMessage::Signal{SignalPayload{SignalPayload::Offer{"v=0", {}}}}},
         R"({"type":"signal","signal":"offer","sdp":"v=0","pake":[]})"},
        {"offer_byte_range", ClientMessage{ClientMessage::Signal{SignalPayload{SignalPayload::Offer{"", {0, 255}}}}},
         R"({"type":"signal","signal":"offer","sdp":"","pake":[0,255]})"},
        {"answer",
         ClientMessage{ClientMessage::Signal{SignalPayload{SignalPayload::Answer{"a\r\nb", {7}, auth_of(1, 2)}}}},
         R"({"type":"signal","signal":"answer","sdp":"a\r\nb","pake":[7],"auth":)" + auth_json + "}"},
        {"bekraftelse", ClientMessage{ClientMessage::Signal{SignalPayload{SignalPayload::Bekraftelse{auth_of(1, 2)}}}},
         R"({"type":"signal","signal":"bekraftelse","auth":)" + auth_json + "}"},
        {"candidate_without_optionals",
         ClientMessage{
             ClientMessage::Signal{SignalPayload{SignalPayload::IceCandidate{"c", std::nullopt, std::nullopt}}}},
         R"({"type":"signal","signal":"ice_candidate","candidate":"c","sdp_mid":null,"sdp_mline_index":null})"},
        {"candidate_with_optionals",
         ClientMessage{ClientMessage::Signal{SignalPayload{SignalPayload::IceCandidate{"c", "0", 65535}}}},
         R"({"type":"signal","signal":"ice_candidate","candidate":"c","sdp_mid":"0","sdp_mline_index":65535})"},
        // Quotation mark, backslash, a control character, tab, solidus, non-ASCII.
        {"escapes", ClientMessage{ClientMessage::Hello{3, sig::Role::Guest, std::string("\"\\\x01\t/é\b\f\n\x1f", 11)}},
         R"({"type":"hello","protocol_version":3,"role":"guest","client_version":"\"\\\u0001\t/é\b\f\n\u001f"})"},
    };
}

// Each case goes through the overload that returns a new string.
TEST(SignalingWrite, ExactJson) {
    for (const auto& c : write_cases()) {
        EXPECT_EQ(sig::serialize_client_message(c.msg), c.json) << c.name;
    }
}

// The buffer starts as "x" so the test shows the second overload appends after existing content
// instead of replacing it.
TEST(SignalingWrite, AppendsToBuffer) {
    std::string out = "x";
    sig::serialize_client_message(ClientMessage{ClientMessage::Leave{}}, out);
    EXPECT_EQ(out, R"(x{"type":"leave"})");
}

// The lambda passes a whole session code through SessionCode::server(), so the test covers exactly
// what reaches the wire rather than a ServerKod built by hand.
TEST(SignalingWrite, JoinCodeCarriesOnlyTheServerPart) {
    // Codes that share their first five digits give the same message.
    const auto join = [](std::uint32_t code) {
        return sig::serialize_client_message(
            ClientMessage{ClientMessage::JoinSession{ravlon_proto::proto::SessionCode{code}.server()}});
    };
    // The last three digits run from 0 to 999, so these values cover both ends and the middle of
    // that range. Every one of them must vanish from the message.
    for (std::uint32_t last : {0u, 1u, 500u, 999u}) {
        // Both 12345000 and 12345999 give "12345", so only the digits above the last three are
        // sent.
        EXPECT_EQ(join(12345000 + last), R"({"type":"join_session","code":"12345"})");
        // A code of 1000 + last keeps only 1 once its last three digits go, and that 1 is padded
        // to "00001".
        EXPECT_EQ(join(1000 + last), R"({"type":"join_session","code":"00001"})");
    }
}

// ---------------------------------------------------------------------------
// Reading: accepted frames.

struct ReadCase {
    // `want` is the whole expected message, compared with operator==, so every field, including
    // optional ones, must match.
    const char* name;
    std::string json;
    ServerMessage want;
};

std::vector<ReadCase> accepted_cases() {
    // `stun` has one URL and no username or credential. `turn` has two URLs and both strings.
    // Together they match the two servers in the join_accepted text, where the member "x":1 inside
    // the second server is ignored.
    const sig::IceServer stun{{"stun:a"}, std::nullopt, std::nullopt};
    const sig::IceServer turn{{"turn:b", "turns:c"}, "u", "p"};
    // Here `mac` comes before `nonce`, the reverse of the written order, to show the reader
    // accepts either order.
    std::string auth = R"({"mac":)" + byte_list(2, 32) + R"(,"nonce":)" + byte_list(1, 16) + "}";
    // All bits set in SessionIdValue. This is the value of the decimal text
    // 340282366920938463463374607431768211455 (2^128 − 1) in session_max.
    const auto max128 = ~ravlon_crypto::SessionIdValue{0};
    // Taken together, the cases accept several things. `type` may come last, and whitespace may
    // surround the frame. protocol_version may be 4294967295, the largest u32. A session is
    // decimal text, with a leading + allowed. Unknown members are skipped whatever their shape,
    // even when duplicated or when their names belong to other kinds (session, ice_servers). A
    // kind ignores members it does not read, so peer_restarting accepts a numeric reason. A
    // missing sdp_mline_index reads as absent. Keys of 128 and 4096 characters are accepted.
    return {
        {"welcome", R"({"type":"welcome","protocol_version":3,"server_version":"s","min_client_version":"m"})",
         ServerMessage{ServerMessage::Welcome{3, "s", "m"}}},
        {"type_last_whitespace",
         " \n\t{\"min_client_version\":\"m\",\"server_version\":\"s\",\"protocol_version\":4294967295,"
         "\"type\":\"welcome\"}\r\n ",
         ServerMessage{ServerMessage::Welcome{4294967295u, "s", "m"}}},
        {"unknown_members_ignored",
         R"({"type":"peer_left","extra":{"a":[1,{"b":null}]},"session":-1,"ice_servers":"x","reason":"r","reason2":1})",
         ServerMessage{ServerMessage::PeerLeft{"r"}}},
        {"unknown_duplicates_ignored", R"({"type":"peer_left","x":1,"x":2,"reason":"r"})",
         ServerMessage{ServerMessage::PeerLeft{"r"}}},
        {"peer_restarting_extra", R"({"type":"peer_restarting","reason":5})",
         ServerMessage{ServerMessage::PeerRestarting{}}},
        {"peer_away_extra", R"({"code":[],"type":"peer_away"})", ServerMessage{ServerMessage::PeerAway{}}},
        {"join_accepted",
         R"({"type":"join_accepted","session":"+42","ice_servers":[{"urls":["stun:a"]},)"
         R"({"urls":["turn:b","turns:c"],"username":"u","credential":"p","x":1}],"reconnect_key":"k"})",
         ServerMessage{ServerMessage::JoinAccepted{sig::SessionId{42}, {stun, turn}, "k"}}},
        {"join_accepted_empty_ice", R"({"type":"join_accepted","session":"0","ice_servers":[],"reconnect_key":""})",
         ServerMessage{ServerMessage::JoinAccepted{sig::SessionId{0}, {}, ""}}},
        {"session_max",
         R"({"type":"reconnected","session":"340282366920938463463374607431768211455","ice_servers":[],"reconnect_key":"k"})",
         ServerMessage{ServerMessage::Reconnected{sig::SessionId{max128}, {}, "k"}}},
        {"key_whole_alphabet_128",
         R"({"type":"reconnected","session":"1","ice_servers":[],"reconnect_key":"-_09azAZ)" + std::string(120, 'x') +
             R"("})",
         ServerMessage{ServerMessage::Reconnected{sig::SessionId{1}, {}, "-_09azAZ" + std::string(120, 'x')}}},
        // Any key that stands as one word is the server's to choose: standard
        // base64 with its padding, the edges of visible ASCII, a long one.
        {"key_standard_base64", R"({"type":"join_accepted","session":"1","ice_servers":[],"reconnect_key":"a+b/c=="})",
         ServerMessage{ServerMessage::JoinAccepted{sig::SessionId{1}, {}, "a+b/c=="}}},
        {"key_visible_ascii_edges",
         R"({"type":"join_accepted","session":"1","ice_servers":[],"reconnect_key":"!\"#~{}\\"})",
         ServerMessage{ServerMessage::JoinAccepted{sig::SessionId{1}, {}, "!\"#~{}\\"}}},
        {"key_4096",
         R"({"type":"join_accepted","session":"1","ice_servers":[],"reconnect_key":")" + std::string(4096, '=') +
             R"("})",
         ServerMessage{ServerMessage::JoinAccepted{sig::SessionId{1}, {}, std::string(4096, '=')}}},
        {"ice_username_null", R"({"type":"peer_joined","ice_servers":[{"username":null,"urls":[]}]})",
         ServerMessage{ServerMessage::PeerJoined{{sig::IceServer{{}, std::nullopt, std::nullopt}}}}},
        {"peer_returned", R"({"type":"peer_returned","ice_servers":[]})",
         ServerMessage{ServerMessage::PeerReturned{{}}}},
        {"session_created",
         R"({"type":"session_created","session":"7","code":"01234","expires_in_secs":0,"operator_name":"Åsa","reconnect_key":"k"})",
         ServerMessage{ServerMessage::SessionCreated{sig::SessionId{7}, sig::ServerKod{1234}, 0, "Åsa", "k"}}},
        {"error", R"({"type":"error","code":"session_full","message":"full"})",
         ServerMessage{ServerMessage::Error{sig::ErrorCode::SessionFull, "full"}}},
        {"error_internal", R"({"message":"m","code":"internal","type":"error"})",
         ServerMessage{ServerMessage::Error{sig::ErrorCode::Internal, "m"}}},
        {"offer", R"({"type":"signal","signal":"offer","sdp":"v=0\r\n","pake":[0,255,7]})",
         ServerMessage{ServerMessage::Signal{SignalPayload{SignalPayload::Offer{"v=0\r\n", {0, 255, 7}}}}}},
        {"offer_long_pake", R"({"type":"signal","pake":)" + byte_list(9, 300) + R"(,"sdp":"","signal":"offer"})",
         ServerMessage{
             ServerMessage::Signal{SignalPayload{SignalPayload::Offer{"", std::vector<std::uint8_t>(300, 9)}}}}},
        {"bekraftelse", R"({"type":"signal","signal":"bekraftelse","auth":)" + auth + "}",
         ServerMessage{ServerMessage::Signal{SignalPayload{SignalPayload::Bekraftelse{auth_of(1, 2)}}}}},
        {"answer", R"({"type":"signal","signal":"answer","auth":)" + auth + R"(,"pake":[],"sdp":"s"})",
         ServerMessage{ServerMessage::Signal{SignalPayload{SignalPayload::Answer{"s", {}, auth_of(1, 2)}}}}},
        {"candidate_null_mid", R"({"type":"signal","signal":"ice_candidate","candidate":"c","sdp_mid":null})",
         ServerMessage{
             ServerMessage::Signal{SignalPayload{SignalPayload::IceCandidate{"c", std::nullopt, std::nullopt}}}}},
        {"candidate_full",
         R"({"type":"signal","signal":"ice_candidate","candidate":"c","sdp_mid":"a","sdp_mline_index":65535})",
         ServerMessage{ServerMessage::Signal{SignalPayload{SignalPayload::IceCandidate{"c", "a", 65535}}}}},
        {"depth_127", nested(127), ServerMessage{ServerMessage::PeerAway{}}},
    };
}

// Every case must parse and equal its expected message. The order of assertions also keeps the
// failure messages from touching the wrong side of the result.
TEST(SignalingRead, Accepted) {
    for (const auto& c : accepted_cases()) {
        // The value is an expected-like result: either a ServerMessage or an error text.
        auto got = sig::parse_server_message(c.json);
        // gtest evaluates the streamed message only on failure, so got.error() is reached only
        // when there is no value. ASSERT also stops the loop before *got below could touch a
        // missing value.
        ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
        // On a mismatch, the debug form of what was read is printed beside the case name.
        EXPECT_EQ(*got, c.want) << c.name << ": " << sig::debug_form(*got);
    }
}

// ---------------------------------------------------------------------------
// Reading: refused frames, with the part of the text that names the reason.

struct RefuseCase {
    const char* name;
    std::string json;
    // `reason` is looked for as a substring of the reader's error, not compared whole. This keeps
    // the position suffix and longer wording out of each case.
    std::string reason;
};

std::vector<RefuseCase> refused_cases() {
    // Each prefix ends just after one member's name, and every other member is already valid. A
    // case appends only that member's value and the closing brace, so the refusal must come from
    // that value. Note that `bek` ends inside `auth`, so its cases close two objects with "}}".
    const std::string ja = R"({"type":"join_accepted","ice_servers":[],"reconnect_key":"k","session":)";
    const std::string welcome =
        R"({"type":"welcome","server_version":"s","min_client_version":"m","protocol_version":)";
    const std::string created =
        R"({"type":"session_created","session":"1","expires_in_secs":1,"operator_name":"o","reconnect_key":"k","code":)";
    const std::string offer = R"({"type":"signal","signal":"offer","sdp":"","pake":)";
    const std::string bek =
        R"({"type":"signal","signal":"bekraftelse","auth":{"nonce":)" + byte_list(1, 16) + R"(,"mac":)";
    // Among these cases: a second known member is refused, while unknown duplicates are not. The
    // depth limit applies inside decoded members too. Session texts give the same errors as
    // parse_u128. A key must be 1 to 4096 visible ASCII characters, so tab, line break, 0x7f,
    // space, NUL, non-ASCII and 4097 characters fail. The non-ASCII code's five characters take
    // ten UTF-8 bytes but are counted as 5, so the count is in characters. Integers refuse floats,
    // exponent forms, negatives including -0, strings and out-of-range values.
    return {
        {"empty", "", "parse error"},
        {"two_objects", R"({"type":"peer_away"}{"type":"peer_away"})", "expected end of input"},
        {"trailing_garbage", R"({"type":"peer_away"} x)", "parse error"},
        {"not_an_object", R"(["peer_away"])", "invalid type: a sequence"},
        {"depth_128", nested(128), "recursion limit exceeded"},
        {"depth_128_in_known_member",
         [] {
             // This lambda builds the same shape as nested(128), an object plus 127 arrays, but
             // under `ice_servers`, a member the reader decodes rather than skips.
             std::string s = R"({"type":"peer_joined","ice_servers":)";
             // The loop runs from 1 to 127, giving 127 opening brackets. With the object that
             // makes 128 levels.
             for (int i = 1; i < 128; ++i) s += "[";
             for (int i = 1; i < 128; ++i) s += "]";
             return s + "}";
         }(),
         "recursion limit exceeded"},
        {"missing_type", R"({"reason":"r"})", "missing field `type`"},
        {"type_not_text", R"({"type":1})", "invalid type: integer `1`, expected a string"},
        {"type_null", R"({"type":null})", "invalid type: null"},
        {"second_type", R"({"type":"peer_away","type":"peer_away"})", "duplicate field `type`"},
        {"unknown_kind_case", R"({"type":"Welcome"})", "unknown variant `Welcome`, expected one of `welcome`"},
        {"unknown_kind_hyphen", R"({"type":"peer-left","reason":"r"})", "unknown variant `peer-left`"},
        {"duplicate_listed", R"({"type":"peer_left","reason":"a","reason":"b"})", "duplicate field `reason`"},
        {"missing_listed", R"({"type":"peer_left"})", "missing field `reason`"},
        {"reason_null", R"({"type":"peer_left","reason":null})", "invalid type: null, expected a string"},
        {"session_number", ja + "42}", "invalid type: integer `42`, expected a string"},
        {"session_empty", ja + R"(""})", "cannot parse integer from empty string"},
        {"session_minus", ja + R"("-1"})", "invalid digit found in string"},
        {"session_plus_only", ja + R"("+"})", "invalid digit found in string"},
        {"session_space", ja + R"(" 1"})", "invalid digit found in string"},
        {"session_40_digits", ja + R"("1234567890123456789012345678901234567890"})",
         "number too large to fit in target type"},
        {"session_2_pow_128", ja + R"("340282366920938463463374607431768211456"})",
         "number too large to fit in target type"},
        // A key is kept in records and files: one bounded word of visible ASCII.
        {"key_line_break", R"({"type":"join_accepted","session":"1","ice_servers":[],"reconnect_key":"k\ngranted"})",
         "field `reconnect_key` is not a token of 1 to 4096 visible ASCII characters"},
        {"key_tab", R"({"type":"join_accepted","session":"1","ice_servers":[],"reconnect_key":"k\tk"})",
         "field `reconnect_key` is not a token"},
        {"key_delete", R"({"type":"join_accepted","session":"1","ice_servers":[],"reconnect_key":"k\u007f"})",
         "field `reconnect_key` is not a token"},
        {"key_not_ascii", R"({"type":"join_accepted","session":"1","ice_servers":[],"reconnect_key":"nyckel\u00e5"})",
         "field `reconnect_key` is not a token"},
        {"key_space", R"({"type":"reconnected","session":"1","ice_servers":[],"reconnect_key":" k"})",
         "field `reconnect_key` is not a token"},
        {"key_nul",
         R"({"type":"session_created","session":"1","code":"01234","expires_in_secs":1,"operator_name":"o","reconnect_key":"k\u0000"})",
         "field `reconnect_key` is not a token"},
        {"key_4097",
         R"({"type":"join_accepted","session":"1","ice_servers":[],"reconnect_key":")" + std::string(4097, 'k') +
             R"("})",
         "field `reconnect_key` is not a token"},
        {"ice_missing", R"({"type":"join_accepted","session":"1","reconnect_key":"k"})", "missing field `ice_servers`"},
        {"ice_null", R"({"type":"join_accepted","session":"1","ice_servers":null,"reconnect_key":"k"})",
         "invalid type: null, expected a sequence"},
        {"urls_string", R"({"type":"peer_joined","ice_servers":[{"urls":"stun:a"}]})",
         "invalid type: a string, expected a sequence"},
        {"urls_missing", R"({"type":"peer_joined","ice_servers":[{"username":"u"}]})", "missing field `urls`"},
        {"credential_number", R"({"type":"peer_joined","ice_servers":[{"urls":[],"credential":1}]})",
         "expected a string"},
        {"code_4", created + R"("1234"})", "koden måste vara 8 siffror, fick 4"},
        {"code_6", created + R"("123456"})", "koden måste vara 8 siffror, fick 6"},
        {"code_letters", created + R"("12a45"})", "koden måste vara 8 siffror, fick 5"},
        {"code_non_ascii", created + R"("١٢٣٤٥"})", "koden måste vara 8 siffror, fick 5"},
        {"code_number", created + "12345}", "expected a string"},
        {"u32_float", welcome + "3.0}", "invalid type: floating point `3.0`, expected u32"},
        {"u32_exponent", welcome + "3e0}", "floating point `3e0`"},
        {"u32_negative", welcome + "-3}", "invalid type: integer `-3`, expected u32"},
        {"u32_minus_zero", welcome + "-0}", "expected u32"},
        {"u32_2_pow_32", welcome + "4294967296}", "invalid value: integer `4294967296`, expected u32"},
        {"u32_string", welcome + R"("3"})", "expected u32"},
        {"u32_huge", welcome + "18446744073709551616}", "expected u32"},
        {"mline_65536", R"({"type":"signal","signal":"ice_candidate","candidate":"c","sdp_mline_index":65536})",
         "expected u16"},
        {"pake_256", offer + "[1,256]}", "invalid value: integer `256`, expected u8"},
        {"pake_minus_1", offer + "[-1]}", "invalid type: integer `-1`, expected u8"},
        {"pake_float", offer + "[1.5]}", "floating point"},
        {"pake_mixed", offer + R"([1,"a"]})", "invalid type: a string, expected u8"},
        {"pake_not_array", offer + R"("AAE="})", "expected a sequence of bytes"},
        {"mac_31", bek + byte_list(2, 31) + "}}", "invalid length 31, expected an array of 32 bytes"},
        {"mac_33", bek + byte_list(2, 33) + "}}", "invalid length 33, expected an array of 32 bytes"},
        {"nonce_missing", R"({"type":"signal","signal":"bekraftelse","auth":{"mac":)" + byte_list(2, 32) + "}}",
         "missing field `nonce`"},
        {"auth_duplicate_member", bek + byte_list(2, 32) + R"(,"mac":[]}})", "duplicate field `mac`"},
        {"signal_missing", R"({"type":"signal","sdp":"","pake":[]})", "missing field `signal`"},
        {"signal_unknown", R"({"type":"signal","signal":"Offer","sdp":"","pake":[]})", "unknown variant `Offer`"},
        {"signal_duplicate", R"({"type":"signal","signal":"offer","signal":"offer","sdp":"","pake":[]})",
         "duplicate field `signal`"},
        {"candidate_missing", R"({"type":"signal","signal":"ice_candidate","sdp_mid":"0"})",
         "missing field `candidate`"},
        {"error_code_unknown", R"({"type":"error","code":"teapot","message":"m"})",
         "unknown variant `teapot`, expected one of `unsupported_version`, `client_too_old`, `unauthorized`, "
         "`invalid_code`, `rate_limited`, `session_full`, `protocol_error`, `internal`"},
        {"invalid_utf8", "{\"type\":\"peer_left\",\"reason\":\"\xff\"}", "parse error"},
    };
}

// Every case must fail, the failure must name the expected reason, and it must give a position.
TEST(SignalingRead, Refused) {
    for (const auto& c : refused_cases()) {
        auto got = sig::parse_server_message(c.json);
        // The streamed *got is evaluated only when the assertion fails. That happens only when got
        // holds a value, so the dereference always has one.
        ASSERT_FALSE(got.has_value()) << c.name << " was read as " << sig::debug_form(*got);
        EXPECT_NE(got.error().find(c.reason), std::string::npos) << c.name << ": " << got.error();
        // Every refusal, including semantic ones such as a bad key or code, ends with a position
        // of the form "at line L, column C".
        EXPECT_NE(got.error().find("line "), std::string::npos) << c.name << ": " << got.error();
    }
}

// A refused frame reaches the log as the reader's text and the frame's start:
// neither shows a secret member's value, whatever made the frame wrong.
TEST(SignalingRead, ARefusedFrameShowsNoSecret) {
    // The key is 19 bytes and contains +, / and =, so the masking cannot rely on the key looking
    // like a plain word.
    const std::string key = "Qx9+hemlig/nyckel==";
    struct Case {
        const char* name;
        std::string frame;
        std::string secret;
        // The masked form gives the length of the hidden value. For a string it is the bytes
        // between the quotes: the key is 19, and 20 with the trailing \x01. For a non-string it is
        // the raw text: the number 98765432123 gives 11, and [91,92,256] gives 11.
        std::string masked;  // what stands in the secret's place
    } cases[] = {
        {"session_a_number",
         R"({"type":"join_accepted","session":5,"ice_servers":[],"reconnect_key":")" + key + R"("})", key,
         R"("reconnect_key":<dold, 19 byte>})"},
        {"key_first", R"({"reconnect_key":")" + key + R"(","type":"join_accepted","session":5,"ice_servers":[]})", key,
         R"({"reconnect_key":<dold, 19 byte>,)"},
        {"key_name_escaped",
         R"({"type":"join_accepted","session":5,"ice_servers":[],"reconnect\u005fkey":")" + key + R"("})", key,
         R"("reconnect\u005fkey":<dold, 19 byte>})"},
        {"key_a_number", R"({"type":"join_accepted","session":"1","ice_servers":[],"reconnect_key":98765432123})",
         "98765432123", R"("reconnect_key":<dold, 11 byte>})"},
        {"key_with_a_control_character",
         R"({"type":"join_accepted","session":"1","ice_servers":[],"reconnect_key":")" + key + "\x01\"}", key,
         R"("reconnect_key":<dold, 20 byte>})"},
        {"key_cut_off", R"({"type":"join_accepted","session":"1","ice_servers":[],"reconnect_key":")" + key, key,
         R"("reconnect_key":<dold, 19 byte>)"},
        {"turn_password",
         R"({"type":"peer_joined","ice_servers":[{"urls":["turn:a"],"username":"u","credential":"Hemligt-Losen"}],"x":})",
         "Hemligt-Losen", R"("credential":<dold, 13 byte>})"},
        {"turn_password_a_number", R"({"type":"peer_joined","ice_servers":[{"urls":[],"credential":271828182}]})",
         "271828182", R"("credential":<dold, 9 byte>})"},
        {"sdp_and_pake", R"({"type":"signal","signal":"offer","sdp":"v=0 hemlig-sdp","pake":[91,92,256]})",
         "hemlig-sdp", R"({"type":"signal","signal":"offer","sdp":<dold, 14 byte>,"pake":<dold, 11 byte>})"},
    };
    for (const auto& c : cases) {
        auto got = sig::parse_server_message(c.frame);
        ASSERT_FALSE(got.has_value()) << c.name;
        // This wraps the reader's error and the frame in the same Malformed error that
        // malformed_text feeds, so the texts checked below are the ones a log would get.
        const sig::SignalingError e{sig::SignalingError::Malformed{sig::malformed_text(got.error(), c.frame)}};
        // Both the display text and the debug form are checked, since either could reach a log.
        for (const std::string& text : {e.display(), e.debug_form()}) {
            // Only the first and last six bytes of the secret are searched for. That also catches
            // a value shown in part, such as one cut short or split around an escape.
            EXPECT_EQ(text.find(c.secret.substr(0, 6)), std::string::npos) << c.name << ": " << text;
            EXPECT_EQ(text.find(c.secret.substr(c.secret.size() - 6)), std::string::npos) << c.name << ": " << text;
        }
        // The masked form is required only in display(), where it shows which member was hidden
        // and how long it was.
        EXPECT_NE(e.display().find(c.masked), std::string::npos) << c.name << ": " << e.display();
    }
}

// Positions count lines from 1 and restart the column after each line break.
TEST(SignalingRead, ErrorNamesLineAndColumn) {
    // On the second line, "reason":7 is ten characters. The 7 sits at column 10, and the reported
    // column 11 is just past it.
    auto got = sig::parse_server_message("{\"type\":\"peer_left\",\n\"reason\":7}");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "invalid type: integer `7`, expected a string at line 2, column 11");
    // The frame {"type":"peer_left"} is 20 characters, so column 20 is the closing brace. A
    // missing member is reported only once the object ends.
    auto missing = sig::parse_server_message(R"({"type":"peer_left"})");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "missing field `reason` at line 1, column 20");
}

// This checks the exact texts parse_u128 gives for empty input, a bare sign, a minus sign, a
// non-digit and overflow, and that format_u128 reverses the parse.
TEST(SignalingRead, U128Texts) {
    struct Case {
        std::string_view text;
        std::string want;
    };
    // The overflow case has 40 digits before the x. Overflow is reached at the 40th digit, so that
    // text wins over the invalid character that comes after it.
    const Case cases[] = {
        {"", "cannot parse integer from empty string"},
        {"+", "invalid digit found in string"},
        {"-1", "invalid digit found in string"},
        {"1a", "invalid digit found in string"},
        {"340282366920938463463374607431768211456", "number too large to fit in target type"},
        // Overflow met before the bad character wins, as the parser reads left to right.
        {"3402823669209384634633746074317682114560x", "number too large to fit in target type"},
    };
    for (const auto& c : cases) {
        // The result holds either the value or the error text compared below.
        auto got = sig::parse_u128(c.text);
        ASSERT_FALSE(got) << c.text;
        EXPECT_EQ(got.error(), c.want) << c.text;
    }
    // A leading + and leading zeros are accepted on read, and format_u128 writes neither. The
    // largest 128-bit value survives the round trip unchanged.
    EXPECT_EQ(sig::format_u128(*sig::parse_u128("+00340282366920938463463374607431768211455")),
              "340282366920938463463374607431768211455");
    // Zero formats as "0", not as an empty string.
    EXPECT_EQ(sig::format_u128(0), "0");
}

// ---------------------------------------------------------------------------
// Debug forms and error texts.

TEST(SignalingDebug, Forms) {
    struct Case {
        const char* name;
        std::string got;
        std::string want;
    };
    const Case cases[] = {
        {"peer_away", sig::debug_form(ServerMessage{ServerMessage::PeerAway{}}), "PeerAway"},
        {"session_id", sig::debug_form(sig::SessionId{1}), "SessionId(1)"},
        {"error_code", sig::debug_form(sig::ErrorCode::RateLimited), "RateLimited"},
        {"welcome", sig::debug_form(ServerMessage{ServerMessage::Welcome{3, "a\"b\\c\n", "m"}}),
         R"(Welcome { protocol_version: 3, server_version: "a\"b\\c\n", min_client_version: "m" })"},
        {"offer_masked",
         sig::debug_form(ServerMessage{ServerMessage::Signal{SignalPayload{SignalPayload::Offer{"v=0\r\n", {66, 1}}}}}),
         "Signal(Offer { sdp: <dold, 5 byte>, pake: <dold, 2 byte> })"},
        {"answer_masked", sig::debug_form(SignalPayload{SignalPayload::Answer{"", {}, auth_of(1, 2)}}),
         "Answer { sdp: <dold, 0 byte>, pake: <dold, 0 byte>, auth: FingerprintAuth { nonce: <dold, 16 byte>, mac: "
         "<dold, 32 byte> } }"},
        {"candidate", sig::debug_form(SignalPayload{SignalPayload::IceCandidate{"c", "x", std::nullopt}}),
         R"(IceCandidate { candidate: "c", sdp_mid: Some("x"), sdp_mline_index: None })"},
        {"join_accepted",
         sig::debug_form(ServerMessage{
             ServerMessage::JoinAccepted{sig::SessionId{9}, {sig::IceServer{{"turn:a"}, "u", "secret"}}, "key12"}}),
         R"(JoinAccepted { session: SessionId(9), ice_servers: [IceServer { urls: ["turn:a"], username: Some("u"), )"
         R"(credential: Some(<dold, 6 byte>) }], reconnect_key: <dold, 5 byte> })"},
        {"session_created",
         sig::debug_form(
             ServerMessage{ServerMessage::SessionCreated{sig::SessionId{1}, sig::ServerKod{1234}, 60, "o", "k"}}),
         R"(SessionCreated { session: SessionId(1), code: ServerKod(01234), expires_in_secs: 60, operator_name: "o", )"
         R"(reconnect_key: <dold, 1 byte> })"},
        {"error", sig::debug_form(ServerMessage{ServerMessage::Error{sig::ErrorCode::InvalidCode, "nej"}}),
         R"(Error { code: InvalidCode, message: "nej" })"},
        {"client_reconnect", sig::debug_form(ClientMessage{ClientMessage::Reconnect{"abc", "t"}}),
         "Reconnect { key: <dold, 3 byte>, auth_token: Some(<dold, 1 byte>) }"},
        {"control_char", sig::debug_form(ServerMessage{ServerMessage::PeerLeft{std::string("a\x01", 2)}}),
         R"(PeerLeft { reason: "a\u{1}" })"},
    };
    // Each `got` was computed when the table was built, so this loop only compares the strings.
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// Every error kind has a fixed prefix followed by its detail, except Refused, whose display is the
// server's message alone.
TEST(SignalingError, DisplayTexts) {
    using E = sig::SignalingError;
    struct Case {
        E err;
        std::string want;
    };
    const Case cases[] = {
        {E{E::Connect{"x"}}, "kunde inte nå servern: x"},
        {E{E::Disconnected{}}, "anslutningen bröts"},
        {E{E::Malformed{"y"}}, "obegripligt svar från servern: y"},
        {E{E::Unexpected{std::make_shared<const ServerMessage>(ServerMessage{ServerMessage::PeerAway{}})}},
         "servern svarade oväntat: PeerAway"},
        {E{E::Refused{sig::ErrorCode::InvalidCode, "Koden finns inte"}}, "Koden finns inte"},
    };
    for (const auto& c : cases) {
        // display() and the fmt formatter must give the same text.
        EXPECT_EQ(c.err.display(), c.want);
        EXPECT_EQ(fmt::format("{}", c.err), c.want);
    }
    // A rejected key never shows in the Unexpected text.
    E unexpected =
        sig::unexpected_reply(ServerMessage{ServerMessage::Reconnected{sig::SessionId{1}, {}, "hemlig-nyckel"}});
    // The Unexpected text is built from the message's debug form, which masks reconnect_key, so no
    // part of the key may show.
    EXPECT_EQ(unexpected.display().find("hemlig"), std::string::npos);
    // An Error reply is not treated as unexpected. unexpected_reply turns it into Refused, with
    // the code and message carried over as they are.
    E refused = sig::unexpected_reply(ServerMessage{ServerMessage::Error{sig::ErrorCode::SessionFull, "full"}});
    EXPECT_EQ(refused, (E{E::Refused{sig::ErrorCode::SessionFull, "full"}}));
}

TEST(SignalingError, MalformedTextIsCut) {
    // The format is the reason, a colon and space, then the frame as it came.
    EXPECT_EQ(sig::malformed_text("fel", "{x"), "fel: {x");
    // A frame of exactly 200 characters is the longest kept whole, with no ellipsis.
    const std::string exact(200, 'a');
    EXPECT_EQ(sig::malformed_text("fel", exact), "fel: " + exact);
    // Characters, not bytes: 201 two-byte letters keep 200 of them.
    std::string long_frame;
    // é is two UTF-8 bytes, so this builds 201 characters in 402 bytes.
    for (int i = 0; i < 201; ++i) long_frame += "é";
    // The first 400 bytes are exactly 200 characters, so the cut never splits a letter, and …
    // marks the cut.
    EXPECT_EQ(sig::malformed_text("fel", long_frame), "fel: " + long_frame.substr(0, 400) + "…");
}

// parse_wss_url accepts only wss. The port defaults to 443, the brackets of an IPv6 host are
// removed, the target keeps its query string, and an empty path becomes "/".
TEST(SignalingUrl, Parts) {
    struct Case {
        std::string_view url;
        std::string host;
        std::uint16_t port;
        std::string target;
    };
    const Case ok[] = {
        {"wss://signal.example/ws", "signal.example", 443, "/ws"},
        {"wss://127.0.0.1:8443/ws", "127.0.0.1", 8443, "/ws"},
        {"wss://[::1]:9/ws?a=1", "::1", 9, "/ws?a=1"},
        {"wss://h", "h", 443, "/"},
    };
    // Each valid URL must parse, and its three parts are checked one by one.
    for (const auto& c : ok) {
        auto ep = sig::parse_wss_url(c.url);
        ASSERT_TRUE(ep) << c.url << ": " << ep.error();
        EXPECT_EQ(ep->host, c.host);
        EXPECT_EQ(ep->port, c.port);
        EXPECT_EQ(ep->target, c.target);
    }
    // These are refused: other schemes, an empty host, port 0, port 65536, a non-numeric port,
    // user info before the host, and an empty port after the colon.
    for (std::string_view bad : {"ws://h/ws", "https://h/ws", "wss://:1/ws", "wss://h:0/ws", "wss://h:65536/ws",
                                 "wss://h:x/ws", "wss://u@h/ws", "wss://h:/ws"}) {
        EXPECT_FALSE(sig::parse_wss_url(bad)) << bad;
    }
}

}  // namespace
