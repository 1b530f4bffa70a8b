// A pattern matcher in the syntax of ATL's regular expressions, run as a
// Thompson machine: every search takes time proportional to the text's length
// times the pattern's, and no stack that grows with the text, so any outside
// text may be searched.
//
// Syntax: literal characters; "." any character; "[...]" a class with
// ranges and "^" for its complement; "{...}" a capture group (numbered from
// 1 by its opening brace); "(...)" a group that captures nothing; "|"
// alternatives; "*", "+" and "?" repetitions, each made non-greedy by a
// following "?"; "^" and "$" the start and end of the text; "\b" a blank
// (space or tab), "\d" a digit, any other escaped character itself.
// Matching may ignore the case of letters.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class AtlPattern {
 public:
  // Nothing when the pattern does not parse (unbalanced brackets or
  // braces, a repetition of nothing, an escape at the end).
  static std::optional<AtlPattern> Compile(std::wstring_view pattern, bool ignore_case);

  struct Match {
    std::size_t begin = 0;
    std::size_t end = 0;
    // Per capture group: [begin, end) or nothing when it took no part.
    std::vector<std::optional<std::pair<std::size_t, std::size_t>>> groups;
  };

  // The leftmost match that starts at `from` or later (among matches that
  // start at one place, the one the pattern prefers: greedy repetitions as
  // long, non-greedy ones as short, earlier alternatives first).
  std::optional<Match> Search(std::wstring_view text, std::size_t from = 0) const;

  std::size_t group_count() const { return groups_; }

  struct Instruction;

 private:
  AtlPattern() = default;
  std::shared_ptr<const std::vector<Instruction>> program_;
  std::size_t groups_ = 0;
  bool ignore_case_ = false;
};
