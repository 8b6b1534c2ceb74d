// Bad input over every route: the cases of tests/corpus/badinput.txt crossed with the
// route table. No answer may be a 500 the routes' own rules do not prescribe, every answer
// must arrive whole, the server must stay up, and afterwards it must still serve good
// requests from an intact database.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "models/records.h"
#include "routes/api/v1/handlers.h"
#include "routes/route_table.h"
#include "support/harness.h"
#include "support/http_client.h"
#include "support/token.h"

namespace orbisca::testing {
namespace {

using Json = nlohmann::json;

// ---------------------------------------------------------------- the corpus

struct Case {
  // Only "body" cases fill scope and content_type; for the other kinds both stay empty. The value
  // still holds its ${...} and \xNN forms, because they can be filled in only by a Fixture, which
  // knows the ids and the token of its own server.
  std::string kind, name, scope, expect, content_type, value;
  // Line number in the corpus file, carried along so that a fault can name the case that caused
  // it.
  int line = 0;
};

// The parsed corpus. Route lines go into good_bodies and never become cases; every other accepted
// kind lands in cases, in file order.
struct Corpus {
  std::vector<Case> cases;
  std::map<std::string, std::string> good_bodies;  // "METHOD path" -> body
  // Returns copies in file order, and an empty vector for a kind that has no cases, so a loop over
  // a misspelt kind simply runs zero times.
  std::vector<Case> Of(const std::string& kind) const {
    std::vector<Case> out;
    for (const auto& c : cases)
      if (c.kind == kind) out.push_back(c);
    return out;
  }
};

// Splits off `n` blank-separated fields; the rest of the line is the last one.
std::vector<std::string> Fields(const std::string& line, size_t n) {
  // With n = 3, "param a 4xx x y" gives "param", "a", "4xx" and "x y", so the value may hold
  // blanks. Two blanks in a row make an empty field, since each single blank separates.
  std::vector<std::string> out;
  size_t pos = 0;
  for (size_t i = 0; i < n; ++i) {
    size_t sp = line.find(' ', pos);
    // A line that ends early still gets one empty last field. With n = 3, "param a 4xx" yields
    // four fields and passes the caller's size check with an empty value, while "param a" yields
    // three and is rejected.
    if (sp == std::string::npos) {
      out.push_back(line.substr(pos));
      pos = line.size();
      break;
    }
    out.push_back(line.substr(pos, sp - pos));
    pos = sp + 1;
  }
  out.push_back(pos <= line.size() ? line.substr(pos) : "");
  return out;
}

// Parses the file on the first call and hands every later caller the same object. A malformed line
// throws out of the initialiser, so the static stays uninitialised and the next call parses again.
const Corpus& LoadCorpus() {
  static const Corpus corpus = [] {
    Corpus c;
    // Binary mode keeps the bytes of the file as they are, so the values are not altered by
    // newline translation.
    std::ifstream in(ORBISCA_SOURCE_DIR "/tests/corpus/badinput.txt", std::ios::binary);
    if (!in) throw std::runtime_error("tests/corpus/badinput.txt not found");
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
      // Counted before blank lines and comment lines are skipped, so the number matches the one an
      // editor shows.
      ++number;
      if (line.empty() || line[0] == '#') continue;
      std::string kind = line.substr(0, line.find(' '));
      Case k;
      k.kind = kind;
      k.line = number;
      if (kind == "body") {
        auto f = Fields(line, 5);
        // Six fields: the kind, the four that follow it, and the value. Anything shorter stops the
        // load instead of running a case with its fields shifted.
        if (f.size() != 6) throw std::runtime_error("corpus line " + std::to_string(number));
        k.name = f[1], k.scope = f[2], k.expect = f[3], k.content_type = f[4], k.value = f[5];
      } else if (kind == "param" || kind == "query" || kind == "auth" || kind == "basic" || kind == "raw") {
        auto f = Fields(line, 3);
        if (f.size() != 4) throw std::runtime_error("corpus line " + std::to_string(number));
        k.name = f[1], k.expect = f[2], k.value = f[3];
        if (kind == "raw") {
          // CR and LF written as \r and \n.
          std::string v;
          for (size_t i = 0; i < k.value.size(); ++i) {
            if (k.value[i] == '\\' && i + 1 < k.value.size() && (k.value[i + 1] == 'r' || k.value[i + 1] == 'n')) {
              // Writes the four characters of a \xNN escape, not the byte itself; Expand turns
              // them into CR or LF later. A "\r\n" in the corpus thus becomes "\x0d\x0a" here and
              // two bytes on the wire.
              v += k.value[i + 1] == 'r' ? "\\x0d" : "\\x0a";
              ++i;
            } else {
              v += k.value[i];
            }
          }
          k.value = v;
        }
      } else if (kind == "route") {
        auto f = Fields(line, 3);
        // The key is the method, a blank and the route pattern, the same text GoodBody builds from
        // a Target. A line starting "route PUT /teams" is stored under "PUT /teams"; a second line
        // for the same route replaces the first.
        c.good_bodies[f[1] + " " + f[2]] = f[3];
        continue;
      } else {
        // An unknown kind is an error because no test would ever ask for it, and its cases would
        // go unrun without notice.
        throw std::runtime_error("corpus line " + std::to_string(number) + ": unknown kind " + kind);
      }
      c.cases.push_back(k);
    }
    return c;
  }();
  return corpus;
}

// ---------------------------------------------------------------- the fixture

constexpr const char* kOwner = "corpusowner";
// The second user owns nothing that is seeded; it is a plain team member and holds shares on the
// lists and namespaces, and it fills the user parameter of routes.
constexpr const char* kOther = "corpusother";

std::string S(int64_t v) { return std::to_string(v); }

// The records one corpus run works on.
struct Records {
  int64_t ns = 0, list = 0, task = 0, team = 0;
};

// One server with its database, two users and two sets of records. The cases are aimed at the
// target set, while the spare set is kept for the checks made after the corpus has run. Each test
// builds its own Fixture, so changes made by one test do not reach another.
class Fixture {
 public:
  Fixture() {
    // The order matters: the token is minted from the owner's id, and Seed writes both user ids
    // into its rows, so the users must exist before either step.
    owner_ = SeedUser(server_.db_path(), kOwner, "owner@example.com");
    other_ = SeedUser(server_.db_path(), kOther, "other@example.com");
    token_ = MintToken(owner_, kOwner, "owner@example.com");
    target_ = Seed("Target");
    spare_ = Seed("Spare");
  }

