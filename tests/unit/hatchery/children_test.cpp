// Child naming, the child document and its builders, the mirror of OpenClaw's default agent and the
// registration of new children, against a real event store and a real OpenClaw state folder.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "chain_of.hpp"
#include "guardian_core/hatchery/children.hpp"
#include "guardian_core/hatchery/identity.hpp"
#include "guardian_core/hatchery/openclaw.hpp"
#include "hatchery_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace guardian_core;
using hatchery_testing::HatcheryTest;
using hatchery_testing::write_text;
using nlohmann::json;
using testing_support::chain_of;
using namespace std::chrono_literals;

// Exercises the naming helpers, the child-document builders and readers, the identity form,
// OpenClaw's main agent as mirrored into the store, and register_child. Naming and document cases
// are pure table checks built with the request and row helpers. request defaults the type to "web"
// and the source kind to empty. The MainAgentMirror cases write openclaw.json or workspace files,
// then call sync_main_agent, sync_main_agent_if_known or get_child and read the stored row back.
// Rows are deleted between cases because an existing row keeps its fields and document.
ChildCreateRequest request(std::string role_name, std::string role_slug, std::string type = "web",
                           std::optional<std::string> pack_id = std::nullopt, std::string source_kind = "") {
  ChildCreateRequest r;
  r.role_name = std::move(role_name);
  r.role_slug = std::move(role_slug);
  r.type = std::move(type);
  r.source = ChildSource{std::move(source_kind), std::move(pack_id)};
  return r;
}

// Letters are lower-cased and ASCII letters and digits kept. Runs of space, tab, newline, CR, form
// feed, "_" or "-" become one hyphen, trimmed at both ends. Any other character is dropped. So
// "a.b" gives "ab", while "a.-.b" gives "a-b": the dots vanish and the hyphen stays. "Ünïcode-X"
// loses its accented letters to become "ncode-x".
TEST(ChildNaming, Slugify) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"  Chief_Director ", "chief-director"},
      {"a.-.b", "a-b"},
      {"a.b", "ab"},
      {"--x__y--", "x-y"},
      {"a \t\n\r\f b", "a-b"},
      {"a\vb", "ab"},  // the vertical tab is no separator
      {"写手", ""},
      {"写手 writer", "writer"},
      {"Ünïcode-X", "ncode-x"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(slugify(c.in), c.out);
    // Every non-empty slug must also pass is_safe_agent_id.
    EXPECT_TRUE(std::string(c.out).empty() || is_safe_agent_id(slugify(c.in)));
  }
}

// Splits on "_" and "-", drops empty pieces and upper-cases only each piece's first letter.
// "x-Yz-9q" gives "X Yz 9q": the rest of a piece is kept as is, and a leading digit stays
// unchanged.
TEST(ChildNaming, HumanizeSlug) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {{"chief_director", "Chief Director"},
                        {"social_media_ops", "Social Media Ops"},
                        {"--a__b-", "A B"},
                        {"x-Yz-9q", "X Yz 9q"},
                        {"", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(humanize_slug(c.in), c.out);
  }
}

