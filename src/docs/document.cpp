#include "docs/document.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "models/records.h"
#include "routes/api/v1/account_records.h"
#include "utils/ascii.h"

namespace orbisca::docs {

namespace {

using J = nlohmann::ordered_json;

constexpr std::string_view kTitle = "Orbisca API";
constexpr std::string_view kLicense = "MIT";

// The JSON form of an error kind's answer, {"code", "message"}; HTTPError itself has no
// descriptor since the HTTP layer writes it by hand.
struct HTTPErrorRecord {
  int64_t Code = 0;
  std::string Message;

  static const db::Descriptor& Describe() {
    static const db::Descriptor d = db::Describe<HTTPErrorRecord>("HTTPError", "", {
        db::F<&HTTPErrorRecord::Code>("Code").Json("code"),
        db::F<&HTTPErrorRecord::Message>("Message").Json("message"),
    });
    return d;
  }
};

struct Known {
  Record record;
  std::string_view prefix;
  const db::Descriptor& (*describe)();
};

const std::vector<Known>& KnownRecords() {
  static const std::vector<Known> k = {
      {Record::APIUserPassword, "models.", &models::APIUserPassword::Describe},
      {Record::EmailConfirm, "models.", &models::EmailConfirm::Describe},
      {Record::HTTPError, "models.", &HTTPErrorRecord::Describe},
      {Record::List, "models.", &models::List::Describe},
      {Record::ListTask, "models.", &models::ListTask::Describe},
      {Record::ListUser, "models.", &models::ListUser::Describe},
      {Record::Message, "models.", &models::Message::Describe},
      {Record::Namespace, "models.", &models::Namespace::Describe},
      {Record::NamespaceUser, "models.", &models::NamespaceUser::Describe},
      {Record::NamespaceWithLists, "models.", &models::NamespaceWithLists::Describe},
      {Record::PasswordReset, "models.", &models::PasswordReset::Describe},
      {Record::PasswordTokenRequest, "models.", &models::PasswordTokenRequest::Describe},
      {Record::Team, "models.", &models::Team::Describe},
      {Record::TeamList, "models.", &models::TeamList::Describe},
      {Record::TeamMember, "models.", &models::TeamMember::Describe},
      {Record::TeamNamespace, "models.", &models::TeamNamespace::Describe},
      {Record::TeamUser, "models.", &models::TeamUser::Describe},
      {Record::TeamWithRight, "models.", &models::TeamWithRight::Describe},
      {Record::User, "models.", &models::User::Describe},
      {Record::UserLogin, "models.", &models::UserLogin::Describe},
      {Record::UserWithRight, "models.", &models::UserWithRight::Describe},
      {Record::Token, "v1.", &routes::api::v1::Token::Describe},
      {Record::UserPassword, "v1.", &routes::api::v1::UserPassword::Describe},
  };
  return k;
}

const Known* KnownOf(Record r) {
  for (const Known& k : KnownRecords())
    if (k.record == r) return &k;
  return nullptr;
}

// A nested record's definition name, found by its descriptor.
std::string NameOfDescriptor(const db::Descriptor* d) {
  for (const Known& k : KnownRecords())
    if (&k.describe() == d) return std::string(k.prefix) + std::string(d->name);
  // A record nested in a documented one must be documented itself: a programming fault.
  std::fprintf(stderr, "docs: record %.*s has no definition\n", static_cast<int>(d->name.size()), d->name.data());
  std::abort();
}

std::string Ref(const std::string& name) { return "#/definitions/" + name; }

J ObjectSchema(const std::string& name) { return J{{"type", "object"}, {"$ref", Ref(name)}}; }
J ArraySchema(const std::string& name) { return J{{"type", "array"}, {"items", J{{"$ref", Ref(name)}}}}; }

// The serialised fields of a record, embedded records flattened, keyed by JSON key.
void CollectProperties(const db::Descriptor& d, std::map<std::string, J>& props, std::set<const db::Descriptor*>& nested) {
  for (const db::Field& f : d.fields) {
    if (f.embedded && f.kind == db::FieldKind::Record) {
      CollectProperties(*f.nested(), props, nested);
      continue;
    }
    if (!f.serialised()) continue;
    J schema;
    switch (f.kind) {
      case db::FieldKind::Int: schema = J{{"type", "integer"}}; break;
      case db::FieldKind::Bool: schema = J{{"type", "boolean"}}; break;
      case db::FieldKind::Text: schema = J{{"type", "string"}}; break;
      case db::FieldKind::Record:
        schema = ObjectSchema(NameOfDescriptor(f.nested()));
        nested.insert(f.nested());
        break;
      case db::FieldKind::RecordList:
        schema = ArraySchema(NameOfDescriptor(f.nested()));
        nested.insert(f.nested());
        break;
    }
    props[std::string(f.json)] = std::move(schema);
  }
}

// What a listing of a generic instance answers, row by row.
Record ListingRow(Record kind) {
  switch (kind) {
    case Record::Namespace: return Record::NamespaceWithLists;
    case Record::TeamList:
    case Record::TeamNamespace: return Record::TeamWithRight;
    case Record::ListUser:
    case Record::NamespaceUser: return Record::UserWithRight;
    default: return kind;
  }
}

std::string_view BodyName(Record kind) {
  switch (kind) {
    case Record::ListTask: return "task";
    case Record::List:
    case Record::TeamList:
    case Record::ListUser: return "list";
    case Record::Namespace:
    case Record::TeamNamespace:
    case Record::NamespaceUser: return "namespace";
    default: return "team";
  }
}

std::string_view Noun(Record kind) {
  switch (kind) {
    case Record::List: return "list";
    case Record::ListTask: return "task";
    case Record::TeamList: return "team <-> list relation";
    case Record::ListUser: return "user <-> list relation";
    case Record::Namespace: return "namespace";
    case Record::TeamNamespace: return "team <-> namespace relation";
    case Record::NamespaceUser: return "user <-> namespace relation";
    case Record::Team: return "team";
    case Record::TeamMember: return "team member";
    default: return "record";
  }
}

bool IsShare(Record kind) {
  return kind == Record::TeamList || kind == Record::ListUser || kind == Record::TeamNamespace ||
         kind == Record::NamespaceUser;
}

// The answers of a generic instance's operation: its success, then each refusal status
// once. A status that an error kind or a failed validation can give documents
// models.HTTPError; one given only by the handler's own texts documents models.Message.
std::vector<Answer> GenericAnswers(Record kind, Op op) {
  std::vector<Answer> a;
  switch (op) {
    case Op::ReadAll:
      a = {{200, ListingRow(kind), true}, {400, Record::Message}};
      // A share listing asks for access to the shared record, which must exist.
      if (IsShare(kind)) a.insert(a.end(), {{403, Record::HTTPError}, {404, Record::HTTPError}});
      // The reachable-record listings fail when the user's account is gone.
      if (kind == Record::List || kind == Record::ListTask || kind == Record::Namespace)
        a.push_back({404, Record::HTTPError});
      break;
    case Op::ReadOne:
      a = {{200, kind}, {400, Record::Message}, {403, Record::Message}, {404, Record::HTTPError}};
      break;
    case Op::Create:
      a = {{201, kind}, {400, Record::HTTPError}, {403, Record::Message}, {404, Record::HTTPError}};
      if (IsShare(kind) || kind == Record::TeamMember) a.push_back({409, Record::HTTPError});
      break;
    case Op::Update:
      a = {{200, kind}, {400, Record::HTTPError}, {403, Record::Message}, {404, Record::HTTPError}};
      break;
    case Op::Delete:
      // Removing the last member of a team is an error kind.
      a = {{200, Record::Message}, {400, kind == Record::TeamMember ? Record::HTTPError : Record::Message},
           {403, Record::Message}, {404, Record::HTTPError}};
      break;
    case Op::None: break;
  }
  a.push_back({500, Record::Message});
  return a;
}

std::string_view ReasonText(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 400: return "Invalid request: the body, a parameter or a field is wrong.";
    case 401: return "Unauthorized.";
    case 403: return "The user does not have the right to do this.";
    case 404: return "The record or one it needs does not exist.";
    case 409: return "The share or membership exists already.";
    case 412: return "A precondition failed: a token, a password or a confirmation.";
    case 500: return "Internal error";
    default: return "";
  }
}

std::string SuccessText(Record kind, Op op) {
  std::string noun(Noun(kind));
  switch (op) {
    case Op::ReadAll: return "The " + noun + "s.";
    case Op::ReadOne: return "The " + noun + ".";
    case Op::Create: return "The created " + noun + ".";
    case Op::Update: return "The updated " + noun + ".";
    case Op::Delete: return "The " + noun + " was deleted.";
    case Op::None: break;
  }
  return "OK";
}

std::string_view ParamText(std::string_view router_param) {
  if (router_param == "list") return "List ID";
  if (router_param == "listtask") return "Task ID";
  if (router_param == "namespace") return "Namespace ID";
  if (router_param == "team") return "Team ID";
  if (router_param == "user") return "User ID";
  return "ID";
}

std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    out.push_back(path.substr(i, j - i));
    i = j;
  }
  return out;
}

