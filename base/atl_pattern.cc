#include "base/atl_pattern.h"

#include <cwctype>

struct AtlPattern::Instruction {
  enum Op { kChar, kAny, kClass, kSplit, kJump, kSave, kBegin, kEnd, kMatch };
  Op op = kMatch;
  wchar_t ch = 0;
  // kClass: inclusive ranges, and whether the class is the complement.
  std::vector<std::pair<wchar_t, wchar_t>> ranges;
  bool negated = false;
  // kSplit: both targets, the first preferred; kJump: x.
  std::size_t x = 0;
  std::size_t y = 0;
  // kSave: the slot (2 * group for its start, + 1 for its end).
  std::size_t slot = 0;
};

namespace {

using Instruction = AtlPattern::Instruction;
using Program = std::vector<Instruction>;

// A recursive-descent compiler over the pattern. Nesting depth is bounded so
// that a pattern (never outside text here) cannot exhaust the stack either.
class Compiler {
 public:
  explicit Compiler(std::wstring_view pattern) : p_(pattern) {}

  bool Run(Program* program, std::size_t* groups) {
    // Slot 0 and 1: the whole match.
    Emit(Save(0));
    if (!Alternatives(0)) return false;
    if (pos_ != p_.size()) return false;  // a closing bracket without its opening one
    Emit(Save(1));
    Instruction match;
    match.op = Instruction::kMatch;
    Emit(match);
    *program = std::move(code_);
    *groups = groups_;
    return true;
  }

 private:
  static constexpr int kMaxDepth = 64;

  static Instruction Save(std::size_t slot) {
    Instruction i;
    i.op = Instruction::kSave;
    i.slot = slot;
    return i;
  }

  std::size_t Emit(Instruction i) {
    code_.push_back(std::move(i));
    return code_.size() - 1;
  }

  bool AtEnd() const { return pos_ >= p_.size(); }
  wchar_t Peek() const { return p_[pos_]; }

  // alternatives := sequence ('|' sequence)*
  bool Alternatives(int depth) {
    if (depth > kMaxDepth) return false;
    std::size_t start = code_.size();
    if (!Sequence(depth)) return false;
    while (!AtEnd() && Peek() == L'|') {
      ++pos_;
      // Split(first, second) in front of what was compiled; the first
      // alternative ends with a jump past the second.
      Instruction split;
      split.op = Instruction::kSplit;
      code_.insert(code_.begin() + static_cast<std::ptrdiff_t>(start), split);
      Shift(start + 1, 1);
      Instruction jump;
      jump.op = Instruction::kJump;
      std::size_t jump_at = Emit(jump);
      std::size_t second = code_.size();
      if (!Sequence(depth)) return false;
      code_[start].x = start + 1;
      code_[start].y = second;
      code_[jump_at].x = code_.size();
    }
    return true;
  }

  // Moves the targets of instructions from `from` on by `by` places, after
  // `by` instructions were inserted before `from`.
  void Shift(std::size_t from, std::size_t by) {
    for (std::size_t i = from; i < code_.size(); ++i) {
      Instruction& ins = code_[i];
      if (ins.op == Instruction::kSplit) {
        if (ins.x >= from - by) ins.x += by;
        if (ins.y >= from - by) ins.y += by;
      } else if (ins.op == Instruction::kJump) {
        if (ins.x >= from - by) ins.x += by;
      }
    }
  }

  // sequence := (atom repetition?)*
  bool Sequence(int depth) {
    while (!AtEnd() && Peek() != L'|' && Peek() != L')' && Peek() != L'}') {
      std::size_t start = code_.size();
      if (!Atom(depth)) return false;
      if (!Repetition(start)) return false;
    }
    return true;
  }

  bool Repetition(std::size_t start) {
    if (AtEnd()) return true;
    wchar_t q = Peek();
    if (q != L'*' && q != L'+' && q != L'?') return true;
    ++pos_;
    bool lazy = !AtEnd() && Peek() == L'?';
    if (lazy) ++pos_;
    if (!AtEnd() && (Peek() == L'*' || Peek() == L'+')) return false;  // a repetition of a repetition
    const std::size_t body_end = code_.size();
    if (body_end == start) return false;
    Instruction split;
    split.op = Instruction::kSplit;
    if (q == L'+') {
      // body; split(body, next)
      std::size_t at = Emit(split);
      code_[at].x = lazy ? at + 1 : start;
      code_[at].y = lazy ? start : at + 1;
      return true;
    }
    // '*': split(body, next); body; jump split.  '?': split(body, next); body.
    code_.insert(code_.begin() + static_cast<std::ptrdiff_t>(start), split);
    Shift(start + 1, 1);
    if (q == L'*') {
      Instruction jump;
      jump.op = Instruction::kJump;
      jump.x = start;
      Emit(jump);
    }
    const std::size_t next = code_.size();
    code_[start].x = lazy ? next : start + 1;
    code_[start].y = lazy ? start + 1 : next;
    return true;
  }

