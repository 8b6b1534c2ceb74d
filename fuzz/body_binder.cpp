// The body step and the path-parameter binder over real request records.
//
// Input: one byte for the way in, one byte for the record, then the rest:
//   'j' JSON body   'x' XML body   'f' urlencoded form   'm' multipart form (boundary XyZ)
//   'M' multipart form whose first line is the Content-Type header
//   'q' GET without a body, the rest a query string
//   'p' path parameters "name=value&..." on the first line, then a JSON body
//   'c' the first line is any Content-Type header, then the body
// records: 'l' List, 't' ListTask, 'u' UserLogin, 'n' NamespaceUser, 'm' Team.
// Other bytes pick by their value.
//
// Checked: a failed body step carries status 400 or 415; a bound record is written as
// JSON that parses, binds again and then writes the same text every time after.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/descriptor.h"
#include "models/records.h"
#include "routes/codec/bind_error.h"
#include "routes/codec/body_binder.h"
#include "routes/codec/json_writer.h"
#include "routes/http/context.h"

namespace {

namespace codec = orbisca::routes::codec;
namespace db = orbisca::db;
namespace models = orbisca::models;

[[noreturn]] void Fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "body_binder: %s\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

struct Owned {
  const db::Descriptor* d;
  void* p;
  explicit Owned(const db::Descriptor& desc) : d(&desc), p(desc.make()) {}
  ~Owned() { d->destroy(p); }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
};

const db::Descriptor& PickRecord(uint8_t b) {
  switch (b) {
    case 'l': return models::List::Describe();
    case 't': return models::ListTask::Describe();
    case 'u': return models::UserLogin::Describe();
    case 'n': return models::NamespaceUser::Describe();
    case 'm': return models::Team::Describe();
  }
  static const db::Descriptor* const all[] = {&models::List::Describe(), &models::ListTask::Describe(),
                                              &models::UserLogin::Describe(), &models::NamespaceUser::Describe(),
                                              &models::Team::Describe()};
  return *all[b % (sizeof all / sizeof all[0])];
}

std::pair<std::string_view, std::string_view> FirstLine(std::string_view s) {
  const size_t nl = s.find('\n');
  if (nl == std::string_view::npos) return {s, {}};
  return {s.substr(0, nl), s.substr(nl + 1)};
}

std::string Write(const db::Descriptor& d, const void* record) {
  std::string out;
  codec::AppendRecordJSON(out, d, record);
  return out;
}

// Binds JSON text into a fresh record and writes it again; the text must bind.
std::string Rebind(const db::Descriptor& d, const std::string& json) {
  Owned r(d);
  const codec::BodyRequest req{"POST", "application/json", json, {}};
  if (auto err = codec::BindBody(d, r.p, req)) Fail("written JSON does not bind again", json + "\n" + err.Text());
  return Write(d, r.p);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t mode = data[0];
  const db::Descriptor& d = PickRecord(data[1]);
  const std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);

  std::string content_type;
  std::string method = "PUT";
  std::string_view body = rest;
  std::vector<std::pair<std::string, std::string>> query;
  std::vector<std::string> names, values;
  bool params = false;
  switch (mode) {
    case 'j': content_type = "application/json"; break;
    case 'x': content_type = "application/xml"; break;
    case 'f': content_type = "application/x-www-form-urlencoded"; break;
    case 'm': content_type = "multipart/form-data; boundary=XyZ"; break;
    case 'M':
    case 'c': {
      auto [line, after] = FirstLine(rest);
      content_type = line;
      body = after;
      break;
    }
    case 'q':
      method = (data[1] & 1) ? "DELETE" : "GET";
      query = orbisca::routes::http::ParseQuery(rest);
      body = {};
      break;
    case 'p': {
      auto [line, after] = FirstLine(rest);
      for (const auto& [k, v] : orbisca::routes::http::ParseQuery(line)) {
        names.push_back(k);
        values.push_back(v);
      }
      content_type = "application/json";
      body = after;
      params = true;
      break;
    }
    default: {
      static const char* const types[] = {
          "application/json; charset=UTF-8", "text/xml",   "application/x-www-form-urlencoded",
          "multipart/form-data; boundary=b", "text/plain", ""};
      content_type = types[mode % (sizeof types / sizeof types[0])];
      if (mode & 0x80) method = "POST";
    }
  }

  Owned rec(d);
  const codec::BodyRequest req{method, content_type, body, query};
  const orbisca::Error err = params ? codec::ParamBinder(d, rec.p, req, names, values) : codec::BindBody(d, rec.p, req);
  if (err) {
    if (const auto* b = err.As<codec::BindError>()) {
      if (b->Status() != 400 && b->Status() != 415) Fail("bind failure with an unexpected status", b->Text());
      if (b->Status() == 415 && (content_type.starts_with("application/json") ||
                                 content_type.starts_with("application/xml") || content_type.starts_with("text/xml")))
        Fail("415 for a known content type", content_type);
    } else if (!params) {
      Fail("body step failed without a bind error", err.Text());
    }
    return 0;  // fields set before the failure may stay; nothing more to check
  }

  const std::string first = Write(d, rec.p);
  if (nlohmann::json::parse(first, nullptr, false).is_discarded()) Fail("written JSON does not parse", first);
  const std::string second = Rebind(d, first);
  // JSON input holds well-formed UTF-8 only, so the first writing is already stable.
  if (mode == 'j' && !params && second != first) Fail("JSON round trip changed the record", first + "\n" + second);
  const std::string third = Rebind(d, second);
  if (third != second) Fail("JSON round trip is not stable", second + "\n" + third);
  return 0;
}
