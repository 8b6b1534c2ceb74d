/*
 * Drives BindBody and ParamBinder with small records and checks the bound fields together with the
 * status carried by a failure. Put builds a PUT request without query parameters, and StatusOf
 * reduces an error to a number that a table of cases can compare. The tests take the body formats
 * in turn, JSON, XML, URL-encoded and multipart, with the rules on content types, empty bodies and
 * queries between them, and end with path parameters applied after the body. Binding leaves
 * unnamed fields untouched, so cases that must not influence each other start from a fresh record.
 */
#include "routes/codec/body_binder.h"

#include <gtest/gtest.h>

#include "routes/codec/bind_error.h"
#include "routes/codec/test_records.h"

namespace orbisca::routes::codec {
namespace {

namespace db = orbisca::db;
using testing::TList;
using testing::TLogin;
using testing::TNamespaceUser;
using testing::TTeamUser;

using Query = std::vector<std::pair<std::string, std::string>>;
using Names = std::vector<std::string>;

constexpr std::string_view kJSON = "application/json";

// The request holds views only, so the body text must live until BindBody returns. A temporary
// string in the same full expression does.
BodyRequest Put(std::string_view content_type, std::string_view body) { return {"PUT", content_type, body, {}}; }

// Gives 0 for success and also for an error that is not a BindError, so a case expecting 0 needs a
// second check, such as ok() or the error text.
int StatusOf(const Error& err) {
  const auto* b = err.As<BindError>();
  return b ? b->Status() : 0;
}

// Two keys that differ only in letter case.
struct TCased {
  // The field order in the descriptor matters: a key such as "Key" equals neither JSON name
  // exactly and fits both when case is ignored, so it goes to Lower, which is listed first.
  std::string Lower, Upper;
  static const db::Descriptor& Describe() {
    // Built on the first call and kept for the rest of the run, so the returned reference stays
    // valid.
    static const db::Descriptor d = db::Describe<TCased>("TCased", "", {
        db::F<&TCased::Lower>("Lower").Json("key"),
        db::F<&TCased::Upper>("Upper").Json("KEY"),
    });
    return d;
  }
};

TEST(BindJSON, FillsFieldsByKey) {
  TList l;
  l.Description = "kept";
  // Besides ordinary keys this holds a key in other letter case, two spellings of a hidden field,
  // an unknown key with nested content that must be skipped whole, a null list element, and text
  // after the closing brace.
  const std::string body = R"({"id":7,"TITLE":"Groceries","owner_id":3,"OwnerID":3,"namespace_id":4,
      "owner":{"username":"bob","password":"x"},"unknown":{"deep":[1,{"a":null}]},"created":0,
      "tasks":[{"text":"one","done":true,"createdBy":{"id":2}},null,{}]} trailing text is ignored)";
  // The charset parameter after the semicolon takes no part in choosing the decoder.
  ASSERT_TRUE(BindBody(l, Put("application/json; charset=UTF-8", body)).ok());
  EXPECT_EQ(l.ID, 7);
  EXPECT_EQ(l.Title, "Groceries");  // matched without regard to case
  EXPECT_EQ(l.Description, "kept");
  EXPECT_EQ(l.OwnerID, 0);  // not serialised, under any spelling
  EXPECT_EQ(l.NamespaceID, 0);
  EXPECT_EQ(l.Owner.Username, "bob");
  // The body did send a password, but that field has no JSON key, so the value is dropped without
  // an error.
  EXPECT_EQ(l.Owner.Password, "");
  ASSERT_TRUE(l.Tasks.has_value());
  // The null element and the empty object each still count as a record, which makes three.
  ASSERT_EQ(l.Tasks->size(), 3u);
  EXPECT_EQ((*l.Tasks)[0].Text, "one");
  EXPECT_TRUE((*l.Tasks)[0].Done);
  EXPECT_EQ((*l.Tasks)[0].CreatedBy.ID, 2);

