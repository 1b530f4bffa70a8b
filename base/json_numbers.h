// Whole numbers of outside JSON: a number as an integer, a floating-point
// value with its fraction cut off. A floating-point value whose cut-off does
// not fit the type (or that is not finite) throws out-of-range error 406
// "number overflow" (with " for key '<key>'" when the caller names the key):
// converting it would be undefined. An integer outside the range is taken
// as the JSON library takes it (modulo 2^64). A value that is no number
// throws as json_fields::Number does.
#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

namespace json_fields {

std::int64_t WholeInt64(const nlohmann::json& value, const char* key = nullptr);
std::uint64_t WholeUint64(const nlohmann::json& value, const char* key = nullptr);

}  // namespace json_fields