bool IsDocParam(std::string_view seg) { return seg.size() > 2 && seg.front() == '{' && seg.back() == '}'; }

J Schema(const Answer& a) {
  if (a.record == Record::String) return J{{"type", "string"}};
  std::string name = DefinitionName(a.record);
  return a.list ? ArraySchema(name) : ObjectSchema(name);
}

J Operation(const Route& r, std::set<Record>& used) {
  const bool generic = r.endpoint == Endpoint::Generic;
  std::vector<Answer> answers;
  if (generic) {
    answers = GenericAnswers(r.kind, r.op);
  } else {
    for (const Answer& a : r.answers)
      if (a.status != 0) answers.push_back(a);
  }
  const bool text_feed = !answers.empty() && answers.front().record == Record::String;
  const bool basic_auth = r.endpoint == Endpoint::Caldav;

  J op = J::object();
  if (basic_auth) {
    op["security"] = J::array({J{{"BasicAuth", J::array()}}});
  } else if (!r.open) {
    op["security"] = J::array({J{{"ApiKeyAuth", J::array()}}});
  }
  op["description"] = std::string(r.description);
  if (r.method != "DELETE" && !text_feed) op["consumes"] = J::array({"application/json"});
  op["produces"] = J::array({text_feed ? "text/plain" : "application/json"});
  op["tags"] = J::array({std::string(r.tag)});
  op["summary"] = std::string(r.summary);

  J params = J::array();
  std::vector<std::string_view> route_segs = Segments(r.path), doc_segs = Segments(r.doc_path);
  for (size_t i = 0; i < doc_segs.size() && i < route_segs.size(); ++i) {
    if (!IsDocParam(doc_segs[i])) continue;
    std::string_view name = doc_segs[i].substr(1, doc_segs[i].size() - 2);
    params.push_back(J{{"type", "integer"},
                       {"description", std::string(ParamText(route_segs[i].substr(1)))},
                       {"name", std::string(name)},
                       {"in", "path"},
                       {"required", true}});
  }
  Query query = generic ? (r.op == Op::ReadAll ? Query::Paged : Query::None) : r.query;
  if (query == Query::Paged) {
    params.push_back(J{{"type", "integer"},
                       {"description", "The page number. Used for pagination. If not provided, the first page of results is returned."},
                       {"name", "page"},
                       {"in", "query"}});
  }
  if (query == Query::Paged || query == Query::SearchOnly) {
    params.push_back(J{{"type", "string"}, {"description", "A search text to filter by."}, {"name", "s"}, {"in", "query"}});
  }
  Record body = r.body;
  std::string body_name(r.body_name), body_text(r.body_description);
  if (generic && (r.op == Op::Create || r.op == Op::Update)) {
    body = r.kind;
    body_name = BodyName(r.kind);
    body_text = "The " + std::string(Noun(r.kind)) + ".";
  }
  if (body != Record::None) {
    used.insert(body);
    params.push_back(J{{"description", body_text},
                       {"name", body_name},
                       {"in", "body"},
                       {"required", true},
                       {"schema", ObjectSchema(DefinitionName(body))}});
  }
  if (!params.empty()) op["parameters"] = std::move(params);

  J responses = J::object();
  for (size_t i = 0; i < answers.size(); ++i) {
    const Answer& a = answers[i];
    if (a.record != Record::String) used.insert(a.record);
    std::string text = i == 0 && generic ? SuccessText(r.kind, r.op) : std::string(ReasonText(a.status));
    if (a.record == Record::String && a.status == 200) text = "The iCalendar document of the user's dated tasks.";
    responses[std::to_string(a.status)] = J{{"description", text}, {"schema", Schema(a)}};
  }
  op["responses"] = std::move(responses);
  return op;
}

