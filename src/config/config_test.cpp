/*
 * Runs the configuration code against real files, environment variables and symbolic links, and
 * checks both the printed text and the values the getters return. A case writes a config file into
 * its own temporary directory, loads it through InitConfigFrom and then reads the result back
 * through the getters. The loaded configuration, the environment and the working directory belong
 * to the whole process, so cases within one process must run one after another and each must undo
 * what it changed.
 */
#include "config/config.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "config/scalars.h"

// POSIX's table of "NAME=value" strings, ended by a null pointer; the program has to declare it
// itself.
extern char** environ;

namespace orbisca::config {
namespace {

namespace fs = std::filesystem;
using std::chrono::nanoseconds;

// In nanoseconds, so an expected duration can be written as a product: 1h30m is 5400 * kSecond.
constexpr int64_t kSecond = 1'000'000'000;

// `size` counts characters, two for each drawn byte. Lower-case digits fail, and so does any other
// length.
bool IsUpperHex(const std::string& s, size_t size) {
  return s.size() == size &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

// Sets (or with nullptr unsets) a variable for the life of the object.
class ScopedEnv {
 public:
  // Copies the old value before the first change, because the pointer from getenv may not survive
  // a setenv or unsetenv.
  ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
    if (const char* old = getenv(name_.c_str())) old_ = old;
    Set(value);
  }
  // Objects on the same variable unwind in reverse order, so each puts back what it found.
  ~ScopedEnv() { Set(old_ ? old_->c_str() : nullptr); }
  // May be called again during the object's life; the value to restore stays the one found at
  // construction.
  void Set(const char* value) {
    if (value)
      setenv(name_.c_str(), value, 1);
    else
      unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  // Without a value when the variable was unset, which is not the same as set to an empty text.
  std::optional<std::string> old_;
};

// GoogleTest builds a new object for each case, so both fields start empty every time.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Variables of the surrounding environment must not leak into the cases.
    for (char** e = environ; *e; ++e) {
      const std::string entry(*e);
      // Only collects here: unsetenv rearranges the table being walked, and removing an entry now
      // could make the loop skip its neighbour.
      if (entry.rfind("ORBISCA_", 0) == 0) hidden_.push_back(entry);
    }
    for (const std::string& entry : hidden_) unsetenv(entry.substr(0, entry.find('=')).c_str());
    // mkdtemp replaces the six X's in place, so the template must be a writable string.
    std::string tmpl = (fs::temp_directory_path() / "orbisca-config-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    // The canonical form has no "." parts, doubled slashes or trailing slash. CleanPath therefore
    // leaves it unchanged, and the expected messages can contain dir_ literally.
    dir_ = fs::canonical(tmpl).string();
    ResetForTest();
  }

  void TearDown() override {
    // The configuration is a static object that outlives the fixture; without this the next case
    // could see these values.
    ResetForTest();
    fs::remove_all(dir_);
    for (const std::string& entry : hidden_) {
      // Splits at the first "=", since a value may contain more of them: "ORBISCA_X=a=b" gives the
      // name ORBISCA_X and the value "a=b".
      const size_t eq = entry.find('=');
      setenv(entry.substr(0, eq).c_str(), entry.c_str() + eq + 1, 1);
    }
  }

  // Replaces a file of the same name. The temporary stream is closed at the end of the statement,
  // so the content is on disk when this returns; binary mode keeps line ends as given.
  void Write(const std::string& name, const std::string& content) {
    std::ofstream(dir_ + "/" + name, std::ios::binary) << content;
  }

  // Runs the initialisation on dir_ and returns what it printed.
  std::string Init() {
    // InitConfigFrom leaves the old state alone when it fails early. Resetting first keeps values
    // of a previous call from passing for the result of this one.
    ResetForTest();
    testing::internal::CaptureStdout();
    const Error err = InitConfigFrom(dir_);
    // Ends the capture before the check below, so that a failure message reaches the real output
    // and not the returned text.
    std::string out = testing::internal::GetCapturedStdout();
    // A missing or malformed file is not an error here; it shows only in the returned text.
    EXPECT_FALSE(err) << err.Text();
    return out;
  }

  std::string dir_;
  // Whole "NAME=value" entries taken out of the environment by SetUp, for TearDown to put back.
  std::vector<std::string> hidden_;
};

TEST_F(ConfigTest, DefaultsWithoutFileOrEnvironment) {
  EXPECT_EQ(Init(), "Config File \"config\" Not Found in \"[" + dir_ + "]\"\nUsing defaults.\n");

  const std::pair<const char*, const char*> texts[] = {
      {"service.interface", ":3456"},   {"service.frontendurl", ""},
      {"database.type", "sqlite"},      {"database.host", "localhost"},
      {"database.user", "orbisca"},     {"database.password", ""},
      {"database.database", "orbisca"}, {"database.path", "./orbisca.db"},
      {"cache.type", "memory"},         {"cache.redishost", "localhost:6379"},
      {"cache.redispassword", ""},      {"mailer.host", ""},
      {"mailer.password", ""},          {"mailer.fromemail", "orbisca@example.com"},
      {"mailer.username", ""},          {"mailer.user", "user"},
      {"mailer.port", "587"},
  };
  for (const auto& [key, want] : texts) EXPECT_EQ(GetString(key), want) << key;
  const std::pair<const char*, int64_t> ints[] = {
      {"service.pagecount", 50}, {"database.openconnections", 100}, {"cache.maxelementsize", 1000},
      {"mailer.port", 587},      {"mailer.queuelength", 100},       {"service.keepalivetimeout", 30},
  };
  for (const auto& [key, want] : ints) EXPECT_EQ(GetInt(key), want) << key;
  for (const char* key : {"database.showqueries", "cache.enabled", "mailer.skiptlsverify"})
    EXPECT_FALSE(GetBool(key)) << key;
  EXPECT_EQ(GetDuration("mailer.queuetimeout"), nanoseconds(30));

  // Without a second argument InitConfigFrom reads /proc/self/exe, so the root path is the
  // directory of this test program.
  EXPECT_EQ(GetString("service.rootpath"), fs::read_symlink("/proc/self/exe").parent_path().string());
  const std::string secret = GetString("service.JWTSecret");
  // 32 random bytes, written as two digits each.
  EXPECT_TRUE(IsUpperHex(secret, 64)) << secret;
  EXPECT_EQ(GetString("SERVICE.jwtsecret"), secret);
  EXPECT_EQ(GetString("Service.Interface"), ":3456");
}

TEST_F(ConfigTest, GettersReadTextsByTheirRules) {
  // One text with the result of each typed getter. A 0 stands both for a real zero and for a text
  // that does not fit, as the getters do not tell these apart.
  struct Case {
    const char* text;
    int64_t integer;
    bool truth;
    int64_t ns;
  };
  // The int64 limits mark the edge where a text still fits: one step beyond gives 0, not the
  // nearest limit.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // Each getter parses the same text by its own rules. "010" is octal 8 for GetInt, but
  // GetDuration finds no unit letter, appends "ns" and reads decimal 10. "08" is no octal number
  // and gives 0, yet 8ns. "1.5" is no integer, and as 1.5ns it is cut to 1. 2562047h is the last
  // whole hour count whose nanoseconds fit in int64.
  const Case cases[] = {
      // Truth values: six spellings each way, nothing else.
      {"1", 1, true, 1},
      {"t", 0, true, 0},
      {"T", 0, true, 0},
      {"TRUE", 0, true, 0},
      {"true", 0, true, 0},
      {"True", 0, true, 0},
      {"0", 0, false, 0},
      {"f", 0, false, 0},
      {"F", 0, false, 0},
      {"FALSE", 0, false, 0},
      {"false", 0, false, 0},
      {"False", 0, false, 0},
      {"yes", 0, false, 0},
      {"on", 0, false, 0},
      // Integers: base from the prefix.
      {"0x20", 32, false, 0},
      {"0X1f", 31, false, 0},
      {"010", 8, false, 10},
      {"-010", -8, false, -10},
      {"+7", 7, false, 7},
      {"abc", 0, false, 0},
      {"08", 0, false, 8},
      {"0x", 0, false, 0},
      {" 5", 0, false, 0},
      {"1.5", 0, false, 1},
      {"9223372036854775807", kMax, false, kMax},
      {"9223372036854775808", 0, false, 0},
      {"-9223372036854775808", kMin, false, kMin},
      // Durations. A bare number counts nanoseconds; the reader of mailer.queuetimeout
      // multiplies "45" by one second itself.
      {"45", 45, false, 45},
      {"45s", 0, false, 45 * kSecond},
      {"1h30m", 0, false, 5400 * kSecond},
      {"1.5s", 0, false, 1'500'000'000},
      {"300ms", 0, false, 300'000'000},
      {"2us", 0, false, 2000},
      {"2\xC2\xB5s", 0, false, 2000},
      {"2\xCE\xBCs", 0, false, 2000},
      {"-1m", 0, false, -60 * kSecond},
      {"+3s", 0, false, 3 * kSecond},
      {".5s", 0, false, kSecond / 2},
      {"1.s", 0, false, kSecond},
      {"1.0000000000000000000001s", 0, false, kSecond},
      {"1h1", 0, false, 0},
      {"1d", 0, false, 0},
      {"5 s", 0, false, 0},
      {"s", 0, false, 0},
      {"1x", 0, false, 0},
      {"2562047h", 0, false, int64_t{2562047} * 3600 * kSecond},
      {"2562048h", 0, false, 0},
      {"9223372036854775807ns", 0, false, kMax},
      {"9223372036854775808ns", 0, false, 0},
      {"-9223372036854775808ns", 0, false, kMin},
  };
  // Needed although no file exists: the environment is looked up only after an initialisation.
  Init();
  for (const Case& c : cases) {
    // Lives for one pass of the loop. The key has neither a default nor a file value, so the
    // variable is the only source.
    ScopedEnv env("ORBISCA_TEST_VALUE", c.text);
    EXPECT_EQ(GetString("test.value"), c.text);
    EXPECT_EQ(GetInt("test.value"), c.integer) << c.text;
    EXPECT_EQ(GetBool("test.value"), c.truth) << c.text;
    EXPECT_EQ(GetDuration("test.value"), nanoseconds(c.ns)) << c.text;
  }
}

TEST_F(ConfigTest, FileValuesKeepTheirTypes) {
  // Covers each kind of JSON value, since the getters choose their conversion by the stored type
  // and not by the text.
  Write("config.json", R"({
    "t": {"int": 20, "neg": -3.9, "float": 20.7, "yes": true, "no": false, "zero": 0,
          "text": "0x10", "big": 1e300, "huge": 18446744073709551615, "wide": 1e21,
          "obj": {"x": 1}, "arr": [1, 2]},
    "service": {"pagecount": null}
  })");
  EXPECT_EQ(Init(), "");
  struct Case {
    const char* key;
    const char* text;
    int64_t integer;
    bool truth;
    int64_t ns;
  };
  // -3.9 is cut towards zero to -3, and GetBool is false for any float. "0x10" gives 16 as an
  // integer but 0 as a duration, because "0x10ns" does not parse. The text of t.huge is one above
  // the number in the file: it arrives as a float, and the double nearest to 18446744073709551615
  // is 2^64, which is also too large for GetInt. t.int.below finds nothing, as t.int holds no
  // object to descend into.
  const Case cases[] = {
      {"t.int", "20", 20, true, 20},
      {"t.neg", "-3.9", -3, false, -3},
      {"t.float", "20.7", 20, false, 20},
      {"t.yes", "true", 1, true, 0},
      {"t.no", "false", 0, false, 0},
      {"t.zero", "0", 0, false, 0},
      {"t.text", "0x10", 16, false, 0},
      {"t.big", nullptr, 0, false, 0},
      {"t.huge", "18446744073709551616", 0, false, 0},
      {"t.wide", "1000000000000000000000", 0, false, 0},
      {"t.obj", "", 0, false, 0},
      {"t.arr", "", 0, false, 0},
      {"t.missing", "", 0, false, 0},
      {"t.int.below", "", 0, false, 0},
  };
  for (const Case& c : cases) {
    // A null text leaves out only the GetString check; the other getters are still compared.
    if (c.text) {
      EXPECT_EQ(GetString(c.key), c.text) << c.key;
    }
    EXPECT_EQ(GetInt(c.key), c.integer) << c.key;
    EXPECT_EQ(GetBool(c.key), c.truth) << c.key;
    EXPECT_EQ(GetDuration(c.key), nanoseconds(c.ns)) << c.key;
  }
  EXPECT_EQ(GetInt("service.pagecount"), 50) << "a null in the file falls through to the default";
}

TEST_F(ConfigTest, EnvironmentOverFileOverDefault) {
  Write("config.json", R"({"service": {"interface": ":1111"}})");
  EXPECT_EQ(Init(), "");
  EXPECT_EQ(GetString("service.interface"), ":1111");
  {
    // Set after the initialisation: every lookup reads the environment afresh.
    ScopedEnv env("ORBISCA_SERVICE_INTERFACE", ":2222");
    EXPECT_EQ(GetString("Service.Interface"), ":2222");
    env.Set("");
    EXPECT_EQ(GetString("service.interface"), ":1111") << "an empty variable counts as unset";
  }
  // ScopedEnv has unset the variable again, and the file's value shows through because no lookup
  // result is kept.
  EXPECT_EQ(GetString("service.interface"), ":1111");

  EXPECT_EQ(GetString("database.type"), "sqlite");
  {
    ScopedEnv env("ORBISCA_DATABASE_TYPE", "mysql");
    EXPECT_EQ(GetString("database.type"), "mysql");
    ScopedEnv user("ORBISCA_MAILER_USERNAME", "bob");
    EXPECT_EQ(GetString("mailer.username"), "bob") << "keys without a default read the environment too";
  }
  EXPECT_EQ(GetString("database.type"), "sqlite");
}

// SetUp leaves the state reset: the lookup flag is off, so even a set variable is ignored, and
// there are no defaults, so a number reads as 0.
TEST_F(ConfigTest, NothingIsReadBeforeTheInitialisation) {
  ScopedEnv env("ORBISCA_SERVICE_INTERFACE", ":2222");
  EXPECT_EQ(GetString("service.interface"), "");
  EXPECT_EQ(GetInt("service.pagecount"), 0);
}

// `ext` has no leading dot. It completes the file name and also serves as the name of the
// generated test, so it must be unique and made of letters, digits or underscores.
struct Syntax {
  const char* ext;
  const char* content;
};

// Adds GetParam to the fixture; the directory, the environment handling and Init work as in the
// plain cases.
class ConfigSyntaxTest : public ConfigTest, public ::testing::WithParamInterface<Syntax> {};

// Each syntax sets a nested key ("Service" holding "Interface"), a number, and a key
// written whole with its dot.
TEST_P(ConfigSyntaxTest, SetsNestedAndDottedKeys) {
  Write(std::string("config.") + GetParam().ext, GetParam().content);
  // Empty output is the sign that the file was found and parsed.
  EXPECT_EQ(Init(), "");
  EXPECT_EQ(GetString("service.interface"), ":7001");
  EXPECT_EQ(GetInt("service.pagecount"), 20);
  EXPECT_EQ(GetString("database.type"), "mysql");
  // Not set by any of the samples: one database key from the file must not hide the defaults of
  // the others.
  EXPECT_EQ(GetString("database.host"), "localhost");
}

constexpr const char* kYaml = "# comment\nService:\n  Interface: \":7001\"\n  pagecount: 20\nDatabase.Type: mysql\n";
// Mixes both comment marks, both separators, a blank line and an indented key in one sample.
constexpr const char* kProperties =
    "# comment\n! comment\nService.Interface = :7001\nservice.pagecount: 20\n\n  Database.Type=mysql\n";

// One entry for each extension that the search tries. A new extension needs an entry here with the
// same three settings, or the shared test does not cover it.
INSTANTIATE_TEST_SUITE_P(
    AllSyntaxes, ConfigSyntaxTest,
    ::testing::Values(
        Syntax{"json", R"({"Service": {"Interface": ":7001", "pagecount": 20}, "Database.Type": "mysql"})"},
        Syntax{"toml", "\"Database.Type\" = \"mysql\" # comment\n[Service]\nInterface = \":7001\"\npagecount = 20\n"},
        Syntax{"yaml", kYaml}, Syntax{"yml", kYaml}, Syntax{"properties", kProperties}, Syntax{"props", kProperties},
        Syntax{"prop", kProperties},
        Syntax{"hcl",
               "# comment\n// comment\n/* a\n comment */\nService {\n  Interface = \":7001\"\n  pagecount = 20\n}\n"
               "Database.Type = \"mysql\"\n"}),
    [](const ::testing::TestParamInfo<Syntax>& info) { return std::string(info.param.ext); });

// The search takes json before yaml and stops at the first hit. Files are not merged, so the page
// count 7 of the second file is ignored and the default 50 stays.
TEST_F(ConfigTest, OnlyTheFirstFileIsRead) {
  Write("config.json", R"({"service": {"interface": ":1"}})");
  Write("config.yaml", "service:\n  interface: \":2\"\n  pagecount: 7\n");
  EXPECT_EQ(Init(), "");
  EXPECT_EQ(GetString("service.interface"), ":1");
  EXPECT_EQ(GetInt("service.pagecount"), 50);

  // A malformed first file is not passed over either.
  Write("config.json", R"({"service": {"interface": ":1")");
  // The closing braces are missing, so nothing of the file is kept, not even the interface already
  // read; the defaults apply to every key.
  const std::string out = Init();
  EXPECT_TRUE(out.starts_with("While parsing config: [json.exception.parse_error.101]")) << out;
  EXPECT_TRUE(out.ends_with("\nUsing defaults.\n")) << out;
  // Two line ends mean that the parser's message stayed on a single line.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
  EXPECT_EQ(GetString("service.interface"), ":3456");
  EXPECT_EQ(GetInt("service.pagecount"), 50);
}

// stat succeeds on the directory, but the search accepts only what is not a directory and goes on
// to the next extension.
TEST_F(ConfigTest, DirectoryNamedLikeTheFileIsPassedOver) {
  fs::create_directory(dir_ + "/config.json");
  Write("config.toml", "[service]\ninterface = \":5\"\n");
  EXPECT_EQ(Init(), "");
  EXPECT_EQ(GetString("service.interface"), ":5");
}

TEST_F(ConfigTest, UnreadableFileIsReported) {
  // Reading a process's own memory from offset 0 fails, even for root.
  fs::create_symlink("/proc/self/mem", dir_ + "/config.json");
  // Readable, but never tried: the file is chosen by stat alone, and a read that fails afterwards
  // does not resume the search.
  Write("config.yaml", "service:\n  interface: \":2\"\n");
  // The link opens and the first read fails, hence "read" and not "open" in the message. ErrnoText
  // turns the system's leading capital into lower case.
  EXPECT_EQ(Init(), "read " + dir_ + "/config.json: input/output error\nUsing defaults.\n");
  EXPECT_EQ(GetString("service.interface"), ":3456");
}

TEST_F(ConfigTest, NotFoundLineQuotesTheDirectory) {
  // Holds a quote, a backslash, a tab, a byte that is not valid UTF-8 and a valid two-byte letter.
  // The last is printed as it is and the others are escaped.
  const std::string odd = dir_ + "/a\"b\\c\td\xFF\xC3\xA9";
  fs::create_directory(odd);
  ResetForTest();
  testing::internal::CaptureStdout();
  // Called directly, as Init always uses dir_. The trailing "/./" must be gone from the message,
  // because the path is cleaned before the search.
  ASSERT_FALSE(InitConfigFrom(odd + "/./"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Config File \"config\" Not Found in \"[" + dir_ + "/a\\\"b\\\\c\\td\\xff\xC3\xA9]\"\nUsing defaults.\n");
}

TEST_F(ConfigTest, QuoteEscapesLikeTheMessagesNeed) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "\"\""},
      {"plain /dir", "\"plain /dir\""},
      {"\x01\x7F\a\b\f\n\r\v", "\"\\x01\\x7f\\a\\b\\f\\n\\r\\v\""},
      {"\xC2\xA0\xC2\xAD\xEF\xBB\xBF", "\"\\u00a0\\u00ad\\ufeff\""},  // no-break space, soft hyphen, BOM
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},                   // an emoji is printable
      {"\xF3\xB0\x80\x80", "\"\\U000f0000\""},                        // private use
      {"\xED\xA0\x80", "\"\\xed\\xa0\\x80\""},                        // an encoded surrogate
      {"\xC0\xAF", "\"\\xc0\\xaf\""},                                 // an overlong form
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(detail::Quote(in), want);
}

