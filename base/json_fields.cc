#include "base/json_fields.h"

namespace json_fields {

void TypeMustBe(const char* expected, const json& value, const char* key) {
  std::string what = std::string("type must be ") + expected;
  if (key != nullptr) what += std::string(" for key '") + key + "'";
  throw json::type_error::create(302, what + ", but is " + value.type_name(), &value);
}

const json& Required(const json& object, const char* key) {
  if (!object.is_object()) throw json::out_of_range::create(403, std::string("key '") + key + "' not found", &object);
  return object.at(key);
}

const json* Optional(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const json& Number(const json& value, const char* key) {
  if (!value.is_number()) TypeMustBe("number", value, key);
  return value;
}

std::string String(const json& value, const char* key) {
  if (!value.is_string()) TypeMustBe("string", value, key);
  return value.get<std::string>();
}

bool Bool(const json& value, const char* key) {
  if (!value.is_boolean()) TypeMustBe("boolean", value, key);
  return value.get<bool>();
}

const json& Array(const json& value, const char* key) {
  if (!value.is_array()) TypeMustBe("array", value, key);
  return value;
}

const json* FieldIf(const json& object, const char* key, bool (json::*is)() const noexcept) {
  const json* value = Optional(object, key);
  return value != nullptr && (value->*is)() ? value : nullptr;
}

namespace {

[[noreturn]] void Overflow(const json& value, const char* key) {
  std::string what = "number overflow";
  if (key != nullptr) what += std::string(" for key '") + key + "'";
  throw json::out_of_range::create(406, what + ": " + value.dump(), &value);
}

}  // namespace

std::int64_t WholeInt64(const json& value, const char* key) {
  Number(value, key);
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // [-2^63, 2^63): the doubles whose cut-off value is an int64.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) Overflow(value, key);
    return static_cast<std::int64_t>(d);
  }
  if (value.is_number_unsigned()) return static_cast<std::int64_t>(value.get<std::uint64_t>());
  return value.get<std::int64_t>();
}

std::uint64_t WholeUint64(const json& value, const char* key) {
  Number(value, key);
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // (-1, 2^64): the doubles whose cut-off value is a uint64.
    if (!(d > -1.0 && d < 18446744073709551616.0)) Overflow(value, key);
    return static_cast<std::uint64_t>(d);
  }
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  return static_cast<std::uint64_t>(value.get<std::int64_t>());
}

}  // namespace json_fields
