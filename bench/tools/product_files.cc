// product_files: the files of a made-up product, for the benches that pack,
// download and unpack one. Random bytes would not do: LZMA stores them as
// they are, and unpacking them costs a copy, whatever the dictionary. A
// product's files are mostly programs and text, which take real work to
// pack and unpack, beside media that is compressed already.
//
//   product_files FOLDER MIB [SEED]
//
// Writes about MIB MiB of files under FOLDER, the same bytes for the same
// MIB and SEED on every machine (SEED is any text, e.g. the component's
// name). By bytes, a third each:
//  - bin/*.dll: program-like: x86-64 functions (prologues, moves through
//    the stack and registers, calls and jumps with 32-bit displacements to
//    other functions, conditional branches, padding), then read-only data
//    (pointer tables, strings);
//  - data/*.json, *.xml, *.lua: text-like: lines of a few formats over a
//    vocabulary of made-up words of skewed frequency, with numbers;
//  - res/*.pak: compressed-like: bytes of no pattern behind a short header,
//    as images, sound and packed resources.
// File sizes are spread from 16 KiB to 8 MiB (even in their logarithm).
// Prints one line: the number of files and the bytes of each kind.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// xoshiro256** seeded through splitmix64: the same numbers everywhere.
class Random {
 public:
  explicit Random(std::uint64_t seed) {
    for (auto& s : s_) {
      seed += 0x9E3779B97F4A7C15ULL;
      std::uint64_t z = seed;
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
      s = z ^ (z >> 31);
    }
  }
  std::uint64_t Next() {
    const std::uint64_t result = Rotl(s_[1] * 5, 7) * 9;
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = Rotl(s_[3], 45);
    return result;
  }
  // 0 <= n < bound
  std::uint32_t Below(std::uint32_t bound) {
    return static_cast<std::uint32_t>((static_cast<unsigned __int128>(Next()) * bound) >> 64);
  }
  double Unit() { return static_cast<double>(Next() >> 11) * (1.0 / 9007199254740992.0); }
  bool Chance(double p) { return Unit() < p; }
  // A rank in [0, n) of skewed frequency: rank r about as often as 1/(r+1).
  std::uint32_t Skewed(std::uint32_t n) {
    const double r = std::exp(Unit() * std::log(static_cast<double>(n) + 1.0)) - 1.0;
    return std::min<std::uint32_t>(n - 1, static_cast<std::uint32_t>(r));
  }

 private:
  static std::uint64_t Rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  std::uint64_t s_[4];
};

std::uint64_t HashText(const std::string& text) {
  std::uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ULL;
  return h;
}

using Bytes = std::string;