TEST_F(ConfigTest, KeysDifferingOnlyInCaseMeet) {
  // Two distinct keys for JSON that become one once lower-cased. Their contents must be joined; if
  // the second replaced the first, the interface would be lost.
  Write("config.json", R"({"Service": {"Interface": ":9"}, "SERVICE": {"PageCount": 5}})");
  EXPECT_EQ(Init(), "");
  EXPECT_EQ(GetString("service.interface"), ":9");
  EXPECT_EQ(GetInt("service.pagecount"), 5);
}

TEST_F(ConfigTest, YamlPlainScalarsOutsideTheCoreFormsStayText) {
  Write("config.yaml",
        "t:\n  yes: yes\n  octal: 0755\n  hex: 0x1F\n  quoted: \"20\"\n  float: 1.5\n  int: 42\n"
        "  bool: True\n  tilde: ~\n  tagged: !!str 12\n"
        "service:\n  pagecount: ~\n");
  EXPECT_EQ(Init(), "");
  EXPECT_EQ(GetString("t.yes"), "yes");
  EXPECT_FALSE(GetBool("t.yes"));
  EXPECT_EQ(GetString("t.octal"), "0755");
  // The leading zero survives as text, and GetInt then reads it as octal: 7*64 + 5*8 + 5 = 493.
  EXPECT_EQ(GetInt("t.octal"), 493);
  EXPECT_EQ(GetInt("t.hex"), 31);
  EXPECT_EQ(GetInt("t.quoted"), 20);
  EXPECT_FALSE(GetBool("t.quoted")) << "a quoted number is text";
  EXPECT_EQ(GetInt("t.float"), 1);
  // 42 is true only as an integer; as a text it would be false, like the quoted 20 above.
  EXPECT_TRUE(GetBool("t.int")) << "a plain number is an integer";
  EXPECT_EQ(GetInt("t.bool"), 1);
  EXPECT_EQ(GetString("t.bool"), "true");
  EXPECT_EQ(GetString("t.tilde"), "");
  EXPECT_EQ(GetString("t.tagged"), "12");
  // The !!str tag makes 12 a text, and "12" is not among the true spellings; as an integer it
  // would be true.
  EXPECT_FALSE(GetBool("t.tagged"));
  // "~" is null, and a null in the file lets the default through.
  EXPECT_EQ(GetInt("service.pagecount"), 50);
}

