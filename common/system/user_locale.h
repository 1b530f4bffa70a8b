// The user's locale in the forms the reports use.
#pragma once

#include <string>

// LOCALE_SISO3166CTRYNAME of the user default locale ("CN"), or "DEFAULT_VALUE".
std::wstring GetUserCountryCode();
// Language, "-", country ("zh-CN"); "DEFAULT_VALUE" for a part that is missing.
std::wstring GetUserLocaleName();