  Server& server() { return server_; }
  const std::string& token() const { return token_; }
  int64_t owner() const { return owner_; }
  const Records& spare() const { return spare_; }

  // The text of a case with every ${...} filled in and every \xNN turned into its byte.
  std::string Expand(std::string_view s) const {
    // A single pass from left to right. Text produced by a variable or function is appended and
    // not scanned again, so a "${" or "\x" that appears only in a result stays literal.
    std::string out;
    size_t i = 0;
    while (i < s.size()) {
      if (s[i] == '$' && i + 1 < s.size() && s[i + 1] == '{') {
        // Finds the end of the name: '}' means a variable such as ${token}, ':' means a function
        // with an argument such as ${b64:...}.
        size_t j = i + 2;
        while (j < s.size() && s[j] != ':' && s[j] != '}') ++j;
        std::string name(s.substr(i + 2, j - i - 2));
        if (j >= s.size()) throw std::runtime_error("unterminated ${ in corpus");
        if (s[j] == '}') {
          out += Var(name);
          i = j + 1;
          continue;
        }
        size_t k = j + 1;
        // Counts braces so that arguments may hold JSON or nested placeholders. In
        // ${b64:${username}:password} the inner '{' raises depth to 1, the first '}' lowers it to
        // 0, and the second '}' finds 0 and ends the argument, which is then
        // "${username}:password". Braces inside an argument must therefore balance, even those
        // within JSON strings.
        int depth = 0;
        for (; k < s.size(); ++k) {
          if (s[k] == '{') ++depth;
          if (s[k] == '}' && depth-- == 0) break;
        }
        out += Apply(name, s.substr(j + 1, k - j - 1));
        i = k + 1;
        continue;
      }
      if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x' && std::isxdigit(static_cast<unsigned char>(s[i + 2])) &&
          std::isxdigit(static_cast<unsigned char>(s[i + 3]))) {
        out += static_cast<char>(std::stoi(std::string(s.substr(i + 2, 2)), nullptr, 16));
        i += 4;
        continue;
      }
      out += s[i++];
    }
    return out;
  }

  // Path of a route below /api/v1 with each parameter filled; `only` names the one
  // parameter that gets `value` instead of the target record.
  std::string Path(std::string_view route, const std::string& only = "", const std::string& value = "") const {
    // Path("/lists/:list/users") gives "/lists/7/users" when the target list has id 7; with only =
    // "list" and value = "abc" it gives "/lists/abc/users". The value goes in without any
    // percent-encoding, so the corpus decides the exact bytes.
    std::string out;
    size_t i = 0;
    while (i < route.size()) {
      if (route[i] == ':' || route[i] == '*') {
        // A named parameter runs up to the next '/' or the end of the route, while '*' is one
        // character and is known by the name "*".
        size_t j = route[i] == '*' ? i + 1 : route.find('/', i);
        if (j == std::string_view::npos) j = route.size();
        std::string name = route[i] == '*' ? "*" : std::string(route.substr(i + 1, j - i - 1));
        out += name == only ? value : Default(name);
        i = j;
      } else {
        out += route[i++];
      }
    }
    return out;
  }

