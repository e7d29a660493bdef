// The token's mask in what is logged: a rejection may quote the token in any form its writer gives it, and no
// decoding of what we log may give it back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "adapter/frames.hpp"
#include "adapter/secret_mask.hpp"
#include "guardian_core/util/log.hpp"

namespace {

using namespace guardian_core::adapter;

struct Case {
  const char* what;
  std::string text;
  std::string masked;
};

void expect_masked(const std::string& secret, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(mask_secret(c.text, secret), c.masked);
  }
}

TEST(MaskSecret, EveryOccurrenceAndNothingForAnEmptySecret) {
  EXPECT_EQ(mask_secret(R"x({"error":"bad token tk1 (tk1)"})x", "tk1"), R"x({"error":"bad token <token> (<token>)"})x");
  EXPECT_EQ(mask_secret("abc", ""), "abc");
  EXPECT_EQ(mask_secret("aaaa", "aa"), "<token><token>");
  // A text that does not hold the token is left exactly as it came, member order included.
  EXPECT_EQ(mask_secret(R"({"ok":false,"id":"init-1", "error":"no"})", "tk1"), R"({"ok":false,"id":"init-1", "error":"no"})");
}

// The token holds a quote, a backslash, a slash, a control and a non-ASCII character: a"b\c/d<U+0001>eéf.
const std::string kToken = "a\"b\\c/d\x01" "e\xc3\xa9" "f";

TEST(MaskSecret, TheFiveFormsOfAQuotedToken) {
  expect_masked(kToken, {
      {"plain, in text that is not JSON", "bad token " + kToken + ".", "bad token <token>."},
      {"escaped as a JSON writer escapes it", "{\"error\":\"bad token a\\\"b\\\\c/d\\u0001e\xc3\xa9" "f\"}",
       R"({"error":"bad token <token>"})"},
      {"escaped by an ASCII-only writer", R"({"error":"bad token a\"b\\c/d\u0001e\u00e9f"})",
       R"({"error":"bad token <token>"})"},
      {"ASCII-only with upper-case hex", R"({"error":"bad token a\"b\\c/d\u0001e\u00E9f"})",
       R"({"error":"bad token <token>"})"},
      {"with \\/", R"({"error":"bad token a\"b\\c\/d\u0001e\u00e9f"})", R"({"error":"bad token <token>"})"},
      {"every character \\u-escaped", R"({"e":"\u0061\u0022\u0062\u005c\u0063\u002f\u0064\u0001\u0065\u00e9\u0066"})",
       R"({"e":"<token>"})"},
      {"escaped twice: the auth object quoted in a message",
       R"({"error":"got {\"auth\":{\"token\":\"a\\\"b\\\\c/d\\u0001e\u00e9f\"}} from you"})",
       R"({"error":"got {\"auth\":{\"token\":\"<token>\"}} from you"})"},
      {"escaped twice: a member that is the auth object's JSON text",
       R"({"type":"res","ok":false,"details":"{\"auth\":{\"token\":\"a\\\"b\\\\c\\/d\\u0001e\\u00e9f\"}}"})",
       R"({"details":"{\"auth\":{\"token\":\"<token>\"}}","ok":false,"type":"res"})"},
      {"escaped twice, in text that is not JSON",
       R"(rejected {"details":"{\"token\":\"a\\\"b\\\\c\\/d\\u0001e\\u00e9f\"}"} (cut short)",
       R"(rejected {"details":"{\"token\":\"<token>\"}"} (cut short)"},
      {"escaped three times", R"(x "a\\\\\\\"b\\\\\\\\c/d\\\\u0001e\\\\u00e9f")", R"(x "<token>")"},
      {"a JSON text in a JSON text in a JSON text, escaped four times",
       R"({"a":"{\"b\":\"{\\\"c\\\":\\\"{\\\\\\\"d\\\\\\\":\\\\\\\"a\\\\\\\\\\\\\\\"b\\\\\\\\\\\\\\\\c/d\\\\\\\\u0001e\\\\\\\\u00e9f\\\\\\\"}\\\"}\"}"})",
       R"({"a":"{\"b\":\"{\\\"c\\\":\\\"{\\\\\\\"d\\\\\\\":\\\\\\\"<token>\\\\\\\"}\\\"}\"}"})"},
      {"a member name", R"({"a\"b\\c/d\u0001e\u00e9f":1,"z":2})", R"({"<token>":1,"z":2})"},
  });
}

// `text` as `rounds` rounds of JSON string escaping write it (without the quotes around it).
std::string escaped(std::string text, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    text = nlohmann::json(text).dump();
    text = text.substr(1, text.size() - 2);
  }
  return text;
}

// A frame whose string holds a JSON text whose string holds another, `depth` JSON texts deep, the innermost
// holding `inner`: as a gateway writes a message that quotes a message that quotes what it was sent.
std::string nested(int depth, const std::string& inner) {
  nlohmann::json value = {{"t", inner}};
  for (int i = 0; i < depth; ++i) value = {{"m", value.dump()}};
  return value.dump();
}

TEST(MaskSecret, ATokenDeepInJsonTextsHeldInStrings) {
  // Each JSON text escapes the quote and the backslash of the token once more: the deepest ones are past the
  // rounds of escaping looked through in text, and only looking into each text as JSON finds the token.
  for (int depth : {4, 6, 8, 11}) {
    SCOPED_TRACE(depth);
    EXPECT_EQ(mask_secret(nested(depth, "bad token " + kToken), kToken), nested(depth, "bad token <token>"));
  }
}