// The id prefix is the slugified pack id when one is set, otherwise the type. "写手" slugifies to
// nothing, so the prefix falls back to "web". An empty type gives the slug alone. Ids are cut to
// 64 characters: "web-" plus 70 r's keeps 60 r's, and 63 p's plus "-" keeps the trailing hyphen.
// The display name is the trimmed role name, or the humanized slug when that is blank, prefixed
// with "pack · " when a pack id is set. " Chief_Director " keeps its outer spaces, since only "_"
// and "-" split.
TEST(ChildNaming, IdsNamesAndKinds) {
  struct Case {
    const char* name;
    ChildCreateRequest req;
    std::string id;  // "" when the id is refused
    std::string display;
  };
  const Case cases[] = {
      {"plain web child", request("Writer", "writer"), "web-writer", "Writer"},
      {"pack prefix", request("Writer", "writer", "web", "social_media_ops", "pack"), "social-media-ops-writer",
       "Social Media Ops · Writer"},
      {"chief of a pack", request("", "chief_director", "web", "social_media_ops", "pack"),
       "social-media-ops-chief-director", "Social Media Ops · Chief Director"},
      {"pack id that slugifies to nothing falls back to the type", request(" Writer ", "writer", "web", "写手"),
       "web-writer", "写手 · Writer"},
      {"empty type gives the slug alone", request("", "writer", ""), "writer", "Writer"},
      {"CJK-only role slug is refused", request("写手", "写手"), "", "写手"},
      {"spaced role slug", request("", " Chief_Director "), "web-chief-director", " Chief Director "},
      {"the role name trimmed of Unicode white space", request("\u3000Ideo\u00a0", "ideo"), "web-ideo", "Ideo"},
      {"a role name of Unicode white space only", request("\u3000\u2003", "ideo"), "web-ideo", "Ideo"},
      {"a long id is cut to 64 characters as the tool cuts it", request("R", std::string(70, 'r')),
       "web-" + std::string(60, 'r'), "R"},
      {"the cut may end on the separator", request("R", "r", "web", std::string(63, 'p')),
       std::string(63, 'p') + "-", "P" + std::string(62, 'p') + " · R"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty expected id marks a role slug with no ASCII letter or digit, which child_agent_id
    // refuses. The display name is still checked for it.
    if (c.id.empty()) {
      EXPECT_EQ(chain_of([&] { child_agent_id(c.req); }),
                std::vector<std::string>{"role_slug must contain ASCII letters or digits"});
    } else {
      EXPECT_EQ(child_agent_id(c.req), c.id);
      EXPECT_TRUE(is_safe_agent_id(child_agent_id(c.req)));
    }
    EXPECT_EQ(child_display_name(c.req), c.display);
  }
  // "chief" needs the exact slug "chief_director" with a source kind of "pack" or empty. Any other
  // pack slug gives "member", and everything else gives "child". The match is case-sensitive.
  EXPECT_EQ(child_kind("pack", "chief_director"), "chief");
  EXPECT_EQ(child_kind("", "chief_director"), "chief");
  EXPECT_EQ(child_kind("pack", "writer"), "member");
  EXPECT_EQ(child_kind("manual", "writer"), "child");
  EXPECT_EQ(child_kind("", "Chief_Director"), "child");
}

// The name and workspace are fixed at "Name" and "/ws". Later checks rely on "/ws" being copied
// into the document's runtime.
AgentRecord row(std::string id, std::optional<std::string> config, std::optional<std::string> role = std::nullopt,
                std::optional<std::string> blueprint = std::nullopt) {
  AgentRecord r;
  r.agent_id = std::move(id);
  r.name = "Name";
  r.workspace_path = "/ws";
  r.role = std::move(role);
  r.blueprint_id = std::move(blueprint);
  r.config_json = std::move(config);
  return r;
}

// role_slug is stored as given. The kind comes from the source. copy_auth_from is always "main".
// Passing an error makes provision degraded and keeps the error text. Without one, provision is
// awaiting_init, and a missing pack id and blueprint are stored as null.
TEST(ChildConfig, NewDocumentHoldsEverySection) {
  ChildCreateRequest req = request("Writer", "Writer_Role", "web", "pk", "pack");
  req.blueprint_id = "bp-1";
  json doc = json::parse(new_child_config(req, "pk-writer-role", "/w", "/a", "/s", true, "copy failed"));
  json& child = doc["child"];
  EXPECT_EQ(child["agent_id"], "pk-writer-role");
  EXPECT_EQ(child["role_slug"], "Writer_Role");  // as given, not slugified
  EXPECT_EQ(child["kind"], "member");
  EXPECT_EQ(child["source"], json({{"kind", "pack"}, {"pack_id", "pk"}}));
  EXPECT_EQ(child["blueprint_id"], "bp-1");
  EXPECT_EQ(child["runtime"], json({{"workspace_path", "/w"},
                                    {"agent_dir", "/a"},
                                    {"sessions_dir", "/s"},
                                    {"copy_auth_from", "main"},
                                    {"auth_copied", true}}));
  EXPECT_EQ(child["provision"]["state"], "degraded");
  EXPECT_EQ(child["provision"]["last_error"], "copy failed");
  EXPECT_EQ(child["init"], json({{"mode", "interactive"}, {"status", "pending"}, {"next_action", "begin_init_dialog"}}));

  json fresh = json::parse(new_child_config(request("W", "w"), "web-w", "/w", "/a", "/s", false, std::nullopt));
  EXPECT_EQ(fresh["child"]["provision"]["state"], "awaiting_init");
  EXPECT_EQ(fresh["child"]["provision"]["last_error"], nullptr);
  EXPECT_EQ(fresh["child"]["source"], json({{"kind", ""}, {"pack_id", nullptr}}));
  EXPECT_EQ(fresh["child"]["blueprint_id"], nullptr);
  EXPECT_EQ(fresh["child"]["kind"], "child");
}

// has_child_config is true only for a JSON object with a "child" member of any type. An escaped
// key that decodes to "child" counts. The status is "completed" only when init.status is that
// text, and "pending" otherwise. The repeated and near-identical texts check that each answer
// depends on the text alone, not on earlier calls.
TEST(ChildConfig, MalformedDocumentsCountAsAbsent) {
  struct Case {
    const char* name;
    std::optional<std::string> config;
    bool has;
    const char* status;
  };
  const Case cases[] = {
      {"none", std::nullopt, false, "pending"},
      {"not json", "{nope", false, "pending"},
      {"not an object", "[1]", false, "pending"},
      {"object without child", R"({"x":1})", false, "pending"},
      {"child of another type", R"({"child":5})", true, "pending"},
      {"status not a text", R"({"child":{"init":{"status":1}}})", true, "pending"},
      {"completed", R"({"child":{"init":{"status":"completed"}}})", true, "completed"},
      {"name written with an escape", R"({"\u0063hild":{}})", true, "pending"},
      {"malformed after a good one", R"({"child":{})", false, "pending"},
      {"the same text as before", R"({"x":1})", false, "pending"},
      {"one character from a good one", R"({"child":6})", true, "pending"},
  };
  // Twice over: the second time each text has been asked about before, though not just before.
  for (int pass = 0; pass < 2; ++pass) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << ", pass " << pass);
      AgentRecord r = row("web-x", c.config);
      EXPECT_EQ(has_child_config(r), c.has);
      EXPECT_EQ(child_init_status(r), c.status);
    }
  }
}

