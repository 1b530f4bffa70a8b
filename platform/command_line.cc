/*
 * Splits and rebuilds Windows command lines and supplies the process's own. SplitCommandLine
 * handles the program name with a simpler rule, then walks the rest character by character,
 * counting pending backslashes and quotes. CommandLineToArgvW packs the result into one malloc
 * block that LocalFree frees. QuoteArgument and BuildCommandLine produce text that
 * SplitCommandLine splits back into the same arguments. Own builds the command line once, from the
 * layer's environment value or from /proc/self/cmdline, keeping wide and ANSI copies for the two
 * getters.
 */
#include "platform/command_line.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/module.h"
#include "platform/process_env.h"
#include "platform/text.h"
#include "platform/win_error.h"

namespace platform {
namespace {

bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t'; }

}  // namespace

std::vector<std::wstring> SplitCommandLine(std::wstring_view line) {
  std::vector<std::wstring> args;
  // An empty line yields one argument, the own image path, never an empty list.
  if (line.empty()) {
    args.push_back(OwnImagePath());
    return args;
  }
  size_t i = 0;
  const size_t n = line.size();
  // The program name: up to the next quote when quoted, else up to a blank.
  std::wstring program;
  // A quote opens the name and the next quote closes it, with no escaping; an unclosed quote takes
  // the rest of the line.
  if (line[0] == L'"') {
    ++i;
    while (i < n && line[i] != L'"') program.push_back(line[i++]);
    if (i < n) ++i;  // the closing quote
  } else {
    while (i < n && !IsBlank(line[i])) program.push_back(line[i++]);
  }
  args.push_back(std::move(program));
  while (i < n && IsBlank(line[i])) ++i;

  // The other arguments. `quotes` counts the quotes of the current run: odd
  // while inside a quoted part; a third quote in a row is a literal one.
  while (i < n) {
    std::wstring arg;
    int quotes = 0;
    size_t backslashes = 0;
    // Blanks end an argument only outside quotes, so "a b" stays one argument.
    while (i < n && !(IsBlank(line[i]) && quotes == 0)) {
      wchar_t c = line[i];
      if (c == L'\\') {
        arg.push_back(c);
        ++backslashes;
        ++i;
        continue;
      }
      if (c == L'"') {
        // Backslashes were pushed as they were seen; before a quote, an even run is halved and the
        // quote toggles quoting, so two backslashes and a quote leave one backslash and open a
        // quoted part.
        if (backslashes % 2 == 0) {
          arg.resize(arg.size() - backslashes / 2);
          ++quotes;
        } else {
          // An odd run drops half of it, rounded down, plus the escaping one: three backslashes
          // and a quote give one backslash and a literal quote.
          arg.resize(arg.size() - backslashes / 2 - 1);
          arg.push_back(L'"');
        }
        backslashes = 0;
        ++i;
        // Consecutive quotes are counted: in "a""b" the opening quote makes quotes 1, the next two
        // make 2 and 3, and the third pushes a literal quote and resets to 0, giving a"b.
        while (i < n && line[i] == L'"') {
          if (++quotes == 3) {
            arg.push_back(L'"');
            quotes = 0;
          }
          ++i;
        }
        // Exactly two means a quoted part just closed, so blanks split arguments again.
        if (quotes == 2) quotes = 0;
        continue;
      }
      arg.push_back(c);
      backslashes = 0;
      ++i;
    }
    args.push_back(std::move(arg));
    while (i < n && IsBlank(line[i])) ++i;
  }
  return args;
}

wchar_t** CommandLineToArgvW(const wchar_t* command_line, int* argc) {
  if (argc == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // A null line is treated as empty, which gives the own path.
  auto args = SplitCommandLine(command_line ? std::wstring_view(command_line) : std::wstring_view());
  // One block: the pointer array followed by the texts, freed by LocalFree.
  size_t chars = 0;
  for (const auto& a : args) chars += a.size() + 1;
  // Pointer slots for each argument plus a null terminator, then the texts: args {p, xy} take 3
  // pointers and 5 wide characters.
  size_t bytes = (args.size() + 1) * sizeof(wchar_t*) + chars * sizeof(wchar_t);
  void* block = std::malloc(bytes);
  if (block == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  auto** table = static_cast<wchar_t**>(block);
  auto* text = reinterpret_cast<wchar_t*>(table + args.size() + 1);
  for (size_t k = 0; k < args.size(); ++k) {
    table[k] = text;
    std::memcpy(text, args[k].c_str(), (args[k].size() + 1) * sizeof(wchar_t));
    text += args[k].size() + 1;
  }
  // argv ends with a null entry, which argc does not count.
  table[args.size()] = nullptr;
  *argc = static_cast<int>(args.size());
  return table;
}

void* LocalFree(void* memory) {
  std::free(memory);
  return nullptr;
}

std::wstring QuoteArgument(std::wstring_view arg) {
  // An empty argument needs quotes so that it is not lost when the line is split.
  bool needs = arg.empty();
  for (wchar_t c : arg) {
    if (c == L' ' || c == L'\t' || c == L'\n' || c == L'\v' || c == L'"') needs = true;
  }
  if (!needs) return std::wstring(arg);
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      // Before a quote the run is doubled and one more backslash escapes the quote: a backslash
      // then a quote becomes three backslashes and a quote.
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  // Trailing backslashes are doubled so the closing quote stays a delimiter: x y followed by one
  // backslash ends with two backslashes before the closing quote.
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

std::wstring BuildCommandLine(const std::vector<std::wstring>& arguments) {
  std::wstring line;
  for (size_t k = 0; k < arguments.size(); ++k) {
    if (k == 0) {
      const std::wstring& program = arguments[0];
      // An empty name is quoted too, so the first argument is not lost.
      bool blank = program.empty() || program.find_first_of(L" \t") != std::wstring::npos;
      line += blank ? L"\"" + program + L"\"" : program;
    } else {
      line.push_back(L' ');
      line += QuoteArgument(arguments[k]);
    }
  }
  return line;
}

namespace {

struct OwnCommandLine {
  std::wstring wide;
  std::string ansi;
};

const OwnCommandLine& Own() {
  // Built once on first use and never deleted, so the returned c_str pointers stay valid for the
  // life of the process.
  static OwnCommandLine* own = [] {
    auto* o = new OwnCommandLine();
    if (auto given = LayerEnvironmentValue(kEnvCommandLine)) {
      o->wide = Utf8ToWide(*given);
    } else {
      std::vector<std::wstring> args{OwnImagePath()};
      std::ifstream in("/proc/self/cmdline", std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      std::string all = ss.str();
      size_t start = 0;
      bool first = true;
      while (start < all.size()) {
        size_t end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        // The host's first entry is skipped, and the Windows image path stands in its place.
        if (!first) args.push_back(Utf8ToWide(all.substr(start, end - start)));
        first = false;
        start = end + 1;
      }
      o->wide = BuildCommandLine(args);
    }
    // The ANSI copy is converted once from the wide one through the ANSI code page.
    o->ansi = WideToMultiByte(o->wide, CP_ACP);
    return o;
  }();
  return *own;
}

}  // namespace

const wchar_t* GetCommandLineW() { return Own().wide.c_str(); }
const char* GetCommandLineA() { return Own().ansi.c_str(); }

}  // namespace platform