  // Names the parameters of a route in order, using the same rules as Path, so that each name
  // returned here can be passed back as its `only` argument.
  static std::vector<std::string> Params(std::string_view route) {
    std::vector<std::string> out;
    for (size_t i = 0; i < route.size(); ++i) {
      if (route[i] == '*') out.push_back("*");
      if (route[i] != ':') continue;
      size_t j = route.find('/', i);
      if (j == std::string_view::npos) j = route.size();
      out.emplace_back(route.substr(i + 1, j - i - 1));
    }
    return out;
  }

 private:
  // Inserts one namespace, list, task and team straight into the database, without going through
  // the API. The result of each insert is used as the new row's id, so parents must come first:
  // the namespace before its list, the list before its task, and the team before its members and
  // shares.
  Records Seed(const std::string& tag) {
    const std::string db = server_.db_path();
    Records r;
    r.ns = Sql(db, "INSERT INTO namespaces (name, description, owner_id, created, updated) VALUES ('" + tag +
                       " namespace', '', " + S(owner_) + ", 1, 1)");
    r.list = Sql(db, "INSERT INTO list (title, description, owner_id, namespace_id, created, updated) VALUES ('" + tag +
                         " list', '', " + S(owner_) + ", " + S(r.ns) + ", 1, 1)");
    r.task = Sql(db,
                 "INSERT INTO tasks (text, description, done, due_date_unix, reminder_unix, created_by_id, "
                 "list_id, created, updated) VALUES ('" +
                     tag + " task', '', 0, 1700000000, 0, " + S(owner_) + ", " + S(r.list) + ", 1, 1)");
    r.team = Sql(db, "INSERT INTO teams (name, description, created_by_id, created, updated) VALUES ('" + tag +
                         " team', '', " + S(owner_) + ", 1, 1)");
    // The owner joins the team as an admin and the other user as a plain member, so the routes for
    // members have a row to work on.
    Sql(db, "INSERT INTO team_members (team_id, user_id, admin, created, updated) VALUES (" + S(r.team) + ", " +
                S(owner_) + ", 1, 1, 1), (" + S(r.team) + ", " + S(other_) + ", 0, 1, 1)");
    // The four inserts from here on share the list and the namespace with the other user and with
    // the team, so the sharing routes find existing rows. The column name is quoted because RIGHT
    // is an SQL keyword.
    Sql(db, "INSERT INTO users_list (user_id, list_id, \"right\", created, updated) VALUES (" + S(other_) + ", " +
                S(r.list) + ", 0, 1, 1)");
    Sql(db, "INSERT INTO users_namespace (user_id, namespace_id, \"right\", created, updated) VALUES (" + S(other_) +
                ", " + S(r.ns) + ", 0, 1, 1)");
    Sql(db, "INSERT INTO team_list (team_id, list_id, \"right\", created, updated) VALUES (" + S(r.team) + ", " +
                S(r.list) + ", 0, 1, 1)");
    Sql(db, "INSERT INTO team_namespaces (team_id, namespace_id, \"right\", created, updated) VALUES (" + S(r.team) +
                ", " + S(r.ns) + ", 0, 1, 1)");
    return r;
  }

  // Keyed by the parameter names in the route patterns, which differ from the corpus variables:
  // the task is "listtask" here and "task" in Var. A route with a new parameter name throws until
  // it gets a default here.
  std::string Default(const std::string& param) const {
    if (param == "list") return S(target_.list);
    if (param == "namespace") return S(target_.ns);
    if (param == "listtask") return S(target_.task);
    if (param == "team") return S(target_.team);
    if (param == "user") return S(other_);
    if (param == "*") return "index.html";
    throw std::runtime_error("no default for the route parameter " + param);
  }

  // Values for ${name} in the corpus. The ids are those of the target records, never the spare
  // ones, because cases may change or delete what they name.
  std::string Var(const std::string& name) const {
    if (name == "token") return token_;
    if (name == "list") return S(target_.list);
    if (name == "namespace") return S(target_.ns);
    if (name == "task") return S(target_.task);
    if (name == "team") return S(target_.team);
    if (name == "user") return S(other_);
    if (name == "owner") return S(owner_);
    if (name == "username") return kOwner;
    // Computed at each expansion, so a token built with ${exp} has an hour left when its case is
    // sent, however long the run has already taken.
    if (name == "exp") return S(std::time(nullptr) + 3600);
    if (name == "past") return S(std::time(nullptr) - 3600);
    if (name == "empty") return "";
    throw std::runtime_error("unknown corpus variable " + name);
  }

