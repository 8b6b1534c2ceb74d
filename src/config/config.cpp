#include "config/config.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/formats.h"
#include "config/scalars.h"
#include "utils/ascii.h"

namespace orbisca::config {
namespace {

using nlohmann::json;

// Written only by InitConfigFrom and ResetForTest, before other threads read it.
struct State {
  bool env_lookup = false;
  std::map<std::string, json, std::less<>> defaults;  // by lower-cased dotted key
  json file = json::object();                         // lower-cased keys
};

State& Current() {
  static State state;
  return state;
}

constexpr const char* kExtensions[] = {"json", "toml", "yaml", "yml", "properties", "props", "prop", "hcl"};

// The system's text for an error number, starting in lower case.
std::string ErrnoText(int err) {
  std::string text = std::error_code(err, std::generic_category()).message();
  if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && !(text[1] >= 'A' && text[1] <= 'Z'))
    text[0] = utils::LowerAscii(text[0]);
  return text;
}

// `n` bytes of the operating system's random source as 2n upper-case hexadecimal characters.
Error Random(size_t n, std::string* out) {
  std::vector<unsigned char> bytes(n);
  size_t got = 0;
  while (got < n) {
    const ssize_t r = getrandom(bytes.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Error("Could not draw random bytes: getrandom: " + ErrnoText(errno));
    }
    got += static_cast<size_t>(r);
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  out->clear();
  for (unsigned char b : bytes) {
    out->push_back(kHex[b >> 4]);
    out->push_back(kHex[b & 0xF]);
  }
  return {};
}

// Lexical clean-up of a path: no "." parts, no repeated slashes, ".." resolved where it
// can be, no trailing slash.
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t from = 0;
  while (from <= path.size()) {
    size_t slash = path.find('/', from);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view part = path.substr(from, slash - from);
    from = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
        continue;
      }
      if (rooted) continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  return dir.empty() ? name : CleanPath(dir + "/" + name);
}

// The working directory; $PWD when it names the same directory (it keeps the path the
// user sees through symbolic links). Empty when it cannot be found.
std::string WorkingDirectory() {
  struct stat dot;
  if (stat(".", &dot) != 0) return "";
  if (const char* pwd = std::getenv("PWD"); pwd && pwd[0] == '/') {
    struct stat st;
    if (stat(pwd, &st) == 0 && st.st_dev == dot.st_dev && st.st_ino == dot.st_ino) return pwd;
  }
  char* cwd = getcwd(nullptr, 0);
  if (!cwd) return "";
  std::string out(cwd);
  std::free(cwd);
  return out;
}

std::string AbsolutePath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return CleanPath(path);
  const std::string wd = WorkingDirectory();
  if (wd.empty()) return "";
  return CleanPath(wd + "/" + path);
}

// The directory of the executable that the link names.
Error ExecutableDirectory(const std::string& link, std::string* out) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = readlink(link.c_str(), target.data(), target.size());
    if (n < 0) {
      return Error("Could not find the running executable for the default of service.rootpath: readlink " + link +
                   ": " + ErrnoText(errno));
    }
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      break;
    }
    target.resize(target.size() * 2);
  }
  // The link of a replaced or removed executable carries this mark.
  constexpr std::string_view kDeleted = " (deleted)";
  if (target.size() > kDeleted.size() && target.ends_with(kDeleted)) {
    target.resize(target.size() - kDeleted.size());
  }
  const size_t slash = target.rfind('/');
  *out = slash == std::string::npos ? "." : CleanPath(target.substr(0, slash + 1));
  return {};
}

void PrintLine(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The whole file, or the reading error's text naming the file.
Error ReadFile(const std::string& path, std::string* content) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error("open " + path + ": " + ErrnoText(errno));
  content->clear();
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      close(fd);
      return Error("read " + path + ": " + ErrnoText(err));
    }
    content->append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return {};
}

// Finds and reads the file into state->file; failures are printed, never returned.
void ReadConfigFile(const std::string& dir, State* state) {
  std::string path, ext;
  for (const char* e : kExtensions) {
    const std::string candidate = JoinPath(dir, std::string("config.") + e);
    struct stat st;
    if (stat(candidate.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      path = candidate;
      ext = e;
      break;
    }
  }
  if (path.empty()) {
    PrintLine("Config File " + detail::Quote("config") + " Not Found in " + detail::Quote("[" + dir + "]"));
    PrintLine("Using defaults.");
    return;
  }
  std::string content;
  if (Error err = ReadFile(path, &content)) {
    PrintLine(err.Text());
    PrintLine("Using defaults.");
    return;
  }
  auto [tree, err] = detail::ParseConfigText(ext, content);
  if (err) {
    PrintLine("While parsing config: " + err.Text());
    PrintLine("Using defaults.");
    return;
  }
  state->file = std::move(tree);
}

// The file's value at the dotted path: whole dotted names are tried before shorter
// prefixes, so "service.interface" may be one key or "service" holding "interface".
const json* FindInFile(const json& object, const std::vector<std::string>& path, size_t from) {
  for (size_t end = path.size(); end > from; --end) {
    std::string name = path[from];
    for (size_t i = from + 1; i < end; ++i) name += "." + path[i];
    const auto it = object.find(name);
    if (it == object.end()) continue;
    if (end == path.size()) {
      if (it->is_null()) return nullptr;
      return &*it;
    }
    if (it->is_object()) {
      if (const json* found = FindInFile(*it, path, end)) return found;
    }
  }
  return nullptr;
}

std::string EnvName(const std::string& lower_key) {
  std::string name = "ORBISCA_";
  for (char c : lower_key) {
    if (c == '.') c = '_';
    name += utils::UpperAscii(c);
  }
  return name;
}

// The value of a key: the environment variable when set and not empty, else the file's
// value, else the default, else null.
json Lookup(std::string_view key) {
  const State& state = Current();
  const std::string lower = utils::ToLowerAscii(key);
  if (state.env_lookup) {
    const char* env = std::getenv(EnvName(lower).c_str());
    if (env && *env) return std::string(env);
  }
  std::vector<std::string> path;
  for (size_t from = 0;;) {
    const size_t dot = lower.find('.', from);
    path.push_back(lower.substr(from, dot - from));
    if (dot == std::string::npos) break;
    from = dot + 1;
  }
  if (const json* v = FindInFile(state.file, path, 0)) return *v;
  if (const auto it = state.defaults.find(lower); it != state.defaults.end()) return it->second;
  return nullptr;
}

// The whole part of a float; 0 when it has none that fits.
int64_t WholePart(double d) {
  if (!std::isfinite(d)) return 0;
  const double t = std::trunc(d);
  // -2^63 is exact as a double; 2^63 is the first value above int64.
  if (t < -9223372036854775808.0 || t >= 9223372036854775808.0) return 0;
  return static_cast<int64_t>(t);
}

}  // namespace