// An empty document has no mapping at its top level, yet it counts as a file without settings and
// prints nothing.
TEST_F(ConfigTest, EmptyYamlIsNoError) {
  Write("config.yml", "");
  EXPECT_EQ(Init(), "");
  EXPECT_EQ(GetString("service.interface"), ":3456");
}

TEST_F(ConfigTest, HclForms) {
  // Exercises the optional parts of the syntax: "=" before a block, commas between entries, quoted
  // keys, escapes in texts and a repeated block.
  Write("config.hcl", R"(service = {
  interface = ":1", pagecount = -20
}
"mailer" { "host" = "smtp \"x\" \\ \u00e9 \U0001F600" }
cache { enabled = true, maxelementsize = 1.5e3 }
service { frontendurl = "http://f" }  # a second block adds to the first
)");
  EXPECT_EQ(Init(), "");
  EXPECT_EQ(GetString("service.interface"), ":1");
  EXPECT_EQ(GetInt("service.pagecount"), -20);
  EXPECT_EQ(GetString("service.frontendurl"), "http://f");
  EXPECT_EQ(GetString("mailer.host"), "smtp \"x\" \\ \xC3\xA9 \xF0\x9F\x98\x80");
  EXPECT_TRUE(GetBool("cache.enabled"));
  // The file's number is 1.5 * 1000, so GetInt gives 1500 with nothing cut off.
  EXPECT_EQ(GetInt("cache.maxelementsize"), 1500);
}

