// The failure of a body or parameter bind: an HTTP status and a text.
#pragma once

#include <string>

#include "utils/error.h"

namespace orbisca::routes::codec {

// Callers answer a failed bind with a 400 text of their own, so the status and text here
// only say what went wrong (400 for undecodable input, 415 for an unknown content type).
// HTTP() carries the status with code 0: a bind failure is no error kind of the domain.
class BindError : public ErrorBase {
 public:
  BindError(int status, std::string text) : http_{status, 0, std::move(text)} {}

  int Status() const { return http_.http_code; }
  std::string Text() const override { return http_.message; }
  const HTTPError* HTTP() const override { return &http_; }

 private:
  HTTPError http_;
};

inline Error BindFailure(int status, std::string text) { return Error::Of(BindError(status, std::move(text))); }

}  // namespace orbisca::routes::codec
