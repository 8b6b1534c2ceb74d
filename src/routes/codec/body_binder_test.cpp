/*
 * Runs BindBody and ParamBinder on literal requests and checks both the status of the returned
 * error and what the record holds afterwards. Each case sends a record from test_records through
 * one content type; StatusOf turns the error into a number, and MalformedStatus gives the status
 * that bodies over a limit must share. The limits under test (64 levels, 20 MiB of list records,
 * the size of the XML tree) are constants in an anonymous namespace of body_binder.cpp, so the
 * tests repeat them as numbers and both places have to change together.
 */
#include "routes/codec/body_binder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "routes/codec/bind_error.h"
#include "routes/codec/test_records.h"

namespace orbisca::routes::codec {
namespace {

namespace db = orbisca::db;
using testing::TList;
using testing::TLogin;
using testing::TNamespaceUser;
using testing::TTask;
using testing::TTeamUser;

using Query = std::vector<std::pair<std::string, std::string>>;
using Names = std::vector<std::string>;

constexpr std::string_view kJSON = "application/json";

// The request holds views, not copies. A temporary string passed here lives until the end of the
// full expression, so it may be built inside the BindBody call, but a stored BodyRequest needs
// strings that outlive it.
BodyRequest Put(std::string_view content_type, std::string_view body) { return {"PUT", content_type, body, {}}; }

int StatusOf(const Error& err) {
  const auto* b = err.As<BindError>();
  // Zero stands for success and also for an error that is no BindError, so a test that expects
  // success checks ok() or the text as well.
  return b ? b->Status() : 0;
}

// Two keys that differ only in letter case.
struct TCased {
  std::string Lower, Upper;
  static const db::Descriptor& Describe() {
    // Field order matters here: the case-insensitive pass of FindField returns the first field
    // that matches, so a key spelled neither "key" nor "KEY" goes to Lower.
    static const db::Descriptor d = db::Describe<TCased>("TCased", "",
                                                         {
                                                             db::F<&TCased::Lower>("Lower").Json("key"),
                                                             db::F<&TCased::Upper>("Upper").Json("KEY"),
                                                         });
    return d;
  }
};

TEST(BindJSON, FillsFieldsByKey) {
  TList l;
  // The body has no "description" key, so this value shows that a field without a key is left
  // alone rather than reset.
  l.Description = "kept";
  const std::string body = R"({"id":7,"TITLE":"Groceries","owner_id":3,"OwnerID":3,"namespace_id":4,
      "owner":{"username":"bob","password":"x"},"unknown":{"deep":[1,{"a":null}]},"created":0,
      "tasks":[{"text":"one","done":true,"createdBy":{"id":2}},null,{}]} trailing text is ignored)";
  ASSERT_TRUE(BindBody(l, Put("application/json; charset=UTF-8", body)).ok());
  EXPECT_EQ(l.ID, 7);
  EXPECT_EQ(l.Title, "Groceries");  // matched without regard to case
  EXPECT_EQ(l.Description, "kept");
  EXPECT_EQ(l.OwnerID, 0);  // not serialised, under any spelling
  EXPECT_EQ(l.NamespaceID, 0);
  EXPECT_EQ(l.Owner.Username, "bob");
  EXPECT_EQ(l.Owner.Password, "");
  ASSERT_TRUE(l.Tasks.has_value());
  // The object, the null and the {} each append one element. The null does so without opening a
  // frame and leaves a zero record.
  ASSERT_EQ(l.Tasks->size(), 3u);
  EXPECT_EQ((*l.Tasks)[0].Text, "one");
  EXPECT_TRUE((*l.Tasks)[0].Done);
  EXPECT_EQ((*l.Tasks)[0].CreatedBy.ID, 2);

  TCased c;
  // "KEY" equals "key" ignoring case and Lower comes first, yet Upper gets the value, because
  // key() tries all fields for an exact match before it folds case.
  ASSERT_TRUE(BindBody(c, Put(kJSON, R"({"KEY":"upper","Key":"folded"})")).ok());
  EXPECT_EQ(c.Upper, "upper");   // the exact match wins
  EXPECT_EQ(c.Lower, "folded");  // else the first field that matches ignoring case
}

