// The JSON reader's strictness and the writer's round trip, case by case.
#include "util/json.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct ParseCase {
  const char *text;
  bool ok;
  // For accepted texts: the string member "a" as bytes, or the error's words.
  std::string want;
};

TEST(Json, ReadsStrictlyWithTextsAsBytes) {
  const ParseCase cases[] = {
      {R"({"a": "plain"})", true, "plain"},
      {R"({"a": "caf\u00e9"})", true, "caf\xe9"},
      {"{\"a\": \"caf\xc3\xa9\"}", true, "caf\xe9"},
      {R"({"a": "\"\\\/\b\f\n\r\t"})", true, "\"\\/\b\f\n\r\t"},
      {R"( {"a" : "x" , "b": [1, 2.5e1, -0, true, false, null, {}]} )", true, "x"},
      {R"({"a": "\u20ac"})", false, "beyond U+00FF"},
      {"{\"a\": \"\xe2\x82\xac\"}", false, "beyond U+00FF"},
      {R"({"a": "\ud83d\ude00"})", false, "beyond U+00FF"},
      {R"({"a": "\u0000"})", false, "U+0000"},
      {"{\"a\": \"\xc0\xaf\"}", false, "invalid UTF-8"},
      {"{\"a\": \"\xff\"}", false, "invalid UTF-8"},
      {"{\"a\": \"tab\there\"}", false, "control character"},
      {R"({"a": 1, "a": 2})", false, "duplicate member"},
      {R"({"a": 01})", false, "',' or '}' expected"},
      {R"({"a": 1.})", false, "bad number"},
      {R"({"a": 1e999})", false, "out of range"},
      {R"({"a": 1} x)", false, "trailing bytes"},
      {R"({"a": 1,})", false, "member name expected"},
      {R"({"a": tru})", false, "unknown literal"},
      {R"({"a": "x)", false, "unterminated string"},
      {R"({"a": "\x"})", false, "bad escape"},
      {"", false, "value expected"},
      {"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]", false,
       "nested too deeply"},
  };
  for (const ParseCase &c : cases) {
    SCOPED_TRACE(c.text);
    json::Value v;
    std::string error;
    // Asserted rather than expected: after a parse that went the wrong way, the checks below would
    // look at a meaningless value or message.
    ASSERT_EQ(json::parse(c.text, &v, &error), c.ok) << error;
    if (c.ok) {
      ASSERT_NE(v.str("a"), nullptr);
      EXPECT_EQ(*v.str("a"), c.want);
    } else {
      EXPECT_NE(error.find(c.want), std::string::npos) << error;
      // A fragment is enough for the words, but the message has to open with its position, so this
      // prefix is compared at index 0.
      EXPECT_EQ(error.compare(0, 7, "offset "), 0) << error;
    }
  }
  // 32 levels are allowed.
  json::Value v;
  std::string deep = std::string(32, '[') + std::string(32, ']');
  // The last table row nests deeper than this and is refused. The null error pointer is accepted
  // as well.
  EXPECT_TRUE(json::parse(deep, &v, nullptr));
}

TEST(Json, WritesAsciiThatReadsBack) {
  std::string bytes;
  // Zero is left out because the reader refuses U+0000, so it could not be read back.
  for (int c = 1; c < 256; c++) bytes += (char)c;
  json::Writer w;
  w.begin_object().key("all").str(bytes).key("n").num(-42).key("list").begin_array();
  w.boolean(true).null().begin_object().end_object().end_array().end_object();
  // Bytes from 0x80 up fail this whether char is signed (they are negative) or unsigned (they
  // exceed 0x7E).
  for (char c : w.text()) EXPECT_TRUE(c >= 0x20 && c < 0x7F) << (int)c;
  json::Value v;
  std::string error;
  ASSERT_TRUE(json::parse(w.text(), &v, &error)) << error << w.text();
  EXPECT_EQ(*v.str("all"), bytes);
  EXPECT_EQ(v.get("n")->n, -42);
  // Stops the test before items[2] is indexed in a shorter list.
  ASSERT_EQ(v.get("list")->items.size(), 3u);
  EXPECT_EQ(v.get("list")->items[2].kind, json::OBJECT);
  EXPECT_EQ(json::quote("a\"b\\c\x01\xe9"), R"("a\"b\\c\u0001\u00e9")");
}

}  // namespace
