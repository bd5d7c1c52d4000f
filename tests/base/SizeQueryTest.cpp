// The two-call size query against a callee that records how it was called.
#include "security/base/SBSizeQuery.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace selvaro {
namespace {

// Answers a null buffer with `need`; given a buffer, writes `write` bytes 'a', 'b', ... and says so
// (or, with `lie`, claims to have written more than it was given).
struct Callee {
  Callee(int32_t n, int32_t w) : need(n), write(w) {}
  int32_t need;
  int32_t write;
  bool verdict = true;
  bool lie = false;
  std::vector<std::pair<bool, int32_t>> calls;  // (buffer given, size passed in)

  template <class Item>
  bool operator()(Item* buffer, int32_t& size) {
    calls.emplace_back(buffer != nullptr, size);
    if (buffer == nullptr) {
      size = need;
      return false;
    }
    for (int32_t i = 0; i < write && i < size; ++i) buffer[i] = static_cast<Item>('a' + i);
    size = lie ? size + 100 : write;
    return verdict;
  }
};

TEST(SizeQuery, AsksAllocatesAndKeepsWhatWasWritten) {
  struct Case {
    const char* name;
    int32_t need, write;
    ByteArray expected;
    std::vector<std::pair<bool, int32_t>> calls;
  } const cases[] = {
      {"exact", 3, 3, {'a', 'b', 'c'}, {{false, 0}, {true, 3}}},
      // Estimates may be high (signatures, Base64 with line breaks): the result is trimmed.
      {"estimate above", 8, 5, {'a', 'b', 'c', 'd', 'e'}, {{false, 0}, {true, 8}}},
      // Nothing to write still gets a real buffer, never a second null query.
      {"empty", 0, 0, {}, {{false, 0}, {true, 1}}},
      {"negative size", -4, 0, {}, {{false, 0}, {true, 1}}},
  };
  for (const Case& c : cases) {
    Callee callee{c.need, c.write};
    EXPECT_EQ(QuerySized(callee), c.expected) << c.name;
    EXPECT_EQ(callee.calls, c.calls) << c.name;
  }
}

TEST(SizeQuery, AFailedSecondCallGivesNothing) {
  Callee callee{4, 4};
  callee.verdict = false;
  ByteArray out = {1, 2};
  EXPECT_FALSE(QuerySized(callee, out));
  EXPECT_TRUE(out.empty());
  callee.verdict = true;
  EXPECT_TRUE(QuerySized(callee, out));
  EXPECT_EQ(out, (ByteArray{'a', 'b', 'c', 'd'}));
}

TEST(SizeQuery, NeverKeepsMoreThanTheBufferItGave) {
  Callee callee{2, 2};
  callee.lie = true;
  EXPECT_EQ(QuerySized(callee), (ByteArray{'a', 'b'}));
}

TEST(SizeQuery, TextAndOtherSizeTypes) {
  std::string text;
  Callee callee{3, 2};
  EXPECT_TRUE(QuerySized(callee, text));
  EXPECT_EQ(text, "ab");
  const ByteArray bytes = QuerySized<size_t>([](uint8_t* buffer, size_t& size) {
    if (buffer != nullptr) buffer[0] = 7;
    size = 1;
  });
  EXPECT_EQ(bytes, ByteArray{7});
}

}  // namespace
}  // namespace selvaro
