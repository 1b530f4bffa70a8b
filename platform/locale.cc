/*
 * Answers GetLocaleInfoW's two ISO name queries by splitting machine.json's locale at its first
 * dash or underscore; the LCID argument is ignored.
 */
#include "platform/locale.h"

#include <string>

#include "platform/machine.h"
#include "platform/text.h"
#include "platform/win_error.h"

namespace platform {

int GetLocaleInfoW(LCID /*locale*/, LCTYPE type, wchar_t* data, int size) {
  const std::wstring locale = Utf8ToWide(MachineSetting<std::string>("windows/locale", "en-US"));
  const std::size_t dash = locale.find_first_of(L"-_");
  std::wstring part;
  if (type == LOCALE_SISO639LANGNAME) {
    // With no separator, dash is npos and the whole locale is the language, so "zh" yields "zh".
    part = locale.substr(0, dash);
  } else if (type == LOCALE_SISO3166CTRYNAME) {
    part = dash == std::wstring::npos ? std::wstring() : locale.substr(dash + 1);
  } else {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  if (part.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const int needed = static_cast<int>(part.size()) + 1;
  // A size of 0 only reports the needed size; "en" gives 3.
  if (size == 0) return needed;
  if (data == nullptr || size < needed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  part.copy(data, part.size());
  data[part.size()] = L'\0';
  return needed;
}

}  // namespace platform
