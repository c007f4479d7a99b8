// The strict JSON reader that every parser of outside input and state files
// stands on.
#include <gtest/gtest.h>

#include "core/json.h"

using namespace bramblet;

namespace {
std::string nested(int levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}
}  // namespace

TEST(Json, StrictReaderTable) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"{\"a\":1}", true},
      {" \t\r\n{} \n", true},
      {"{\"a\":1,\"a\":1}", false},
      {"{\"a\":1,\"\\u0061\":2}", false},
      {"{\"o\":{\"a\":1},\"p\":{\"a\":1}}", true},  // same key in sibling objects
      {"[{\"a\":1,\"b\":{\"a\":2,\"a\":3}}]", false},
      {"\xEF\xBB\xBF{}", false},
      {"{\"s\":\"\xC3\x28\"}", false},
      {"{\"s\":\"\\ud800\"}", false},
      {"{} x", false},
      {"{}{}", false},
      {"", false},
      {"// c\n{}", false},
      {nested(64), true},
      {nested(65), false},
      {std::string(100000, '['), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_json_strict(c.text).has_value(), c.ok) << c.text.substr(0, 40);
}

TEST(Json, IntegersAreExact) {
  auto j = *parse_json_strict(
      "[9223372036854775807,-9223372036854775808,18446744073709551615,"
      "18446744073709551616,1.0,5e0,-1,65535,65536,4294967295]");
  EXPECT_EQ(json_i64(j[0]), INT64_MAX);
  EXPECT_EQ(json_i64(j[1]), INT64_MIN);
  EXPECT_FALSE(json_i64(j[2]));
  EXPECT_EQ(json_u64(j[2]), UINT64_MAX);
  EXPECT_FALSE(json_u64(j[3]));
  EXPECT_FALSE(json_i64(j[4]));
  EXPECT_FALSE(json_u64(j[5]));
  EXPECT_FALSE(json_u64(j[6]));
  EXPECT_FALSE(json_u16(j[6]));
  EXPECT_EQ(json_u16(j[7]), 65535);
  EXPECT_FALSE(json_u16(j[8]));
  EXPECT_EQ(json_u32(j[9]), 4294967295u);
}

TEST(Json, WritingForms) {
  Json j = Json::object();
  j["t"] = std::string("q\"\\\b\f\n\r\t\x01\x1f\x7f\xC3\xA9");
  j["n"] = -3;
  EXPECT_EQ(dump_compact(j),
            "{\"t\":\"q\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xC3\xA9\",\"n\":-3}");
  Json bad = std::string("\xFF");
  EXPECT_EQ(dump_compact(bad), "\"\xEF\xBF\xBD\"");
  EXPECT_EQ(dump_pretty(Json::parse("{\"a\":[],\"b\":{}}")), "{\n  \"a\": [],\n  \"b\": {}\n}");
}