  TCased c;
  // "KEY" equals Upper's name exactly. "Key" has no exact match and falls back to the comparison
  // that ignores case.
  ASSERT_TRUE(BindBody(c, Put(kJSON, R"({"KEY":"upper","Key":"folded"})")).ok());
  EXPECT_EQ(c.Upper, "upper");  // the exact match wins
  EXPECT_EQ(c.Lower, "folded");  // else the first field that matches ignoring case
}

TEST(BindJSON, NullsAndLists) {
  TList l;
  l.Title = "Before";
  // Two elements to start with, so that a null body clearing the list would show in the size
  // below.
  l.Tasks.emplace(2);
  ASSERT_TRUE(BindBody(l, Put(kJSON, "null")).ok());  // the record stays as it was
  EXPECT_EQ(l.Title, "Before");
  EXPECT_EQ(l.Tasks->size(), 2u);

  // A null leaves a text field and a nested record as they were, while an empty array replaces the
  // two old elements.
  ASSERT_TRUE(BindBody(l, Put(kJSON, R"({"title":null,"owner":null,"tasks":[]})")).ok());
  EXPECT_EQ(l.Title, "Before");
  ASSERT_TRUE(l.Tasks.has_value());
  EXPECT_TRUE(l.Tasks->empty());  // filled, no elements

  // For a list, null is not ignored as it is for the title: it puts the field back to unfilled,
  // which differs from filled and empty.
  ASSERT_TRUE(BindBody(l, Put(kJSON, R"({"tasks":null})")).ok());
  EXPECT_FALSE(l.Tasks.has_value());

  TTeamUser u;  // keys of an embedded record stand inline
  ASSERT_TRUE(BindBody(u, Put(kJSON, R"({"username":"dave","admin":true,"id":5})")).ok());
  EXPECT_EQ(u.User.Username, "dave");
  EXPECT_EQ(u.User.ID, 5);
  EXPECT_TRUE(u.Admin);
}

TEST(BindJSON, MalformedOrWrongTypeIs400) {
  // The bodies are either broken JSON or hold a value of the wrong kind. A body of blanks is not
  // an empty body, but it still decodes to nothing and fails. 1e2 equals 100 and is refused all
  // the same, as an integer field takes no exponent form. 9223372036854775808 is one more than the
  // largest int64_t.
  const char* bodies[] = {
      "{",
      "   ",
      "{\"title\":}",
      "[1]",
      "\"text\"",
      "5",
      R"({"id":"5"})",
      R"({"id":1.5})",
      R"({"id":1e2})",
      R"({"id":9223372036854775808})",
      R"({"id":true})",
      R"({"tasks":[{"done":1}]})",
      R"({"title":5})",
      R"({"title":["a"]})",
      R"({"owner":[]})",
      R"({"owner":"bob"})",
      R"({"tasks":{}})",
      R"({"tasks":[5]})",
      R"({"tasks":[[]]})",
  };
  for (const char* body : bodies) {
    TList l;
    Error err = BindBody(l, Put(kJSON, body));
    EXPECT_EQ(StatusOf(err), 400) << body;
    EXPECT_FALSE(err.Text().empty()) << body;
  }
  // The smallest int64_t must pass. Its digits without the sign exceed the largest int64_t by one,
  // so reading them as a positive number and negating it afterwards would not work.
  TList l;
  ASSERT_TRUE(BindBody(l, Put(kJSON, R"({"id":-9223372036854775808})")).ok());
  EXPECT_EQ(l.ID, INT64_MIN);
}

