/*
 * Turns the route table into the text of a Swagger 2.0 document. BuildTemplate groups the rows
 * that have a doc_path by path, renders them with Operation, then adds a definition for each
 * descriptor that DefinedRecords reaches. Operation and DefinedRecords both go through AnswersOf
 * and BodyOf, so a record named in a "$ref" also gets its definition. CollectProperties serves
 * twice as well, once to find nested records and once to write their properties. J keeps insertion
 * order, so the order of the assignments is the order of the keys in the text.
 */
#include "docs/document.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "models/records.h"
#include "utils/ascii.h"

namespace orbisca::docs {

namespace {

using J = nlohmann::ordered_json;
using routes::Answer;
using routes::Describe;
using routes::kText;
using routes::Op;
using routes::Query;
using routes::Route;

constexpr std::string_view kTitle = "Orbisca API";
constexpr std::string_view kLicense = "MIT";

constexpr Describe kError = &models::HTTPErrorRecord::Describe;
constexpr Describe kMessage = &models::Message::Describe;

// The name must come from DefinitionName, which also makes the keys under "definitions"; a name
// built in another way would leave the reference pointing at nothing.
std::string Ref(const std::string& name) { return "#/definitions/" + name; }

J ObjectSchema(const std::string& name) { return J{{"type", "object"}, {"$ref", Ref(name)}}; }
J ArraySchema(const std::string& name) { return J{{"type", "array"}, {"items", J{{"$ref", Ref(name)}}}}; }

// The serialised fields of a record, embedded records flattened, keyed by JSON key.
void CollectProperties(const db::Descriptor& d, std::map<std::string, J>& props,
                       std::set<const db::Descriptor*>& nested) {
  for (const db::Field& f : d.fields) {
    // Tested before serialised(), so an embedded record hands over its fields whatever its own
    // field says. It is not put in nested: its fields appear in the outer record, and it needs no
    // definition on its own account.
    if (f.embedded && f.kind == db::FieldKind::Record) {
      CollectProperties(*f.nested(), props, nested);
      continue;
    }
    if (!f.serialised()) continue;
    J schema;
    // There is no default case: a kind without a case here would leave schema null, and the
    // property would be written as null.
    switch (f.kind) {
      case db::FieldKind::Int: schema = J{{"type", "integer"}}; break;
      case db::FieldKind::Bool: schema = J{{"type", "boolean"}}; break;
      case db::FieldKind::Text: schema = J{{"type", "string"}}; break;
      case db::FieldKind::Record:
        // A nested record is only referred to, not expanded, so a record that contains itself
        // through such a field does not recurse here.
        schema = ObjectSchema(DefinitionName(*f.nested()));
        nested.insert(f.nested());
        break;
      case db::FieldKind::RecordList:
        schema = ArraySchema(DefinitionName(*f.nested()));
        nested.insert(f.nested());
        break;
    }
    // A later field with the same JSON key replaces an earlier one, including one that came from
    // an embedded record.
    props[std::string(f.json)] = std::move(schema);
  }
}

// The answers of a generic row: its operation's success, then each refusal status once.
// A status that an error kind or a failed validation can give documents models.HTTPError;
// one given only by the handler's own texts documents models.Message. The refusals the
// row adds stand in place of the same status, or else in status order.
std::vector<Answer> GenericAnswers(const Route& r) {
  std::vector<Answer> a;
  switch (r.op) {
    case Op::ReadAll: a = {{200, r.listing, true}, {400, kMessage}}; break;
    case Op::ReadOne: a = {{200, r.kind}, {400, kMessage}, {403, kMessage}, {404, kError}}; break;
    case Op::Create: a = {{201, r.kind}, {400, kError}, {403, kMessage}, {404, kError}}; break;
    case Op::Update: a = {{200, r.kind}, {400, kError}, {403, kMessage}, {404, kError}}; break;
    case Op::Delete: a = {{200, kMessage}, {400, kMessage}, {403, kMessage}, {404, kError}}; break;
    case Op::None: break;
  }
  // Keeps the list in ascending status order, which the search below depends on.
  a.push_back({500, kMessage});
  for (const Answer& own : r.answers) {
    // Status 0 marks an unused slot of the row's answers.
    if (own.status == 0) continue;
    // Finds the first status not below the row's own. For a Create row with an own 409 that is
    // 500, so the result is 201, 400, 403, 404, 409, 500; an own 400 replaces the generic one
    // instead.
    auto at = std::find_if(a.begin(), a.end(), [&](const Answer& x) { return x.status >= own.status; });
    if (at != a.end() && at->status == own.status) {
      *at = own;
    } else {
      a.insert(at, own);
    }
  }
  return a;
}

// The answers a row documents, the success first.
std::vector<Answer> AnswersOf(const Route& r) {
  if (r.generic) return GenericAnswers(r);
  // A row that is not generic keeps the order of the table, so it must list its success first:
  // Operation takes the text feed and the success from the front.
  std::vector<Answer> answers;
  for (const Answer& a : r.answers)
    if (a.status != 0) answers.push_back(a);
  return answers;
}

struct Body {
  Describe record = nullptr;  // nullptr: the route takes no body
  std::string name, text;
};

Body BodyOf(const Route& r) {
  // Generic creations and updates take the row's own kind as body, with a text made from the noun:
  // "list" gives "The list.". Other rows, generic or not, use the body fields of the row.
  if (r.generic && (r.op == Op::Create || r.op == Op::Update))
    return {r.kind, std::string(r.body_name), "The " + std::string(r.noun) + "."};
  return {r.body, std::string(r.body_name), std::string(r.body_description)};
}

// The 200 and 201 texts serve rows that are not generic, since a generic success gets SuccessText.
// A status without a case gets an empty description.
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

std::string SuccessText(std::string_view noun_text, Op op) {
  std::string noun(noun_text);
  switch (op) {
    // The plural is formed by adding "s", so the noun of a listing row must be one that allows it.
    case Op::ReadAll: return "The " + noun + "s.";
    case Op::ReadOne: return "The " + noun + ".";
    case Op::Create: return "The created " + noun + ".";
    case Op::Update: return "The updated " + noun + ".";
    case Op::Delete: return "The " + noun + " was deleted.";
    case Op::None: break;
  }
  return "OK";
}

// Expects the router's name without its colon. The router's names are used because the document's
// may say less: ":list" can appear there as "{id}", yet is still described as "List ID".
std::string_view ParamText(std::string_view router_param) {
  if (router_param == "list") return "List ID";
  if (router_param == "listtask") return "Task ID";
  if (router_param == "namespace") return "Namespace ID";
  if (router_param == "team") return "Team ID";
  if (router_param == "user") return "User ID";
  return "ID";
}

// Empty segments are dropped, so "/lists//7/" gives "lists" and "7". The results are views into
// path and must not outlive its text.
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
  // kText marks a plain-text answer, which has no definition to refer to, so it is tested before
  // record is called for a descriptor.
  if (a.record == kText) return J{{"type", "string"}};
  std::string name = DefinitionName(a.record());
  return a.list ? ArraySchema(name) : ObjectSchema(name);
}

J Operation(const Route& r) {
  const bool generic = r.generic != nullptr;
  const std::vector<Answer> answers = AnswersOf(r);
  const bool text_feed = !answers.empty() && answers.front().record == kText;

  J op = J::object();
  // basic_auth wins over open; an open row gets no "security" member at all.
  if (r.basic_auth) {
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
  // The two paths are walked in step, the document's giving the name and the router's the
  // description. This needs paths that DocPathMatches accepts: "{listID}" opposite ":list" gives
  // the name "listID" and the text "List ID".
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
  // The query field of a generic row is ignored: its listing is paged and its other operations
  // take no query.
  Query query = generic ? (r.op == Op::ReadAll ? Query::Paged : Query::None) : r.query;
  if (query == Query::Paged) {
    params.push_back(
        J{{"type", "integer"},
          {"description",
           "The page number. Used for pagination. If not provided, the first page of results is returned."},
          {"name", "page"},
          {"in", "query"}});
  }
  if (query == Query::Paged || query == Query::SearchOnly) {
    params.push_back(
        J{{"type", "string"}, {"description", "A search text to filter by."}, {"name", "s"}, {"in", "query"}});
  }
  const Body body = BodyOf(r);
  if (body.record) {
    params.push_back(J{{"description", body.text},
                       {"name", body.name},
                       {"in", "body"},
                       {"required", true},
                       {"schema", ObjectSchema(DefinitionName(body.record()))}});
  }
  if (!params.empty()) op["parameters"] = std::move(params);

  J responses = J::object();
  for (size_t i = 0; i < answers.size(); ++i) {
    const Answer& a = answers[i];
    // Index 0 is the success, so only that answer of a generic row gets a text made from the noun.
    std::string text = i == 0 && generic ? SuccessText(r.noun, r.op) : std::string(ReasonText(a.status));
    // Limited to 200 because a refusal can be plain text too and must keep its reason.
    if (a.record == kText && a.status == 200) text = "The iCalendar document of the user's dated tasks.";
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

std::string DefinitionName(const db::Descriptor& d) {
  if (d.name.find('.') != std::string_view::npos) return std::string(d.name);
  return "models." + std::string(d.name);
}

std::vector<const db::Descriptor*> DefinedRecords(std::span<const Route> routes) {
  std::vector<const db::Descriptor*> todo;
  for (const Route& r : routes) {
    // Must skip the same rows as BuildTemplate, or definitions would appear that no operation
    // uses.
    if (r.doc_path.empty()) continue;
    if (Describe body = BodyOf(r).record) todo.push_back(&body());
    for (const Answer& a : AnswersOf(r))
      if (a.record != kText) todo.push_back(&a.record());
  }
  std::map<std::string, const db::Descriptor*> by_name;
  while (!todo.empty()) {
    const db::Descriptor* d = todo.back();
    todo.pop_back();
    // The map is both the visited set and the sort order. A known name is skipped, which ends the
    // loop for records that refer to each other; of two descriptors with one name, the first taken
    // wins.
    if (!by_name.emplace(DefinitionName(*d), d).second) continue;
    std::map<std::string, J> props;
    std::set<const db::Descriptor*> nested;
    CollectProperties(*d, props, nested);
    todo.insert(todo.end(), nested.begin(), nested.end());
  }
  std::vector<const db::Descriptor*> out;
  for (const auto& [name, d] : by_name) out.push_back(d);
  return out;
}

bool DocPathMatches(std::string_view router_path, std::string_view doc_path) {
  std::vector<std::string_view> a = Segments(router_path), b = Segments(doc_path);
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Parameter names are not compared, only their places: ":list" matches "{id}" but not the
    // literal "lists".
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

  J paths = J::object();
  for (auto& [path, ops] : by_path) {
    std::stable_sort(ops.begin(), ops.end(),
                     [](const Route* a, const Route* b) { return MethodRank(a->method) < MethodRank(b->method); });
    J entry = J::object();
    // Two rows with the same path and method would share one key, and the later would replace the
    // earlier.
    for (const Route* r : ops) entry[utils::ToLowerAscii(r->method)] = Operation(*r);
    paths[std::string(path)] = std::move(entry);
  }

  // Every record the operations name, and every record nested in those, by name.
  J definitions = J::object();
  for (const db::Descriptor* d : DefinedRecords(routes)) {
    std::map<std::string, J> props;
    std::set<const db::Descriptor*> nested;
    CollectProperties(*d, props, nested);
    J properties = J::object();
    for (auto& [key, schema] : props) properties[key] = std::move(schema);
    definitions[DefinitionName(*d)] = J{{"type", "object"}, {"properties", std::move(properties)}};
  }

  J doc = J::object();
  doc["swagger"] = "2.0";
  // The placeholders are filled later by FillTemplate, which gives up on an action it does not
  // know. No title, description or other text put in the document may therefore contain "{{".
  doc["info"] = J{{"description", "{{.Description}}"},
                  {"title", std::string(kTitle)},
                  {"contact", J::object()},
                  {"license", J{{"name", std::string(kLicense)}}},
                  {"version", "{{.Version}}"}};
  doc["host"] = "{{.Host}}";
  doc["basePath"] = "/api/v1";
  doc["paths"] = std::move(paths);
  doc["definitions"] = std::move(definitions);
  // These two names must equal those that Operation writes under "security".
  doc["securityDefinitions"] = J{{"ApiKeyAuth", J{{"type", "apiKey"}, {"name", "Authorization"}, {"in", "header"}}},
                                 {"BasicAuth", J{{"type", "basic"}}}};
  // The indented form writes a space after each colon, and ReadDocFrom looks for exactly "host":
  // "{{.Host}}" when it drops an empty host. A compact dump would no longer match.
  return doc.dump(4);
}

const std::string& Template() {
  static const std::string doc = BuildTemplate(routes::RouteTable());
  return doc;
}

}  // namespace orbisca::docs