// Without a role, role_slug falls back to the agent id, the source is manual, and the runtime
// directories sit under state/agents/<id>/. The role "chief_director" gives kind chief and source
// pack. An init already completed in the row's document gives provision ready and next_action
// ready.
TEST(ChildConfig, DefaultDocumentComesFromTheRowAlone) {
  json manual = default_child_config(row("web-x", std::nullopt), "/state");
  EXPECT_EQ(manual["child"]["role_slug"], "web-x");
  EXPECT_EQ(manual["child"]["source"], json({{"kind", "manual"}, {"pack_id", nullptr}}));
  EXPECT_EQ(manual["child"]["kind"], "child");
  EXPECT_EQ(manual["child"]["runtime"]["agent_dir"], "/state/agents/web-x/agent");
  EXPECT_EQ(manual["child"]["runtime"]["sessions_dir"], "/state/agents/web-x/sessions");
  EXPECT_EQ(manual["child"]["provision"]["state"], "awaiting_init");
  EXPECT_EQ(manual["child"]["init"]["next_action"], "begin_init_dialog");

  json pack = default_child_config(row("p-chief", R"({"child":{"init":{"status":"completed"}}})", "chief_director",
                                       "bp"),
                                   "/state");
  EXPECT_EQ(pack["child"]["kind"], "chief");
  EXPECT_EQ(pack["child"]["source"]["kind"], "pack");
  EXPECT_EQ(pack["child"]["provision"]["state"], "ready");
  EXPECT_EQ(pack["child"]["init"]["next_action"], "ready");
}

// An empty object gets a child section whose agent_id is filled from the row. object_member_mut
// returns a new empty object for a missing key. Non-object payloads, child sections or members are
// refused by name.
TEST(ChildConfig, SectionEditorsRefuseOtherTypes) {
  AgentRecord r = row("web-x", std::nullopt);
  json array = json::array();
  EXPECT_EQ(chain_of([&] { child_section_mut(array, r, "/s"); }),
            std::vector<std::string>{"child config payload must be an object"});
  json bad_child = {{"child", "x"}};
  EXPECT_EQ(chain_of([&] { child_section_mut(bad_child, r, "/s"); }),
            std::vector<std::string>{"child config payload.child must be an object"});
  json empty = json::object();
  EXPECT_EQ(child_section_mut(empty, r, "/s")["agent_id"], "web-x");
  json object = {{"channels", 3}};
  EXPECT_EQ(chain_of([&] { object_member_mut(object, "channels"); }),
            std::vector<std::string>{"channels must be an object"});
  EXPECT_EQ(object_member_mut(object, "fleet"), json::object());
}

