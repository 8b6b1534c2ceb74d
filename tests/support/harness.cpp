/*
 * Runs the server binary as a child process in a temporary directory of its own and talks to it
 * over HTTP. The Server constructor prepares files and environment, forks and by choice waits
 * until the port answers; requests then go through libcurl, and the destructor kills what still
 * runs and removes the directory. These steps share pid_, which is positive while there is a child
 * to reap and -1 once it has been reaped. Beside that, free functions write to the database file
 * directly and mint tokens, which the server can verify only if both use the same secret.
 */
#include "support/harness.h"

#include <crypt.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/hmac.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef ORBISCA_SERVER_BINARY
#error "ORBISCA_SERVER_BINARY must name the server binary"
#endif

extern char** environ;

namespace orbisca::testing {
namespace {

// A file that cannot be opened reads as an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Uses the URL alphabet and no = padding, as JWTs require. Three bytes give four characters, a
// rest of one byte gives two and a rest of two gives three, so a 32-byte MAC becomes 10 * 4 + 3 =
// 43 characters.
std::string Base64Url(const unsigned char* data, size_t n) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  for (; i + 2 < n; i += 3) {
    uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += abc[(v >> 6) & 63];
    out += abc[v & 63];
  }
  // The missing low bits count as zero: the single byte "M" (0x4D) gives indexes 19 and 16, which
  // is "TQ".
  if (n - i == 1) {
    uint32_t v = data[i] << 16;
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
  } else if (n - i == 2) {
    uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += abc[(v >> 6) & 63];
  }
  return out;
}

std::string Base64Url(const std::string& s) {
  return Base64Url(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

std::string JsonEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(c));
      out += esc;
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// libcurl may deliver a body in several pieces, hence the append. Returning any other count than
// was given makes it abort the transfer.
size_t CollectBody(char* p, size_t size, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, size * n);
  return size * n;
}

size_t CollectHeader(char* p, size_t size, size_t n, void* ud) {
  auto* headers = static_cast<std::multimap<std::string, std::string>*>(ud);
  std::string line(p, size * n);
  auto colon = line.find(':');
  // The status line and the blank line that ends the headers arrive here too and are skipped for
  // want of a colon. Names are stored in lower case, and the multimap keeps repeated headers.
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(value.begin());
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    headers->emplace(name, value);
  }
  return size * n;
}

}  // namespace

// `name` must be given in lower case, as CollectHeader stores it. A missing header gives an empty
// string.
std::string Response::Header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, and getsockname tells which. The socket is closed
  // again so that the server can bind the port itself.
  addr.sin_port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind");
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

Server::Server(ServerOptions options) {
  auto& env = options.env;
  bool wait_ready = options.wait_ready;
  // mkdtemp writes the chosen name over the X's, so this must be a writable array.
  char tmpl[] = "/tmp/orbisca-test-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
  dir_ = tmpl;
  for (auto& [name, content] : options.files) std::ofstream(dir_ + "/" + name, std::ios::binary) << content;
  port_ = FreePort();
  // try_emplace keeps a value the caller has set. Setting another interface does not change port_,
  // which base() and the readiness probe go on using.
  env.try_emplace("ORBISCA_SERVICE_INTERFACE", "127.0.0.1:" + std::to_string(port_));
  env.try_emplace("ORBISCA_DATABASE_PATH", db_path());
  env.try_emplace("ORBISCA_SERVICE_JWTSECRET", kSecret);

  std::vector<std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string v = *e;
    // Server settings from the surrounding shell are dropped so that they cannot alter the server
    // under test; ORBISCA_TEST_ variables pass through.
    if (v.rfind("ORBISCA_", 0) == 0 && v.rfind("ORBISCA_TEST_", 0) != 0) continue;
    vars.push_back(v);
  }
  for (auto& [k, v] : env) vars.push_back(k + "=" + v);
  // These pointers lead into the strings of vars, so vars must not change from here on. Everything
  // is built before the fork, which leaves the child nothing to allocate before execve.
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);

  std::string out = dir_ + "/stdout", err = dir_ + "/stderr";
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    // _exit skips the exit handlers and stream buffers inherited from the test runner, which would
    // otherwise run or be flushed twice. Code 127 means that chdir or execve failed, 126 that the
    // file limit was refused.
    if (chdir(dir_.c_str()) != 0) _exit(127);
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(o, 1);
    dup2(e, 2);
    // The test runner may block signals; the server must see the defaults.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // An ignored signal stays ignored across execve, and then Interrupt and Terminate might have
    // no effect.
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    // Set in the child only, so the runner keeps its own limit.
    if (options.nofile > 0) {
      rlimit lim{static_cast<rlim_t>(options.nofile), static_cast<rlim_t>(options.nofile)};
      if (setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(126);
    }
    char* argv[] = {const_cast<char*>(ORBISCA_SERVER_BINARY), nullptr};
    execve(ORBISCA_SERVER_BINARY, argv, envp.data());
    _exit(127);
  }
  // The caller then gets the object at once, maybe before the server listens or after it has
  // exited; Wait can tell the latter.
  if (!wait_ready) return;
  // Ready when the port accepts connections.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    if (ok) return;
    int st;
    // A server that has died will never listen, so fail now with its output instead of using up
    // the 30 seconds.
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("server exited during start-up:\n" + Stdout() + Stderr());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("server did not start listening");
}