TEST(BindJSON, NullsAndLists) {
  TList l;
  l.Title = "Before";
  l.Tasks.emplace(2);
  ASSERT_TRUE(BindBody(l, Put(kJSON, "null")).ok());  // the record stays as it was
  EXPECT_EQ(l.Title, "Before");
  EXPECT_EQ(l.Tasks->size(), 2u);

  // A null leaves text and record fields as they are. The empty array calls set_empty and then
  // appends nothing, which drops the two earlier tasks but keeps the list present.
  ASSERT_TRUE(BindBody(l, Put(kJSON, R"({"title":null,"owner":null,"tasks":[]})")).ok());
  EXPECT_EQ(l.Title, "Before");
  ASSERT_TRUE(l.Tasks.has_value());
  EXPECT_TRUE(l.Tasks->empty());  // filled, no elements

  // For a list field null has a meaning of its own: set_null takes the list away, where [] leaves
  // an empty one.
  ASSERT_TRUE(BindBody(l, Put(kJSON, R"({"tasks":null})")).ok());
  EXPECT_FALSE(l.Tasks.has_value());

  TTeamUser u;  // keys of an embedded record stand inline
  // FindField walks into the embedded record and returns it as the holder, so "username" and "id"
  // are written to u.User while "admin" is written to u itself.
  ASSERT_TRUE(BindBody(u, Put(kJSON, R"({"username":"dave","admin":true,"id":5})")).ok());
  EXPECT_EQ(u.User.Username, "dave");
  EXPECT_EQ(u.User.ID, 5);
  EXPECT_TRUE(u.Admin);
}

TEST(BindJSON, MalformedOrWrongTypeIs400) {
  // Some bodies fail in the parser, the others in the decoder's type checks. 1e2 is a whole number
  // but is reported as a float, which no field accepts; 9223372036854775808 is one above the int64
  // maximum, so it arrives unsigned and is refused as out of range.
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
  TList l;
  // The lowest int64 value takes the signed path, number_integer, which needs no range check, so
  // it must come through unchanged.
  ASSERT_TRUE(BindBody(l, Put(kJSON, R"({"id":-9223372036854775808})")).ok());
  EXPECT_EQ(l.ID, INT64_MIN);
}

// The status of a malformed body, which every deeper or larger body shares: callers answer
// any failed bind with the one text of their own.
int MalformedStatus(std::string_view content_type) {
  TList l;
  // A lone "<" passes XMLWithinBounds, which stops at a tag without a closing ">", so this 400
  // comes from the XML parser and not from the bounds. Any type other than exactly kJSON gets the
  // XML text.
  return StatusOf(BindBody(l, Put(content_type, content_type == kJSON ? "{" : "<")));
}

std::string Repeat(std::string_view piece, size_t n) {
  std::string s;
  s.reserve(piece.size() * n);
  for (size_t i = 0; i < n; ++i) s += piece;
  return s;
}