TEST_F(ConfigTest, PropertiesValues) {
  // The first separator ends the key, so the later "=" and ":" belong to the value. Blanks around
  // key and value and the carriage return are dropped, while the blank inside "v w" stays.
  Write("config.properties", "a.b = x = y : z\n  spaced   =   v w  \r\np = C:\\dir\\file\nq=1\nq=2\n");
  EXPECT_EQ(Init(), "");
  EXPECT_EQ(GetString("a.b"), "x = y : z");
  EXPECT_EQ(GetString("spaced"), "v w");
  EXPECT_EQ(GetString("p"), "C:\\dir\\file") << "backslashes are literal";
  EXPECT_EQ(GetInt("q"), 2) << "the last line of a key wins";
}

TEST_F(ConfigTest, MalformedFilesAreRefusedWithTheirPosition) {
  // Lines and columns count from 1. In "a = [1, 2]" the bracket is the fifth character; "a =" has
  // three, so the missing value is reported at column 4, just past the end. An open comment is
  // reported where it starts, an open text where the input ends. For properties only the line is
  // given.
  const std::pair<Syntax, const char*> cases[] = {
      {{"hcl", "service {\n interface = \":1\"\n"}, "line 3, column 1: expected \"}\""},
      {{"hcl", "a = [1, 2]"}, "line 1, column 5: unexpected \"[\""},
      {{"hcl", "a = \"x"}, "line 1, column 7: unterminated text"},
      {{"hcl", "a = \"x\ny\""}, "line 1, column 7: line end inside a text"},
      {{"hcl", "a = 1\n/* open"}, "line 2, column 1: unterminated comment"},
      {{"hcl", "a \"x\" { }"}, "line 1, column 3: expected \"=\" or \"{\" after the key \"a\""},
      {{"hcl", "a = yes"}, "line 1, column 5: unexpected \"yes\""},
      {{"hcl", "a = 1x"}, "line 1, column 5: malformed number"},
      {{"hcl", "a = 99999999999999999999"}, "line 1, column 5: number out of range"},
      {{"hcl", "}"}, "line 1, column 1: unexpected \"}\""},
      {{"hcl", "a = \"\\q\""}, "line 1, column 6: unknown escape"},
      {{"hcl", "a ="}, "line 1, column 4: expected a value"},
      {{"properties", "ok = 1\nservice.interface\n"}, "line 2: expected \"=\" or \":\" after the key"},
      {{"properties", "= x"}, "line 1: empty key"},
      {{"properties", "a..b = 1"}, "line 1: empty part in key \"a..b\""},
      {{"properties", "# fine\na = b\\\n  c\n"}, "line 2: continuation lines are not supported"},
      {{"yaml", "- a\n- b\n"}, "the top level is not a mapping"},
      {{"json", "[1]"}, "the top level is not an object"},
  };
  for (const auto& [syntax, error] : cases) {
    // Removes the file of the previous row. One left behind with an extension earlier in the
    // search order would be read instead, and the rows could not be reordered freely.
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    Write(std::string("config.") + syntax.ext, syntax.content);
    EXPECT_EQ(Init(), std::string("While parsing config: ") + error + "\nUsing defaults.\n") << syntax.content;
    EXPECT_EQ(GetString("service.interface"), ":3456");
  }
}