Server::~Server() {
  // Once the child has been reaped its number may belong to another process, so only a positive
  // pid_ is killed. The waitpid keeps a zombie from staying behind.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  // With this variable set, the directory with the database and both output files stays for
  // inspection.
  if (!getenv("ORBISCA_TEST_KEEP")) {
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (std::system(cmd.c_str()) != 0) {
    }
  }
}

std::string Server::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

void Server::Signal(int sig) {
  // kill treats 0 and negative ids as process groups, and -1 as every process it may signal, so
  // the guard matters.
  if (pid_ > 0) kill(pid_, sig);
}

// Returns the raw wait status, or -1 on time-out, in which case the child runs on and the call may
// be repeated. After the child has been reaped here, later calls return the stored status. A zero
// timeout still polls once.
int Server::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      status_ = st;
      return st;
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Sends no stronger signal on time-out; a server that ignores this one runs until the destructor.
int Server::Interrupt(std::chrono::seconds timeout) {
  Signal(SIGINT);
  return Wait(timeout);
}

int Server::Terminate(std::chrono::seconds timeout) {
  Signal(SIGTERM);
  return Wait(timeout);
}

std::string Server::Stdout() const { return ReadFile(dir_ + "/stdout"); }
std::string Server::Stderr() const { return ReadFile(dir_ + "/stderr"); }

Response Server::Request(const std::string& method, const std::string& path, const std::string& body,
                         std::vector<std::string> headers) const {
  Response r;
  CURL* c = curl_easy_init();
  std::string url = base() + path;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  // CURLOPT_CUSTOMREQUEST changes only the method word, so without this curl would wait for a body
  // that a HEAD answer never has.
  if (method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  // PUT and POST go out with a body even when it is empty, other methods only when there is one.
  // curl does not copy the data, so `body` must live until the transfer ends; the explicit size
  // lets NUL bytes through.
  if (!body.empty() || method == "PUT" || method == "POST") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_slist* list = nullptr;
  for (auto& h : headers) list = curl_slist_append(list, h.c_str());
  // Removes the Expect: 100-continue header, which curl may add for larger bodies and then pause
  // for the interim answer.
  list = curl_slist_append(list, "Expect:");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, CollectHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.headers);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
  CURLcode rc = curl_easy_perform(c);
  // A transport failure such as a refused connection does not throw: status keeps the initial
  // value of Response.
  if (rc == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(c);
  return r;
}

// Adds the /api/v1 prefix and always sends an Authorization header, even with an empty token;
// Request is the way to call without one.
Response Server::Api(const std::string& method, const std::string& path, const std::string& token,
                     const std::string& json) const {
  std::vector<std::string> h = {"Authorization: Bearer " + token};
  if (!json.empty()) h.push_back("Content-Type: application/json");
  return Request(method, "/api/v1" + path, json, h);
}

std::string MintToken(int64_t id, const std::string& username, const std::string& email, const std::string& secret,
                      int64_t ttl_seconds) {
  std::string header = R"({"alg":"HS256","typ":"JWT"})";
  // The expiry counts from now, so a negative ttl_seconds gives a token that has already expired.
  std::string payload = "{\"avatar\":\"\",\"email\":\"" + JsonEscape(email) +
                        "\",\"exp\":" + std::to_string(std::time(nullptr) + ttl_seconds) +
                        ",\"id\":" + std::to_string(id) + ",\"username\":\"" + JsonEscape(username) + "\"}";
  // The signature covers the two encoded parts with the dot between them, not the JSON itself.
  std::string signing = Base64Url(header) + "." + Base64Url(payload);
  unsigned char mac[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(signing.data()), signing.size(), mac, &len);
  return signing + "." + Base64Url(mac, len);
}

int64_t Sql(const std::string& db_path, const std::string& sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open(db_path.c_str(), &db) != SQLITE_OK) throw std::runtime_error("open " + db_path);
  sqlite3_busy_timeout(db, 5000);
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    // The message is copied before it is freed and the connection closed.
    std::string msg = err ? err : "sql error";
    sqlite3_free(err);
    sqlite3_close(db);
    throw std::runtime_error(msg + ": " + sql);
  }
  // This value belongs to the connection, which is new here, so it is the id of the last row this
  // SQL inserted, or 0 if it inserted none.
  int64_t id = sqlite3_last_insert_rowid(db);
  sqlite3_close(db);
  return id;
}

int64_t SeedUser(const std::string& db_path, const std::string& username, const std::string& email, bool active,
                 const std::string& hash) {
  std::string h = hash;
  if (h.empty()) {
    // A cheap hash of "password" (cost 4): seeding never pays for cost 14.
    crypt_data data{};
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    // The salt text carries the scheme and the cost, and the resulting hash keeps both, so a check
    // against it needs no further setting.
    crypt_gensalt_rn("$2a$", 4, nullptr, 0, salt, sizeof salt);
    h = crypt_rn("password", salt, &data, sizeof data);
  }
  auto quote = [](const std::string& s) {
    std::string q = "'";
    for (char c : s) {
      if (c == '\'') q += '\'';
      q += c;
    }
    return q + "'";
  };
  return Sql(db_path,
             "INSERT INTO users (username, password, email, is_active, password_reset_token, "
             "email_confirm_token, created, updated) VALUES (" +
                 quote(username) + ", " + quote(h) + ", " + quote(email) + ", " + (active ? "1" : "0") +
                 ", '', '', strftime('%s','now'), strftime('%s','now'))");
}

}  // namespace orbisca::testing