// Existing fields are kept: top-level extras, type, kind, source, agent_dir, channels and
// init.mode. Missing fields are filled: sessions_dir from the state directory, copy_auth_from, and
// workspace_path from the row. role_slug comes from the row's role. Provision becomes ready with
// no error, and init becomes completed with completed_at equal to provision.updated_at and the
// form stored.
TEST(ChildConfig, InitializedDocumentKeepsWhatItDoesNotSet) {
  AgentRecord r = row("web-x",
                      R"({"extra":{"keep":true},"child":{"type":"desktop","kind":"member","source":{"kind":"pack",)"
                      R"("pack_id":"pk"},"runtime":{"agent_dir":"/custom","auth_copied":true},)"
                      R"("channels":{"feishu":{"bind_status":"ready"}},"init":{"mode":"batch"}}})",
                      "writer");
  ChildInitForm form = default_identity_form(r);
  json doc = json::parse(initialized_child_config(r, form, "/state"));
  EXPECT_EQ(doc["extra"], json({{"keep", true}}));
  const json& child = doc["child"];
  EXPECT_EQ(child["type"], "desktop");
  EXPECT_EQ(child["kind"], "member");
  EXPECT_EQ(child["role_slug"], "writer");
  EXPECT_EQ(child["source"], json({{"kind", "pack"}, {"pack_id", "pk"}}));
  EXPECT_EQ(child["runtime"]["agent_dir"], "/custom");
  EXPECT_EQ(child["runtime"]["sessions_dir"], "/state/agents/web-x/sessions");
  EXPECT_EQ(child["runtime"]["copy_auth_from"], "main");
  EXPECT_EQ(child["runtime"]["auth_copied"], true);
  EXPECT_EQ(child["runtime"]["workspace_path"], "/ws");
  EXPECT_EQ(child["channels"]["feishu"]["bind_status"], "ready");
  EXPECT_EQ(child["provision"]["state"], "ready");
  EXPECT_EQ(child["provision"]["last_error"], nullptr);
  EXPECT_EQ(child["init"]["mode"], "batch");
  EXPECT_EQ(child["init"]["status"], "completed");
  EXPECT_EQ(child["init"]["next_action"], "ready");
  EXPECT_EQ(child["init"]["completed_at"], child["provision"]["updated_at"]);
  EXPECT_EQ(child["init"]["form"], identity_form_json(form));

  // A runtime that is not an object is refused rather than replaced.
  AgentRecord broken = row("web-y", R"({"child":{"runtime":7}})");
  EXPECT_EQ(chain_of([&] { initialized_child_config(broken, form, "/state"); }),
            std::vector<std::string>{"runtime must be an object"});
}

// A blank name falls back to the humanized role, and responsibilities to the humanized role or,
// without one, the humanized agent id ("web-writer" gives "Web Writer"). A non-blank name such as
// " Ann " is kept untrimmed. The dump lists keys in sorted order, as nlohmann::json's default
// object does.
TEST(IdentityForm, DefaultsAndReading) {
  AgentRecord blank = row("web-writer", std::nullopt, "chief_director");
  blank.name = "  ";
  ChildInitForm form = default_identity_form(blank);
  EXPECT_EQ(form.identity_name, "Chief Director");
  EXPECT_EQ(form.responsibilities, "Chief Director");
  EXPECT_EQ(identity_form_json(form).dump(),
            R"({"boundaries":"涉及外发消息、删除文件或高风险操作前先确认。","collaboration_notes":"",)"
            R"("default_language":"zh-CN","emoji":"🦞","identity_name":"Chief Director","mission":"",)"
            R"("responsibilities":"Chief Director","tone_style":"直接、清晰、稳健","user_name":""})");
  AgentRecord named = row("web-writer", std::nullopt);
  named.name = " Ann ";
  EXPECT_EQ(default_identity_form(named).identity_name, " Ann ");
  EXPECT_EQ(default_identity_form(named).responsibilities, "Web Writer");

  // An array is read positionally. A null second element gives no emoji, and fields past the end,
  // such as user_name, read as empty. An object missing mission is refused.
  ChildInitForm read = parse_identity_form(json::array({"N", nullptr, "m", "r", "t", "b", "en"}));
  EXPECT_EQ(read.identity_name, "N");
  EXPECT_EQ(read.emoji, std::nullopt);
  EXPECT_EQ(read.user_name, "");
  EXPECT_EQ(identity_form_json(parse_identity_form(identity_form_json(form))), identity_form_json(form));
  EXPECT_EQ(chain_of([] { parse_identity_form(json{{"identity_name", "N"}}); }),
            std::vector<std::string>{"missing field `mission`"});
}