void Put32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void Put64(Bytes& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void Put(Bytes& out, std::initializer_list<int> bytes) {
  for (int b : bytes) out.push_back(static_cast<char>(b));
}

// Made-up words of skewed frequency, shared by the text and the programs'
// strings.
class Words {
 public:
  explicit Words(Random& random) {
    static const char* const kOnsets[] = {"b", "c", "d", "f", "g", "h", "k", "l", "m", "n", "p", "r", "s", "t",
                                          "v", "w", "st", "tr", "pl", "gr", "ch", "sh", "th", "br"};
    static const char* const kVowels[] = {"a", "e", "i", "o", "u", "ea", "ou", "ai", "y"};
    static const char* const kCodas[] = {"", "", "", "n", "r", "s", "t", "l", "nd", "ng", "st", "ck"};
    words_.reserve(kCount);
    for (std::uint32_t i = 0; i < kCount; ++i) {
      std::string w;
      const std::uint32_t syllables = 1 + random.Below(i < 200 ? 2 : 4);
      for (std::uint32_t s = 0; s < syllables; ++s) {
        w += kOnsets[random.Below(std::size(kOnsets))];
        w += kVowels[random.Below(std::size(kVowels))];
        w += kCodas[random.Below(std::size(kCodas))];
      }
      words_.push_back(std::move(w));
    }
  }
  const std::string& Pick(Random& random) const { return words_[random.Skewed(kCount)]; }

 private:
  static constexpr std::uint32_t kCount = 12000;
  std::vector<std::string> words_;
};

// ---- program-like ----

// A register number 0..15, the low ones far more often, as compilers use them.
constexpr double kIdiomShare = 0.2;

int Reg(Random& r) {
  static const int kRegs[] = {0, 0, 0, 1, 1, 1, 2, 2, 3, 3, 6, 7, 8, 8, 9, 3, 5, 4, 10, 11, 12, 13, 14, 15};
  return kRegs[r.Below(std::size(kRegs))];
}
int Rex(int reg, int rm) { return 0x48 | ((reg >> 3) << 2) | (rm >> 3); }
int ModRm(int mod, int reg, int rm) { return (mod << 6) | ((reg & 7) << 3) | (rm & 7); }
// A stack or structure offset: small multiples of 8, the first ones most.
int Disp8(Random& r) { return static_cast<int>(8 * r.Skewed(16)); }

void Instruction(Bytes& out, Random& r, std::uint64_t here, const std::vector<std::uint64_t>& functions,
                 std::uint64_t data_at, std::uint64_t imports_at, std::size_t function_start) {
  const std::uint32_t kind = r.Skewed(18);
  const int a = Reg(r), b = Reg(r);
  switch (kind) {
    case 0:  // mov r64, [r64+disp8]
      Put(out, {Rex(a, b), 0x8B, ModRm(1, a, b == 4 ? 5 : b), Disp8(r)});
      break;
    case 1:  // mov [rsp+disp8], r64
      Put(out, {Rex(a, 4), 0x89, ModRm(1, a, 4), 0x24, Disp8(r) + 0x20});
      break;
    case 2:  // call rel32 to another function, the popular ones more often
      if (!functions.empty()) {
        const std::uint64_t target = functions[functions.size() - 1 - r.Skewed(functions.size())];
        Put(out, {0xE8});
        Put32(out, static_cast<std::uint32_t>(target - (here + 5)));
      } else {
        Put(out, {0x33, 0xC0});
      }
      break;
    case 3:  // mov r64, r64
      Put(out, {Rex(a, b), 0x8B, ModRm(3, a, b)});
      break;
    case 4: {  // test eax, eax / cmp r32, imm8; jcc rel8
      if (r.Chance(0.5)) {
        Put(out, {0x85, ModRm(3, a & 7, a & 7)});
      } else {
        Put(out, {0x83, ModRm(3, 7, a & 7), static_cast<int>(r.Skewed(32))});
      }
      Put(out, {0x74 + static_cast<int>(r.Below(2)), 4 + static_cast<int>(r.Below(60))});
      break;
    }
    case 5:  // lea r64, [rip+rel32] into the read-only data
      Put(out, {Rex(a, 0), 0x8D, ModRm(0, a, 5)});
      Put32(out, static_cast<std::uint32_t>(data_at + 16 * r.Below(1 << 14) - (here + 7)));
      break;
    case 6:  // mov r32, imm32 (small constants)
      Put(out, {0xB8 + (a & 7)});
      Put32(out, r.Chance(0.6) ? r.Skewed(256) : r.Below(1 << 16));
      break;
    case 7:  // xor eax, eax
      Put(out, {0x33, ModRm(3, a & 7, a & 7)});
      break;
    case 8:  // call [rip+rel32]: an imported function
      Put(out, {0xFF, 0x15});
      Put32(out, static_cast<std::uint32_t>(imports_at + 8 * r.Skewed(300) - (here + 6)));
      break;
    case 9:  // jmp / jcc rel32 back into the function
      Put(out, {0x0F, 0x84 + static_cast<int>(r.Below(4))});
      Put32(out, static_cast<std::uint32_t>(function_start + r.Below(64) - (here + 6)));
      break;
    case 10:  // add/sub r64, imm8
      Put(out, {Rex(0, a), 0x83, ModRm(3, r.Chance(0.5) ? 0 : 5, a), 8 * static_cast<int>(r.Skewed(8))});
      break;
    case 11:  // movss/movsd xmm, [r64+disp8]
      Put(out, {r.Chance(0.5) ? 0xF3 : 0xF2, 0x0F, 0x10, ModRm(1, a & 7, b == 4 ? 5 : b & 7), Disp8(r)});
      break;
    case 12:  // mov dword [r64+disp8], imm32
      Put(out, {0xC7, ModRm(1, 0, b == 4 ? 5 : b & 7), Disp8(r)});
      Put32(out, r.Skewed(64));
      break;
    case 13:  // movzx r32, byte [r64+disp8]
      Put(out, {0x0F, 0xB6, ModRm(1, a & 7, b == 4 ? 5 : b & 7), Disp8(r)});
      break;
    case 14:  // lea r64, [r64+r64*8+disp8]
      Put(out, {Rex(a, 0), 0x8D, ModRm(1, a, 4), (3 << 6) | ((b & 7) << 3) | (a & 7), Disp8(r)});
      break;
    case 15:  // inc r64 / shl r64, imm8
      if (r.Chance(0.5)) {
        Put(out, {Rex(0, a), 0xFF, ModRm(3, 0, a)});
      } else {
        Put(out, {Rex(0, a), 0xC1, ModRm(3, 4, a), 1 + static_cast<int>(r.Below(6))});
      }
      break;
    default:  // cmp r64, r64 / setcc
      Put(out, {Rex(a, b), 0x3B, ModRm(3, a, b), 0x0F, 0x94 + static_cast<int>(r.Below(4)), 0xC0 + (a & 3)});
      break;
  }
}

// Sequences that compilers emit over and over (argument set-up, checks,
// inlined helpers): made once, then copied where they recur.
std::vector<Bytes> Idioms(Random& r) {
  std::vector<Bytes> idioms(4000);
  const std::vector<std::uint64_t> none;
  for (auto& idiom : idioms) {
    const std::uint32_t n = 2 + r.Below(6);
    for (std::uint32_t i = 0; i < n; ++i) {
      // Without calls and jumps: their displacements differ at every place.
      Bytes one;
      do {
        one.clear();
        Instruction(one, r, 0, none, 0, 0, 0);
      } while (one[0] == static_cast<char>(0xE8) || one[0] == static_cast<char>(0xFF) ||
               (one.size() > 1 && one[0] == 0x0F && one[1] >= static_cast<char>(0x84) &&
                one[1] <= static_cast<char>(0x87)) ||
               (one.size() > 2 && one[1] == static_cast<char>(0x8D) && (one[2] & 0xC7) == 5));
      idiom += one;
    }
  }
  return idioms;
}

void Function(Bytes& out, Random& r, std::vector<std::uint64_t>& functions, const std::vector<Bytes>& idioms,
              std::uint64_t data_at, std::uint64_t imports_at) {
  const std::size_t start = out.size();
  functions.push_back(start);
  const int saved = static_cast<int>(r.Below(4));
  static const int kSaved[] = {0x53, 0x56, 0x57, 0x55};
  for (int i = 0; i < saved; ++i) Put(out, {kSaved[i]});
  Put(out, {0x48, 0x83, 0xEC, 0x28 + 0x10 * static_cast<int>(r.Skewed(6))});
  const std::uint32_t count = 4 + r.Skewed(120) + r.Below(12);
  for (std::uint32_t i = 0; i < count; ++i) {
    if (r.Chance(kIdiomShare)) {
      out += idioms[r.Skewed(idioms.size())];
    } else {
      Instruction(out, r, out.size(), functions, data_at, imports_at, start);
    }
  }
  Put(out, {0x48, 0x83, 0xC4, 0x28});
  for (int i = saved - 1; i >= 0; --i) Put(out, {kSaved[i]});
  Put(out, {0xC3});
  while (out.size() % 16 != 0) out.push_back(static_cast<char>(0xCC));
}

Bytes ProgramLike(Random& r, const Words& words, const std::vector<Bytes>& idioms, std::size_t size) {
  Bytes out;
  out.reserve(size + 4096);
  const std::size_t code = size * 4 / 5;
  const std::uint64_t data_at = code + 4096;
  const std::uint64_t imports_at = size - 4096;
  std::vector<std::uint64_t> functions;
  while (out.size() < code) Function(out, r, functions, idioms, data_at, imports_at);
  // Read-only data: tables of addresses in the module, names and messages.
  const std::uint64_t base = 0x180000000ULL;
  while (out.size() < size) {
    if (r.Chance(0.4)) {
      const std::uint32_t n = 4 + r.Below(40);
      for (std::uint32_t i = 0; i < n; ++i) Put64(out, base + functions[r.Below(functions.size())]);
    } else {
      std::string s = r.Chance(0.5) ? "?" : "";
      const std::uint32_t n = 1 + r.Below(6);
      for (std::uint32_t i = 0; i < n; ++i) {
        std::string w = words.Pick(r);
        if (r.Chance(0.6)) w[0] = static_cast<char>(w[0] - 'a' + 'A');
        s += w;
        s += s[0] == '?' ? "@" : " ";
      }
      out.append(s);
      out.push_back('\0');
      while (out.size() % 8 != 0) out.push_back('\0');
    }
  }
  out.resize(size);
  return out;
}

// ---- text-like ----

Bytes TextLike(Random& r, const Words& words, std::size_t size, int format) {
  Bytes out;
  out.reserve(size + 256);
  auto sentence = [&](std::uint32_t n) {
    std::string s;
    for (std::uint32_t i = 0; i < n; ++i) {
      if (i > 0) s += ' ';
      s += words.Pick(r);
    }
    return s;
  };
  auto number = [&]() {
    return r.Chance(0.5) ? std::to_string(r.Skewed(1000)) : std::to_string(r.Below(100000) / 100.0).substr(0, 6);
  };
  if (format == 0) out += "{\n";
  while (out.size() < size) {
    switch (format) {
      case 0:
        out += "  \"" + words.Pick(r) + "_" + words.Pick(r) + "_" + std::to_string(r.Below(500)) + "\": \"" +
               sentence(3 + r.Below(14)) + ".\",\n";
        break;
      case 1:
        out += "  <item id=\"" + std::to_string(r.Below(20000)) + "\" name=\"" + words.Pick(r) + "\" kind=\"" +
               words.Pick(r) + "\" value=\"" + number() + "\">" + sentence(1 + r.Below(8)) + "</item>\n";
        break;
      default:
        out += std::string(2 * r.Skewed(4), ' ') + "local " + words.Pick(r) + " = " + words.Pick(r) + "." +
               words.Pick(r) + "(" + words.Pick(r) + ", " + number() + ")  -- " + sentence(2 + r.Below(6)) + "\n";
        break;
    }
  }
  out.resize(size);
  return out;
}

// ---- compressed-like ----

Bytes CompressedLike(Random& r, std::size_t size) {
  Bytes out = "PAK\x01";
  Put32(out, static_cast<std::uint32_t>(size));
  out.reserve(size + 8);
  while (out.size() < size) Put64(out, r.Next());
  out.resize(size);
  return out;
}

int Usage() {
  std::fprintf(stderr, "usage: product_files FOLDER MIB [SEED]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) return Usage();
  const fs::path folder = argv[1];
  char* end = nullptr;
  const double mib = std::strtod(argv[2], &end);
  if (end == argv[2] || *end != '\0' || mib < 0) return Usage();
  Random random(HashText(argc == 4 ? argv[3] : "product"));
  const Words words(random);
  const std::vector<Bytes> idioms = Idioms(random);
  const std::uint64_t total = static_cast<std::uint64_t>(mib * 1048576.0);
  std::uint64_t written[3] = {0, 0, 0};
  std::uint64_t files = 0;
  static const char* const kDirs[] = {"bin", "data", "res"};
  static const char* const kText[] = {".json", ".xml", ".lua"};
  std::error_code ec;
  for (const char* dir : kDirs) fs::create_directories(folder / dir, ec);
  std::uint64_t done = 0;
  while (done < total) {
    // The kind furthest behind its third goes next, so the shares hold at
    // any size.
    int kind = 0;
    for (int k = 1; k < 3; ++k) {
      if (written[k] < written[kind]) kind = k;
    }
    std::uint64_t size = static_cast<std::uint64_t>(std::exp(std::log(16384.0) + random.Unit() * std::log(512.0)));
    const std::uint64_t share = kind == 2 ? total - total / 3 * 2 : total / 3;
    size = std::min<std::uint64_t>({size, std::max<std::uint64_t>(share - std::min(share, written[kind]), 4096),
                                    total - done});
    const std::string name = words.Pick(random) + "_" + std::to_string(files);
    Bytes bytes;
    fs::path path;
    if (kind == 0) {
      bytes = ProgramLike(random, words, idioms, size);
      path = folder / "bin" / (name + ".dll");
    } else if (kind == 1) {
      const int format = static_cast<int>(random.Below(3));
      bytes = TextLike(random, words, size, format);
      path = folder / "data" / (name + kText[format]);
    } else {
      bytes = CompressedLike(random, size);
      path = folder / "res" / (name + ".pak");
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
      std::fprintf(stderr, "product_files: cannot write %s\n", path.c_str());
      return 1;
    }
    written[kind] += size;
    done += size;
    ++files;
  }
  std::printf("%llu files: program-like %llu, text-like %llu, compressed-like %llu bytes\n",
              static_cast<unsigned long long>(files), static_cast<unsigned long long>(written[0]),
              static_cast<unsigned long long>(written[1]), static_cast<unsigned long long>(written[2]));
  return 0;
}
