// The tag-length codec: exact encodings, round trips of a table of values,
// and rejection of truncated and hostile input.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "report/tag_reader.h"
#include "report/tag_writer.h"

namespace {

// Each int is narrowed to one char, so byte values of 0x80 and above, and embedded zero bytes, can
// be written as plain numbers.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}

// The head byte holds the tag in its high nibble and the type in its low nibble. Zero needs no
// payload (type 12). Other values take the smallest signed width that holds them: 128 does not fit
// a signed byte, so it is written as type 1 with two big-endian bytes, 0x00 0x80. Tags up to 14
// fit the nibble; tag 15 writes 0xF0 and then the tag in a byte of its own.
TEST(TagCodec, IntegersUseTheSmallestType) {
  struct Case {
    std::int64_t value;
    std::uint8_t tag;
    std::string expected;
  } cases[] = {
      {0, 0, Bytes({0x0C})},
      {127, 0, Bytes({0x00, 0x7F})},
      {-1, 1, Bytes({0x10, 0xFF})},
      {128, 0, Bytes({0x01, 0x00, 0x80})},
      {32768, 0, Bytes({0x02, 0x00, 0x00, 0x80, 0x00})},
      {2147483648LL, 0, Bytes({0x03, 0, 0, 0, 0, 0x80, 0, 0, 0})},
      {5, 14, Bytes({0xE0, 0x05})},
      {5, 15, Bytes({0xF0, 0x0F, 0x05})},
  };
  // A fresh writer for each case keeps Bytes() down to that one field.
  for (const auto& c : cases) {
    TagWriter w;
    ASSERT_EQ(w.WriteInt64(c.value, c.tag), kTagOk);
    EXPECT_EQ(w.Bytes(), c.expected) << c.value << " tag " << int(c.tag);
  }
}

// 255 is the longest short string: head 0x06, a one-byte length, then the data. 256 switches to
// type 7 with a four-byte big-endian length. The empty list is its head, an element head of 0x00,
// and a zero count. The empty map is its head and a zero count.
TEST(TagCodec, StringsListsAndMapsHaveTheirLayouts) {
  TagWriter w;
  w.WriteString(std::string(255, 'a'), 0);
  EXPECT_EQ(w.Length(), 2u + 255u);
  EXPECT_EQ(static_cast<std::uint8_t>(w.Data()[0]), 0x06);
  TagWriter l;
  l.WriteString(std::string(256, 'a'), 0);
  EXPECT_EQ(l.Bytes().substr(0, 5), Bytes({0x07, 0, 0, 1, 0}));
  TagWriter e;
  e.WriteSimpleList("", 6);
  EXPECT_EQ(e.Bytes(), Bytes({0x6D, 0x00, 0x0C}));
  TagWriter m;
  m.WriteMap(TagMap(), 0);
  EXPECT_EQ(m.Bytes(), Bytes({0x08, 0x0C}));
}

// Tags rise by one for every field, so the reader must take the fields in the order they were
// written. The integer table sits on each width boundary. The strings cross the short/long
// boundary and hold an embedded NUL and a length past 16 bits.
TEST(TagCodec, RoundTripsATableOfValues) {
  const std::vector<std::int64_t> ints = {0,      1,      -1,         127,        -128,       128,
                                          -129,   32767,  -32768,     32768,      -32769,     2147483647,
                                          -2147483648LL,  2147483648LL, INT64_MIN, INT64_MAX};
  const std::vector<std::string> strings = {"", "x", std::string(255, 'b'), std::string(256, 'c'),
                                            std::string("nul\0inside", 10), std::string(70000, 'd')};
  TagWriter w;
  std::uint8_t tag = 0;
  for (auto v : ints) w.WriteInt64(v, tag++);
  for (const auto& s : strings) w.WriteString(s, tag++);
  TagMap map;
  map.Put("k1", "v1");
  // The second Put on the same key comes back as a separate entry, which is why three entries are
  // expected.
  map.Put("k1", "dup");
  map.Put("", std::string(300, 'z'));
  w.WriteMap(map, tag++);
  w.WriteSimpleList(std::string("\x00\x01\xFF", 3), tag++);
  w.WriteStruct([](TagWriter& inner) { return inner.WriteString("in struct", 0); });  // tag 0 struct: skipped

  TagReader r(w.Data(), w.Length());
  tag = 0;
  for (auto v : ints) {
    // Seeded with 42 so that a read that reports success without storing a value is caught.
    std::int64_t got = 42;
    ASSERT_EQ(r.ReadInt64(&got, tag++), kTagOk) << r.Error();
    EXPECT_EQ(got, v);
  }
  for (const auto& s : strings) {
    std::string got;
    ASSERT_EQ(r.ReadString(&got, tag++, true), kTagOk) << r.Error();
    EXPECT_EQ(got, s);
  }
  std::vector<std::pair<std::string, std::string>> entries;
  ASSERT_EQ(r.ReadStringMap(&entries, tag++, true), kTagOk) << r.Error();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[1], (std::pair<std::string, std::string>{"k1", "dup"}));
  EXPECT_EQ(entries[2].second, std::string(300, 'z'));
  std::string list;
  ASSERT_EQ(r.ReadSimpleList(&list, tag++), kTagOk);
  EXPECT_EQ(list, std::string("\x00\x01\xFF", 3));
}

