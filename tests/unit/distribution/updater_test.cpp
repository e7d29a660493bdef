/*
 * Tests the manifest-based update check from end to end. They cover canonical JSON and its bounded
 * parser, and Ed25519 verification over every member except the top-level signature. They also
 * cover the asynchronous check against a local HTTP server, which turns every failure into a
 * reason string, along with outcome logging and the periodic check loop. Fixtures give each test a
 * temporary home with runtime folders, a signing key and an HTTP test server. Each check coroutine
 * runs to completion on its own io_context.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "chain_of.hpp"
#include "crypto_fixtures.hpp"
#include "guardian_core/util/error.hpp"
#include "http_test_server.hpp"
#include "log_capture.hpp"
#include "temp_home.hpp"
#include "distribution/updater.hpp"

namespace {

namespace fs = std::filesystem;
using brivane::UpdateAvailable;
using brivane::UpdateCheckFailed;
using brivane::UpdateCheckOutcome;
using brivane::UpToDate;
using nlohmann::json;
using Chain = std::vector<std::string>;
using Reply = testing_support::HttpTestServer::Reply;

using testing_support::chain_of;

// Signs the canonical form of the manifest without its top-level signature, which is the same text
// the verifier rebuilds. A nested member named "signature" stays part of the signed text.
json signed_manifest(json manifest, const testing_support::TestSigningKey& key) {
  // Dropping the old signature first keeps it out of the signed text, so a manifest can be signed
  // again after a change.
  manifest.erase("signature");
  manifest["signature"] = key.sign_base64(brivane::canonical_json(manifest));
  return manifest;
}

TEST(CanonicalJson, SortedCompactAndShortestNumbers) {
  struct Case {
    std::string text;
    std::string canonical;
  };
  // Worked numbers: 1e15 prints as 1000000000000000.0 but 1e16 as 1e+16, and 0.00001 stays decimal
  // while 0.0000015 becomes 1.5e-6. Integer -0 becomes 0, but float -0.0 keeps its sign.
  // 18446744073709551616 is one past the u64 maximum, so it is read as a double. Keys sort by
  // bytes, so "A" < "Z" < "z" < "é".
  const Case cases[] = {
      {R"({ "b" : 1, "a" : [true, false, null], "c": "x" })", R"({"a":[true,false,null],"b":1,"c":"x"})"},
      {"[2.5, 100.0, 1e16, 0.0000015, 0.00001, 1e15, 123.4, 0.0, -0.0, 1E2]",
       "[2.5,100.0,1e+16,1.5e-6,0.00001,1000000000000000.0,123.4,0.0,-0.0,100.0]"},
      {"[-5, 0, -0, 18446744073709551615, -9223372036854775808]", "[-5,0,0,18446744073709551615,-9223372036854775808]"},
      {"[18446744073709551616, 1e-7, -1.5e300, 5e-324]", "[1.8446744073709552e+19,1e-7,-1.5e+300,5e-324]"},
      {R"(["\u0001\u001f\u007f", "tab\there\n", "q\"b\\s\/", "\b\f\r", "é"])",
       "[\"\\u0001\\u001f\x7f\",\"tab\\there\\n\",\"q\\\"b\\\\s/\",\"\\b\\f\\r\",\"é\"]"},
      {R"({"é": 1, "z": 2, "A": 3, "Z": {"y": [], "x": {}}})", R"({"A":3,"Z":{"x":{},"y":[]},"z":2,"é":1})"},
      {R"({"a": 1, "a": 2})", R"({"a":2})"},  // of a member given twice, the last counts
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Parses, then re-serialises. The comparison is byte for byte, so any change in number or
    // escape formatting shows up here.
    EXPECT_EQ(brivane::canonical_json(brivane::parse_manifest_text(c.text)), c.canonical);
  }
}

TEST(ManifestText, NestingIsBounded) {
  // A depth of 100 is within the parser's limit.
  EXPECT_NO_THROW(brivane::parse_manifest_text(std::string(100, '[') + std::string(100, ']')));
  // At a depth of 100000 the parser stops with a single-message error chain instead of recursing.
  Chain chain = chain_of([] { brivane::parse_manifest_text(std::string(100000, '[') + std::string(100000, ']')); });
  ASSERT_EQ(chain.size(), 1u);
  EXPECT_NE(chain[0].find("recursion limit"), std::string::npos) << chain[0];
  // Text after a complete value is an error, not ignored.
  EXPECT_NE(chain_of([] { brivane::parse_manifest_text(R"({"a": 1} x)"); }).at(0).find("parse error"),
            std::string::npos);
}

class ManifestSignature : public ::testing::Test {
 protected:
  // The whole chain is compared only when success is expected or obtained. Otherwise only the
  // outermost message is compared, and the innermost is printed to help diagnose a mismatch.
  void expect(const json& manifest, Chain chain) {
    Chain got = chain_of([&] { brivane::verify_manifest_signature(manifest, key_.public_key_hex()); });
    if (chain.empty() || got.empty()) {
      EXPECT_EQ(got, chain);
    } else {
      EXPECT_EQ(got.front(), chain.front()) << "full chain ends in: " << got.back();
    }
  }

  testing_support::TestSigningKey key_;
  json manifest_ = signed_manifest(
      json::parse(R"({"version": "1.3.0", "platforms": {"darwin-x64": {"url": "u", "sha256": "s", "size": 7,
                     "signature": "nested stays signed"}}, "ratio": 2.5, "notes": null})"),
      key_);
};

TEST_F(ManifestSignature, CoversEveryMemberButTheTopLevelSignature) {
  expect(manifest_, {});
  // Other order and white space: the signed text is the canonical form.
  expect(brivane::parse_manifest_text(manifest_.dump(4)), {});

  // Each change touches signed text. The change from 2.5 to 2.50000001 shows that a small change
  // in a number alters its canonical text and so breaks the signature.
  const std::vector<std::function<void(json&)>> changes = {
      [](json& m) { m["version"] = "1.3.1"; },
      [](json& m) { m["extra"] = 1; },
      [](json& m) { m.erase("notes"); },
      [](json& m) { m["ratio"] = 2.50000001; },
      [](json& m) { m["platforms"]["darwin-x64"]["signature"] = "changed"; },
  };
  for (size_t i = 0; i < changes.size(); ++i) {
    SCOPED_TRACE(i);
    // A fresh copy for each change, so the changes never accumulate.
    json changed = manifest_;
    changes[i](changed);
    expect(changed, {"Ed25519 verify failed"});
  }
}

TEST_F(ManifestSignature, MalformedSignaturesAndKeys) {
  auto with_signature = [&](json value) {
    json m = manifest_;
    m["signature"] = std::move(value);
    return m;
  };
  // An array manifest, a number or a null in the signature slot are all reported as a missing
  // field, not as a bad signature.
  expect(json::array({manifest_}), {"Missing signature field"});
  expect(with_signature(5), {"Missing signature field"});
  expect(with_signature(nullptr), {"Missing signature field"});
  // The base64 decoder does not skip a leading space.
  expect(with_signature(" " + manifest_["signature"].get<std::string>()), {"Invalid base64 signature"});
  // Decodes to 63 bytes, one short of an Ed25519 signature's 64.
  expect(with_signature(testing_support::base64(std::string(63, 's'))), {"Invalid signature bytes"});

  // Checks run in order: hex digits, then length, then key validity. Of 63 digits, the last "0"
  // has no partner and is reported as a bad hex byte. 62 digits decode to 31 bytes. "02" followed
  // by zeros has the right length but is rejected as a key.
  const std::pair<std::string, std::string> keys[] = {
      {"zz" + std::string(62, '0'), "Invalid hex byte: zz"},
      {std::string(63, '0'), "Invalid hex byte: 0"},
      {std::string(62, '0'), "Public key must be 32 bytes"},
      {"02" + std::string(62, '0'), "Invalid Ed25519 public key"},
  };
  for (const auto& [hex, message] : keys) {
    SCOPED_TRACE(hex);
    EXPECT_EQ(chain_of([&] { brivane::verify_manifest_signature(manifest_, hex); }), Chain{message});
  }
  // The built-in key is a usable key: a signature of another key fails at verification, not before.
  EXPECT_EQ(chain_of([&] { brivane::verify_manifest_signature(manifest_); }).at(0), "Ed25519 verify failed");
}

class UpdateCheck : public ::testing::Test {
 protected:
  // use_future carries the coroutine's result, or its exception, out of io.run(). get() rethrows,
  // so an exception escaping check_for_update fails the test.
  UpdateCheckOutcome check(const std::string& path, const std::string& active_version = "latest") {
    brivane::Config config;
    config.active_version = active_version;
    boost::asio::io_context io;
    auto outcome = boost::asio::co_spawn(
        io, brivane::check_for_update(config, server_.url(path), key_.public_key_hex()), boost::asio::use_future);
    io.run();
    return outcome.get();
  }
  void serve(const std::string& path, const json& manifest, const std::string& content_type = "application/json") {
    Reply reply = Reply::with(200, manifest.dump());
    reply.content_type = content_type;
    server_.set(path, reply);
  }
  // The default size, 52428800, is exactly 50 MiB.
  json manifest(const std::string& version, std::uint64_t size = 52428800) {
    return signed_manifest({{"version", version},
                            {"platforms", {{"darwin-x64", {{"url", "https://x/rt.tar.gz"}, {"sha256", "ab"}, {"size", size}}}}}},
                           key_);
  }
  // Runtime folders under the home's base directory are what an active version of "latest"
  // resolves against.
  void add_runtime(const std::string& version) { fs::create_directories(home_.base_dir() / "runtime" / version); }

  testing_support::TempHome home_;
  testing_support::TestSigningKey key_;
  testing_support::HttpTestServer server_;
};

TEST_F(UpdateCheck, ComparesWithTheFolderTheActiveVersionResolvesTo) {
  // With 1.2.0 and 1.10.0 present, "latest" resolves to 1.10.0. Comparing the versions as strings
  // would pick 1.2.0.
  add_runtime("1.2.0");
  add_runtime("1.10.0");
  serve("/same", signed_manifest({{"version", "1.10.0"}, {"platforms", json::object()}}, key_));
  serve("/newer", manifest("1.11.0"));
  // An older manifest version still yields UpdateAvailable: any difference counts, not only a
  // newer one.
  serve("/older", manifest("1.0.0", 1048575));
  serve("/named", signed_manifest({{"version", "9.9.9"}, {"platforms", json::object()}}, key_));

  // Equal versions never look at the platforms, so an empty map is still up to date.
  EXPECT_EQ(check("/same"), UpdateCheckOutcome(UpToDate{}));  // up to date whatever `platforms` holds
  EXPECT_EQ(check("/newer"), UpdateCheckOutcome(UpdateAvailable{"1.10.0", "1.11.0", "darwin-x64", 52428800}));
  EXPECT_EQ(check("/older"), UpdateCheckOutcome(UpdateAvailable{"1.10.0", "1.0.0", "darwin-x64", 1048575}));
  EXPECT_EQ(check("/older", "1.2.0"), UpdateCheckOutcome(UpdateAvailable{"1.2.0", "1.0.0", "darwin-x64", 1048575}));
  EXPECT_EQ(check("/named", "9.9.9"), UpdateCheckOutcome(UpToDate{}));  // a named version need not exist
  // A version that names no single folder is compared as written.
  EXPECT_EQ(check("/newer", "../escape"), UpdateCheckOutcome(UpdateAvailable{"../escape", "1.11.0", "darwin-x64", 52428800}));
}

// With no runtime folders, the literal word "latest" is compared with the manifest's version.
TEST_F(UpdateCheck, LatestWithoutFoldersComparesTheWordLatest) {
  serve("/latest", signed_manifest({{"version", "latest"}, {"platforms", json::object()}}, key_));
  serve("/other", manifest("1.0.0"));
  EXPECT_EQ(check("/latest"), UpdateCheckOutcome(UpToDate{}));
  EXPECT_EQ(check("/other"), UpdateCheckOutcome(UpdateAvailable{"latest", "1.0.0", "darwin-x64", 52428800}));
}

TEST_F(UpdateCheck, EveryFailureBecomesAReason) {
  add_runtime("1.0.0");
  json tampered = manifest("2.0.0");
  // The version is changed after signing, so the signature no longer matches.
  tampered["version"] = "6.6.6";
  serve("/tampered", tampered);
  serve("/no-platform", signed_manifest({{"version", "2.0.0"}, {"platforms", {{"linux-x64", {{"url", "u"}, {"sha256", "s"}, {"size", 1}}}}}}, key_));
  serve("/no-platforms", signed_manifest({{"version", "2.0.0"}}, key_));
  json negative = signed_manifest({{"version", "2.0.0"}, {"platforms", {{"darwin-x64", {{"url", "u"}, {"sha256", "s"}, {"size", -1}}}}}}, key_);
  serve("/negative-size", negative);
  server_.set("/broken", Reply::with(200, "{\"version\": "));
  server_.set("/array", Reply::with(200, "[1, 2]"));
  server_.set("/unavailable", Reply::with(503));
  Reply cut = Reply::with(200, manifest("2.0.0").dump());
  cut.cut_short = true;
  server_.set("/cut", cut);
  // (4 << 20) + 1 = 4194305 bytes, one past the 4194304-byte limit named in the reason.
  server_.set("/huge", Reply::with(200, std::string((4 << 20) + 1, ' ')));

  struct Case {
    std::string path;
    std::string reason_start;
  };
  // /array fails at the signature, not at decoding, so the signature is checked before the
  // manifest's fields. /missing is never served, so the server answers 404.
  const Case cases[] = {
      {"/tampered", "Signature verification failed: Ed25519 verify failed"},
      {"/no-platform", "No platform entry for darwin-x64"},
      {"/no-platforms", "Manifest decode error: missing field `platforms`"},
      {"/negative-size", "Manifest decode error: invalid value: integer `-1`, expected u64"},
      {"/broken", "Parse error: parse error at line 1, column 13"},
      {"/array", "Signature verification failed: Missing signature field"},
      {"/missing", "HTTP 404 Not Found"},
      {"/unavailable", "HTTP 503 Service Unavailable"},
      {"/cut", "Read error: "},
      {"/huge", "Read error: the response body passes the limit of 4194304 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    UpdateCheckOutcome outcome = check(c.path);
    ASSERT_TRUE(std::holds_alternative<UpdateCheckFailed>(outcome));
    const std::string& reason = std::get<UpdateCheckFailed>(outcome).reason;
    // Only a prefix is compared, since reasons such as /cut's carry detail after it.
    EXPECT_TRUE(reason.starts_with(c.reason_start)) << reason;
    // Only the outermost message of a signature error is given.
    if (c.reason_start.starts_with("Signature")) {
      EXPECT_EQ(reason, c.reason_start);
    }
  }
}

TEST_F(UpdateCheck, UnreachableServerIsANetworkError) {
  // A refused port, a URL with no scheme and a file URL all end as network errors under the
  // default config and the built-in key.
  for (const char* url : {"http://127.0.0.1:1/manifest.json", "no scheme at all", "file:///etc/passwd"}) {
    SCOPED_TRACE(url);
    boost::asio::io_context io;
    auto outcome = boost::asio::co_spawn(io, brivane::check_for_update(brivane::Config{}, url), boost::asio::use_future);
    io.run();
    UpdateCheckOutcome o = outcome.get();
    ASSERT_TRUE(std::holds_alternative<UpdateCheckFailed>(o));
    EXPECT_TRUE(std::get<UpdateCheckFailed>(o).reason.starts_with("Network error: ")) << std::get<UpdateCheckFailed>(o).reason;
  }
}

TEST_F(UpdateCheck, BodyIsReadInItsCharsetAndRedirectsAreFollowed) {
  add_runtime("1.0.0");
  json m = signed_manifest({{"version", "1.0.0"}, {"platforms", json::object()}, {"changelog", "café"}}, key_);
  std::string latin1 = m.dump();
  // The two UTF-8 bytes of "é" become the single Latin-1 byte 0xE9. The check must decode the body
  // by its quoted charset, or the canonical text and its signature would not match.
  latin1.replace(latin1.find("é"), 2, "\xe9");
  Reply reply = Reply::with(200, latin1);
  reply.content_type = "application/json; charset=\"ISO-8859-1\"";
  server_.set("/latin1", reply);
  // The 302 must be followed: the hit count shows the redirect target was fetched exactly once.
  Reply moved = Reply::with(302);
  moved.location = "/latin1";
  server_.set("/moved", moved);
  EXPECT_EQ(check("/moved"), UpdateCheckOutcome(UpToDate{}));
  EXPECT_EQ(server_.hits("/latin1"), 1);
}

TEST(UpdateOutcomeLog, SizesInWholeMebibytes) {
  testing_support::LogCapture logs;
  // Sizes are floored to whole mebibytes: 52428800 / 1048576 = 50.
  brivane::log_update_outcome(UpdateAvailable{"1.0.0", "1.1.0", "darwin-x64", 52428800});
  // 1048575 bytes is one byte short of 1 MiB, so it logs as "0".
  brivane::log_update_outcome(UpdateAvailable{"1.0.0", "1.1.0", "darwin-x64", 1048575});
  brivane::log_update_outcome(UpToDate{});
  brivane::log_update_outcome(UpdateCheckFailed{"HTTP 404 Not Found"});
  auto records = logs.records();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].message, "Update available");
  EXPECT_EQ(records[0].target, "brivane_daemon::updater");
  EXPECT_EQ(records[0].field("download_mb"), "50");
  EXPECT_EQ(records[0].field("current"), "1.0.0");
  EXPECT_EQ(records[0].field("latest"), "1.1.0");
  EXPECT_EQ(records[0].field("platform"), "darwin-x64");
  EXPECT_EQ(records[1].field("download_mb"), "0");
  EXPECT_EQ(records[2].message, "Runtime is up to date");
  EXPECT_EQ(records[3].message, "Update check failed");
  // Only the failure is logged at Warn.
  EXPECT_EQ(records[3].level, guardian_core::log::Level::Warn);
  EXPECT_EQ(records[3].field("reason"), "HTTP 404 Not Found");
}

size_t count(const testing_support::LogCapture& logs, std::string_view message) {
  auto records = logs.records();
  // Counts records whose message matches exactly.
  return static_cast<size_t>(std::count_if(records.begin(), records.end(), [&](const auto& r) { return r.message == message; }));
}

TEST(UpdateCheckLoop, WaitIsTheIntervalInSecondsAndNeverZero) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {0, 3600}, {1, 3600}, {6, 21600}, {kMax / 3600, kMax / 3600 * 3600}, {kMax / 3600 + 1, kMax}, {kMax, kMax}};
  for (const auto& [hours, seconds] : cases) {
    SCOPED_TRACE(hours);
    EXPECT_EQ(brivane::update_check_wait_seconds(hours), seconds);
  }
}

// An interval of 0 once made the loop ask the server without pause (hundreds of requests a second).
TEST(UpdateCheckLoop, ZeroIntervalChecksOnceThenWaitsAnHour) {
  // The loop waits one interval before its first check. The expected waits are therefore 3600,
  // then a check, then 3600 again. A zero interval must still become an hour.
  testing_support::TempHome home;
  testing_support::LogCapture logs;
  testing_support::HttpTestServer server;
  boost::asio::io_context io;
  std::vector<std::uint64_t> waits;
  // The first wait passes at once; the second never does, so the loop must be found resting in it.
  brivane::UpdateWait wait = [&](std::uint64_t seconds) -> boost::asio::awaitable<void> {
    // The waits are recorded in order, so the assertion below sees the seconds of both.
    waits.push_back(seconds);
    if (waits.size() == 1) co_return;
    // A timer at time_point::max never fires, which leaves the loop parked in its second wait.
    boost::asio::steady_timer forever(io, boost::asio::steady_timer::time_point::max());
    co_await forever.async_wait(boost::asio::use_awaitable);
  };
  // Detached, because the loop never ends. It is destroyed while suspended when io goes out of
  // scope.
  boost::asio::co_spawn(io, brivane::update_check_loop(brivane::Config{}, server.url("/m.json"), 0,
                                                       std::string(brivane::kDefaultManifestPublicKeyHex), wait),
                        boost::asio::detached);
  // run_one_for with a real 30 s deadline keeps the test from hanging on the never-firing timer.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (waits.size() < 2 && std::chrono::steady_clock::now() < deadline) io.run_one_for(std::chrono::milliseconds(50));
  EXPECT_EQ(waits, (std::vector<std::uint64_t>{3600, 3600}));
  EXPECT_EQ(count(logs, "Checking for updates..."), 1u);
  // Nothing is served at /m.json, so the single check fails, and it fails exactly once.
  EXPECT_EQ(count(logs, "Update check failed"), 1u);
  EXPECT_EQ(server.hits("/m.json"), 1);
}

TEST(UpdateCheckLoop, FirstCheckComesOneIntervalAfterStart) {
  testing_support::LogCapture logs;
  testing_support::HttpTestServer server;
  boost::asio::io_context io;
  boost::asio::co_spawn(io, brivane::update_check_task(brivane::Config{}, server.url("/m.json"), 1),
                        boost::asio::detached);
  // With a one-hour interval and the real wait, 300 ms is far too short for any check to begin.
  io.run_for(std::chrono::milliseconds(300));
  EXPECT_EQ(count(logs, "Checking for updates..."), 0u);
  EXPECT_EQ(server.hits("/m.json"), 0);
}

}  // namespace