TEST_F(ConfigTest, MalformedTomlAndYamlGiveTheParsersText) {
  // The wording comes from the parsers, so only the frame around it, the mention of a line and the
  // number of printed lines are checked.
  const Syntax cases[] = {{"toml", "[service\ninterface = 1\n"}, {"yaml", "a: [1\n"}};
  for (const Syntax& s : cases) {
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    Write(std::string("config.") + s.ext, s.content);
    const std::string out = Init();
    EXPECT_TRUE(out.starts_with("While parsing config: ")) << out;
    EXPECT_NE(out.find("line "), std::string::npos) << out;  // where it went wrong
    EXPECT_TRUE(out.ends_with("\nUsing defaults.\n")) << out;
    // One line for the error and one for "Using defaults.": a parser message spanning several
    // lines would fail here.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
  }
}

TEST_F(ConfigTest, YamlAliasLoopIsRefused) {
  // The anchored mapping contains itself, so following the alias without a check would never end.
  Write("config.yaml", "a: &x\n  b: *x\n");
  const std::string out = Init();
  EXPECT_TRUE(out.starts_with("While parsing config: ")) << out;
}

TEST_F(ConfigTest, YamlAliasesAreExpandedWithinABound) {
  Write("config.yaml", "base: &b {interface: \":9\"}\nservice: *b\n");
  EXPECT_EQ(Init(), "");
  EXPECT_EQ(GetString("service.interface"), ":9");

  // Nine levels of ten references each: a billion values from a few hundred bytes.
  std::string text = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  // Each level lists the previous one ten times: a0 stands for 10 texts, a1 for 100, and a4
  // already for 100000. The bound is therefore passed long before a8.
  for (int i = 1; i < 9; ++i) {
    text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    // Puts a comma before every reference but the first, giving "[*a0, *a0, ...]" for a1.
    for (int j = 0; j < 10; ++j) text += (j ? ", *a" : "*a") + std::to_string(i - 1);
    text += "]\n";
  }
  Write("config.yaml", text);
  EXPECT_EQ(Init(), "While parsing config: more than 100000 values with aliases expanded\nUsing defaults.\n");
  EXPECT_EQ(GetString("service.interface"), ":3456");
}