TEST(BindBody, NestingIsBoundedAt64Levels) {
  // Fixes the reference status at 400 first; the comparisons with MalformedStatus below would
  // otherwise accept any number that both sides share.
  ASSERT_EQ(MalformedStatus(kJSON), 400);
  ASSERT_EQ(MalformedStatus("application/xml"), 400);
  struct Case {
    std::string_view open, close;
    size_t levels;  // per repeat
  };
  // The record is the first level; the values below it make up the rest.
  for (const Case c : {Case{"[", "]", 1}, Case{R"({"a":)", "}", 1}, Case{R"([{"a":)", "}]", 2}}) {
    for (const size_t wanted : {size_t{64}, size_t{65}, size_t{200000}}) {
      // The division rounds down, so levels is computed again from repeats. For the two-level
      // piece, wanted 64 gives 31 repeats and 63 levels, which binds; wanted 65 gives 32 repeats
      // and 65 levels, which fails.
      const size_t repeats = (wanted - 1) / c.levels;
      const size_t levels = 1 + repeats * c.levels;
      // The key matches no field, so all the nested values are skipped. They still count, since
      // each skipped array or object pushes a frame of its own.
      const std::string json =
          R"({"unknown":)" + Repeat(c.open, repeats) + "1" + Repeat(c.close, repeats) + R"(,"title":"T"})";
      TList l;
      const Error err = BindBody(l, Put(kJSON, json));
      EXPECT_EQ(err.ok(), levels <= 64) << c.open << " x " << repeats;
      if (err.ok()) {
        // The title follows the skipped value, so it binds only if every skipped frame was popped
        // again.
        EXPECT_EQ(l.Title, "T");
      } else {
        EXPECT_EQ(StatusOf(err), MalformedStatus(kJSON));
      }
    }
  }
  // A bound path counts as well: tasks, a task and its creator are levels 2 to 4.
  TList l;
  // Four levels plus 60 arrays fill the 64 frames exactly; the 61 arrays of the next body need a
  // 65th frame and fail.
  ASSERT_TRUE(BindBody(l, Put(kJSON, R"({"tasks":[{"createdBy":{"username":"u","x":)" + Repeat("[", 60) +
                                         Repeat("]", 60) + "}}]}"))
                  .ok());
  EXPECT_EQ((*l.Tasks)[0].CreatedBy.Username, "u");
  EXPECT_EQ(
      StatusOf(BindBody(l, Put(kJSON, R"({"tasks":[{"createdBy":{"x":)" + Repeat("[", 61) + Repeat("]", 61) + "}}]}"))),
      400);

  // At 200000 levels the node estimate, three per <a></a> pair or about 600,000 against a bound of
  // 262,144, refuses the body before its depth is followed.
  for (const size_t levels : {size_t{63}, size_t{64}, size_t{200000}}) {
    const std::string xml =
        "<List><Title>X</Title><Deep>" + Repeat("<a>", levels - 2) + Repeat("</a>", levels - 2) + "</Deep></List>";
    TList x;  // List and Deep are two of the levels
    const Error err = BindBody(x, Put("application/xml", xml));
    EXPECT_EQ(err.ok(), levels <= 64) << levels;
    if (err.ok()) {
      EXPECT_EQ(x.Title, "X");
    } else {
      EXPECT_EQ(StatusOf(err), MalformedStatus("application/xml"));
    }
  }
  // Markup that opens no element counts no level.
  const std::string inert = "<!-- " + Repeat("<a>", 100) + " -->" + "<![CDATA[" + Repeat("<a>", 100) + "]]>" + "<?pi " +
                            Repeat("<a>", 100) + "?>";
  // Quoted markup must not end a tag: if the "/>" inside attribute a did, List would look
  // self-closing. If the hundred <a> of any inert block, or the hundred <a/>, added levels, the
  // depth would pass 64 and the body would be refused.
  const std::string xml = R"(<!DOCTYPE List [<!ELEMENT List ANY><!ATTLIST List a CDATA "<b>">]><List a="/>" b='>'>)" +
                          inert + "<Title>X</Title>" + Repeat("<a/>", 100) + "</List>";
  TList x;
  ASSERT_TRUE(BindBody(x, Put("application/xml", xml)).ok());
  EXPECT_EQ(x.Title, "X");
}

