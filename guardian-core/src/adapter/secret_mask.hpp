// Keeping the gateway token out of what we log: a gateway that rejects a connect may quote what it was sent,
// in whatever form its JSON writer gives it (escaped, `\u`-escaped, with `\/`, inside a quoted copy of the
// `auth` object), and decoding any of those forms must not give the token back.
#pragma once

#include <string>
#include <string_view>

namespace guardian_core::adapter {

// How many rounds of JSON string escaping are looked through in text (plain, escaped, escaped twice or three
// times). JSON texts held in JSON strings are looked into as JSON, to kMaxNestedJsonTexts levels, however
// often they were escaped.
inline constexpr int kMaxEscapeRounds = 3;
inline constexpr int kMaxNestedJsonTexts = 8;

// `text` with the token (`secret`) replaced by kTokenMask wherever it stands. When `text` is JSON, every string
// (member name or value) that holds the token, decoded, is masked, a string that is itself a JSON text is
// looked into the same way, and a text in which anything was masked is written out anew (compact, members in
// ascending order). Then, in the resulting text and in every string, the token is masked in each form that
// kMaxEscapeRounds rounds of escaping give it, with any character written as an escape: `\"`, `\\`, `\/`,
// `\n` and the like, or `\u` with four hex digits of either case (a surrogate pair beyond the BMP). Unchanged
// when `secret` is empty. What held the token is wiped before it is freed.
std::string mask_secret(std::string text, std::string_view secret);

}  // namespace guardian_core::adapter