// The default secret is drawn anew at each start and kept nowhere, so what was signed with it
// cannot be verified after a restart.
TEST_F(ConfigTest, TwoStartsDrawDifferentSecrets) {
  Init();
  const std::string first = GetString("service.jwtsecret");
  Init();
  const std::string second = GetString("service.jwtsecret");
  EXPECT_TRUE(IsUpperHex(first, 64)) << first;
  EXPECT_TRUE(IsUpperHex(second, 64)) << second;
  EXPECT_NE(first, second);
}

TEST_F(ConfigTest, AnEmptyTokenKeyFromTheFileIsRefused) {
  struct Case {
    const char* file;  // config.json, nullptr for none
    const char* env;   // ORBISCA_SERVICE_JWTSECRET, nullptr for unset
    bool refused;
  };
  // An empty text in the file is still a value and hides the drawn default, unlike null. A
  // variable that is not empty comes first in the lookup, so it makes up for the file's empty key.
  const Case cases[] = {
      {R"({"service":{"JWTSecret":""}})", nullptr, true},
      {R"({"service":{"JWTSecret":""}})", "", true},  // an empty variable falls back to the file
      {R"({"service":{"JWTSecret":""}})", "from-env", false},
      {R"({"service":{"JWTSecret":"from-file"}})", "", false},
      {nullptr, "", false},  // the drawn default
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file ? c.file : "no file") + " / " + (c.env ? c.env : "unset"));
    // Removing a file that does not exist is no error, which the first pass relies on.
    fs::remove(dir_ + "/config.json");
    if (c.file) Write("config.json", c.file);
    ScopedEnv env("ORBISCA_SERVICE_JWTSECRET", c.env);
    // Written out instead of calling Init, which expects every start to succeed.
    ResetForTest();
    testing::internal::CaptureStdout();
    const Error err = InitConfigFrom(dir_);
    testing::internal::GetCapturedStdout();
    if (c.refused) {
      // This check runs after the new configuration is in place, so the getters already answer
      // from it; the caller has to act on the returned error.
      EXPECT_EQ(err.Text(), "Invalid service.JWTSecret: the key that signs the login tokens must not be empty");
    } else {
      EXPECT_FALSE(err) << err.Text();
      EXPECT_FALSE(GetString("service.JWTSecret").empty());
    }
  }
}

