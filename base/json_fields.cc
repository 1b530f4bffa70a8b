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

}  // namespace json_fields