TEST(BindBody, DeeplyNestedInputDoesNotExhaustTheStack) {
  // A reader that recursed once per level would need 200000 nested calls here, for content that it
  // only has to skip.
  const size_t depth = 200000;
  TList l;
  // The title comes after the nested arrays, so it is bound only if the reader finds the exact end
  // of the unknown value.
  const std::string json = R"({"unknown":)" + std::string(depth, '[') + std::string(depth, ']') + R"(,"title":"T"})";
  ASSERT_TRUE(BindBody(l, Put(kJSON, json)).ok());
  EXPECT_EQ(l.Title, "T");

  // Here the title stands before the nested part, so the ok() result is what shows that the deep
  // elements were accepted.
  std::string xml = "<List><Title>X</Title><Deep>";
  for (size_t i = 0; i < depth; ++i) xml += "<a>";
  for (size_t i = 0; i < depth; ++i) xml += "</a>";
  xml += "</Deep></List>";
  TList x;
  ASSERT_TRUE(BindBody(x, Put("application/xml", xml)).ok());
  EXPECT_EQ(x.Title, "X");
}

TEST(BindBody, ContentTypesAndEmptyBodies) {
  struct Case {
    std::string method, content_type, body;
    int status;  // 0: success
    std::string text;
  };
  // The empty body is judged before the content type: POST without a type gives 400 and not 415,
  // and an empty DELETE passes even with text/plain. The type is compared with regard to case, so
  // "Application/JSON" is refused. A GET that does have a body is decoded by its content type like
  // any other request.
  const Case cases[] = {
      {"PUT", "application/json", "", 400, "Request body can't be empty"},
      {"POST", "", "", 400, "Request body can't be empty"},
      {"PATCH", "application/json", "", 400, "Request body can't be empty"},
      {"GET", "", "", 0, ""},
      {"DELETE", "text/plain", "", 0, ""},
      {"PUT", "text/plain", "{}", 415, "Unsupported Media Type"},
      {"PUT", "", "{}", 415, "Unsupported Media Type"},
      {"PUT", "Application/JSON", "{}", 415, "Unsupported Media Type"},
      {"PUT", "application/json;charset=utf-8", "{}", 0, ""},
      {"GET", "application/json", R"({"title":"x"})", 0, ""},
  };
  for (const auto& c : cases) {
    TList l;
    Error err = BindBody(l, BodyRequest{c.method, c.content_type, c.body, {}});
    EXPECT_EQ(StatusOf(err), c.status) << c.method << " " << c.content_type;
    // The text is compared for successes too, which catches an error that StatusOf would report as
    // 0.
    EXPECT_EQ(err.Text(), c.text);
    if (c.status) {
      EXPECT_EQ(err.HTTP()->http_code, c.status);
    }
  }
}

TEST(BindBody, QueryOfBodylessGetAndDelete) {
  // A named variable, since the request keeps only a span over the pairs. "page" fits no field and
  // is passed over.
  const Query q = {{"title", "From query"}, {"DESCRIPTION", "folded"}, {"page", "2"}, {"Username", "erin"}};
  TList l;
  ASSERT_TRUE(BindBody(l, BodyRequest{"GET", "", "", q}).ok());
  EXPECT_EQ(l.Title, "From query");
  EXPECT_EQ(l.Description, "folded");
  EXPECT_EQ(l.Owner.Username, "erin");  // the owner is walked by field names

  struct Case {
    Query query;
    bool ok;
  };
  // An empty value is accepted for the number, "abc" is not, and a record list cannot be filled
  // from a query value at all. An unknown name never fails, whatever its value.
  const Case cases[] = {
      {{{"id", "12"}}, true},
      {{{"id", "abc"}}, false},
      {{{"ID", ""}}, true},
      {{{"tasks", "1"}}, false},
      {{{"s", "anything"}}, true},
  };
  for (const auto& c : cases) {
    TList t;
    Error err = BindBody(t, BodyRequest{"DELETE", "", "", c.query});
    EXPECT_EQ(err.ok(), c.ok) << c.query[0].first << "=" << c.query[0].second;
    if (!c.ok) {
      EXPECT_EQ(StatusOf(err), 400);
    }
  }
}