// List elements may take 20 MiB of records per body; a list within that binds whole, and
// one element more is refused as a malformed body is.
TEST(BindBody, ListElementsAreBoundedByTheirMemory) {
  // The budget adds an element's size before it compares, so the rounded-down quotient is the last
  // count that fits. With records of 300 bytes, 69,905 of them take 20,971,500 of the 20,971,520
  // bytes, and one more goes over.
  const size_t most = (size_t{20} << 20) / TTask::Describe().size;
  // The two spellings reach the budget by different callbacks, start_object and null, and both
  // have to be charged.
  for (const std::string_view element : {std::string_view("{}"), std::string_view("null")}) {
    for (const size_t n : {most, most + 1}) {
      std::string json = R"({"title":"T","tasks":[)";
      for (size_t i = 0; i < n; ++i) (json += i ? "," : "") += element;
      json += "]}";
      TList l;
      const Error err = BindBody(l, Put(kJSON, json));
      EXPECT_EQ(err.ok(), n == most) << element << " x " << n;
      if (err.ok()) {
        EXPECT_EQ(l.Tasks->size(), most);
      } else {
        EXPECT_EQ(StatusOf(err), MalformedStatus(kJSON));
      }
    }
  }
  // The bound is per body: a list given twice counts twice.
  const std::string half = Repeat("{},", most / 2);
  TList both;
  EXPECT_EQ(StatusOf(BindBody(both, Put(kJSON, R"({"tasks":[)" + half + "{}],\"tasks\":[" + half + "{}]}"))), 400);

  // XML: repeated elements; the tree stays small enough to get there.
  for (const size_t n : {most, most + 1}) {
    TList x;
    // The node estimate counts two per <Tasks/> and four for the rest. Were a task record only 160
    // bytes, 131,072 elements would need 262,148 nodes, and the tree bound of 262,144 would refuse
    // the list that should bind.
    const Error err = BindBody(x, Put("application/xml", "<List>" + Repeat("<Tasks/>", n) + "</List>"));
    EXPECT_EQ(err.ok(), n == most) << n;
    if (err.ok()) {
      EXPECT_EQ(x.Tasks->size(), most);
    } else {
      EXPECT_EQ(StatusOf(err), MalformedStatus("application/xml"));
    }
  }
}

// The XML tree is bounded before it is built: a flood of elements or attributes far beyond
// any record is refused, while a list of a thousand tasks written out in full binds.
TEST(BindXML, TreeSizeIsBounded) {
  std::string tasks;
  // Each task has eight elements, counted as 24 nodes by the estimate, so a thousand come to about
  // 24,000, far below 262,144.
  for (int i = 0; i < 1000; ++i)
    tasks += "\n  <Tasks>\n    <ID>" + std::to_string(i) +
             "</ID>\n    <Text>task</Text>\n    <Description></Description>\n    <Done>false</Done>\n"
             "    <CreatedBy><ID>1</ID><Username>u</Username></CreatedBy>\n  </Tasks>";
  TList l;
  ASSERT_TRUE(BindBody(l, Put("application/xml", "<List><Title>T</Title>" + tasks + "\n</List>")).ok());
  ASSERT_EQ(l.Tasks->size(), 1000u);
  EXPECT_EQ((*l.Tasks)[999].ID, 999);

  // The estimates are about 600,000 nodes for each of the first two and 300,000 for the
  // attributes. No <Tasks> element occurs, so the list budget plays no part.
  for (const std::string& flood :
       {"<List>" + Repeat("<a/>", 300000) + "</List>", "<List>" + Repeat("<a>x</a>", 200000) + "</List>",
        "<List " + Repeat("a=\"\" ", 300000) + "/>"}) {
    TList t;
    EXPECT_EQ(StatusOf(BindBody(t, Put("application/xml", flood))), 400) << flood.substr(0, 20);
  }
}

TEST(BindBody, ContentTypesAndEmptyBodies) {
  struct Case {
    std::string method, content_type, body;
    int status;  // 0: success
    std::string text;
  };
  // The type is matched as a case-sensitive prefix: a charset may follow, but "Application/JSON"
  // is unknown. The method counts only when the body is empty, so a GET with a body is read by its
  // type, and a DELETE without one ignores the type.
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
    EXPECT_EQ(err.Text(), c.text);
    if (c.status) {
      EXPECT_EQ(err.HTTP()->http_code, c.status);
    }
  }
}