class MainAgentMirror : public HatcheryTest {
 protected:
  // The EXPECT reports a missing row, and an empty record is returned so the caller does not
  // throw.
  AgentRecord main_row() {
    std::optional<AgentRecord> r = ctx_.store->get_agent("main");
    EXPECT_TRUE(r);
    return r.value_or(AgentRecord{});
  }
  json main_child() { return json::parse(main_row().config_json.value())["child"]; }
};

// Without openclaw.json the main row gets name "Main", the workspace under the state directory,
// role main, status unknown and no model. auth_copied is false because main has no
// auth-profiles.json yet.
TEST_F(MainAgentMirror, WithoutOpenClawJsonCreatesAFreshRow) {
  AgentRecord r = get_child(ctx_, "main");
  EXPECT_EQ(r.name, "Main");
  EXPECT_EQ(r.workspace_path, (state_dir_ / "workspace").string());
  EXPECT_EQ(r.role, "main");
  EXPECT_EQ(r.status, AgentStatus::unknown);
  EXPECT_EQ(r.model, std::nullopt);
  json child = main_child();
  EXPECT_EQ(child["source"], json({{"kind", "default_main"}, {"pack_id", nullptr}}));
  EXPECT_EQ(child["kind"], "child");
  EXPECT_EQ(child["provision"]["state"], "awaiting_init");
  EXPECT_EQ(child["runtime"]["auth_copied"], false);
  EXPECT_EQ(child["runtime"]["agent_dir"], (state_dir_ / "agents" / "main" / "agent").string());
}

