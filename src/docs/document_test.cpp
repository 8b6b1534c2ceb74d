// The generated document against the route table, the router and the JSON the server
// writes.
#include "docs/document.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "docs/viewer.h"
#include "models/errors.h"
#include "models/records.h"
#include "routes/codec/json_writer.h"
#include "routes/crud/handler.h"
#include "routes/http/server.h"
#include "routes/routes.h"

namespace orbisca::docs {
namespace {

using J = nlohmann::ordered_json;

// Parsed into an ordered_json, so the tests can check key order as well as content. The object is
// static because Operations() hands out pointers into it.
const J& Doc() {
  static const J doc = J::parse(Template());
  return doc;
}

std::vector<std::string> Keys(const J& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

// Keys of `object` must appear in the order of `order`, each at most once.
void ExpectOrdered(const J& object, const std::vector<std::string>& order, const std::string& where) {
  // The position only moves forward. With the keys "description" and "produces" it passes
  // "security", matches, passes "consumes" and matches again; a repeated or misplaced key runs to
  // the end of the list and fails.
  size_t at = 0;
  for (const std::string& k : Keys(object)) {
    while (at < order.size() && order[at] != k) ++at;
    // ASSERT leaves only this function, so the calling test goes on with its other checks.
    ASSERT_LT(at, order.size()) << where << ": key " << k << " out of order or unexpected";
    ++at;
  }
}

// One path and method pair of the document, with the method in lower case as the document writes
// it. op points into the static Doc() and stays valid for the whole run.
struct Operation {
  std::string path, method;
  const J* op;
};

std::vector<Operation> Operations() {
  std::vector<Operation> out;
  for (auto p = Doc()["paths"].begin(); p != Doc()["paths"].end(); ++p)
    for (auto m = p->begin(); m != p->end(); ++m) out.push_back({p.key(), m.key(), &*m});
  return out;
}

// The document's method keys are in lower case while the route table and the router use upper
// case, so lookups go through this.
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return s;
}

using routes::Op;
using routes::Route;
using routes::RouteTable;

// Gives the first matching row, or nullptr when the document has an operation the table lacks;
// callers assert on that before they read the row.
const Route* RowOf(const std::string& method, const std::string& doc_path) {
  for (const Route& r : RouteTable())
    if (r.method == Upper(method) && r.doc_path == doc_path) return &r;
  return nullptr;
}

TEST(Document, TopLevelInOrderWithPlaceholders) {
  const J& d = Doc();
  EXPECT_EQ(Keys(d), (std::vector<std::string>{"swagger", "info", "host", "basePath", "paths", "definitions",
                                               "securityDefinitions"}));
  EXPECT_EQ(d["swagger"], "2.0");
  EXPECT_EQ(Keys(d["info"]), (std::vector<std::string>{"description", "title", "contact", "license", "version"}));
  EXPECT_EQ(d["info"]["description"], "{{.Description}}");
  EXPECT_EQ(d["info"]["version"], "{{.Version}}");
  EXPECT_EQ(d["host"], "{{.Host}}");
  EXPECT_EQ(d["basePath"], "/api/v1");
  EXPECT_TRUE(d["info"]["contact"].is_object() && d["info"]["contact"].empty());
  EXPECT_EQ(Keys(d["info"]["license"]), std::vector<std::string>{"name"});
  EXPECT_EQ(
      d["securityDefinitions"],
      J::parse(
          R"({"ApiKeyAuth":{"type":"apiKey","name":"Authorization","in":"header"},"BasicAuth":{"type":"basic"}})"));
  // The only "{{" of the text are the three placeholders.
  const std::string& t = Template();
  size_t n = 0;
  // Steps past both braces after each hit. The exact count matters because FillTemplate refuses
  // the whole text at an action it cannot fill, and ReadDocFrom then returns the template
  // unfilled.
  for (size_t i = t.find("{{"); i != std::string::npos; i = t.find("{{", i + 2)) ++n;
  EXPECT_EQ(n, 3u);
}

TEST(Document, OperationsByTag) {
  std::map<std::string, int> by_tag;
  for (const Operation& o : Operations()) {
    // An assertion, since the next line reads the first tag and an empty array has none.
    ASSERT_EQ((*o.op)["tags"].size(), 1u) << o.method << " " << o.path;
    by_tag[(*o.op)["tags"][0]]++;
  }
  EXPECT_EQ(Operations().size(), 47u);
  // The counts add up to the total above: 5 + 5 + 6 + 16 + 7 + 8 = 47. A new documented route
  // changes its tag's count and the totals of 47 and 49 in this test.
  EXPECT_EQ(by_tag, (std::map<std::string, int>{
                        {"list", 5}, {"task", 5}, {"namespace", 6}, {"sharing", 16}, {"team", 7}, {"user", 8}}));
  // Every route but the viewer and the token test is documented, each once.
  size_t documented = 0;
  for (const Route& r : RouteTable()) {
    if (r.doc_path.empty()) {
      EXPECT_TRUE(r.path == "/swagger/*" || r.path == "/tokenTest") << r.path;
    } else {
      ++documented;
      // Operation in document.cpp pairs the segments of the two paths by index, so a row whose
      // paths differ in shape would get wrong or missing parameter texts.
      EXPECT_TRUE(DocPathMatches(r.path, r.doc_path)) << r.path << " vs " << r.doc_path;
    }
  }
  // The same number as the operations found in the document. Rows sharing a path and method would
  // overwrite each other there, so equal counts show that no two do.
  EXPECT_EQ(documented, 47u);
  EXPECT_EQ(RouteTable().size(), 49u);
}

TEST(Document, OperationShape) {
  // The order in which the generator assigns the members. "security", "consumes" and "parameters"
  // may be absent, so the order check alone would let a required member go missing; the loop over
  // the other five names covers that.
  const std::vector<std::string> order = {"security", "description", "consumes",   "produces",
                                          "tags",     "summary",     "parameters", "responses"};
  for (const Operation& o : Operations()) {
    const J& op = *o.op;
    std::string where = o.method + " " + o.path;
    const Route* row = RowOf(o.method, o.path);
    ASSERT_NE(row, nullptr) << where;
    ExpectOrdered(op, order, where);
    for (const char* k : {"description", "produces", "tags", "summary", "responses"})
      EXPECT_TRUE(op.contains(k)) << where << " lacks " << k;

    // The calendar feed is the one operation expected to use basic authentication and to answer in
    // plain text, so several checks below treat it apart.
    const bool feed = o.path == "/tasks/caldav";
    if (feed) {
      EXPECT_EQ(op["security"], J::parse(R"([{"BasicAuth":[]}])")) << where;
    } else if (row->open) {
      // The member must be absent, not merely an empty array.
      EXPECT_FALSE(op.contains("security")) << where;
    } else {
      EXPECT_EQ(op["security"], J::parse(R"([{"ApiKeyAuth":[]}])")) << where;
    }
    if (o.method == "delete" || feed) {
      EXPECT_FALSE(op.contains("consumes")) << where;
    } else {
      EXPECT_EQ(op["consumes"], J::parse(R"(["application/json"])")) << where;
    }
    EXPECT_EQ(op["produces"], feed ? J::parse(R"(["text/plain"])") : J::parse(R"(["application/json"])")) << where;

    // The success answer comes first: 201 on every creation, 200 otherwise; then the
    // refusals, whose bodies are error answers.
    std::vector<std::string> statuses = Keys(op["responses"]);
    ASSERT_FALSE(statuses.empty());
    // Creations are the PUT operations in this API, so "put" stands for 201 here; POST updates and
    // answers 200.
    EXPECT_EQ(statuses[0], o.method == "put" ? "201" : "200") << where;
    EXPECT_EQ(statuses.back(), "500") << where;
    for (size_t i = 1; i < statuses.size(); ++i) {
      const J& schema = op["responses"][statuses[i]]["schema"];
      // Strictly rising statuses show that a refusal added by a row was put in its place among the
      // generic ones, as in 400, 403, 404, 409, 500.
      EXPECT_GT(std::stoi(statuses[i]), std::stoi(statuses[i - 1])) << where;
      if (feed && statuses[i] == "401") {
        EXPECT_EQ(schema, J::parse(R"({"type":"string"})"));
      } else {
        // The default "" makes a schema without a reference fail the comparison below, with the
        // operation named in the message.
        std::string ref = schema.value("$ref", "");
        EXPECT_TRUE(ref == "#/definitions/models.HTTPError" || ref == "#/definitions/models.Message")
            << where << " " << statuses[i];
      }
    }
    for (const std::string& s : statuses)
      EXPECT_EQ(Keys(op["responses"][s]), (std::vector<std::string>{"description", "schema"}));

    // Parameters: the path's, then the paging query, then the body.
    std::set<std::string> path_params;
    // Cuts the names out of the path. In "/lists/{listID}" the braces stand at 7 and 14, so
    // substr(8, 6) gives "listID".
    for (size_t i = o.path.find('{'); i != std::string::npos; i = o.path.find('{', i + 1))
      path_params.insert(o.path.substr(i + 1, o.path.find('}', i) - i - 1));
    std::set<std::string> seen_path;
    bool body = false, page = false, search = false;
    // Operations without parameters have no such member, so an empty array stands in and the loop
    // does nothing.
    for (const J& p : op.value("parameters", J::array())) {
      if (p["in"] == "path") {
        EXPECT_EQ(Keys(p), (std::vector<std::string>{"type", "description", "name", "in", "required"}));
        EXPECT_EQ(p["type"], "integer");
        EXPECT_EQ(p["required"], true);
        seen_path.insert(p["name"]);
      } else if (p["in"] == "query") {
        EXPECT_EQ(Keys(p), (std::vector<std::string>{"type", "description", "name", "in"}));
        if (p["name"] == "page") {
          page = true;
          EXPECT_EQ(p["type"], "integer");
        }
        if (p["name"] == "s") {
          search = true;
          EXPECT_EQ(p["type"], "string");
        }
      } else {
        EXPECT_EQ(p["in"], "body");
        EXPECT_EQ(Keys(p), (std::vector<std::string>{"description", "name", "in", "required", "schema"}));
        EXPECT_EQ(p["schema"]["type"], "object");
        body = true;
      }
    }
    // Comparing sets catches both a placeholder without a parameter and a parameter without a
    // placeholder.
    EXPECT_EQ(seen_path, path_params) << where;
    EXPECT_EQ(body, o.method == "put" || o.method == "post") << where;
    // Only generic listings are paged. "/users" is the exception below: it takes the search text
    // but no page number.
    const bool listing = row->generic != nullptr && row->op == Op::ReadAll;
    EXPECT_EQ(page, listing) << where;
    EXPECT_EQ(search, listing || o.path == "/users") << where;
    if (op.contains("parameters")) {
      EXPECT_FALSE(op["parameters"].empty()) << where;
    }
  }
}

TEST(Document, BodyNamesAndAnswersOfTheTable) {
  // One operation with the body and success answer it must document. Record names are given
  // without the "#/definitions/" prefix, which the checks add.
  struct Case {
    const char* method;
    const char* path;
    const char* body_name;  // "" for none
    const char* body_ref;
    const char* success;  // the success answer's "$ref", or its array items' "$ref"
    bool list;
  };
  // The body's name comes from the table and need not follow from the path: the PUT on
  // "/lists/{id}" creates a task and calls its body "task". Some cases also pair a body with a
  // different answer, such as models.UserLogin with v1.Token.
  const Case cases[] = {
      {"put", "/lists/{id}", "task", "models.ListTask", "models.ListTask", false},
      {"post", "/lists/{id}", "list", "models.List", "models.List", false},
      {"put", "/lists/{id}/teams", "list", "models.TeamList", "models.TeamList", false},
      {"post", "/namespaces/{namespaceID}/users/{userID}", "namespace", "models.NamespaceUser", "models.NamespaceUser",
       false},
      {"put", "/teams/{id}/members", "team", "models.TeamMember", "models.TeamMember", false},
      {"post", "/login", "credentials", "models.UserLogin", "v1.Token", false},
      {"post", "/register", "credentials", "models.APIUserPassword", "models.User", false},
      {"post", "/user/password", "userPassword", "v1.UserPassword", "models.Message", false},
      {"get", "/namespaces", "", "", "models.NamespaceWithLists", true},
      {"get", "/lists/{id}/users", "", "", "models.UserWithRight", true},
      {"get", "/namespaces/{id}/teams", "", "", "models.TeamWithRight", true},
      {"get", "/namespaces/{id}/lists", "", "", "models.List", true},
      {"get", "/users", "", "", "models.User", true},
      {"delete", "/teams/{id}/members/{userID}", "", "", "models.Message", false},
  };
  for (const Case& c : cases) {
    // Indexing a const J needs the key to exist, so a case must name a documented path and a
    // method in lower case.
    const J& op = Doc()["paths"][c.path][c.method];
    std::string where = std::string(c.method) + " " + c.path;
    // Both stay empty when the operation has no body, which is what a case with "" expects.
    std::string body_name, body_ref;
    for (const J& p : op.value("parameters", J::array()))
      if (p["in"] == "body") body_name = p["name"], body_ref = p["schema"]["$ref"];
    EXPECT_EQ(body_name, c.body_name) << where;
    if (*c.body_ref) {
      EXPECT_EQ(body_ref, std::string("#/definitions/") + c.body_ref) << where;
    }
    // The first response is the success, because the parsed document keeps the order of its keys.
    const J& schema = op["responses"].begin().value()["schema"];
    if (c.list) {
      EXPECT_EQ(schema["type"], "array") << where;
      EXPECT_EQ(schema["items"]["$ref"], std::string("#/definitions/") + c.success) << where;
    } else {
      EXPECT_EQ(schema["type"], "object") << where;
      EXPECT_EQ(schema["$ref"], std::string("#/definitions/") + c.success) << where;
    }
  }
  const J& feed = Doc()["paths"]["/tasks/caldav"]["get"]["responses"];
  EXPECT_EQ(Keys(feed), (std::vector<std::string>{"200", "401", "500"}));
  EXPECT_EQ(feed["200"]["schema"], J::parse(R"({"type":"string"})"));
  EXPECT_EQ(feed["500"]["schema"]["$ref"], "#/definitions/models.Message");
  // There is no 400 here, although GenericAnswers gives one to every generic ReadAll row. The
  // check holds only while this row is not one of those.
  EXPECT_EQ(Keys(Doc()["paths"]["/namespaces/{id}/lists"]["get"]["responses"]),
            (std::vector<std::string>{"200", "403", "404", "500"}));
}

// Each documented operation, its parameters filled, is routed to its own row's route.
TEST(Document, EveryOperationReachesItsRoute) {
  routes::http::Server server;
  routes::RegisterRoutes(server, {.viewer = Viewer});
  for (const Operation& o : Operations()) {
    std::string path = o.path;
    // Each round replaces one placeholder, so the loop ends when no brace is left:
    // "/lists/{listID}/teams/{teamID}" becomes "/lists/7/teams/7".
    for (size_t i; (i = path.find('{')) != std::string::npos;) path.replace(i, path.find('}', i) - i + 1, "7");
    auto m = server.router().Find(Upper(o.method), "/api/v1" + path);
    ASSERT_EQ(m.outcome, routes::http::Router::Outcome::Found) << o.method << " " << path;
    const Route* row = RowOf(o.method, o.path);
    ASSERT_NE(row, nullptr);
    // Finding a route is not enough, since a pattern with a parameter could catch a path meant for
    // a literal one. The matched pattern must be that of the operation's own row.
    EXPECT_EQ(*m.route_path, "/api/v1" + std::string(row->path)) << o.method << " " << o.path;
  }
}

TEST(Document, DefinitionsAreTheRecordsAsTheServerWritesThem) {
  const J& defs = Doc()["definitions"];
  // In byte order, as DefinedRecords sorts by name. A record that a documented route starts to
  // use, directly or nested, has to be added here at its sorted place.
  EXPECT_EQ(Keys(defs), (std::vector<std::string>{"models.APIUserPassword",
                                                  "models.EmailConfirm",
                                                  "models.HTTPError",
                                                  "models.List",
                                                  "models.ListTask",
                                                  "models.ListUser",
                                                  "models.Message",
                                                  "models.Namespace",
                                                  "models.NamespaceUser",
                                                  "models.NamespaceWithLists",
                                                  "models.PasswordReset",
                                                  "models.PasswordTokenRequest",
                                                  "models.Team",
                                                  "models.TeamList",
                                                  "models.TeamMember",
                                                  "models.TeamNamespace",
                                                  "models.TeamUser",
                                                  "models.TeamWithRight",
                                                  "models.User",
                                                  "models.UserLogin",
                                                  "models.UserWithRight",
                                                  "v1.Token",
                                                  "v1.UserPassword"}));
  for (auto it = defs.begin(); it != defs.end(); ++it) {
    EXPECT_EQ(Keys(*it), (std::vector<std::string>{"type", "properties"})) << it.key();
    std::vector<std::string> keys = Keys((*it)["properties"]);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << it.key();
  }
  EXPECT_EQ(Keys(defs["models.User"]["properties"]),
            (std::vector<std::string>{"created", "email", "id", "updated", "username"}));
  EXPECT_EQ(Keys(defs["models.HTTPError"]["properties"]), (std::vector<std::string>{"code", "message"}));
  // A single nested record is a reference beside its type, while a list carries the reference in
  // "items"; the two checks here cover one of each.
  EXPECT_EQ(defs["models.List"]["properties"]["owner"],
            J::parse(R"({"type":"object","$ref":"#/definitions/models.User"})"));
  EXPECT_EQ(defs["models.Team"]["properties"]["members"],
            J::parse(R"({"type":"array","items":{"$ref":"#/definitions/models.TeamUser"}})"));

  // Each definition has exactly the keys, and the value types, of a record as written.
  const std::vector<const db::Descriptor*> records = DefinedRecords(RouteTable());
  // Equal sizes, together with the lookup of each name in the loop, show that the two sets are the
  // same.
  ASSERT_EQ(records.size(), defs.size());
  for (const db::Descriptor* d : records) {
    std::string name = DefinitionName(*d);
    ASSERT_TRUE(defs.contains(name)) << name;
    std::string text;
    // Errors are not written from this record, so the sample text comes from a real error passed
    // through HandleHTTPError. The descriptor is recognised by its address. The cast is unchecked
    // and relies on that call returning an HTTPStatusError.
    if (d == &models::HTTPErrorRecord::Describe()) {
      Error e = routes::crud::HandleHTTPError(Error::Of(models::ErrListDoesNotExist(3)));
      text = static_cast<const routes::http::HTTPStatusError*>(e.get())->json_body();
    } else {
      // The record belongs to this block: the descriptor makes it and must destroy it, which is
      // done only after its JSON has been copied into text.
      void* rec = d->make();
      // Fill the lists so that their elements' shape shows.
      for (const db::Field& f : d->fields)
        if (f.kind == db::FieldKind::RecordList) f.list->append(f.ptr(rec));
      routes::codec::AppendRecordJSON(text, *d, rec);
      d->destroy(rec);
    }
    J written = J::parse(text);
    const J& props = defs[name]["properties"];
    // Sets, so that only the presence of a key counts and not the order in which the server writes
    // it.
    std::set<std::string> a, b;
    for (auto k = written.begin(); k != written.end(); ++k) a.insert(k.key());
    for (auto k = props.begin(); k != props.end(); ++k) b.insert(k.key());
    EXPECT_EQ(a, b) << name << " written as " << text;
    for (auto k = written.begin(); k != written.end(); ++k) {
      // A key missing from the definition has been reported by the comparison above; skipping it
      // avoids indexing a const object with an absent key.
      if (!props.contains(k.key())) continue;
      const J& p = props[k.key()];
      std::string type = p["type"];
      // The filling loop visits only the record's direct fields, so a list inside an embedded
      // record stays empty and may be written as null. That is accepted for arrays alone; null for
      // any other type fails.
      bool fits = (type == "integer" && k->is_number_integer()) || (type == "string" && k->is_string()) ||
                  (type == "boolean" && k->is_boolean()) || (type == "object" && k->is_object()) ||
                  (type == "array" && (k->is_array() || k->is_null()));  // null: never filled
      EXPECT_TRUE(fits) << name << "." << k.key() << " is " << type << " but written " << k->dump();
    }
  }
}

TEST(Document, DocPathShape) {
  struct Case {
    const char* router;
    const char* doc;
    bool match;
  };
  // Differing parameter names still match, as ":team" and "{teamID}" do. The failing cases are a
  // missing segment, a different literal before and after a parameter, and a parameter opposite a
  // literal.
  const Case cases[] = {
      {"/lists/:list", "/lists/{id}", true},
      {"/lists/:list/teams/:team", "/lists/{listID}/teams/{teamID}", true},
      {"/lists/:list", "/lists", false},
      {"/lists/:list", "/list/{id}", false},
      {"/lists/:list/teams", "/lists/{id}/users", false},
      {"/tasks/caldav", "/tasks/{id}", false},
  };
  for (const Case& c : cases) EXPECT_EQ(DocPathMatches(c.router, c.doc), c.match) << c.router << " " << c.doc;
}

}  // namespace
}  // namespace orbisca::docs
