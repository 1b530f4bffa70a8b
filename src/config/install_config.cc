/*
 * Converts between the install-configuration JSON object and InstallConfig. Reading goes key by
 * key, and each present key is converted by the rule for its field's type: Number for integers,
 * NumberOrBool for the flag fields, and String or StringArray for text. A value that does not fit
 * its field raises a JSON exception, which callers catch as json::exception. Writing emits every
 * engaged optional under the same key names, so a flag read as true is written back as 1.
 */
#include "src/config/install_config.h"

#include <cmath>
#include <limits>

#include "base/json_fields.h"

namespace {

using json = nlohmann::json;

using json_fields::TypeMustBe;

// Raises the JSON library's out_of_range error with the offending value's text, so range failures
// reach the same catch paths as the library's own type errors.
[[noreturn]] void DoesNotFit(const json& v) {
  throw json::out_of_range::create(406, "number does not fit its field: " + v.dump(), &v);
}

// Integers are taken as they are; floating-point values truncated toward
// zero. A value that does not fit the field (a negative one for an unsigned
// field, one beyond the field's range) is a conversion failure.
template <typename T>
T Number(const json& v) {
  using limits = std::numeric_limits<T>;
  if (v.is_number_unsigned()) {
    const std::uint64_t u = v.get<std::uint64_t>();
    // Example for uint32_t: 4294967296 exceeds max() and fails, while 4294967295 fits.
    if (u > static_cast<std::uint64_t>(limits::max())) DoesNotFit(v);
    return static_cast<T>(u);
  }
  if (v.is_number_integer()) {
    const std::int64_t i = v.get<std::int64_t>();
    // A signed-stored value can also be positive, for example when the json was built from an int,
    // so the check two lines down bounds those as well.
    if (i < 0 && !limits::is_signed) DoesNotFit(v);
    if (i < 0 && i < static_cast<std::int64_t>(limits::min())) DoesNotFit(v);
    if (i > 0 && static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(limits::max())) DoesNotFit(v);
    return static_cast<T>(i);
  }
  if (v.is_number_float()) {
    // Truncation is toward zero: 3.9 becomes 3 and -2.5 becomes -2.
    const double d = std::trunc(v.get<double>());
    // limits::max() as a double may round up, so the upper bound is exclusive
    // of 2^bits.
    const double upper = std::ldexp(1.0, limits::digits);
    const double lower = limits::is_signed ? -upper : 0.0;
    // The negated form also rejects NaN, because every comparison with NaN is false. For int32_t,
    // digits is 31, so the accepted range is [-2147483648, 2147483648) and 2147483648.0 fails. For
    // uint32_t, -0.5 truncates to -0.0, which equals 0.0 and yields 0.
    if (!(d >= lower && d < upper)) DoesNotFit(v);
    return static_cast<T>(d);
  }
  // Strings, booleans, null, arrays and objects all reach this line.
  TypeMustBe("number", v);
}

std::uint32_t NumberOrBool(const json& v) {
  // true gives 1 and false gives 0; any other value must be a number that fits uint32_t, so -1
  // fails.
  if (v.is_boolean()) return v.get<bool>() ? 1u : 0u;
  return Number<std::uint32_t>(v);
}

std::string String(const json& v) { return json_fields::String(v); }

std::vector<std::string> StringArray(const json& v) {
  std::vector<std::string> out;
  // Each element goes through String, so a single non-string element stops the whole array's
  // conversion.
  for (const auto& e : json_fields::Array(v)) out.push_back(String(e));
  return out;
}

}  // namespace

void InstallConfigFromJson(const json& j, InstallConfig& c) {
  // Input that is not an object leaves every field at its prior value.
  if (!j.is_object()) return;
  // Returns a pointer into j that stays valid while j lives; an absent key gives nullptr and
  // leaves that field's default untouched.
  auto has = [&](const char* key) -> const json* {
    auto it = j.find(key);
    return it == j.end() ? nullptr : &*it;
  };
  if (auto v = has("channel_id")) c.channel_id = Number<std::uint64_t>(*v);
  if (auto v = has("build_id")) c.build_id = Number<std::uint64_t>(*v);
  if (auto v = has("source_trace")) c.source_trace = String(*v);
  if (auto v = has("version")) c.version = String(*v);
  if (auto v = has("client_type")) c.client_type = Number<std::int32_t>(*v);
  if (auto v = has("veltris_main_version")) c.veltris_main_version = String(*v);
  if (auto v = has("ctrl_code")) c.ctrl_code = NumberOrBool(*v);
  if (auto v = has("app_type")) c.app_type = Number<std::int32_t>(*v);
  if (auto v = has("app_id")) c.app_id = String(*v);
  if (auto v = has("display_name")) c.display_name = String(*v);
  if (auto v = has("auto_start_market")) c.auto_start_market = NumberOrBool(*v);
  if (auto v = has("create_desktop_link")) c.create_desktop_link = NumberOrBool(*v);
  if (auto v = has("create_start_menu_link")) c.create_start_menu_link = NumberOrBool(*v);
  if (auto v = has("client_pseudo_protocol")) c.client_pseudo_protocol = String(*v);
  if (auto v = has("carousel_image_url")) c.carousel_image_url = StringArray(*v);
  if (auto v = has("install_mode")) c.install_mode = Number<std::int32_t>(*v);
  if (auto v = has("pullup_type")) c.pullup_type = Number<std::int32_t>(*v);
  if (auto v = has("app_pullup_type")) c.app_pullup_type = Number<std::int32_t>(*v);
  if (auto v = has("install_priority")) c.install_priority = Number<std::int32_t>(*v);
  // report_info keeps any JSON value exactly as given, with no type check.
  if (auto v = has("report_info")) c.report_info = *v;
}

json InstallConfigToJson(const InstallConfig& c) {
  json j = json::object();
  // Only nullopt is skipped; an engaged empty string or a zero is still written.
  auto put = [&](const char* key, const auto& field) {
    if (field) j[key] = *field;
  };
  put("channel_id", c.channel_id);
  put("build_id", c.build_id);
  put("source_trace", c.source_trace);
  put("version", c.version);
  put("client_type", c.client_type);
  put("veltris_main_version", c.veltris_main_version);
  put("ctrl_code", c.ctrl_code);
  put("app_type", c.app_type);
  put("app_id", c.app_id);
  put("display_name", c.display_name);
  put("auto_start_market", c.auto_start_market);
  put("create_desktop_link", c.create_desktop_link);
  put("create_start_menu_link", c.create_start_menu_link);
  put("client_pseudo_protocol", c.client_pseudo_protocol);
  put("carousel_image_url", c.carousel_image_url);
  put("install_mode", c.install_mode);
  put("pullup_type", c.pullup_type);
  put("app_pullup_type", c.app_pullup_type);
  put("install_priority", c.install_priority);
  // auto_authorize has no put call, so it never appears in the output.
  put("report_info", c.report_info);
  return j;
}