// A value written narrow must come back sign-extended: int8 -1 is the byte 0xFF and reads as -1,
// not 255.
TEST(TagCodec, NarrowIntegersReadBackWithTheirSign) {
  TagWriter w;
  w.WriteInt8(-1, 0);
  w.WriteInt16(-300, 1);
  TagReader r(w.Data(), w.Length());
  std::int32_t a = 0, b = 0;
  ASSERT_EQ(r.ReadInt32(&a, 0, true), kTagOk);
  ASSERT_EQ(r.ReadInt32(&b, 1, true), kTagOk);
  EXPECT_EQ(a, -1);
  EXPECT_EQ(b, -300);
}

TEST(TagCodec, AbsentFieldsOptionalAndRequired) {
  TagWriter w;
  w.WriteInt32(7, 3);
  TagReader r(w.Data(), w.Length());
  std::int32_t v = 99;
  // The reader only moves forward, so tag 3 is still there for the read two lines down.
  EXPECT_EQ(r.ReadInt32(&v, 1, false), kTagOk);  // a higher tag follows
  EXPECT_EQ(v, 99);
  std::int8_t c = 5;
  EXPECT_EQ(r.ReadInt8(&c, 2), kTagOk);  // int8 reads are always optional
  EXPECT_EQ(r.ReadInt32(&v, 3, true), kTagOk);
  EXPECT_EQ(v, 7);
  EXPECT_EQ(r.ReadInt32(&v, 4, false), kTagOk);  // end of input
  std::int64_t l = 0;
  EXPECT_EQ(r.ReadInt64(&l, 5), kTagDecodeError);  // int64 reads always are required
  // The error text names the missing tag.
  EXPECT_STREQ(r.Error(), "require field not exist, tag: 5");
  // A second reader is needed because the first has already passed tag 3.
  TagReader back(w.Data(), w.Length());
  ASSERT_EQ(back.ReadInt32(&v, 3, true), kTagOk);
  EXPECT_EQ(back.ReadInt32(&v, 2, true), kTagDecodeError);  // only forward
}

TEST(TagCodec, TypeMismatchIsADecodeError) {
  TagWriter w;
  w.WriteString("text", 0);
  TagReader r(w.Data(), w.Length());
  std::int32_t v = 0;
  EXPECT_EQ(r.ReadInt32(&v, 0, true), kTagDecodeError);
  EXPECT_STREQ(r.Error(), "read 'Int32' type mismatch, tag");  // cut to 31 characters
}

// Every prefix of a valid encoding must fail cleanly, never read past the end.
TEST(TagCodec, EveryTruncationIsRejected) {
  // The fields are chosen so the prefixes cut through every kind of head and length. They cover a
  // short string, a map whose value (280 bytes) needs a four-byte length, a list, and an
  // eight-byte integer.
  TagWriter w;
  w.WriteString("abc", 0);
  TagMap map;
  map.Put("key", std::string(280, 'v'));
  w.WriteMap(map, 1);
  w.WriteSimpleList("bytes", 2);
  w.WriteInt64(INT64_MAX, 3);
  // n stops one short of Length(), so every prefix is strictly incomplete and some read in the
  // chain has to fail.
  for (std::size_t n = 0; n < w.Length(); ++n) {
    TagReader r(w.Data(), static_cast<long long>(n));
    std::string s, list;
    TagMap m;
    std::int64_t i = 0;
    int res = r.ReadString(&s, 0, true);
    if (res == kTagOk) res = r.ReadMap(&m, 1, true);
    if (res == kTagOk) res = r.ReadSimpleList(&list, 2);
    if (res == kTagOk) res = r.ReadInt64(&i, 3);
    EXPECT_EQ(res, kTagDecodeError) << "prefix " << n;
  }
}

