#include "base/json_writer.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tessaline {
namespace {

TEST(JsonWriter, EscapesLikeTheStandardEncoder) {
  std::string out;
  JsonWriter w(out);
  w.beginObject()
      .key("a<b")
      .string("x&y>\"\\\n\x01\xe2\x80\xa8\xff")
      .key("n")
      .number(1e21)
      .key("i")
      .integer(-3)
      .key("l")
      .beginArray()
      .boolean(true)
      .null()
      .endArray()
      .endObject();
  EXPECT_EQ(
      out,
      R"({"a\u003cb":"x\u0026y\u003e\"\\\n\u0001\u2028\ufffd","n":1e+21,"i":-3,"l":[true,null]})");
}

TEST(JsonWriter, WithoutHtmlEscapingKeepsMarkup) {
  std::string out;
  JsonWriter(out, false).string("<&>");
  EXPECT_EQ(out, R"("<&>")");
}

TEST(JsonWriter, DecodedValuesHaveSortedMembers) {
  auto v = nlohmann::json::parse(R"({"z":1,"a":{"y":[1.5,"s"],"b":null},"m":12345678901})");
  std::string out;
  JsonWriter(out).value(v);
  EXPECT_EQ(out, R"({"a":{"b":null,"y":[1.5,"s"]},"m":12345678901,"z":1})");
}

}  // namespace
}  // namespace tessaline
