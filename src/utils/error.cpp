/*
 * Backs the plain text error: the text moves into an immutable shared payload that keeps its base
 * class's null HTTP answer.
 */
#include "utils/error.h"

namespace orbisca {
namespace {

class TextError final : public ErrorBase {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

}  // namespace

Error::Error(std::string text) : p_(std::make_shared<const TextError>(std::move(text))) {}

}  // namespace orbisca