TEST(BindBody, QueryOfBodylessGetAndDelete) {
  // "page" names no field and is passed over without an error. The request only views this vector,
  // which therefore has to outlive the call.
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
  // Empty text is accepted for the integer ID while "abc" is not, and a list field cannot take a
  // query value.
  const Case cases[] = {
      {{{"id", "12"}}, true},    {{{"id", "abc"}}, false},    {{{"ID", ""}}, true},
      {{{"tasks", "1"}}, false}, {{{"s", "anything"}}, true},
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
  // The blanks around 5 are trimmed for the number but kept in the Description text. Title joins
  // the character data and the CDATA section. Names match exactly, so <title> does not overwrite
  // Title, and nothing inside <Unknown> is visited.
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
  EXPECT_EQ(l.OwnerID, 0);
  EXPECT_EQ(l.Owner.Username, "frank");
  ASSERT_TRUE(l.Tasks.has_value());
  // Every <Tasks> element appends one record, the empty one included. DecodeXML never empties the
  // list first, so elements add to whatever the record already held.
  ASSERT_EQ(l.Tasks->size(), 2u);
  EXPECT_EQ((*l.Tasks)[0].Text, "first");
  EXPECT_TRUE((*l.Tasks)[0].Done);

  TList empty;
  // Preset to show that an empty element writes zero instead of being passed over.
  empty.ID = 4;
  ASSERT_TRUE(BindBody(empty, Put("text/xml", "<List><ID></ID></List>")).ok());
  EXPECT_EQ(empty.ID, 0);  // no character data reads as zero

  // Blanks alone are an error where an empty element is not: the raw text is non-empty but trims
  // to nothing. The bad <Done> fails one level down, and the recursion hands its error up.
  for (const char* bad : {"<List><ID>abc</ID></List>", "<List><ID>  </ID></List>", "<List><Title>x</List>", "not xml",
                          "<List><Tasks><Done>maybe</Done></Tasks></List>"}) {
    TList t;
    EXPECT_EQ(StatusOf(BindBody(t, Put("text/xml", bad))), 400) << bad;
  }
}

TEST(BindForm, URLEncoded) {
  TLogin login;
  // Both "%20" and "+" decode to a blank, and "x" matches no field, so its value is dropped while
  // parsing.
  ASSERT_TRUE(BindBody(login, Put("application/x-www-form-urlencoded", "username=b%C3%B6b&password=a%20b+c&x=1")).ok());
  EXPECT_EQ(login.Username, "böb");
  EXPECT_EQ(login.Password, "a b c");

  TLogin folded;
  ASSERT_TRUE(BindBody(folded, Put("application/x-www-form-urlencoded", "USERNAME=u&&password")).ok());
  EXPECT_EQ(folded.Username, "u");
  EXPECT_EQ(folded.Password, "");

  TList l;  // field names where there is no form tag; hidden fields stay unread
  ASSERT_TRUE(BindBody(l, Put("application/x-www-form-urlencoded", "Title=Chores&OwnerID=4&NamespaceID=2")).ok());
  EXPECT_EQ(l.Title, "Chores");
  EXPECT_EQ(l.OwnerID, 0);
  EXPECT_EQ(l.NamespaceID, 0);

  // The first three fail while the pairs are decoded, the second of them on a cut-off escape and
  // the third on one inside a key. "ID=x" decodes and fails later, when BindValues converts it.
  for (const char* bad : {"username=%zz", "username=%4", "a%=1", "ID=x"}) {
    TList t;
    EXPECT_EQ(StatusOf(BindBody(t, Put("application/x-www-form-urlencoded", bad))), 400) << bad;
  }
}

// Of many values only those that bind are kept, and they are the ones a full map gives:
// a key's first value, else that of the least key in byte order equal ignoring case.
TEST(BindForm, RepeatedAndFoldedKeys) {
  struct Case {
    std::string body, username;
  };
  // In the second case "USERNAME" sorts before "Username" because capitals have lower byte values,
  // so a replaces b, and "UserName" is then dropped as greater. In the third the exact spelling
  // wins although it comes later.
  const Case cases[] = {
      {"username=first&username=second", "first"},
      {"Username=b&USERNAME=a&UserName=z", "a"},
      {"USERNAME=a&username=exact&username=later", "exact"},
      {"x=1&" + Repeat("y&", 1000) + "USERNAME=a&" + Repeat("Username=b&", 1000), "a"},
  };
  for (const auto& c : cases) {
    TLogin l;
    ASSERT_TRUE(BindBody(l, Put("application/x-www-form-urlencoded", c.body)).ok()) << c.body.substr(0, 40);
    EXPECT_EQ(l.Username, c.username) << c.body.substr(0, 40);
    // Sends the same pairs again as multipart parts. The bodies hold no "%" or "+", so their raw
    // text is also their decoded value.
    std::string multipart;
    size_t start = 0;
    while (start < c.body.size()) {
      const size_t amp = std::min(c.body.find('&', start), c.body.size());
      const std::string pair = c.body.substr(start, amp - start);
      // A pair without "=", such as "y", becomes a name with an empty value; the clamped offsets
      // keep substr from throwing.
      const size_t eq = std::min(pair.find('='), pair.size());
      multipart += "--B\r\nContent-Disposition: form-data; name=\"" + pair.substr(0, eq) + "\"\r\n\r\n" +
                   pair.substr(std::min(eq + 1, pair.size())) + "\r\n";
      start = amp + 1;
    }
    multipart += "--B--\r\n";
    TLogin m;
    ASSERT_TRUE(BindBody(m, Put("multipart/form-data; boundary=B", multipart)).ok());
    EXPECT_EQ(m.Username, c.username) << "multipart " << c.body.substr(0, 40);
  }
  TLogin bad;  // a malformed escape anywhere fails, in a key that binds or not
  EXPECT_EQ(StatusOf(BindBody(bad, Put("application/x-www-form-urlencoded", "username=a&other=%zz"))), 400);
}

TEST(BindForm, Multipart) {
  // The part with a file name gives no value. Its line "--XyZextra is content" starts with the
  // delimiter but has text after it, so the search for the part's end goes on.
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
  // Only the line break just before the delimiter is cut off; the one inside the content stays.
  EXPECT_EQ(login.Password, "two\r\nlines");

  TLogin quoted;
  ASSERT_TRUE(BindBody(quoted, Put("multipart/form-data; boundary=\"XyZ\"", body)).ok());
  EXPECT_EQ(quoted.Username, "gina");

  // The value is complete but no delimiter follows, so the parse fails. Values are bound only
  // after the whole form has parsed.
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
  ASSERT_TRUE(
      ParamBinder(TList::Describe(), &l, Put(kJSON, R"({"id":7,"title":"T"})"), Names{"list"}, Names{"5"}).ok());
  EXPECT_EQ(l.ID, 5);
  EXPECT_EQ(l.Title, "T");

  TNamespaceUser s;  // a route without "namespace" keeps the body's id
  ASSERT_TRUE(
      ParamBinder(TNamespaceUser::Describe(), &s, Put(kJSON, R"({"id":7,"user_id":1})"), Names{"user"}, Names{"2"})
          .ok());
  EXPECT_EQ(s.ID, 7);
  EXPECT_EQ(s.UserID, 2);

  TList n;  // a null body, then the parameters as usual
  // A JSON body cannot set NamespaceID, which is not serialised, but a path parameter can.
  ASSERT_TRUE(ParamBinder(TList::Describe(), &n, Put(kJSON, "null"), Names{"namespace"}, Names{"9"}).ok());
  EXPECT_EQ(n.NamespaceID, 9);

  TList f;  // a failed body step binds no parameter
  Error err = ParamBinder(TList::Describe(), &f, Put("text/plain", "x"), Names{"list"}, Names{"5"});
  EXPECT_EQ(StatusOf(err), 415);
  EXPECT_EQ(f.ID, 0);

  TList g;  // a parameter that does not convert
  // The empty DELETE passes the body step, so the failure comes from BindParams. ParamBinder
  // returns that error without wrapping it in BindFailure, and the check is on ok() alone.
  EXPECT_FALSE(ParamBinder(TList::Describe(), &g, BodyRequest{"DELETE", "", "", {}}, Names{"list"}, Names{"x"}).ok());
}

}  // namespace
}  // namespace orbisca::routes::codec
