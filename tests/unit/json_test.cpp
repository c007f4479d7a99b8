// The strict JSON reader that every parser of outside input and state files
// stands on.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/json.h"

using namespace bramblet;

namespace {
std::string nested(int levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}
// {"0":0,"1":0,...,"n-1":0}, then extra members as given.
std::string wide_object(size_t keys, const std::string& extra = "") {
  std::string s = "{\"0\":0";
  for (size_t i = 1; i < keys; ++i) s += ",\"" + std::to_string(i) + "\":0";
  return s + extra + "}";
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
      {wide_object(5000), true},
      {wide_object(5000, ",\"2500\":1"), false},
      {wide_object(5000, ",\"\\u0030\":1"), false},
      {"[" + wide_object(3000) + "," + wide_object(3000, ",\"x\":[{\"1\":1,\"1\":2}]") + "]",
       false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_json_strict(c.text).has_value(), c.ok) << c.text.substr(0, 40);
}

// Keys come back in the order they were read, so a document written in a fixed
// order re-serialises byte for byte.
TEST(Json, ReadingKeepsOrderAndValues) {
  const std::string doc =
      "{\"z\":1,\"a\":[true,false,null,{\"y\":\"s\",\"b\":-2,\"m\":{}}],\"k\":1.5,"
      "\"c\":18446744073709551615,\"\":[]}";
  auto j = parse_json_strict(doc);
  ASSERT_TRUE(j);
  EXPECT_EQ(dump_compact(*j), doc);
  auto wide = parse_json_strict(wide_object(3000));
  ASSERT_TRUE(wide);
  EXPECT_EQ(dump_compact(*wide), wide_object(3000));
  EXPECT_EQ(json_i64((*wide)["2999"]), 0);

  // Where a repeated key is allowed, the key keeps its first place and its
  // last value.
  auto kept = parse_json_strict("{\"b\":1,\"a\":{\"x\":1,\"x\":[2]},\"b\":3}", true);
  ASSERT_TRUE(kept);
  EXPECT_EQ(dump_compact(*kept), "{\"b\":3,\"a\":{\"x\":[2]}}");
}

// The largest relay text frame the limit lets through: reading it must not
// grow with the square of its key count, which took over half a minute in an
// optimised build. The reader takes about 50 ms there and about 4 s under
// ThreadSanitizer; the bound stays well clear of both.
TEST(Json, WideObjectReadsInReasonableTime) {
  std::string frame = wide_object(200750);
  ASSERT_LE(frame.size(), size_t{2097152});
  auto t0 = std::chrono::steady_clock::now();
  auto j = parse_json_strict(frame);
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_TRUE(j);
  EXPECT_EQ(j->size(), 200750u);
  EXPECT_LT(s, 15.0);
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
