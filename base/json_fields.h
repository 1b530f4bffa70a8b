// Strict readers of JSON values and object fields. nlohmann's own accessors
// convert between booleans and numbers; these take a value only when it has
// the type asked for, and fail the way nlohmann does: type error 302 "type
// must be <type>, but is <type>" (with " for key '<key>'" when the caller
// names the key), out-of-range error 403 "key '<key>' not found".
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace json_fields {

using json = nlohmann::json;

// Throws type error 302 for `value`, which is not of the `expected` type.
[[noreturn]] void TypeMustBe(const char* expected, const json& value, const char* key = nullptr);

// The field `key` of `object`; error 403 when it is missing or `object` is
// not an object.
const json& Required(const json& object, const char* key);
// The field `key` of `object`; null when it is missing or `object` is not an
// object.
const json* Optional(const json& object, const char* key);

// `value` when it has the type (a number is an integer or a floating-point
// value, never a boolean), else TypeMustBe naming `key` when given.
const json& Number(const json& value, const char* key = nullptr);
std::string String(const json& value, const char* key = nullptr);
bool Bool(const json& value, const char* key = nullptr);
const json& Array(const json& value, const char* key = nullptr);

// A field looked up with nlohmann's at() (a missing key or a value that is
// not an object throws as at() does), then checked as above.
inline const json& NumberField(const json& object, const char* key) { return Number(object.at(key)); }
inline std::string StringField(const json& object, const char* key) { return String(object.at(key)); }

// Without exceptions: the field `key` of `object` when `object` is an object
// holding it and `is` (one of json's is_... members) holds for it; null
// otherwise.
const json* FieldIf(const json& object, const char* key, bool (json::*is)() const noexcept);

}  // namespace json_fields