  bool Atom(int depth) {
    wchar_t c = Peek();
    ++pos_;
    switch (c) {
      case L'(': {
        if (!Alternatives(depth + 1) || AtEnd() || Peek() != L')') return false;
        ++pos_;
        return true;
      }
      case L'{': {
        std::size_t group = ++groups_;
        Emit(Save(2 * group));
        if (!Alternatives(depth + 1) || AtEnd() || Peek() != L'}') return false;
        ++pos_;
        Emit(Save(2 * group + 1));
        return true;
      }
      case L')':
      case L'}':
      case L'*':
      case L'+':
      case L'?':
        return false;
      case L'.': {
        Instruction i;
        i.op = Instruction::kAny;
        Emit(i);
        return true;
      }
      case L'^': {
        Instruction i;
        i.op = Instruction::kBegin;
        Emit(i);
        return true;
      }
      case L'$': {
        Instruction i;
        i.op = Instruction::kEnd;
        Emit(i);
        return true;
      }
      case L'[':
        return Class();
      case L'\\': {
        if (AtEnd()) return false;
        Instruction i;
        if (!Escape(Peek(), &i)) return false;
        ++pos_;
        Emit(i);
        return true;
      }
      default: {
        Instruction i;
        i.op = Instruction::kChar;
        i.ch = c;
        Emit(i);
        return true;
      }
    }
  }

  static bool Escape(wchar_t e, Instruction* i) {
    if (e == L'b') {
      i->op = Instruction::kClass;
      i->ranges = {{L' ', L' '}, {L'\t', L'\t'}};
    } else if (e == L'd') {
      i->op = Instruction::kClass;
      i->ranges = {{L'0', L'9'}};
    } else {
      i->op = Instruction::kChar;
      i->ch = e;
    }
    return true;
  }

  bool Class() {
    Instruction i;
    i.op = Instruction::kClass;
    if (!AtEnd() && Peek() == L'^') {
      i.negated = true;
      ++pos_;
    }
    bool first = true;
    for (;;) {
      if (AtEnd()) return false;
      wchar_t c = Peek();
      if (c == L']' && !first) {
        ++pos_;
        break;
      }
      first = false;
      ++pos_;
      if (c == L'\\') {
        if (AtEnd()) return false;
        wchar_t e = Peek();
        ++pos_;
        if (e == L'b') {
          i.ranges.push_back({L' ', L' '});
          i.ranges.push_back({L'\t', L'\t'});
          continue;
        }
        if (e == L'd') {
          i.ranges.push_back({L'0', L'9'});
          continue;
        }
        c = e;
      }
      wchar_t last = c;
      if (pos_ + 1 < p_.size() && Peek() == L'-' && p_[pos_ + 1] != L']') {
        ++pos_;
        last = Peek();
        ++pos_;
        if (last == L'\\') {
          if (AtEnd()) return false;
          last = Peek();
          ++pos_;
        }
        if (last < c) return false;
      }
      i.ranges.push_back({c, last});
    }
    Emit(std::move(i));
    return true;
  }

  std::wstring_view p_;
  std::size_t pos_ = 0;
  std::size_t groups_ = 0;
  Program code_;
};

wchar_t Fold(wchar_t c) { return static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c))); }

bool ClassHas(const Instruction& ins, wchar_t c, bool ignore_case) {
  auto in = [&ins](wchar_t ch) {
    for (const auto& [lo, hi] : ins.ranges) {
      if (ch >= lo && ch <= hi) return true;
    }
    return false;
  };
  bool hit = in(c);
  if (!hit && ignore_case) {
    hit = in(Fold(c)) || in(static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c))));
  }
  return hit != ins.negated;
}

struct Thread {
  std::size_t pc;
  std::vector<std::size_t> slots;
};

constexpr std::size_t kUnset = static_cast<std::size_t>(-1);

}  // namespace

