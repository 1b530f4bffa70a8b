#include "base/json_numbers.h"

#include <string>

#include "base/json_fields.h"

namespace json_fields {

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