  std::string Apply(const std::string& name, std::string_view arg) const {
    static const std::string kHeader = R"({"alg":"HS256","typ":"JWT"})";
    if (name == "repeat") {
      // The count ends at the first colon and the rest is the piece, which may itself hold
      // placeholders: ${repeat:3:ab} splits into 3 and "ab" and gives "ababab". The piece is
      // expanded once and then copied n times.
      size_t colon = arg.find(':');
      size_t n = std::stoul(std::string(arg.substr(0, colon)));
      std::string piece = Expand(arg.substr(colon + 1)), out;
      out.reserve(piece.size() * n);
      for (size_t i = 0; i < n; ++i) out += piece;
      return out;
    }
    if (name == "b64") return Base64(Expand(arg), false);
    if (name == "b64url") return Base64(Expand(arg), true);
    // "sign" and "wrongkey" share one header and differ only in the key, so a case can test the
    // signature check alone. "jwt" below also lets the case choose the header.
    if (name == "sign") return SignToken(kHeader, Expand(arg), Server::kSecret);
    if (name == "wrongkey") return SignToken(kHeader, Expand(arg), "some-other-key");
    if (name == "jwt") {
      // Split at the first '|' before either half is expanded, so the header part cannot contain a
      // '|' of its own.
      size_t bar = arg.find('|');
      return SignToken(Expand(arg.substr(0, bar)), Expand(arg.substr(bar + 1)), Server::kSecret);
    }
    throw std::runtime_error("unknown corpus function " + name);
  }

  // Declared first, so the server is destroyed after the other members. The constructor body needs
  // it too, for the path of the database.
  Server server_;
  int64_t owner_ = 0, other_ = 0;
  std::string token_;
  Records target_, spare_;
};

// ---------------------------------------------------------------- judging answers

struct Target {
  std::string method;
  std::string path;                      // below /api/v1, with its parameters
  const routes::Route* route = nullptr;  // null: a path that names no route
  bool open() const { return route && route->open; }
};

// The 500 that the routes' own rules prescribe for claims that name no usable user.
std::string UserFailureText(const Target& t) {
  if (!t.route) return "";
  namespace v1 = routes::api::v1;
  const routes::Route& r = *t.route;
  if (r.generic) return t.method == "DELETE" ? "Internal Server Error" : "Could not determine the current user.";
  if (r.handler == &v1::UserShow || r.handler == &v1::UserChangePassword) return "Error getting current user.";
  if (r.handler == &v1::GetListsByNamespaceID) return "An error occurred.";
  return "";
}

// Routes whose record keeps an identifier from the body and answers a refused insert 500.
bool StoresBodyID(const Target& t) {
  if (!t.route) return false;
  const routes::Route& r = *t.route;
  return r.handler == &routes::api::v1::RegisterUser ||
         (r.generic && r.kind == &models::Team::Describe && r.op == routes::Op::Create);
}

std::string Message(const Reply& r) {
  // Parsing with exceptions turned off yields a discarded value for bad JSON, which is not an
  // object, so any body without a string "message" gives an empty string.
  Json j = Json::parse(r.body, nullptr, false);
  if (j.is_object() && j.contains("message") && j["message"].is_string()) return j["message"];
  return "";
}

bool Accepts(const std::string& expect, const Target& t, const Reply& r) {
  std::stringstream ss(expect);
  std::string alt;
  while (std::getline(ss, alt, ',')) {
    if (alt == "close" && !r.answered && r.error != "time-out") return true;
    if (!r.answered) continue;
    if (alt == "-" && r.status < 500) return true;
    if (alt == "4xx" && r.status >= 400 && r.status < 500) return true;
    if (alt == "user500" || alt == "nonint") {
      if (r.status < 500) return true;
      std::string prescribed = alt == "user500" ? UserFailureText(t)
                               : (t.route && t.route->handler == &routes::api::v1::GetListsByNamespaceID)
                                   ? "An error occurred."
                                   : "";
      if (r.status == 500 && !prescribed.empty() && Message(r) == prescribed) return true;
    }
    if (alt == "stored500" && r.status == 500 && Message(r) == "Internal Server Error" && StoresBodyID(t)) return true;
    if (!alt.empty() && std::isdigit(static_cast<unsigned char>(alt[0])) && r.status == std::stol(alt)) return true;
  }
  return false;
}

// Runs cases and gathers what went wrong; stops once the server is gone.
class Judge {
 public:
  // Keeps a reference, so the Fixture must outlive the Judge. The client is reused for every case
  // that does not ask for a connection of its own.
  explicit Judge(Fixture& f) : f_(f), client_(f.server().port()) {}

