// What the machine's shell was asked to open (shell_journal.jsonl: one JSON
// object per ShellExecute, "file" naming what was opened), for tests that
// check which pages and programs a step opened.
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/temp_machine.h"

namespace testsupport {

// The journal's entries, oldest first; a line that is no JSON stands as a
// discarded value.
inline std::vector<nlohmann::json> ShellJournal(const TempMachine& machine) {
  std::vector<nlohmann::json> entries;
  std::ifstream in(machine.root() / "shell_journal.jsonl");
  for (std::string line; std::getline(in, line);) entries.push_back(nlohmann::json::parse(line, nullptr, false));
  return entries;
}

}  // namespace testsupport
