#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "distribution/packs.hpp"
#include "distribution/updater.hpp"
#include "guardian_core/api/rpc.hpp"
#include "guardian_core/util/json_strict.hpp"
#include "host/daemon_config.hpp"

namespace {

using nlohmann::json;

// A member name given twice is an error in the records' own objects only; inside values passed on as they
// are, and inside members a record does not know, the last value counts.
TEST(DuplicateMembers, AreAnErrorExactlyWhereARecordIsRead) {
  const std::string pack = R"("name":"a","version":"1","platform":"p","size_mb":1,"sha256":"","download_url":"u",)"
                           R"("description":"d","capabilities":[])";
  struct Case {
    const char* name;
    std::function<void()> read;
    bool ok;
  };
  const Case cases[] = {
      {"brivane.json: a key twice", [] { brivane::Config::parse(R"({"gateway_port":1,"gateway_port":2})", "b"); },
       false},
      {"brivane.json: an unknown key twice", [] { brivane::Config::parse(R"({"x":1,"x":2})", "b"); }, false},
      {"brivane.json: user_preferences", [] {
         brivane::Config::parse(R"({"user_preferences":{"scenario":"a","scenario":"b"}})", "b");
       },
       false},
      {"brivane.json: inside an unknown member", [] {
         brivane::Config::parse(R"({"extra":{"k":1,"k":2},"user_preferences":{"more":{"k":1,"k":2}}})", "b");
       },
       true},
      {"request: its own member", [] { guardian_core::RpcRequest::parse(R"({"jsonrpc":"2.0","method":"m","method":"n"})"); },
       false},
      {"request: inside params", [] {
         auto r = guardian_core::RpcRequest::parse(R"({"jsonrpc":"2.0","method":"m","params":{"a":1,"a":2}})");
         EXPECT_EQ(r.params, json({{"a", 2}}));
       },
       true},
      {"request: inside an object id", [] {
         auto r = guardian_core::RpcRequest::parse(R"({"jsonrpc":"2.0","id":{"n":1,"n":2},"method":"m"})");
         EXPECT_EQ(r.id, json({{"n", 2}}));
       },
       true},
      {"pack registry: an entry's field",
       [&] { brivane::parse_pack_registry("[{" + pack + R"(,"name":"b"}])"); }, false},
      {"pack registry: the encryption record", [&] {
         brivane::parse_pack_registry("[{" + pack + R"(,"encryption":{"algorithm":"x","nonce":"n","nonce":"m"}}])");
       },
       false},
      {"pack registry: inside an unknown member",
       [&] { brivane::parse_pack_registry("[{" + pack + R"(,"extra":{"k":1,"k":2}}])"); }, true},
      {"update manifest: the last value counts", [] {
         EXPECT_EQ(brivane::parse_manifest_text(R"({"version":"1","version":"2"})").at("version"), "2");
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.ok) {
      EXPECT_NO_THROW(c.read());
    } else {
      try {
        c.read();
        ADD_FAILURE() << "accepted";
      } catch (const std::exception& e) {
        std::string chain = e.what();
        try {
          std::rethrow_if_nested(e);
        } catch (const std::exception& cause) {
          chain += std::string(": ") + cause.what();
        }
        EXPECT_NE(chain.find("duplicate field"), std::string::npos) << chain;
      }
    }
  }
}

// The JSON library stops at a NUL byte as if the text ended there; every reader goes on to the real end, so
// what follows a NUL is trailing text and a NUL inside a value cuts it short.
TEST(ParseJsonStrict, ReadsPastANulByteInEveryReader) {
  using namespace std::string_literals;
  struct Reader {
    const char* name;
    std::function<void(const std::string&)> read;
    const char* valid;  // a text it reads
  };
  const Reader readers[] = {
      {"strict reader", [](const std::string& text) { guardian_core::parse_json_strict(text); }, "{}"},
      {"brivane.json", [](const std::string& text) { brivane::Config::parse(text, "b"); }, "{}"},
      {"pack registry", [](const std::string& text) { brivane::parse_pack_registry(text); }, "[]"},
      {"update manifest", [](const std::string& text) { brivane::parse_manifest_text(text); }, "{}"},
  };
  const std::pair<std::string, const char*> texts[] = {
      {"\0"s, "line 1 column 1"},
      {"{}\0{}"s, "line 1 column 3"},
      {"[]\0garbage"s, "line 1 column 3"},
      {"[{}]\n \0"s, "line 2 column 2"},
      {"[\0]"s, "line 1 column 2"},
      {"{\"a\":\"b\0\"}"s, "line 1 column 8"},
  };
  for (const Reader& reader : readers) {
    SCOPED_TRACE(reader.name);
    EXPECT_NO_THROW(reader.read(reader.valid));
    for (const auto& [text, where] : texts) {
      std::string chain;
      try {
        reader.read(text);
      } catch (const std::exception& e) {
        chain = e.what();
        try {
          std::rethrow_if_nested(e);
        } catch (const std::exception& cause) {
          chain += std::string(": ") + cause.what();
        }
      }
      EXPECT_NE(chain.find(std::string("unexpected NUL byte at ") + where), std::string::npos) << chain;
    }
  }
}

TEST(ParseJsonStrict, WithoutAPolicyEveryObjectIsARecord) {
  EXPECT_THROW(guardian_core::parse_json_strict(R"({"a":{"b":1,"b":2}})"), guardian_core::JsonParseError);
  auto doc = guardian_core::parse_json_strict(R"({"a":{"b":1,"b":2}})", [](std::string_view p) { return p.empty(); });
  EXPECT_EQ(doc.value, json({{"a", {{"b", 2}}}}));
  EXPECT_NE(doc.where("/a/b"), "");
}

}  // namespace

namespace {

// Places are counted on from value to value; each must still be the line and column just after its value, and
// the last of several values under one name is the one placed.
TEST(ParseJsonStrict, PlacesEachValueAfterItsLastCharacter) {
  const std::string text = "{\n \"a\": 1,\n  \"b\": [true,\n null],\n \"a\": \"x\"}";
  const auto doc = guardian_core::parse_json_strict(text, [](std::string_view) { return false; });
  const std::pair<const char*, const char*> cases[] = {
      {"/a", " at line 5 column 10"}, {"/b/0", " at line 3 column 13"}, {"/b/1", " at line 4 column 6"},
      {"/b", " at line 4 column 7"},  {"", " at line 5 column 11"},      {"/c", ""},
  };
  for (const auto& [pointer, where] : cases) EXPECT_EQ(doc.where(pointer), where) << pointer;
}

}  // namespace