TEST(TagCodec, HostileCountsAndLengthsAreRejected) {
  struct Case {
    const char* name;
    std::string input;
  } cases[] = {
      {"long string past end", Bytes({0x07, 0x00, 0x00, 0x10, 0x00, 'a'})},
      {"long string over limit", Bytes({0x07, 0x7F, 0xFF, 0xFF, 0xFF})},
      {"short string past end", Bytes({0x06, 0xFF, 'a'})},
      {"map count huge", Bytes({0x08, 0x02, 0x7F, 0xFF, 0xFF, 0xFF, 0x0C, 0x1C})},
      {"map count negative", Bytes({0x08, 0x00, 0xFF})},
      {"byte list negative", Bytes({0x0D, 0x00, 0x00, 0xF0})},
      {"byte list past end", Bytes({0x0D, 0x00, 0x02, 0x7F, 0xFF, 0xFF, 0xFF, 'x'})},
      {"byte list bad element", Bytes({0x0D, 0x06, 0x0C})},
      {"invalid type", Bytes({0x0E})},
      {"two-byte head cut", Bytes({0xF6})},
  };
  for (const auto& c : cases) {
    TagReader r(c.input.data(), static_cast<long long>(c.input.size()));
    std::string s;
    TagMap m;
    // The read is chosen by the low nibble of the first byte. The invalid type 14 and the cut
    // two-byte head fall through to ReadString.
    std::uint8_t type = static_cast<std::uint8_t>(c.input[0]) & 0x0F;
    int res;
    if (type == kTagMap) res = r.ReadMap(&m, 0, true);
    else if (type == kTagSimpleList) res = r.ReadSimpleList(&s, 0);
    else res = r.ReadString(&s, 0, true);
    EXPECT_EQ(res, kTagDecodeError) << c.name;
  }
}

TEST(TagCodec, SkippingHostileFieldsIsBounded) {
  // A field of tag 0 that must be skipped to reach tag 1, with lengths and
  // counts that lie.
  const std::string lies[] = {
      Bytes({0x07, 0xFF, 0xFF, 0xFF, 0xF0, 0x1C}),        // long string wraps the position
      Bytes({0x09, 0x02, 0x7F, 0xFF, 0xFF, 0xFF, 0x1C}),  // list count far beyond the input
      Bytes({0x08, 0x02, 0x40, 0x00, 0x00, 0x00, 0x1C}),  // 2 x count overflows 32 bits
      Bytes({0x0D, 0x00, 0x02, 0x7F, 0xFF, 0xFF, 0xFF, 0x1C}),
  };
  // The tag-1 read has to skip the lying tag-0 field first. It must fail, and Position() must
  // still lie within the input.
  for (const auto& input : lies) {
    TagReader r(input.data(), static_cast<long long>(input.size()));
    std::int32_t v = 0;
    EXPECT_EQ(r.ReadInt32(&v, 1, true), kTagDecodeError);
    EXPECT_LE(r.Position(), input.size());
  }
  // Deep nesting of structs is refused instead of exhausting anything.
  std::string deep(100000, '\x0A');
  TagReader r(deep.data(), static_cast<long long>(deep.size()));
  std::int32_t v = 0;
  EXPECT_EQ(r.ReadInt32(&v, 1, true), kTagDecodeError);
  std::string lists;
  // Each 0x09 0x00 0x01 is a list head with a count of one, so its one element is the next list.
  // That gives 20000 levels of nesting.
  for (int i = 0; i < 20000; ++i) lists += Bytes({0x09, 0x00, 0x01});
  TagReader rl(lists.data(), static_cast<long long>(lists.size()));
  EXPECT_EQ(rl.ReadInt32(&v, 1, true), kTagDecodeError);
}

TEST(TagCodec, StructsNestAndReadBack) {
  TagWriter w;
  w.WriteStruct([](TagWriter& a) {
    a.WriteInt32(1, 0);
    return a.WriteStruct([](TagWriter& b) { return b.WriteString("deep", 0); });
  });
  w.WriteInt32(9, 1);
  TagReader r(w.Data(), w.Length());
  std::int32_t inner = 0;
  // The callback reads only tag 0. The inner struct it leaves unread must be skipped up to the
  // struct's end for tag 1 to be read next.
  ASSERT_EQ(r.ReadStruct([&](TagReader& s) { return s.ReadInt32(&inner, 0, true); }), kTagOk);
  EXPECT_EQ(inner, 1);
  std::int32_t after = 0;
  ASSERT_EQ(r.ReadInt32(&after, 1, true), kTagOk);
  EXPECT_EQ(after, 9);
}

}  // namespace