std::optional<AtlPattern> AtlPattern::Compile(std::wstring_view pattern, bool ignore_case) {
  if (pattern.empty()) return std::nullopt;
  Compiler compiler(pattern);
  auto program = std::make_shared<Program>();
  AtlPattern out;
  if (!compiler.Run(program.get(), &out.groups_)) return std::nullopt;
  out.program_ = std::move(program);
  out.ignore_case_ = ignore_case;
  return out;
}

std::optional<AtlPattern::Match> AtlPattern::Search(std::wstring_view text, std::size_t from) const {
  if (!program_ || from > text.size()) return std::nullopt;
  const Program& code = *program_;
  const std::size_t nslots = 2 * (groups_ + 1);
  std::vector<Thread> current, next;
  // The step at which each instruction was last added: a thread reaching an
  // instruction another thread of higher priority reached at the same step
  // can only repeat what that one does, and is dropped.
  std::vector<std::size_t> seen(code.size(), kUnset);
  std::optional<std::vector<std::size_t>> matched;

  // Follows the instructions that take no character from `pc`, in priority
  // order, adding the threads that wait for one to `list`.
  auto add = [&](std::vector<Thread>& list, std::size_t start_pc, std::vector<std::size_t> slots, std::size_t at,
                 std::size_t step) {
    std::vector<Thread> stack;
    stack.push_back(Thread{start_pc, std::move(slots)});
    while (!stack.empty()) {
      Thread t = std::move(stack.back());
      stack.pop_back();
      if (seen[t.pc] == step) continue;
      seen[t.pc] = step;
      const Instruction& ins = code[t.pc];
      switch (ins.op) {
        case Instruction::kJump:
          stack.push_back(Thread{ins.x, std::move(t.slots)});
          break;
        case Instruction::kSplit:
          // The preferred branch goes on top, so it is followed first.
          stack.push_back(Thread{ins.y, t.slots});
          stack.push_back(Thread{ins.x, std::move(t.slots)});
          break;
        case Instruction::kSave:
          t.slots[ins.slot] = at;
          stack.push_back(Thread{t.pc + 1, std::move(t.slots)});
          break;
        case Instruction::kBegin:
          if (at == 0) stack.push_back(Thread{t.pc + 1, std::move(t.slots)});
          break;
        case Instruction::kEnd:
          if (at == text.size()) stack.push_back(Thread{t.pc + 1, std::move(t.slots)});
          break;
        default:
          list.push_back(std::move(t));
          break;
      }
    }
  };

  std::size_t step = 0;
  for (std::size_t at = from;; ++at) {
    // A new start, of lower priority than every thread already running,
    // while nothing has matched yet.
    if (!matched) add(current, 0, std::vector<std::size_t>(nslots, kUnset), at, step);
    if (current.empty()) break;
    ++step;
    next.clear();
    const bool have_char = at < text.size();
    const wchar_t c = have_char ? text[at] : L'\0';
    for (std::size_t i = 0; i < current.size(); ++i) {
      Thread& t = current[i];
      const Instruction& ins = code[t.pc];
      bool advance = false;
      switch (ins.op) {
        case Instruction::kMatch:
          // Threads after this one have lower priority: they are cut.
          matched = std::move(t.slots);
          i = current.size();
          continue;
        case Instruction::kChar:
          advance = have_char && (ins.ch == c || (ignore_case_ && Fold(ins.ch) == Fold(c)));
          break;
        case Instruction::kAny:
          advance = have_char;
          break;
        case Instruction::kClass:
          advance = have_char && ClassHas(ins, c, ignore_case_);
          break;
        default:
          break;
      }
      if (advance) add(next, t.pc + 1, std::move(t.slots), at + 1, step);
    }
    std::swap(current, next);
    // Past the end nothing advances: the threads at the last character have
    // had their turn.
    if (!have_char) break;
  }
  if (!matched) return std::nullopt;
  Match m;
  m.begin = (*matched)[0];
  m.end = (*matched)[1];
  for (std::size_t g = 1; g <= groups_; ++g) {
    std::size_t b = (*matched)[2 * g], e = (*matched)[2 * g + 1];
    if (b != kUnset && e != kUnset && b <= e) {
      m.groups.emplace_back(std::make_pair(b, e));
    } else {
      m.groups.emplace_back(std::nullopt);
    }
  }
  return m;
}
