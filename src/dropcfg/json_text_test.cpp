/*
 * Checks that numbers and members survive a parse and a compact write, that inputs other than
 * exactly one value are refused, that errors give the place but no input text, and that the depth
 * bound holds at the bracket too many. Indented output and FirstValueEnd are checked too.
 */
#include <string>

#include <gtest/gtest.h>

#include "dropcfg/json_text.h"

namespace wd::dropcfg {
namespace {

// Gives the compact rewrite, or the error text with a prefix, so a failure shows up in the
// comparison.
std::string Compact(std::string_view in) {
  auto v = ParseJson(in);
  if (!v) return "error: " + v.error().Message();
  std::string out;
  WriteJsonCompact(out, *v);
  return out;
}

TEST(JsonText, KeepsNumbersAndMembersAsRead) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"1.50e3", "1.50e3"},
      {R"( {"b":1,"a":2,"b":3} )", R"({"b":1,"a":2,"b":3})"},
      {R"(["\u00e9\n\"",null,true])", "[\"\xc3\xa9\\n\\\"\",null,true]"},
  };
  for (const auto& c : cases) EXPECT_EQ(Compact(c.in), c.want) << c.in;
}

TEST(JsonText, RefusesWhatIsNotExactlyOneValue) {
  // In turn: no value, only white space, two values, an unclosed object, a trailing comma, a
  // missing colon, an invalid UTF-8 byte and a cut literal.
  for (const char* in : {"", "   ", "{} {}", "{", "[1,]", "{\"a\" 1}", "\"\xff\"", "tru"}) {
    EXPECT_FALSE(ParseJson(in)) << in;
  }
}

// The parser's own text ends with the token it last read, which in a damaged state file may be
// part of the private key; the error keeps the place and the fault only.
TEST(JsonText, ErrorsGiveThePlaceAndTheFaultButNotTheText) {
  // In the first case the input is 23 characters long and ends inside a string; with no line feed,
  // the parser's position 24 becomes column 24.
  const std::string secret = "3f6216cdc2f29b66";
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"{\"k\": \"" + secret,
       "json: line 1, column 24: syntax error while parsing value - invalid string: missing closing quote"},
      {"{\n  \"k\": f" + secret + "}", "json: line 2, column 9: syntax error while parsing value - invalid literal"},
      {"[\"" + secret + "\x02\"]",
       "json: line 1, column 19: syntax error while parsing value - invalid string: control character U+0002 (STX) "
       "must be escaped to \\u0002"},
      {"[1e" + secret + "]", "json: line 1, column 6: syntax error while parsing array - invalid literal"},
      {"[1e999999]", "json: line 1, column 9: number out of range"},
      {"{\"" + secret + "\" 1}",
       "json: line 1, column 21: syntax error while parsing object separator - unexpected number literal; "
       "expected ':'"},
  };
  for (const auto& c : cases) {
    auto r = ParseJson(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().Message(), c.want) << c.in;
    // Six characters from inside the secret must appear in no message.
    EXPECT_EQ(r.error().Message().find(secret.substr(2, 6)), std::string::npos) << r.error().Message();
  }
}

// The bracket that opens the level too many is named by its place; brackets inside strings do
// not count.
TEST(JsonText, RefusesNestingBeyondTheBoundAtTheBracketTooMany) {
  // Exactly kMaxJsonDepth opening brackets.
  const std::string deepest(kMaxJsonDepth, '[');
  struct Case {
    std::string in;
    std::size_t bound;
    const char* want;  // nullptr: accepted
  } cases[] = {
      {R"({"a":[1,"[{"]})", 2, nullptr},
      {R"({"a":[1,{"b":2}]})", 2, "json: line 1, column 9: nesting deeper than 2 levels"},
      {"{\n  \"a\": {\n    \"b\": [\"\\\"[\", [1]]\n  }\n}", 3,
       "json: line 3, column 18: nesting deeper than 3 levels"},
      {deepest + std::string(kMaxJsonDepth, ']'), kMaxJsonDepth, nullptr},
      {deepest + "[]" + std::string(kMaxJsonDepth, ']'), kMaxJsonDepth,
       "json: line 1, column 10001: nesting deeper than 10000 levels"},
  };
  // In the second case, the braces and bracket reach depth 3 at offset 8, giving column 9. In the
  // last, 10000 opens are accepted and the next "[" at offset 10000 is reported at column 10001.
  for (const auto& c : cases) {
    auto r = ParseJson(c.in, c.bound);
    if (!c.want) {
      EXPECT_TRUE(r) << c.in.substr(0, 40) << ": " << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r) << c.in.substr(0, 40);
    EXPECT_TRUE(Is(r.error(), ErrJsonTooDeep));
    EXPECT_EQ(r.error().Message(), c.want);
  }
  // Cut short deep inside: the partial tree is released too.
  EXPECT_FALSE(ParseJson(deepest + "1"));
}

TEST(JsonText, IndentsTwoSpacesPerLevel) {
  auto v = ParseJson(R"({"a":[1,{}],"b":{"c":[]}})");
  ASSERT_TRUE(v);
  std::string out;
  // Empty containers stay inline as {} and [], and no final line feed is written.
  WriteJsonIndented(out, *v);
  EXPECT_EQ(out,
            "{\n  \"a\": [\n    1,\n    {}\n  ],\n  \"b\": {\n    \"c\": []\n  }\n}");
}

TEST(JsonText, FindsTheEndOfTheFirstValue) {
  struct Case {
    const char* in;
    std::size_t want;
  } cases[] = {
      {R"({"a":"}"} {})", 9},
      {R"( [1,[2]]x)", 8},
      {R"({"a":"\"}"})", 11},
      {R"({"a":1)", std::string_view::npos},
      {"12 3", 2},
  };
  // " [1,[2]]x" skips one leading space and ends after the bracket at offset 7. The escaped quote
  // inside the string does not close it, and "12 3" stops at the space.
  for (const auto& c : cases) EXPECT_EQ(FirstValueEnd(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace wd::dropcfg
