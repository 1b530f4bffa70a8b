// Runs a command hidden and collects what it prints; the mainboard maker
// from WMIC.
#pragma once

#include <string>

// The command's standard output and error (text up to each chunk's first
// zero byte). `application` is the program that runs, by its full path
// (the command line is passed as given), once the door let it through
// (common/process/trusted_start.h); without it nothing is searched for or
// started. Empty when it cannot start.
std::string RunCommandCaptureOutput(const std::string& command_line, const char* application = nullptr);

// Runs System32's WMIC for the mainboard maker and keeps the cleaned answer
// in the process-wide maker text.
void QueryBoardManufacturer();
// Removes "Manufacturer" from the maker text.
void StripManufacturerWord();
// The process-wide mainboard maker text.
std::string BoardManufacturer();

// A copy of the text with every occurrence of `part` removed.
std::string RemoveAll(const std::string& text, const std::string& part);