int MethodRank(std::string_view m) {
  if (m == "GET") return 0;
  if (m == "PUT") return 1;
  if (m == "POST") return 2;
  if (m == "DELETE") return 3;
  return 4;
}

}  // namespace

const db::Descriptor* DescriptorOf(Record r) {
  const Known* k = KnownOf(r);
  return k ? &k->describe() : nullptr;
}

std::string DefinitionName(Record r) {
  const Known* k = KnownOf(r);
  return k ? std::string(k->prefix) + std::string(k->describe().name) : std::string();
}

bool DocPathMatches(std::string_view router_path, std::string_view doc_path) {
  std::vector<std::string_view> a = Segments(router_path), b = Segments(doc_path);
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    bool param = a[i].size() > 1 && a[i].front() == ':';
    if (param != IsDocParam(b[i])) return false;
    if (!param && a[i] != b[i]) return false;
  }
  return true;
}

std::string BuildTemplate(std::span<const Route> routes) {
  // Paths in key order, each with its operations by method.
  std::map<std::string_view, std::vector<const Route*>> by_path;
  for (const Route& r : routes)
    if (!r.doc_path.empty()) by_path[r.doc_path].push_back(&r);

  std::set<Record> used;
  J paths = J::object();
  for (auto& [path, ops] : by_path) {
    std::stable_sort(ops.begin(), ops.end(),
                     [](const Route* a, const Route* b) { return MethodRank(a->method) < MethodRank(b->method); });
    J entry = J::object();
    for (const Route* r : ops) entry[utils::ToLowerAscii(r->method)] = Operation(*r, used);
    paths[std::string(path)] = std::move(entry);
  }

  // Every record the operations name, and every record nested in those.
  std::map<std::string, const db::Descriptor*> defs;
  std::vector<const db::Descriptor*> todo;
  for (Record r : used)
    if (const db::Descriptor* d = DescriptorOf(r)) todo.push_back(d);
  J definitions = J::object();
  std::map<std::string, J> built;
  while (!todo.empty()) {
    const db::Descriptor* d = todo.back();
    todo.pop_back();
    std::string name = NameOfDescriptor(d);
    if (built.count(name)) continue;
    std::map<std::string, J> props;
    std::set<const db::Descriptor*> nested;
    CollectProperties(*d, props, nested);
    J properties = J::object();
    for (auto& [key, schema] : props) properties[key] = std::move(schema);
    built[name] = J{{"type", "object"}, {"properties", std::move(properties)}};
    for (const db::Descriptor* n : nested) todo.push_back(n);
  }
  for (auto& [name, schema] : built) definitions[name] = std::move(schema);

  J doc = J::object();
  doc["swagger"] = "2.0";
  doc["info"] = J{{"description", "{{.Description}}"},
                  {"title", std::string(kTitle)},
                  {"contact", J::object()},
                  {"license", J{{"name", std::string(kLicense)}}},
                  {"version", "{{.Version}}"}};
  doc["host"] = "{{.Host}}";
  doc["basePath"] = "/api/v1";
  doc["paths"] = std::move(paths);
  doc["definitions"] = std::move(definitions);
  doc["securityDefinitions"] = J{{"ApiKeyAuth", J{{"type", "apiKey"}, {"name", "Authorization"}, {"in", "header"}}},
                                 {"BasicAuth", J{{"type", "basic"}}}};
  return doc.dump(4);
}

const std::string& Template() {
  static const std::string doc = BuildTemplate(RouteTable());
  return doc;
}

}  // namespace orbisca::docs