// The name comes from identity.name, then identityName, then name, skipping blanks, else "Main".
// Non-blank defaults.workspace and defaults.model.primary win over the entry's. A model object
// counts only for a text primary. Keyed entries use the key as the id. A list that is an array is
// used even when empty, and a list that is not an array is ignored.
TEST_F(MainAgentMirror, NamePrecedenceModelTierAndCredentials) {
  struct Case {
    const char* name;
    json entry;
    json defaults;
    std::string expect_name;
    std::optional<std::string> expect_model, expect_tier;
    std::string expect_workspace;
    json agents = nullptr;  // in place of defaults and a list holding the entry
  };
  const std::string fallback_ws = (state_dir_ / "workspace").string();
  const Case cases[] = {
      {"identity.name first",
       {{"id", "main"}, {"identity", {{"name", "Iris"}}}, {"identityName", "Ida"}, {"name", "Nina"}},
       json::object(), "Iris", std::nullopt, std::nullopt, fallback_ws},
      {"blank identity name skipped",
       {{"id", "main"}, {"identity", {{"name", "  "}}}, {"identityName", "Ida"}, {"name", "Nina"}},
       json::object(), "Ida", std::nullopt, std::nullopt, fallback_ws},
      {"name last", {{"id", "main"}, {"name", "Nina"}, {"model", "bailian/glm-5"}, {"workspace", "/entry/ws"}},
       json::object(), "Nina", "bailian/glm-5", "Premium", "/entry/ws"},
      {"defaults win for workspace and model",
       {{"id", "main"}, {"model", "bailian/glm-5"}, {"workspace", "/entry/ws"}},
       {{"workspace", "/defaults/ws"}, {"model", {{"primary", "openai/gpt-x"}}}}, "Main", "openai/gpt-x",
       std::nullopt, "/defaults/ws"},
      {"blank defaults fall back to the entry",
       {{"id", "main"}, {"model", "bailian/qwen3.5-plus"}, {"workspace", "/entry/ws"}},
       {{"workspace", " "}, {"model", {{"primary", ""}}}}, "Main", "bailian/qwen3.5-plus", "Economy", "/entry/ws"},
      {"other entries are not main", {{"id", "mainly"}, {"name", "Other"}}, json::object(), "Main", std::nullopt,
       std::nullopt, fallback_ws},
      {"a model object counts as its primary", {{"id", "main"}, {"model", {{"primary", "bailian/glm-5"}}}},
       json::object(), "Main", "bailian/glm-5", "Premium", fallback_ws},
      {"a model object without a text primary is none",
       {{"id", "main"}, {"model", {{"primary", 5}, {"fallbacks", {"bailian/glm-5"}}}}}, json::object(), "Main",
       std::nullopt, std::nullopt, fallback_ws},
      {"keyed entries, the key the id",
       {}, {}, "Kay", "bailian/glm-5", "Premium", "/keyed/ws",
       {{"entries",
         {{"mainly", {{"name", "Other"}}},
          {"main",
           {{"identity", {{"name", "Kay"}}},
            {"workspace", "/keyed/ws"},
            {"model", {{"primary", "bailian/glm-5"}, {"fallbacks", json::array()}}}}}}}}},
      {"keyed entries under defaults", {}, {}, "Kay", "openai/gpt-x", std::nullopt, "/defaults/ws",
       {{"defaults", {{"workspace", "/defaults/ws"}, {"model", {{"primary", "openai/gpt-x"}}}}},
        {"entries", {{"main", {{"name", "Kay"}, {"model", "bailian/glm-5"}}}}}}},
      {"an id member inside an entry is not its id", {}, {}, "Main", std::nullopt, std::nullopt, fallback_ws,
       {{"entries", {{"other", {{"id", "main"}, {"name", "Other"}}}}}}},
      {"a list that is an array wins over entries", {}, {}, "Main", std::nullopt, std::nullopt, fallback_ws,
       {{"list", json::array()}, {"entries", {{"main", {{"name", "Kay"}}}}}}},
      {"a list that is no array leaves the entries", {}, {}, "Kay", std::nullopt, std::nullopt, fallback_ws,
       {{"list", {{"main", {{"name", "Lee"}}}}}, {"entries", {{"main", {{"name", "Kay"}}}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM agent");
    // The leading 5 puts a non-object before the entry, so the entry must still be found past it.
    const json listed = {{"defaults", c.defaults}, {"list", json::array({5, c.entry})}};
    write_openclaw_json({{"agents", c.agents.is_null() ? listed : c.agents}});
    sync_main_agent(ctx_);
    AgentRecord r = main_row();
    EXPECT_EQ(r.name, c.expect_name);
    EXPECT_EQ(r.model, c.expect_model);
    EXPECT_EQ(r.model_tier, c.expect_tier);
    EXPECT_EQ(r.workspace_path, c.expect_workspace);
  }

  // An auth-profiles.json in main's agent directory makes auth_copied true. The row is deleted
  // first because an existing document is not rebuilt.
  write_text(state_dir_ / "agents" / "main" / "agent" / "auth-profiles.json", "{}");
  exec("DELETE FROM agent");
  sync_main_agent(ctx_);
  EXPECT_EQ(main_child()["runtime"]["auth_copied"], true);
}

// An existing row keeps its name, model, status and tokens. A blank role becomes "main", and the
// workspace is taken from the mirror.
TEST_F(MainAgentMirror, KeepsWhatTheRowAlreadyHas) {
  AgentRecord existing;
  existing.agent_id = "main";
  existing.name = "Gateway Name";
  existing.workspace_path = "/old";
  existing.model = "openai/gpt-x";
  existing.role = " ";
  existing.status = AgentStatus::online;
  existing.token_used = 42;
  existing.config_json = R"({"child":{"kind":"child","marker":1}})";
  ctx_.store->upsert_agent(existing);

  sync_main_agent(ctx_);
  AgentRecord r = main_row();
  EXPECT_EQ(r.name, "Gateway Name");
  EXPECT_EQ(r.model, "openai/gpt-x");  // no model in openclaw.json: left alone
  EXPECT_EQ(r.role, "main");
  EXPECT_EQ(r.status, AgentStatus::online);
  EXPECT_EQ(r.token_used, 42);
  EXPECT_EQ(r.workspace_path, (state_dir_ / "workspace").string());  // always replaced
  EXPECT_EQ(main_child()["marker"], 1);  // an existing document is not rebuilt
}

// AGENTS.md alone leaves init pending, while AGENTS.md with SOUL.md completes it. The row is
// deleted in between because its document would otherwise be kept. The stored form is the default
// form for the row.
TEST_F(MainAgentMirror, InitialisedWorkspaceGivesACompletedDocument) {
  const fs::path ws = home_.path() / "main-ws";
  write_text(ws / "AGENTS.md", "a");
  write_openclaw_json({{"agents", {{"defaults", {{"workspace", ws.string()}}}}}});
  sync_main_agent(ctx_);
  EXPECT_EQ(main_child()["init"]["status"], "pending");  // AGENTS.md alone is not enough
  exec("DELETE FROM agent");
  write_text(ws / "SOUL.md", "s");
  sync_main_agent(ctx_);
  json child = main_child();
  EXPECT_EQ(child["init"]["status"], "completed");
  EXPECT_EQ(child["provision"]["state"], "ready");
  EXPECT_EQ(child["init"]["form"], identity_form_json(default_identity_form(main_row())));
  EXPECT_EQ(child["init"]["form"]["identity_name"], "Main");
}

// Looking up main reads openclaw.json, so the parse error comes first. Other ids need no read and
// fail as not found. get_children fails on the same parse.
TEST_F(MainAgentMirror, ErrorsOfTheFileAndLookupsAreReturned) {
  write_text(state_dir_ / "openclaw.json", "{broken");
  EXPECT_EQ(chain_of([&] { get_child(ctx_, "main"); }).front(),
            "Failed to parse " + (state_dir_ / "openclaw.json").string());
  EXPECT_EQ(chain_of([&] { get_child(ctx_, "web-none"); }), std::vector<std::string>{"Agent not found: web-none"});
  EXPECT_EQ(chain_of([&] { get_children(ctx_, {"main", "web-none"}); }).front(), "Failed to parse " +
                                                                                     (state_dir_ / "openclaw.json").string());
}

// With no file, a main row lacking a document gets one on lookup and keeps its name. Other rows
// are returned unchanged, and lookups are case-sensitive.
TEST_F(MainAgentMirror, MainRowWithoutDocumentIsMirroredOnLookup) {
  fs::remove(state_dir_ / "openclaw.json");
  AgentRecord plain;
  plain.agent_id = "main";
  plain.name = "From Gateway";
  plain.workspace_path = "/gw";
  ctx_.store->upsert_agent(plain);
  AgentRecord other = plain;
  other.agent_id = "gw-agent";
  ctx_.store->upsert_agent(other);

  EXPECT_TRUE(has_child_config(get_child(ctx_, "main")));
  EXPECT_FALSE(has_child_config(get_child(ctx_, "gw-agent")));  // returned as it is
  EXPECT_EQ(get_child(ctx_, "main").name, "From Gateway");
  EXPECT_EQ(chain_of([&] { get_child(ctx_, "GW-agent"); }), std::vector<std::string>{"Agent not found: GW-agent"});
}

// fleet.list and session.tree mirror on their own thread only what needs no read of openclaw.json.
TEST_F(MainAgentMirror, MirrorsWithoutAReadOnlyWhatNeedsNone) {
  fs::remove(state_dir_ / "openclaw.json");
  // The row, its times aside, is the one a read gives.
  auto timeless = [this] {
    json row = main_row();
    json child = json::parse(row["config_json"].get<std::string>());
    child["child"]["provision"].erase("updated_at");
    row["config_json"] = child;
    row.erase("created_at");
    row.erase("updated_at");
    return row;
  };
  // true means the mirror was done without reading a file. With no file its row matches what a
  // full sync writes.
  EXPECT_TRUE(sync_main_agent_if_known(ctx_));  // no file: nothing to read
  const json without_file = timeless();
  exec("DELETE FROM agent");
  sync_main_agent(ctx_);
  EXPECT_EQ(timeless(), without_file);

  // A file changed a moment ago may change again within its time stamp's step: it is read every time.
  write_openclaw_json({{"agents", {{"list", json::array({{{"id", "main"}, {"name", "Nina"}}})}}}});
  EXPECT_FALSE(sync_main_agent_if_known(ctx_));
  EXPECT_EQ(main_row().name, "Main");  // left for the read
  sync_main_agent(ctx_);
  EXPECT_EQ(main_row().name, "Nina");
  // Even after a full read the file is still within its stamp's step, so it keeps needing a read.
  EXPECT_FALSE(sync_main_agent_if_known(ctx_));
  write_text(state_dir_ / "openclaw.json", "{broken");
  EXPECT_FALSE(sync_main_agent_if_known(ctx_));  // the read reports the error
}

// Read long enough after its last change, the file's findings are kept; while the file keeps its stamp they are
// mirrored without a read, as a read would mirror them. The clock runs ahead rather than the file's times back:
// no call sets the time of a file's last status change.
TEST_F(MainAgentMirror, AnUnchangedFileIsMirroredFromWhatItsLastReadFound) {
  // Moves the mirror clock 60s ahead so the freshly written file counts as settled. The destructor
  // restores the previous clock even when a check fails.
  struct AheadClock {
    AheadClock() : previous(set_main_agent_mirror_clock(+[] { return std::chrono::system_clock::now() + 60s; })) {}
    ~AheadClock() { set_main_agent_mirror_clock(previous); }
    SystemClockNow previous;
  } ahead;
  write_openclaw_json({{"agents", {{"entries", {{"main", {{"name", "Nina"}, {"workspace", "/kept/ws"},
                                                          {"model", {{"primary", "bailian/glm-5"}}}}}}}}}});
  sync_main_agent(ctx_);
  // The row is scrambled so that only the findings kept from the last read can restore it.
  exec("UPDATE agent SET name = 'Gone', workspace_path = '/gone', model = NULL, model_tier = NULL");

  EXPECT_TRUE(sync_main_agent_if_known(ctx_));
  AgentRecord r = main_row();
  EXPECT_EQ(r.name, "Nina");
  EXPECT_EQ(r.workspace_path, "/kept/ws");
  EXPECT_EQ(r.model, "bailian/glm-5");
  EXPECT_EQ(r.model_tier, "Premium");

  // A rewrite changes the file's stamp, so no read is skipped and the row waits for the next full
  // sync.
  write_openclaw_json({{"agents", {{"entries", {{"main", {{"name", "Lee"}}}}}}}});
  EXPECT_FALSE(sync_main_agent_if_known(ctx_));  // another file: read again
  EXPECT_EQ(main_row().name, "Nina");
}

// A first registration gives status unknown, the given model and tier, role from role_slug, and
// agent_dir under the state directory. Registering the same id again with auth copied and an error
// overwrites it as degraded and keeps the error.
TEST_F(MainAgentMirror, RegisterChildWritesRowAndDocument) {
  ChildCreateRequest req = request("Writer", "writer");
  req.model_tier = "Premium";
  register_child(ctx_, req, "web-writer", "Writer", state_dir_ / "workspace-web-writer", "bailian/glm-5", false,
                 std::nullopt);
  AgentRecord ok = get_child(ctx_, "web-writer");
  EXPECT_EQ(ok.status, AgentStatus::unknown);
  EXPECT_EQ(ok.model, "bailian/glm-5");
  EXPECT_EQ(ok.model_tier, "Premium");
  EXPECT_EQ(ok.role, "writer");
  EXPECT_EQ(ok.last_error, std::nullopt);
  EXPECT_EQ(ok.workspace_path, (state_dir_ / "workspace-web-writer").string());
  json child = json::parse(ok.config_json.value())["child"];
  EXPECT_EQ(child["runtime"]["agent_dir"], (state_dir_ / "agents" / "web-writer" / "agent").string());
  EXPECT_EQ(child["provision"]["state"], "awaiting_init");

  register_child(ctx_, req, "web-writer", "Writer", state_dir_ / "workspace-web-writer", "bailian/glm-5", true,
                 "Failed to copy auth profiles from /x");
  AgentRecord degraded = get_child(ctx_, "web-writer");
  EXPECT_EQ(degraded.status, AgentStatus::degraded);
  EXPECT_EQ(degraded.last_error, "Failed to copy auth profiles from /x");
  EXPECT_EQ(json::parse(degraded.config_json.value())["child"]["provision"]["state"], "degraded");
}

}  // namespace
