// The validation hook: checks a record against the rules of its fields.
//
// Rules, tried in the order written ("required,runelength(5|250)"):
//   required        the value is not empty (0, false, "", no list or an empty one)
//   runelength(a|b) the text's length in characters lies in [a, b]
//   length(a|b)     the length in bytes of the value's text form lies in [a, b]
//   range(a|b)      the value, read as a floating-point number, lies in [a, b]
//   email           the text is an e-mail address
// The texts are parsed once, when the descriptor table is built (db/rule.h).
// An empty value passes every rule but "required". A field holding a record directly is
// also checked by that record's rules unless its rule is "-"; records inside list fields
// are not checked.
#pragma once

#include <string>
#include <vector>

#include "db/descriptor.h"

namespace orbisca::routes::codec {

class CustomValidator {
 public:
  // One text "<json key>: <reason>" per failed key (a key that fails twice keeps the
  // later reason); empty when the record passes. The reason is "non zero value required"
  // or "<value> does not validate as <rule>".
  std::vector<std::string> Validate(const db::Descriptor& d, const void* record) const;

  template <db::detail::Described R>
  std::vector<std::string> Validate(const R& record) const {
    return Validate(R::Describe(), &record);
  }
};

// The address test of the rule "email": a dot-atom local part, "@", and a domain of
// letter/digit/hyphen labels.
bool IsEmail(std::string_view address);

}  // namespace orbisca::routes::codec
