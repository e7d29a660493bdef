// Keeping the gateway token out of what we log: a gateway that rejects a connect, or closes the connection, may
// quote what it was sent, in whatever form its JSON writer gives it (escaped, `\u`-escaped, with `\/`, inside
// a quoted copy of the `auth` object), and decoding any of those forms must not give the token back.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace guardian_core::adapter {

// How many rounds of JSON string escaping are looked through in text (plain, escaped, escaped twice or three
// times). JSON texts held in JSON strings are looked into as JSON, to kMaxNestedJsonTexts levels, however
// often they were escaped.
inline constexpr int kMaxEscapeRounds = 3;
inline constexpr int kMaxNestedJsonTexts = 8;
// A text cut short is no JSON text to look into: in it, the token is looked for through as many rounds of
// escaping as a string kMaxNestedJsonTexts JSON texts deep in a frame has had, and kMaxEscapeRounds more.
inline constexpr int kMaxCutEscapeRounds = 1 + kMaxNestedJsonTexts + kMaxEscapeRounds;

// `text` with the token (`secret`) replaced by kTokenMask wherever it stands. When `text` is JSON, every string
// (member name or value) that holds the token, decoded, is masked, a string that is itself a JSON text is
// looked into the same way, and a text in which anything was masked is written out anew (compact, members in
// ascending order). Then, in the resulting text and in every string, the token is masked in each form that
// kMaxEscapeRounds rounds of escaping give it, with any character written as an escape: `\"`, `\\`, `\/`,
// `\n` and the like, or `\u` with four hex digits of either case (a surrogate pair beyond the BMP). Unchanged
// when `secret` is empty. The copies of the text and of its strings made here are wiped before they are freed
// wherever they held the token; the JSON library's own buffers of what it parsed are not (it frees them as
// they are).
std::string mask_secret(std::string text, std::string_view secret);

// What the log keeps of `lead` (a text of ours) followed by `text` (a peer's), with the token masked in `text`,
// at the cost of what is kept: when the two fit log::kMaxValueBytes, `lead` and mask_secret(text); otherwise
// only as much of `text` as the log could keep, and the token's length more, is looked at, through
// kMaxCutEscapeRounds rounds of escaping, a form of the token cut off by the end counting as the token, and
// the result is cut by log::cut_head with the length of the two whole. Never longer than log::kMaxValueBytes,
// so the log writes it as it is, and no form of the token that begins in what it keeps shows any part of it.
std::string mask_secret_kept(std::string_view text, std::string_view secret, std::string_view lead = {});

// Wipes every string and member name of `value`, a parsed frame that may hold the token, and leaves it null.
void wipe_strings(nlohmann::json& value);

}  // namespace guardian_core::adapter