  void Run(const Case& c, const Target& t, const std::string& raw_request, bool fresh_connection = false) {
    // After the server has died each further case would fail as well, so they are skipped and the
    // report ends with the case that was running at the time.
    if (dead_) return;
    Reply r;
    // An answer to HEAD carries no body even when it declares a length, so the client has to be
    // told not to wait for one.
    bool head = raw_request.rfind("HEAD ", 0) == 0;
    if (fresh_connection) {
      HttpClient once(f_.server().port(), std::chrono::seconds(30));
      r = once.SendRaw(raw_request, head);
    } else {
      r = client_.SendRaw(raw_request, head);
    }
    Judge1(c, t, r);
  }

  void Send(const Case& c, const Target& t, const std::vector<std::string>& headers, const std::string& body) {
    // The request is put together by hand so that odd bytes in the path, the headers or the body
    // go out unchanged.
    std::string req = t.method + " /api/v1" + t.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& h : headers) req += h + "\r\n";
    // PUT and POST declare a length even for an empty body, as "Content-Length: 0"; other methods
    // do so only when there is a body to send.
    if (!body.empty() || t.method == "PUT" || t.method == "POST")
      req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    Run(c, t, req);
  }

  void Judge1(const Case& c, const Target& t, const Reply& r) {
    std::string what =
        c.kind + " " + c.name + " (line " + std::to_string(c.line) + ") on " + t.method + " " + Printable(t.path);
    static const bool verbose = std::getenv("ORBISCA_TEST_VERBOSE") != nullptr;
    if (verbose)
      std::fprintf(stderr, "%s -> %ld %s\n", what.c_str(), r.status, Printable(r.body.substr(0, 80)).c_str());
    // The checks form one chain, so a case reports its first failure only. An accepted status is
    // not enough: the answer must also be complete, must not leak the password file, and must
    // parse if it calls itself JSON.
    std::string fault;
    if (!Accepts(c.expect, t, r)) {
      fault = r.answered ? "answered " + std::to_string(r.status) + " " + Printable(r.body.substr(0, 200)) +
                               ", wanted " + c.expect
                         : "no answer (" + r.error + "), wanted " + c.expect;
    } else if (r.answered && !r.complete) {
      fault = "incomplete answer " + std::to_string(r.status) + " (" + r.error + ")";
    } else if (r.body.find("root:x:0:0:") != std::string::npos) {
      fault = "the answer holds /etc/passwd";
    } else if (r.answered && r.Header("content-type").rfind("application/json", 0) == 0 && !r.body.empty() &&
               !Json::accept(r.body)) {
      fault = "a JSON answer that does not parse: " + Printable(r.body.substr(0, 200));
    }
    // Wait with a zero time-out gives -1 while the server is still running. This is checked even
    // after an accepted answer, since a request can be answered and still bring the server down.
    if (f_.server().Wait(std::chrono::milliseconds(0)) != -1) {
      dead_ = true;
      fault += " -- the server died: " + f_.server().Stderr().substr(0, 4000);
    }
    if (!fault.empty()) faults_.push_back(what + ": " + fault);
  }

  // Makes arbitrary bytes fit on one line of the report: a newline becomes \x0a and a non-ASCII
  // byte its hex form. Output is cut soon after 160 characters, so the longer excerpts passed in
  // by Judge1 may end in "...".
  static std::string Printable(const std::string& s) {
    std::string out;
    for (unsigned char ch : s) {
      if (ch >= 0x20 && ch < 0x7f) {
        out += static_cast<char>(ch);
      } else {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\x%02x", ch);
        out += buf;
      }
      if (out.size() > 160) return out + "...";
    }
    return out;
  }

  // Every fault, one per line; empty when there is none.
  std::string Report() const {
    std::string out;
    for (const auto& f : faults_) out += f + "\n";
    return out;
  }

 private:
  Fixture& f_;
  HttpClient client_;
  std::vector<std::string> faults_;
  bool dead_ = false;
};

// Every route of the table, the deletions last so that the other cases find the target
// records, and paths of the group that name no route.
std::vector<Target> AllTargets() {
  std::vector<Target> out, deletes;
  for (const routes::Route& r : routes::RouteTable()) {
    Target t{std::string(r.method), std::string(r.path), &r};
    (r.method == "DELETE" ? deletes : out).push_back(t);
  }
  out.insert(out.end(), deletes.begin(), deletes.end());
  out.push_back({"GET", "/no/such/route", nullptr});
  out.push_back({"PUT", "/no/such/route", nullptr});
  return out;
}

// Targets without a route keep their path as it is, since they have no pattern to fill.
std::string Filled(const Fixture& f, const Target& t, const std::string& param = "", const std::string& value = "") {
  return t.route ? f.Path(t.route->path, param, value) : t.path;
}