TEST(BindXML, ElementsByFieldName) {
  TList l;
  // Blanks around a number are dropped but kept in text. The title is joined from plain text, an
  // entity and a CDATA section: "Tom ", "&", " " and "<Jerry>". Names are matched with regard to
  // case, so the lower-case title does not overwrite it. Each Tasks element adds one record, the
  // self-closed one included, and the ID inside Unknown must not reach the list's own ID.
  const std::string body = R"(<?xml version="1.0"?>
<List attr="ignored">
  <ID> 5 </ID>
  <Title>Tom &amp; <![CDATA[<Jerry>]]></Title>
  <title>lower case is another name</title>
  <Description>   </Description>
  <OwnerID>3</OwnerID>
  <Owner><Username>frank</Username><Email>f@x.io</Email></Owner>
  <Tasks><Text>first</Text><Done>true</Done></Tasks>
  <Tasks/>
  <Unknown><ID>9</ID></Unknown>
</List>)";
  ASSERT_TRUE(BindBody(l, Put("application/xml; charset=utf-8", body)).ok());
  EXPECT_EQ(l.ID, 5);
  EXPECT_EQ(l.Title, "Tom & <Jerry>");
  EXPECT_EQ(l.Description, "   ");
  // OwnerID has no JSON key, and that hides it from XML bodies as well.
  EXPECT_EQ(l.OwnerID, 0);
  EXPECT_EQ(l.Owner.Username, "frank");
  ASSERT_TRUE(l.Tasks.has_value());
  ASSERT_EQ(l.Tasks->size(), 2u);
  EXPECT_EQ((*l.Tasks)[0].Text, "first");
  EXPECT_TRUE((*l.Tasks)[0].Done);

  TList empty;
  // Starts at 4 so that the check below can tell a written zero from an untouched field.
  empty.ID = 4;
  ASSERT_TRUE(BindBody(empty, Put("text/xml", "<List><ID></ID></List>")).ok());
  EXPECT_EQ(empty.ID, 0);  // no character data reads as zero

  // An element holding only blanks is refused for a number, although one with no text at all reads
  // as zero. The others are a word for a number, a mismatched closing tag, input without markup,
  // and a bad boolean inside a list element.
  for (const char* bad : {"<List><ID>abc</ID></List>", "<List><ID>  </ID></List>", "<List><Title>x</List>",
                          "not xml", "<List><Tasks><Done>maybe</Done></Tasks></List>"}) {
    TList t;
    EXPECT_EQ(StatusOf(BindBody(t, Put("text/xml", bad))), 400) << bad;
  }
}

TEST(BindForm, URLEncoded) {
  TLogin login;
  // %C3%B6 decodes to the two UTF-8 bytes of one letter, and both %20 and "+" become a blank. The
  // unknown "x" is ignored.
  ASSERT_TRUE(
      BindBody(login, Put("application/x-www-form-urlencoded", "username=b%C3%B6b&password=a%20b+c&x=1")).ok());
  EXPECT_EQ(login.Username, "böb");
  EXPECT_EQ(login.Password, "a b c");

  TLogin folded;
  // The empty pair between the two ampersands is skipped, and a name without "=" counts as having
  // an empty value.
  ASSERT_TRUE(BindBody(folded, Put("application/x-www-form-urlencoded", "USERNAME=u&&password")).ok());
  EXPECT_EQ(folded.Username, "u");
  EXPECT_EQ(folded.Password, "");

  TList l;  // field names where there is no form tag; hidden fields stay unread
  ASSERT_TRUE(BindBody(l, Put("application/x-www-form-urlencoded", "Title=Chores&OwnerID=4&NamespaceID=2")).ok());
  EXPECT_EQ(l.Title, "Chores");
  EXPECT_EQ(l.OwnerID, 0);
  EXPECT_EQ(l.NamespaceID, 0);

  // The first three are broken escapes: digits that are not hexadecimal, an escape cut short, and
  // one cut short in a name. "ID=x" decodes well but does not convert to a number.
  for (const char* bad : {"username=%zz", "username=%4", "a%=1", "ID=x"}) {
    TList t;
    EXPECT_EQ(StatusOf(BindBody(t, Put("application/x-www-form-urlencoded", bad))), 400) << bad;
  }
}

