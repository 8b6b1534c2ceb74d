// Error values. An operation that can fail returns an Error next to its result;
// an empty Error means success and costs one null pointer. Expected failures are
// error kinds (subclasses of ErrorBase that also offer an HTTP answer); every
// other failure carries only its text.
//
// Error is a cheap, immutable, shareable value: copies share one payload and may
// be passed between threads.
#pragma once

#include <memory>
#include <string>
#include <utility>

namespace orbisca {

// What an expected failure answers over HTTP. Only "code" and "message" are sent.
struct HTTPError {
  int http_code = 0;
  int code = 0;
  std::string message;
};

class ErrorBase {
 public:
  virtual ~ErrorBase() = default;
  // The text that goes into logs.
  virtual std::string Text() const = 0;
  // The HTTP answer of an error kind; nullptr for an unexpected error.
  virtual const HTTPError* HTTP() const { return nullptr; }
};

class [[nodiscard]] Error {
 public:
  Error() = default;
  // A plain error carrying only its text.
  explicit Error(std::string text);
  // An error made from a kind (a subclass of ErrorBase).
  template <class Kind>
  static Error Of(Kind kind) {
    Error e;
    e.p_ = std::make_shared<const Kind>(std::move(kind));
    return e;
  }

  // True when this holds a failure.
  explicit operator bool() const { return p_ != nullptr; }
  bool ok() const { return p_ == nullptr; }

  std::string Text() const { return p_ ? p_->Text() : std::string(); }
  const HTTPError* HTTP() const { return p_ ? p_->HTTP() : nullptr; }
  const ErrorBase* get() const { return p_.get(); }

  // The kind, when the error is of kind K.
  template <class K>
  const K* As() const {
    return dynamic_cast<const K*>(p_.get());
  }

 private:
  std::shared_ptr<const ErrorBase> p_;
};

}  // namespace orbisca