// Returns the route's valid body from the corpus, or an empty string if it has none. Callers use
// the empty result to leave out the Content-Type header as well.
std::string GoodBody(const Fixture& f, const Target& t) {
  if (!t.route) return "";
  const auto& bodies = LoadCorpus().good_bodies;
  auto it = bodies.find(t.method + " " + std::string(t.route->path));
  return it == bodies.end() ? "" : f.Expand(it->second);
}

// Open routes get no token; every other route gets the owner's valid one, so that a refusal comes
// from the input under test and not from missing credentials.
std::vector<std::string> AuthHeaders(const Fixture& f, const Target& t) {
  if (t.open()) return {};
  return {"Authorization: Bearer " + f.token()};
}

// The good requests a server that survived the corpus must still serve, on records no
// case touched, and the database behind them intact.
void ExpectStillServing(Fixture& f) {
  // Uses ASSERT so that a dead server ends the check here, with its error output, instead of
  // failing every request below.
  Server& s = f.server();
  ASSERT_EQ(s.Wait(std::chrono::milliseconds(0)), -1) << "the server is gone:\n" << s.Stderr();
  const Records& r = f.spare();
  const std::string t = f.token();
  // The plain literals are wrapped in std::string because all elements of the list must have one
  // type for the loop to deduce it.
  for (const std::string& path :
       {"/lists/" + S(r.list), "/namespaces/" + S(r.ns), "/teams/" + S(r.team), "/namespaces/" + S(r.ns) + "/lists",
        "/lists/" + S(r.list) + "/users", "/lists/" + S(r.list) + "/teams", "/namespaces/" + S(r.ns) + "/users",
        "/namespaces/" + S(r.ns) + "/teams", std::string("/lists"), std::string("/tasks"), std::string("/namespaces"),
        std::string("/teams"), std::string("/users"), std::string("/user"), std::string("/lists?page=2&s=a"),
        std::string("/tasks?s=task")}) {
    Response got = s.Api("GET", path, t);
    EXPECT_EQ(got.status, 200) << path << ": " << got.body;
    EXPECT_TRUE(Json::accept(got.body)) << path << ": " << got.body;
  }
  // A 200 alone does not show that the right record came back, so the seeded title is looked for
  // as well.
  Response list = s.Api("GET", "/lists/" + S(r.list), t);
  EXPECT_NE(list.body.find("Spare list"), std::string::npos) << list.body;
  for (const auto& [path, body] : std::vector<std::pair<std::string, std::string>>{
           {"/lists/" + S(r.list), R"({"text":"A task after the corpus"})"},
           {"/namespaces/" + S(r.ns) + "/lists", R"({"title":"A list after the corpus"})"},
           {"/namespaces", R"({"name":"A namespace after the corpus"})"},
           {"/teams", R"({"name":"A team after the corpus"})"}}) {
    Response made = s.Api("PUT", path, t, body);
    EXPECT_EQ(made.status, 201) << path << ": " << made.body;
  }
  // Fails if any case managed to change the owner's password; the feed request below depends on
  // the same password.
  Response login =
      s.Request("POST", "/api/v1/login", std::string(R"({"username":")") + kOwner + R"(","password":"password"})",
                {"Content-Type: application/json"});
  EXPECT_EQ(login.status, 200) << login.body;
  Response feed = s.Request("GET", "/api/v1/tasks/caldav", "",
                            {"Authorization: Basic " + Base64(std::string(kOwner) + ":password", false)});
  EXPECT_EQ(feed.status, 200) << feed.body.substr(0, 500);
  EXPECT_NE(feed.body.find("Spare task"), std::string::npos);
  EXPECT_EQ(s.Request("GET", "/api/v1/swagger/doc.json").status, 200);

  // No statement of a case changed the schema or damaged the file.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(s.db_path().c_str(), &db), SQLITE_OK);
  // Returns the first column of the first row, or an empty string if the query fails or gives no
  // row. An SQL error therefore shows up as a mismatch in the comparisons below. Finalising a null
  // statement does nothing.
  auto scalar = [&](const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    std::string v;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      v = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    return v;
  };
  EXPECT_EQ(scalar("PRAGMA integrity_check"), "ok");
  // Ten names are listed, so a table that was dropped or renamed brings the count below 10.
  EXPECT_EQ(scalar("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN ('users', 'list', 'tasks', "
                   "'teams', 'team_members', 'team_list', 'team_namespaces', 'namespaces', 'users_list', "
                   "'users_namespace')"),
            "10");
  EXPECT_EQ(scalar("SELECT count(*) FROM users WHERE username IN ('corpusowner', 'corpusother')"), "2");
  sqlite3_close(db);
}

// ---------------------------------------------------------------- the tests

TEST(BadInput, CorpusCoversEveryWriteRoute) {
  const Corpus& c = LoadCorpus();
  for (const Case& k : c.Of("body")) EXPECT_TRUE(k.scope == "all" || k.scope == "write") << "line " << k.line;
  for (const routes::Route& r : routes::RouteTable()) {
    if (r.method != "PUT" && r.method != "POST") continue;
    EXPECT_TRUE(c.good_bodies.count(std::string(r.method) + " " + std::string(r.path)))
        << "no good body for " << r.method << " " << r.path;
  }
}

// The body cases of one scope: "all" on every route, "write" on the PUT and POST routes.
void RunBodies(const std::string& scope) {
  Fixture f;
  Judge judge(f);
  for (const Target& t : AllTargets()) {
    if (scope == "write" && t.method != "PUT" && t.method != "POST") continue;
    // The copy keeps its route pointer while its path is replaced, so the judge still knows which
    // rules apply to the concrete path.
    Target filled = t;
    filled.path = Filled(f, t);
    for (const Case& c : LoadCorpus().Of("body")) {
      if (c.scope != scope) continue;
      auto headers = AuthHeaders(f, t);
      // "-" in the corpus means that no Content-Type header is sent at all.
      if (c.content_type != "-") headers.push_back("Content-Type: " + f.Expand(c.content_type));
      judge.Send(c, filled, headers, f.Expand(c.value));
    }
  }
  EXPECT_EQ(judge.Report(), "");
  ExpectStillServing(f);
}

TEST(BadInput, BodiesOnEveryRoute) { RunBodies("all"); }

TEST(BadInput, BodiesOnWriteRoutes) { RunBodies("write"); }

// Due dates and reminders at the ends of the 64-bit range, taken by the routes, still make
// a feed: the end of an event, an hour after its start, must not wrap round.
TEST(BadInput, FeedOfTasksDueAtTheEndsOfTime) {
  Fixture f;
  const std::string list = "/lists/" + S(f.spare().list);
  // An hour is 3600 seconds, so a start of INT64_MAX - 1800 fits but its end would pass the
  // maximum by 1800. The other pairs put the limits and negative values in both fields.
  for (auto [due, reminder] : std::vector<std::pair<int64_t, int64_t>>{
           {INT64_MAX, INT64_MIN}, {INT64_MAX - 1800, INT64_MAX}, {INT64_MIN, INT64_MAX}, {-62135596801, -1}}) {
    Response r = f.server().Api(
        "PUT", list, f.token(),
        Json{{"text", "A task at the end of time"}, {"dueDate", due}, {"reminderDate", reminder}}.dump());
    ASSERT_EQ(r.status, 201) << r.body;
  }
  Response feed = f.server().Request("GET", "/api/v1/tasks/caldav", "",
                                     {"Authorization: Basic " + Base64(std::string(kOwner) + ":password", false)});
  ASSERT_EQ(feed.status, 200) << f.server().Stderr();
  size_t events = 0;
  // Stepping one past each match keeps find from returning the same position for ever.
  for (size_t at = 0; (at = feed.body.find("BEGIN:VEVENT", at)) != std::string::npos; ++at) ++events;
  EXPECT_EQ(events, 4u + 2u);  // and the two seeded tasks
  EXPECT_EQ(f.server().Wait(std::chrono::milliseconds(0)), -1) << f.server().Stderr();
}

TEST(BadInput, PathParameters) {
  Fixture f;
  Judge judge(f);
  for (const Target& t : AllTargets()) {
    if (!t.route) continue;
    // One parameter at a time gets the bad value while the others keep their defaults, so a
    // failure points to a single parameter.
    for (const std::string& param : Fixture::Params(t.route->path)) {
      for (const Case& c : LoadCorpus().Of("param")) {
        Target filled = t;
        filled.path = Filled(f, t, param, f.Expand(c.value));
        auto headers = AuthHeaders(f, t);
        // Write routes get their valid body, which leaves the path as the only bad part of the
        // request.
        std::string body = GoodBody(f, t);
        if (!body.empty()) headers.push_back("Content-Type: application/json");
        judge.Send(c, filled, headers, body);
      }
    }
  }
  EXPECT_EQ(judge.Report(), "");
  ExpectStillServing(f);
}

TEST(BadInput, QueryStrings) {
  Fixture f;
  Judge judge(f);
  for (const Target& t : AllTargets()) {
    if (t.method != "GET" && t.method != "DELETE") continue;
    for (const Case& c : LoadCorpus().Of("query")) {
      Target filled = t;
      // The value is appended raw after the '?', so the corpus controls its encoding.
      filled.path = Filled(f, t) + "?" + f.Expand(c.value);
      judge.Send(c, filled, AuthHeaders(f, t), "");
    }
  }
  EXPECT_EQ(judge.Report(), "");
  ExpectStillServing(f);
}

TEST(BadInput, AuthorizationHeaders) {
  Fixture f;
  Judge judge(f);
  for (const Target& t : AllTargets()) {
    if (t.open()) continue;
    Target filled = t;
    filled.path = Filled(f, t);
    std::string body = GoodBody(f, t);
    for (const Case& c : LoadCorpus().Of("auth")) {
      std::vector<std::string> headers;
      if (c.value != "${none}") headers.push_back("Authorization: " + f.Expand(c.value));
      if (!body.empty()) headers.push_back("Content-Type: application/json");
      judge.Send(c, filled, headers, body);
    }
  }
  for (const routes::Route& r : routes::RouteTable()) {
    if (r.handler != &routes::api::v1::Caldav) continue;
    Target feed{std::string(r.method), std::string(r.path), &r};
    for (const Case& c : LoadCorpus().Of("basic")) {
      std::vector<std::string> headers;
      if (c.value != "${none}") headers.push_back("Authorization: " + f.Expand(c.value));
      judge.Send(c, feed, headers, "");
    }
  }
  EXPECT_EQ(judge.Report(), "");
  ExpectStillServing(f);
}

TEST(BadInput, BrokenHttp) {
  Fixture f;
  Judge judge(f);
  // These cases name no route, so "user500", "nonint" and "stored500" can never excuse a 500 here.
  for (const Case& c : LoadCorpus().Of("raw")) {
    // Each on a connection of its own: a refused request ends its connection.
    judge.Run(c, Target{"RAW", "", nullptr}, f.Expand(c.value), true);
  }
  EXPECT_EQ(judge.Report(), "");
  ExpectStillServing(f);
}

// Bodies over the 10 MiB limit answer 413, on every route and whether the length is
// declared up front or only shows while the body streams in; a body at the limit is read.
TEST(BadInput, OversizedBodies) {
  constexpr size_t kLimit = 10 * 1024 * 1024;
  Fixture f;
  std::vector<std::string> faults;
  for (const Target& t : AllTargets()) {
    std::string head =
        t.method + " /api/v1" + Filled(f, t) + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n";
    if (!t.open()) head += "Authorization: Bearer " + f.token() + "\r\n";
    // Declares one byte more than the limit but sends only the start of the body, so the 413 has
    // to come from the declared length alone.
    head += "Content-Length: " + std::to_string(kLimit + 1) + "\r\n\r\n{\"title\":\"";
    HttpClient c(f.server().port());
    Reply r = c.SendPrefix(head, head.size());
    if (r.status != 413 || !r.complete)
      faults.push_back(t.method + " " + t.path + ": " + std::to_string(r.status) + " " + r.error);
  }
  EXPECT_EQ(faults, std::vector<std::string>{});

  std::string piece(1024 * 1024, 'a');
  // Covers one route that needs the token and the login, so the limit must hold on both while the
  // body arrives in chunks without a declared length.
  for (std::string path : {"/api/v1/namespaces", "/api/v1/login"}) {
    std::string method = path == "/api/v1/login" ? "POST" : "PUT";
    std::string head = method + " " + path +
                       " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                       "Authorization: Bearer " +
                       f.token() + "\r\nTransfer-Encoding: chunked\r\n\r\n";
    // The chunk size is hexadecimal: 100000 is 1048576, exactly the length of piece. Twelve chunks
    // would make 12 MiB, so the limit of 10 MiB is crossed before they run out.
    std::string chunk = "100000\r\n" + piece + "\r\n";
    HttpClient c(f.server().port());
    Reply r = c.SendUntilAnswered(head, chunk, 12);
    EXPECT_EQ(r.status, 413) << path << " " << r.error;
  }

  // Exactly at the limit: read and judged on its content (a name far too long).
  std::string body = "{\"name\":\"" + std::string(kLimit - 11, 'n') + "\"}";
  ASSERT_EQ(body.size(), kLimit);
  HttpClient c(f.server().port());
  Reply r = c.Send("PUT", "/api/v1/namespaces",
                   {"Authorization: Bearer " + f.token(), "Content-Type: application/json"}, body);
  // A 400 that names invalid fields shows that the body was read and validated; a 413 here would
  // mean that the limit is off by one.
  EXPECT_EQ(r.status, 400) << r.body.substr(0, 300);
  EXPECT_NE(r.body.find("invalid_fields"), std::string::npos) << r.body.substr(0, 300);
  ExpectStillServing(f);
}

}  // namespace
}  // namespace orbisca::testing
