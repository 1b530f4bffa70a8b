/*
 * Tests the json_fields readers against nlohmann's own error text: a wrong type throws type_error
 * 302, a missing key out_of_range 403, and a number that does not fit out_of_range 406, with "for
 * key '...'" added when a key name is passed. Thrown turns any json::exception into its message,
 * so each table row compares one string, empty for success. Optional and FieldIf give a null
 * pointer where the throwing readers would throw.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "base/json_fields.h"
#include "base/json_numbers.h"

namespace {

using json = nlohmann::json;

// The text of what `read` throws; empty when it throws nothing.
template <typename Read>
std::string Thrown(Read read) {
  // Only json::exception is caught; any other exception leaves the test.
  try {
    read();
  } catch (const json::exception& e) {
    return e.what();
  }
  return "";
}

TEST(JsonFieldsTest, ValuesOfAnotherTypeFailAsNlohmannWouldWithTheKeyWhenNamed) {
  // One field per JSON type, so every reader can be given a value of another type.
  const json j = {{"n", 7}, {"f", 2.5}, {"s", "text"}, {"b", true}, {"a", {1, 2}}, {"z", nullptr}};
  struct Case {
    const char* what;
    // The lambdas capture nothing, so they convert to this plain function pointer.
    std::string (*read)(const json&);
    std::string thrown;
  };
  const Case cases[] = {
      {"integer number", [](const json& v) { return Thrown([&] { json_fields::Number(v["n"]); }); }, ""},
      {"float number", [](const json& v) { return Thrown([&] { json_fields::Number(v["f"]); }); }, ""},
      {"boolean is no number",
       [](const json& v) { return Thrown([&] { json_fields::Number(v["b"]); }); },
       "[json.exception.type_error.302] type must be number, but is boolean"},
      {"number is no string",
       [](const json& v) { return Thrown([&] { json_fields::String(v["n"], "s"); }); },
       "[json.exception.type_error.302] type must be string for key 's', but is number"},
      {"number is no boolean",
       [](const json& v) { return Thrown([&] { json_fields::Bool(v["n"]); }); },
       "[json.exception.type_error.302] type must be boolean, but is number"},
      {"null is no array",
       [](const json& v) { return Thrown([&] { json_fields::Array(v["z"]); }); },
       "[json.exception.type_error.302] type must be array, but is null"},
      {"a field of the type", [](const json& v) { return Thrown([&] { json_fields::StringField(v, "s"); }); }, ""},
      {"a missing field",
       [](const json& v) { return Thrown([&] { json_fields::NumberField(v, "none"); }); },
       "[json.exception.out_of_range.403] key 'none' not found"},
      {"required of no object",
       [](const json& v) { return Thrown([&] { json_fields::Required(v["a"], "x"); }); },
       "[json.exception.out_of_range.403] key 'x' not found"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(j), c.thrown) << c.what;
  EXPECT_EQ(json_fields::StringField(j, "s"), "text");
  EXPECT_TRUE(json_fields::Bool(j["b"]));
  EXPECT_EQ(json_fields::Number(j["f"]).get<double>(), 2.5);
}

TEST(JsonFieldsTest, WholeNumbersCutFractionsAndRefuseWhatDoesNotFit) {
  struct Case {
    json value;
    std::string int64_error;  // empty: the value below
    std::int64_t as_int64;
    std::string uint64_error;
    std::uint64_t as_uint64;
  } cases[] = {
      {7, "", 7, "", 7},
      {-7, "", -7, "", static_cast<std::uint64_t>(-7)},
      {18446744073709551615u, "", -1, "", 18446744073709551615u},
      {2.9, "", 2, "", 2},
      {-2.9, "", -2, "[json.exception.out_of_range.406] number overflow: -2.9", 0},
      {-0.5, "", 0, "", 0},
      {-9223372036854775808.0, "", INT64_MIN, "[json.exception.out_of_range.406] number overflow: -9.223372036854776e+18", 0},
      {9223372036854775808.0, "[json.exception.out_of_range.406] number overflow: 9.223372036854776e+18", 0, "",
       9223372036854775808u},
      {1e300, "[json.exception.out_of_range.406] number overflow: 1e+300", 0,
       "[json.exception.out_of_range.406] number overflow: 1e+300", 0},
      {"1", "[json.exception.type_error.302] type must be number, but is string", 0,
       "[json.exception.type_error.302] type must be number, but is string", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(Thrown([&] { json_fields::WholeInt64(c.value); }), c.int64_error);
    // The value is read only where no error is expected, since reading would otherwise throw.
    if (c.int64_error.empty()) {
      EXPECT_EQ(json_fields::WholeInt64(c.value), c.as_int64);
    }
    EXPECT_EQ(Thrown([&] { json_fields::WholeUint64(c.value); }), c.uint64_error);
    if (c.uint64_error.empty()) {
      EXPECT_EQ(json_fields::WholeUint64(c.value), c.as_uint64);
    }
  }
  // Naming the key adds it to the overflow message.
  EXPECT_EQ(Thrown([] { json_fields::WholeInt64(json(1e300), "size"); }),
            "[json.exception.out_of_range.406] number overflow for key 'size': 1e+300");
}

TEST(JsonFieldsTest, OptionalAndCheckedFieldsGiveNothingInsteadOfThrowing) {
  const json j = json::parse(R"({"u": 3, "i": -3, "s": "x"})");
  EXPECT_EQ(json_fields::Optional(j, "none"), nullptr);
  // Optional gives nullptr for a missing key and for a value that is no object.
  EXPECT_EQ(json_fields::Optional(json::array(), "u"), nullptr);
  ASSERT_NE(json_fields::Optional(j, "u"), nullptr);
  EXPECT_EQ(*json_fields::Optional(j, "u"), 3);
  // FieldIf gives the field only when the named json predicate holds for it.
  EXPECT_NE(json_fields::FieldIf(j, "u", &json::is_number_unsigned), nullptr);
  EXPECT_EQ(json_fields::FieldIf(j, "i", &json::is_number_unsigned), nullptr);
  EXPECT_NE(json_fields::FieldIf(j, "i", &json::is_number_integer), nullptr);
  EXPECT_EQ(json_fields::FieldIf(j, "s", &json::is_number), nullptr);
  EXPECT_EQ(json_fields::FieldIf(j, "none", &json::is_string), nullptr);
  // A value that is no object gives nullptr even when the predicate would hold.
  EXPECT_EQ(json_fields::FieldIf(json("text"), "s", &json::is_string), nullptr);
}

}  // namespace
