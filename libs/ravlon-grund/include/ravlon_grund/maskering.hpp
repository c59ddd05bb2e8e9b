#pragma once
// Secrets taken out of a text before it is logged or sent on: the value of a
// field or member with a secret name becomes "<dold, N byte>", N the bytes of
// text it stood in for.

#include <span>
#include <string>
#include <string_view>

namespace ravlon_grund::maskering {

// `text` with the value of every field or member named one of `names`
// masked, in each form a log line may carry it (a name holds no quote or
// backslash):
//   name=value, name: value, name: Some(value)   fields and debug forms
//   "name":value                                 JSON
//   \"name\":value, \\\"name\\\":value, …        JSON quoted in a quoted text
// A JSON name is read as the JSON reader reads it, its escapes ("\u005f")
// undone at every level it was quoted.
// A bare value goes as far as a token of visible ASCII reaches, whatever it
// begins with; a quoted one to its closing quote, or further when the quote
// only began a bare token; a JSON value whole, at the escape level of its
// name, or to where the quoted text around it ends. A value that already is
// a mask, None or null stays; masking the result again changes nothing.
std::string masked(std::string_view text, std::span<const std::string_view> names);

}  // namespace ravlon_grund::maskering