TEST_F(ConfigTest, RootPathFromTheExecutableLink) {
  // The link of an executable replaced since the start carries " (deleted)".
  fs::create_symlink("/opt/app/bin/orbisca (deleted)", dir_ + "/exe");
  // The directory holds no config file, so the start prints its notice; the capture keeps it out
  // of the test output.
  testing::internal::CaptureStdout();
  ASSERT_FALSE(InitConfigFrom(dir_, dir_ + "/exe"));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(GetString("service.rootpath"), "/opt/app/bin");

  // Clears the values of the successful start, so that the last check sees only what the failed
  // one leaves.
  ResetForTest();
  const Error err = InitConfigFrom(dir_, dir_ + "/missing");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "Could not find the running executable for the default of service.rootpath: readlink " + dir_ +
                            "/missing: no such file or directory");
  // The link is read before the new state replaces the current one, so this failure leaves the
  // reset state with no defaults at all.
  EXPECT_EQ(GetString("service.interface"), "") << "a failed start sets nothing";
}

TEST_F(ConfigTest, InitConfigSearchesTheWorkingDirectory) {
  const fs::path before = fs::current_path();
  Write("config.hcl", "service { interface = \":4\" }\n");
  // $PWD is preferred when it names the current directory, so it is set to match the directory
  // entered next.
  ScopedEnv pwd("PWD", dir_.c_str());
  fs::current_path(dir_);
  testing::internal::CaptureStdout();
  const Error err = InitConfig();
  const std::string out = testing::internal::GetCapturedStdout();
  // Restored before the checks, because TearDown deletes dir_ and later cases must not run from a
  // removed directory.
  fs::current_path(before);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(out, "");
  EXPECT_EQ(GetString("service.interface"), ":4");
}

}  // namespace
}  // namespace orbisca::config