TEST(MaskSecret, ACharacterBeyondTheBmpInEveryEscapedForm) {
  const std::string token = "k\xf0\x9f\x98\x80!";  // k😀!
  expect_masked(token, {
      {"plain", "token " + token, "token <token>"},
      {"a surrogate pair", R"(["k\ud83d\ude00!"])", R"(["<token>"])"},
      {"a surrogate pair escaped twice", R"(x "k\\ud83d\\ude00!")", R"(x "<token>")"},
      {"a lone high surrogate is not the character", R"(x "k\ud83d!")", R"(x "k\ud83d!")"},
  });
}

TEST(MaskSecret, EarlierEscapingRules) {
  struct Secret {
    const char* secret;
    std::string text;
    std::string masked;
  };
  const std::vector<Secret> cases = {
      {R"(a"b)", R"({"error":"bad token a\"b"} and a"b)", R"({"error":"bad token <token>"} and <token>)"},
      {R"(x\y)", R"({"t":"x\\y","u":"x\y"})", R"({"t":"<token>","u":"<token>"})"},
      {R"(end\)", R"({"t":"end\\"})", R"({"t":"<token>"})"},
      {"tab\tnl\n", R"({"t":"tab\tnl\n"})", R"({"t":"<token>"})"},
      {"\x01z", R"({"t":"\u0001z"})", R"({"t":"<token>"})"},
      {"caf\xc3\xa9", "{\"t\":\"caf\xc3\xa9\"}", R"({"t":"<token>"})"},
  };
  for (const Secret& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(mask_secret(c.text, c.secret), c.masked);
  }
}

// What the log keeps of a text: whole when it fits, as mask_secret masks it, the lead before it.
TEST(MaskSecretKept, AShortTextIsMaskedWholeAfterItsLead) {
  EXPECT_EQ(mask_secret_kept(R"({"error":"bad token tk1"})", "tk1", "connect rejected: "),
            R"(connect rejected: {"error":"bad token <token>"})");
  EXPECT_EQ(mask_secret_kept("4001 bad token " + kToken, kToken), "4001 bad token <token>");
  EXPECT_EQ(mask_secret_kept("1000 bye", kToken), "1000 bye");
  EXPECT_EQ(mask_secret_kept("abc", ""), "abc");
}

// A long text is cut as the log cuts it, with the length of the whole, and written as it is.
TEST(MaskSecretKept, ALongTextIsCutAsTheLogCutsItWithTheWholeLength) {
  const std::string text(5000, '.');
  const std::string lead = "connect rejected: ";
  for (const std::string& secret : {kToken, std::string()}) {
    EXPECT_EQ(mask_secret_kept(text, secret), guardian_core::log::cut_head(text, text.size()));
    EXPECT_EQ(mask_secret_kept(text, secret, lead),
              guardian_core::log::cut_head(lead + text, lead.size() + text.size()));
  }
  std::string scratch;
  const std::string kept = mask_secret_kept(nested(8, std::string(60000, 'x')), kToken);
  EXPECT_EQ(guardian_core::log::cut_to_bound(kept, scratch), kept);
}

// However the token is written and wherever it begins, before the cut, across it or past it, no part of it is
// in what the log keeps; the text around it is only filler, so anything else there is a piece of the token.
TEST(MaskSecretKept, NoPartOfATokenNearTheCutIsKept) {
  struct Form {
    const char* what;
    std::string token;
    std::string text;
  };
  const std::string smiles = "\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80";  // 😀😀😀😀
  const std::vector<Form> forms = {
      {"plain", kToken, kToken},
      {"escaped", kToken, escaped(kToken, 1)},
      {"every character \\u-escaped", kToken,
       R"(\u0061\u0022\u0062\u005c\u0063\u002f\u0064\u0001\u0065\u00e9\u0066)"},
      {"escaped six times", kToken, escaped(kToken, 6)},
      // Longer than all that is looked at of the text: only what the end leaves of it is read.
      {"escaped nine times", kToken, escaped(kToken, 9)},
      // Somewhere the end of what is looked at falls between the two halves of a pair.
      {"surrogate pairs", smiles, R"(\ud83d\ude00\ud83d\ude00\ud83d\ude00\ud83d\ude00)"},
  };
  const std::string mark_of_5000 = "\u2026[cut, 5000 bytes]";
  for (const std::string& lead : {std::string(), std::string("connect rejected: ")}) {
    for (const Form& form : forms) {
      for (std::size_t at = 0; at < 1100; at += at < 20 || at >= 950 ? 1 : 50) {
        SCOPED_TRACE(fmt::format("{} at {}{}", form.what, at, lead.empty() ? "" : " after a lead"));
        std::string text = std::string(at, '.') + form.text;
        text += std::string(5000 - lead.size() - text.size(), '.');
        const std::string kept = mask_secret_kept(text, form.token, lead);
        ASSERT_LE(kept.size(), guardian_core::log::kMaxValueBytes);
        ASSERT_TRUE(kept.starts_with(lead) && kept.ends_with(mark_of_5000)) << kept;
        const std::string between = kept.substr(lead.size(), kept.size() - lead.size() - mark_of_5000.size());
        EXPECT_EQ(between.find_first_not_of(".<token>"), std::string::npos) << between;
        // A token that ends well inside what is kept is masked whole, the filler after it kept.
        if (at + form.text.size() < 900) {
          EXPECT_NE(between.find("<token>."), std::string::npos) << between;
        }
      }
    }
  }
}

}  // namespace