Error InitConfigFrom(const std::string& dir, const std::string& exe_link) {
  State next;
  std::string secret;
  if (Error err = Random(32, &secret)) return err;
  std::string root;
  if (Error err = ExecutableDirectory(exe_link, &root)) return err;

  const std::pair<const char*, json> defaults[] = {
      {"service.JWTSecret", secret},
      {"service.interface", ":3456"},
      {"service.frontendurl", ""},
      {"service.rootpath", root},
      {"service.pagecount", 50},
      {"service.keepalivetimeout", 30},  // seconds an idle kept-alive connection stays open
      {"database.type", "sqlite"},
      {"database.host", "localhost"},
      {"database.user", "orbisca"},
      {"database.password", ""},
      {"database.database", "orbisca"},
      {"database.path", "./orbisca.db"},
      {"database.showqueries", false},
      {"database.openconnections", 100},
      {"cache.enabled", false},
      {"cache.type", "memory"},
      {"cache.maxelementsize", 1000},
      {"cache.redishost", "localhost:6379"},
      {"cache.redispassword", ""},
      {"mailer.host", ""},
      {"mailer.port", "587"},
      {"mailer.user", "user"},  // read by nothing: the SMTP user is mailer.username
      {"mailer.password", ""},
      {"mailer.skiptlsverify", false},
      {"mailer.fromemail", "orbisca@example.com"},
      {"mailer.queuelength", 100},
      {"mailer.queuetimeout", 30},  // seconds: its reader multiplies by one second
                                    // mailer.username has no default and reads as "".
  };
  for (const auto& [key, value] : defaults) next.defaults[utils::ToLowerAscii(key)] = value;
  next.env_lookup = true;

  ReadConfigFile(AbsolutePath(dir), &next);
  Current() = std::move(next);
  // Only a file can make it empty (an empty variable counts as unset); tokens signed with
  // no key at all could be made by anyone.
  if (GetString("service.JWTSecret").empty()) {
    return Error("Invalid service.JWTSecret: the key that signs the login tokens must not be empty");
  }
  return {};
}

Error InitConfig() { return InitConfigFrom("."); }

void ResetForTest() { Current() = State(); }

std::string GetString(std::string_view key) {
  const json v = Lookup(key);
  switch (v.type()) {
    case json::value_t::string: return v.get<std::string>();
    case json::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case json::value_t::number_integer: return std::to_string(v.get<int64_t>());
    case json::value_t::number_unsigned: return std::to_string(v.get<uint64_t>());
    case json::value_t::number_float: return detail::FormatFloat(v.get<double>());
    default: return "";
  }
}

int64_t GetInt(std::string_view key) {
  const json v = Lookup(key);
  switch (v.type()) {
    case json::value_t::string: return detail::ParseIntWithPrefix(v.get_ref<const std::string&>()).value_or(0);
    case json::value_t::boolean: return v.get<bool>() ? 1 : 0;
    case json::value_t::number_integer: return v.get<int64_t>();
    case json::value_t::number_unsigned: return WholePart(static_cast<double>(v.get<uint64_t>()));
    case json::value_t::number_float: return WholePart(v.get<double>());
    default: return 0;
  }
}

bool GetBool(std::string_view key) {
  const json v = Lookup(key);
  switch (v.type()) {
    case json::value_t::string: {
      const std::string& s = v.get_ref<const std::string&>();
      return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
    }
    case json::value_t::boolean: return v.get<bool>();
    case json::value_t::number_integer: return v.get<int64_t>() != 0;
    case json::value_t::number_unsigned: return v.get<uint64_t>() != 0;
    default: return false;  // floats too
  }
}

std::chrono::nanoseconds GetDuration(std::string_view key) {
  const json v = Lookup(key);
  switch (v.type()) {
    case json::value_t::string: {
      const std::string& s = v.get_ref<const std::string&>();
      // Unit letters: n s u m h and the micro sign.
      const bool has_unit = s.find_first_of("nsumh") != std::string::npos || s.find("\xC2\xB5") != std::string::npos;
      const auto d = detail::ParseDurationText(has_unit ? s : s + "ns");
      return d.value_or(std::chrono::nanoseconds(0));
    }
    case json::value_t::number_integer: return std::chrono::nanoseconds(v.get<int64_t>());
    case json::value_t::number_unsigned:
      return std::chrono::nanoseconds(WholePart(static_cast<double>(v.get<uint64_t>())));
    case json::value_t::number_float:  // a number like an integer, cut to its whole part
      return std::chrono::nanoseconds(WholePart(v.get<double>()));
    default: return std::chrono::nanoseconds(0);
  }
}

}  // namespace orbisca::config
