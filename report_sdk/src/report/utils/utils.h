// Utilities of the report SDK: folders and paths under the user's
// application data, the executable's name, UTF-8 checks and conversions of
// parameter values, the settings files, the log counter and time stamp of
// every event, and the log line of one request.
#pragma once

#include <map>
#include <memory>
#include <string>

class LumvarRequest;

namespace utils {

std::wstring AppDataFolder();
bool CreateFolderTree(std::wstring path);
bool CreateParentFolder(std::wstring path);
void AddTrailingBackslash(std::wstring& path);
void NormalizeSeparators(std::wstring& path);
std::wstring ExeFileName();

bool IsValidUtf8(const std::string& bytes);
// Valid UTF-8 stays; other text is read in the ANSI code page; what still
// is not valid becomes "Invalid UTF-8 String".
std::string EnsureUtf8(const std::string& text);
void MergeParams(std::map<std::string, std::string>& target, const std::map<std::string, std::string>& source,
                 bool ensure_utf8);
// `length` -1: up to the first NUL.
std::wstring Utf8ToWide(const char* text, int length = -1);
std::string WideToUtf8(const wchar_t* text, int length = -1);

// The two settings files, fixed at their first computation in the process.
std::wstring LumvarIniPath();
std::wstring VfIniPath();

std::wstring NextLogId();
std::wstring SeqTimeStamp();

void LogRequest(const char* status, const std::shared_ptr<LumvarRequest>& request);

}  // namespace utils
