/*
 * Reads the ISO language and country names of the user default locale through GetLocaleInfoW,
 * putting "DEFAULT_VALUE" in place of any part the call cannot supply.
 */
#include "common/system/user_locale.h"

#include "platform/locale.h"

namespace {

std::wstring LocaleText(LCTYPE type) {
  wchar_t buffer[85] = {};
  if (platform::GetLocaleInfoW(LOCALE_USER_DEFAULT, type, buffer, 85) == 0) return L"DEFAULT_VALUE";
  return buffer;
}

}  // namespace

std::wstring GetUserCountryCode() { return LocaleText(LOCALE_SISO3166CTRYNAME); }

std::wstring GetUserLocaleName() { return LocaleText(LOCALE_SISO639LANGNAME) + L"-" + GetUserCountryCode(); }
