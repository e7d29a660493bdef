// Another program's JSON: held only in part, never nested past the bound, read without recursion.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "guardian_core/util/json_foreign.hpp"
#include "guardian_core/util/json_strict.hpp"

namespace {

using guardian_core::JsonPath;
using guardian_core::parse_foreign_json;
using nlohmann::json;

TEST(ForeignJson, HoldsOnlyThePlacesAsked) {
  // The expected dumps list keys in sorted order, not input order, as "everything" shows with "b"
  // before "d".
  const std::string text = R"({"a":{"b":1,"c":[1,{"b":2}]},"d":[{"b":3,"e":4},5],"b":6})";
  struct Case {
    const char* name;
    std::vector<JsonPath> keep;
    std::string held;
  };
  // The "*" step keeps the non-object element 5 as it is, and the path ending at "a","c" keeps
  // that array but empties it.
  const std::vector<Case> cases = {
      {"everything", {}, R"({"a":{"b":1,"c":[1,{"b":2}]},"b":6,"d":[{"b":3,"e":4},5]})"},
      {"one value", {{"a", "b"}}, R"({"a":{"b":1}})"},
      {"an object at a path's end is held empty", {{"a"}}, R"({"a":{}})"},
      {"any element", {{"d", "*", "b"}}, R"({"d":[{"b":3},5]})"},
      {"two paths", {{"b"}, {"a", "c"}}, R"({"a":{"c":[]},"b":6})"},
      {"nothing there", {{"x", "y"}}, R"({})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_foreign_json(text, c.keep).dump(), c.held);
  }
}

TEST(ForeignJson, NestingPastTheBoundIsHeldEmptyAndNeverRecursed) {
  // A million nested arrays, deep enough that any recursive reader or dump would run out of stack.
  const std::size_t depth = 1000000;
  const std::string text = R"({"deep":)" + std::string(depth, '[') + std::string(depth, ']') + R"(,"token":"T"})";
  json value = parse_foreign_json(text, {}, 4);
  // With a bound of 4, four array levels survive and the fifth onward is held as empty, while the
  // member after it is still read.
  EXPECT_EQ(value.dump(), R"({"deep":[[[[]]]],"token":"T"})");
  json copy = parse_foreign_json(text);  // the default bound: 128 levels, which a copy or dump can walk
  std::size_t levels = 0;
  // The loop counts nonempty arrays starting from "deep"; the enclosing object takes one of the
  // 128 levels, which leaves 127.
  for (const json* at = &copy["deep"]; at->is_array() && !at->empty(); at = &(*at)[0]) ++levels;
  EXPECT_EQ(levels, 127u);
  EXPECT_EQ(copy["token"], "T");
}

TEST(ForeignJson, MalformedTextNamesThePlaceNeverTheText) {
  struct Case {
    const char* name;
    std::string text;
    const char* place;
  };
  const std::vector<Case> cases = {
      {"a broken literal", "{\n  \"token\": tru3 }", "line 2"},
      {"a comment", "{}\n// secret", "line 2"},
      {"a trailing comma", "[1,\n2,]", "line 2"},
      {"a NUL", "{\"a\":\n\"secret\"}\0x", "line 2, column 10"},
      {"text after the value", "{} {}", "line 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = c.text;
    if (std::string(c.name) == "a NUL") text = std::string("{\"a\":\n\"secret\"}\0x", 18);
    try {
      parse_foreign_json(text);
      ADD_FAILURE() << "accepted";
    } catch (const guardian_core::JsonParseError& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find(c.place), std::string::npos) << message;
      EXPECT_EQ(message.find("secret"), std::string::npos) << message;
      EXPECT_EQ(message.find("tru3"), std::string::npos) << message;
      EXPECT_EQ(message.find("json.exception"), std::string::npos) << message;
    }
  }
}

}  // namespace

namespace {

// Where this reader and JSON.parse part ways, as the header says.
TEST(ForeignJson, DiffersFromJsonParseWhereTheHeaderSays) {
  EXPECT_EQ(parse_foreign_json("\xEF\xBB\xBF{\"a\":1}").dump(), R"({"a":1})");  // a byte order mark is skipped
  // These inputs are refused: a lone surrogate escape, a number beyond double range, a trailing
  // comma, an unquoted key and a trailing comment.
  for (const char* refused : {R"({"a":"\ud800"})", R"({"a":1e400})", "{\"a\":1,}", "{a:1}", "{\"a\":1} // note"}) {
    SCOPED_TRACE(refused);
    EXPECT_THROW(parse_foreign_json(refused), guardian_core::JsonParseError);
  }
}

}  // namespace