TEST(BindForm, Multipart) {
  // The text before the first delimiter is ignored. Two lines of the second part begin like a
  // delimiter but are content, because a delimiter line must match the boundary in full. The last
  // part has a lower-case header name and an unquoted field name.
  const std::string body =
      "preamble\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"username\"\r\n"
      "\r\n"
      "gina\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"avatar\"; filename=\"a.png\"\r\n"
      "Content-Type: image/png\r\n"
      "\r\n"
      "--not-a-boundary\r\n"
      "--XyZextra is content\r\n"
      "--XyZ\r\n"
      "content-disposition: form-data; name=password\r\n"
      "\r\n"
      "two\r\nlines\r\n"
      "--XyZ--\r\n";
  TLogin login;
  ASSERT_TRUE(BindBody(login, Put("multipart/form-data; boundary=XyZ", body)).ok());
  EXPECT_EQ(login.Username, "gina");
  // The line break inside the value stays, while the one just before the delimiter belongs to the
  // delimiter.
  EXPECT_EQ(login.Password, "two\r\nlines");

  TLogin quoted;
  ASSERT_TRUE(BindBody(quoted, Put("multipart/form-data; boundary=\"XyZ\"", body)).ok());
  EXPECT_EQ(quoted.Username, "gina");

  // Lacks the closing "--XyZ--", so the end of the part cannot be told from a body that was cut
  // off.
  const std::string unterminated = "--XyZ\r\nContent-Disposition: form-data; name=\"username\"\r\n\r\ngina\r\n";
  for (const auto& [type, b] : std::vector<std::pair<std::string, std::string>>{
           {"multipart/form-data", body},  // no boundary
           {"multipart/form-data; boundary=XyZ", unterminated},
           {"multipart/form-data; boundary=XyZ", "--XyZ\r\nno header colon\r\n\r\nx\r\n--XyZ--"},
       }) {
    TLogin t;
    EXPECT_EQ(StatusOf(BindBody(t, Put(type, b))), 400) << type;
  }
}

TEST(ParamBinder, BodyThenPathParameters) {
  TList l;  // the route's value overrides the body's
  // The parameter is applied after the body, so 5 replaces the 7 that the body had put into the
  // same field.
  ASSERT_TRUE(ParamBinder(TList::Describe(), &l, Put(kJSON, R"({"id":7,"title":"T"})"), Names{"list"}, Names{"5"}).ok());
  EXPECT_EQ(l.ID, 5);
  EXPECT_EQ(l.Title, "T");

  TNamespaceUser s;  // a route without "namespace" keeps the body's id
  ASSERT_TRUE(ParamBinder(TNamespaceUser::Describe(), &s, Put(kJSON, R"({"id":7,"user_id":1})"), Names{"user"},
                          Names{"2"}).ok());
  EXPECT_EQ(s.ID, 7);
  EXPECT_EQ(s.UserID, 2);

  TList n;  // a null body, then the parameters as usual
  ASSERT_TRUE(ParamBinder(TList::Describe(), &n, Put(kJSON, "null"), Names{"namespace"}, Names{"9"}).ok());
  EXPECT_EQ(n.NamespaceID, 9);

  TList f;  // a failed body step binds no parameter
  Error err = ParamBinder(TList::Describe(), &f, Put("text/plain", "x"), Names{"list"}, Names{"5"});
  EXPECT_EQ(StatusOf(err), 415);
  EXPECT_EQ(f.ID, 0);

  // A DELETE with neither body nor query passes the body step, so the failure can only come from
  // converting "x".
  TList g;  // a parameter that does not convert
  EXPECT_FALSE(ParamBinder(TList::Describe(), &g, BodyRequest{"DELETE", "", "", {}}, Names{"list"}, Names{"x"}).ok());
}

}  // namespace
}  // namespace orbisca::routes::codec
