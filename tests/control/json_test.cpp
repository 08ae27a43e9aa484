// The control socket's JSON: what dump() writes parses back to the same
// value, and what is not JSON of that kind is refused.
#include "bbshost/control/json.h"

#include <gtest/gtest.h>

namespace {

using bbs::control::Json;

// Member order counts here: the expected text lists the members as they were set, not sorted. Tab,
// line end and the byte 1 come out as escapes, so no raw line end can split the text.
TEST(ControlJson, WhatIsWrittenReadsBackAndStaysOneLine) {
  Json value;
  value.set("ok", true);
  value.set("text", std::string("tab\there \"quoted\" back\\slash\nnew\x01"));
  value.set("n", int64_t{-42});
  value.set("none", Json());
  value.set("list", Json(Json::Array{Json("a"), Json(int64_t{7})}));
  const std::string text = value.dump();
  EXPECT_EQ(text,
            "{\"ok\":true,\"text\":\"tab\\there \\\"quoted\\\" "
            "back\\\\slash\\nnew\\u0001\",\"n\":-42,\"none\":null,"
            "\"list\":[\"a\",7]}");
  auto back = Json::parse(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->dump(), text);
  EXPECT_EQ((*back)["text"].text(), value["text"].text());
  EXPECT_EQ((*back)["list"].items()[1].asInt(), 7);
  EXPECT_TRUE((*back)["missing"].isNull());
}

TEST(ControlJson, RefusesWhatIsNotJsonOfThisKind) {
  // Forty arrays one inside the other, properly closed: the brackets balance, so the refusal below
  // comes from the depth alone.
  std::string deep(40, '[');
  deep += std::string(40, ']');
  // Some of these are good JSON elsewhere: 1.5 is refused because it is not a whole number, and
  // twenty digits do not fit an int64_t.
  for (const char* bad :
       {"", "{", "{\"a\":}", "[1,]", "1.5", "tru", "\"unterminated",
        "{\"a\":1} x", "\"\\u00e9\"", "12345678901234567890", "{a:1}"}) {
    EXPECT_FALSE(Json::parse(bad)) << bad;
  }
  EXPECT_FALSE(Json::parse(deep));
  EXPECT_TRUE(Json::parse(" { \"a\" : [ 1 , -2 , \"x\" ] } "));
}

}  // namespace
