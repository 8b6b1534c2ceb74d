/*
 * Describes the two records to the codec by mapping their fields to JSON keys; each descriptor is
 * built on the first call and shared afterwards.
 */
#include "routes/api/v1/records.h"

namespace orbisca::routes::api::v1 {

const db::Descriptor& Token::Describe() {
  // The qualified name is needed: inside this struct, plain Token means the string member.
  static const db::Descriptor d = db::Describe<v1::Token>("v1.Token", "",
                                                          {
                                                              db::F<&v1::Token::Token>("Token").Json("token"),
                                                          });
  return d;
}

const db::Descriptor& UserPassword::Describe() {
  static const db::Descriptor d =
      db::Describe<UserPassword>("v1.UserPassword", "",
                                 {
                                     db::F<&UserPassword::OldPassword>("OldPassword").Json("old_password"),
                                     db::F<&UserPassword::NewPassword>("NewPassword").Json("new_password"),
                                 });
  return d;
}

}  // namespace orbisca::routes::api::v1
