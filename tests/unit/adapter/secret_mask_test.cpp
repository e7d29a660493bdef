// The token's mask in what is logged: a rejection may quote the token in any form its writer gives it, and no
// decoding of what we log may give it back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adapter/secret_mask.hpp"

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

}  // namespace
