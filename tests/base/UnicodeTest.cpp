// NFKC, string-preparation steps and the generated Unicode tables.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "security/base/SBUnicode.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestProcess.h"

namespace selvaro {
namespace {

using namespace ::selvaro::testsupport;

// Directory searched for the installed Unicode data files. The tests that compare against those
// files skip themselves when the main file they need is absent.
const char* const kUcd = "/usr/share/unicode";

// Existence is tested by opening for reading, so an unreadable file counts as absent and leads to
// a skip rather than an error.
bool FileExists(const std::string& path) { return std::ifstream(path).good(); }

// "0041 0300" -> UTF-16 text.
UString FromHex(const std::string& text) {
  // Each hex word is a code point, not a UTF-16 unit, so one above FFFF adds a surrogate pair:
  // "1D400" yields the two units D835 DC00. A word that does not start with a hex digit makes
  // std::stoul throw.
  UString out;
  std::istringstream in(text);
  std::string word;
  while (in >> word) out += GetCharValue(static_cast<int32_t>(std::stoul(word, nullptr, 16)));
  return out;
}

// The reverse of FromHex, used for expectations and failure messages. It writes one number of at
// least four digits per code point, so a surrogate pair prints as a single value.
std::string ToHex(UStringView s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    int32_t c = GetCharCode(s.substr(i));
    // GetCharCode returns -1 for a surrogate without its partner. Falling back to the raw unit
    // keeps broken text printable and lets the loop move on by one unit.
    if (c < 0) c = s[i];
    char buf[16];
    std::snprintf(buf, sizeof buf, "%s%04X", out.empty() ? "" : " ", c);
    out += buf;
    // A code point from 10000 up came from two units. Stepping by one would read the low surrogate
    // again as a broken character.
    i += c >= 0x10000 ? 2 : 1;
  }
  return out;
}

// Code points assigned in Unicode 8.0 or earlier, from DerivedAge.txt.
std::vector<bool> AssignedBy80() {
  // Indexed directly by code point, with 0x110000 entries so that U+10FFFF is the last valid
  // index. If DerivedAge.txt cannot be opened the result stays all false, and the conformance test
  // then fails its minimum count instead of passing on nothing.
  std::vector<bool> assigned(0x110000, false);
  std::ifstream in(std::string(kUcd) + "/DerivedAge.txt");
  std::string line;
  while (std::getline(in, line)) {
    // Comments are cut first, because a semicolon inside one would otherwise look like the field
    // separator. Blank and comment-only lines then have no semicolon and are skipped.
    line = line.substr(0, line.find('#'));
    size_t semi = line.find(';');
    if (semi == std::string::npos) continue;
    std::string range = line.substr(0, semi);
    double age = std::stod(line.substr(semi + 1));
    // Ages are parsed as floating point, so the limit sits a little above 8.0 instead of relying
    // on an exact comparison. 8.0 passes, while 9.0 and 10.0 are dropped.
    if (age > 8.05) continue;
    size_t dots = range.find("..");
    // std::stoul stops at the first character that is not a hex digit, so "0041..005A" gives 41
    // here and the part after the dots gives 5A. A line without dots describes one code point, and
    // last equals first.
    unsigned long first = std::stoul(range, nullptr, 16);
    unsigned long last = dots == std::string::npos ? first : std::stoul(range.substr(dots + 2), nullptr, 16);
    for (unsigned long c = first; c <= last; ++c) assigned[c] = true;
  }
  return assigned;
}

// ---- conformance against the Unicode test data ---------------------------------------------

// Every line of NormalizationTest.txt whose characters are all of Unicode 8.0 or older:
// NFKC of each of the five columns is the fourth. The Hangul lines after the file's own show
// that U+11A7 is no trailing consonant and survives composition.
TEST(UnicodeConformance, NormalizationTestNfkcColumn) {
  // The data may be installed compressed or plain. The plain file wins, and Python unpacks the
  // other one so that the test needs no bzip2 library.
  const std::string path = std::string(kUcd) + "/NormalizationTest.txt.bz2";
  const std::string plain = std::string(kUcd) + "/NormalizationTest.txt";
  std::string data;
  if (FileExists(plain)) data = ReadFileText(plain);
  else if (FileExists(path))
    data = ShellOutput("/usr/bin/python3 -c \"import bz2, sys; sys.stdout.buffer.write(bz2.open('" + path +
                       "').read())\"");
  // Empty data covers both a missing file and a failed unpacking, and either one skips the test.
  if (data.empty()) GTEST_SKIP() << "unicode-data's NormalizationTest.txt is not installed";
  std::vector<bool> assigned = AssignedBy80();

  // These lines use the file's own five-column format, so the loop below treats them like the
  // rest. The arithmetic is AC00 plus the distance from 11A7: 11A8 gives AC01, and 11C2, 1B
  // further on, gives AC1B. 11A7 and 11C3 lie just outside the trailing range and must stay
  // separate.
  data += "AC00 11A7;AC00 11A7;1100 1161 11A7;AC00 11A7;1100 1161 11A7;\n"
          "1100 1161 11A7;AC00 11A7;1100 1161 11A7;AC00 11A7;1100 1161 11A7;\n"
          "AC00 11A8;AC01;1100 1161 11A8;AC01;1100 1161 11A8;\n"
          "1100 1161 11A7 11A8;AC00 11A7 11A8;1100 1161 11A7 11A8;AC00 11A7 11A8;1100 1161 11A7 11A8;\n"
          "AC00 11C2;AC1B;1100 1161 11C2;AC1B;1100 1161 11C2;\n"
          "AC00 11C3;AC00 11C3;1100 1161 11C3;AC00 11C3;1100 1161 11C3;\n";

  std::istringstream in(data);
  std::string line;
  // First-column characters of Part 1, gathered for the second check, which expects each old
  // character missing from this set to be unchanged by NFKC.
  std::set<int32_t> listed;
  bool inPart1 = false;
  int checked = 0;
  int failures = 0;
  while (std::getline(in, line)) {
    // rfind with position 0 is a prefix test. The flag changes only at a part header, so it holds
    // for all lines up to the next one.
    if (line.rfind("@Part", 0) == 0) inPart1 = line.rfind("@Part1", 0) == 0;
    line = line.substr(0, line.find('#'));
    // Part headers and comment-only lines have no semicolon left by now and drop out here.
    if (line.find(';') == std::string::npos) continue;
    std::vector<std::string> columns;
    std::istringstream fields(line);
    std::string field;
    while (std::getline(fields, field, ';')) columns.push_back(field);
    if (columns.size() < 5) continue;
    std::vector<UString> texts;
    // One newer code point in any column rules out the whole line, because the tables under test
    // stop at Unicode 8.0 and could not give the listed result.
    bool old = true;
    for (int i = 0; i < 5; ++i) {
      texts.push_back(FromHex(columns[static_cast<size_t>(i)]));
      std::istringstream words(columns[static_cast<size_t>(i)]);
      std::string w;
      while (words >> w) old = old && assigned[std::stoul(w, nullptr, 16)];
    }
    // Recorded before the age filter. A character whose line is skipped because of a newer code
    // point in another column must still not be taken for one that normalizes to itself.
    if (inPart1) listed.insert(GetCharCode(texts[0]));
    if (!old) continue;
    ++checked;
    for (int i = 0; i < 5; ++i) {
      UString got = Normalize_NFKC(texts[static_cast<size_t>(i)]);
      // Index 3 is the fourth column. The failure count rises for each mismatch, but only the
      // first 20 are printed, so a broken table does not flood the log.
      if (got != texts[3] && ++failures <= 20)
        ADD_FAILURE() << "NFKC(" << columns[static_cast<size_t>(i)] << ") = " << ToHex(got) << ", expected "
                      << columns[3];
    }
  }
  // Guards against a truncated data file or an empty age table, with which the loop would compare
  // almost nothing and still report no failures.
  EXPECT_GT(checked, 10000);
  EXPECT_EQ(failures, 0);

  // Characters the test file does not list among its single characters are their own NFKC.
  int unlisted = 0;
  // Surrogates are left out because they are not characters and Normalize_NFKC throws on them when
  // they stand alone.
  for (int32_t c = 0; c < 0x110000; ++c) {
    if (!assigned[static_cast<size_t>(c)] || (c >= 0xD800 && c <= 0xDFFF) || listed.count(c)) continue;
    UString one = GetCharValue(c);
    if (Normalize_NFKC(one) != one && ++unlisted <= 20) ADD_FAILURE() << "U+" << std::hex << c << " changed";
  }
  EXPECT_EQ(unlisted, 0);
}

// Independent oracle: Python's unicodedata against the probe on sequences that mix starters,
// combining marks of different classes, compatibility characters and Hangul jamo.
TEST(UnicodeConformance, ProbeAgreesWithPythonOnMixedSequences) {
  if (ShellStatus("/usr/bin/python3 -c 'import unicodedata'") != 0) GTEST_SKIP() << "no python3";
  // In a UTF-32 string each element is a whole code point, so indexing cannot split a character
  // above FFFF. A few entries occur twice, which makes them more likely to be drawn.
  const std::u32string pool =
      U"aAeEoOuUnNcCsSzZ\u0131\u0130\u00C5\u212B\u1E9B\u0300\u0301\u0302\u0307\u0308\u030A\u0323\u0327"
      U"\u0328\u0345\u035C\u05B0\u05BC\u0591\u093C\u0915\u0958\u09C7\u09BE\u09D7\u0B47\u0B3E\u0B56\u0F71"
      U"\u0F72\u0F80\u1100\u1112\u1161\u1175\u11A7\u11A8\u11C2\u11C3\uAC00\uAC01\uD7A3\u3099\u309A\u304B"
      U"\u30AB\uFF76\uFF9E\uFB01\u00BD\u2460\u3300\u32FE\uFDFA\U0001D15E\U0001D165\U0001D16E\U0001D400\U0002F800"
      U"\u0344\u0F73\u2126\u00A0\u2000\u0041\u0327\u0301\u1E08\u212A";
  std::string input;
  // The fixed seed makes the input identical on each run, so a mismatch can be reproduced.
  uint32_t seed = 12345;
  auto next = [&seed] {
    // A linear congruential step that relies on the defined wraparound of uint32_t. The lowest
    // bits of such a generator repeat after short periods, so the result is taken from bits 8 to
    // 23.
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) & 0xFFFF;
  };
  for (int lineNo = 0; lineNo < 400; ++lineNo) {
    // Between one and eight characters, so no generated line is empty.
    size_t len = 1 + next() % 8;
    for (size_t i = 0; i < len; ++i) {
      char32_t c = pool[next() % pool.size()];
      // Hand-written UTF-8 encoding, with the branch chosen by the size of the code point. U+00C5
      // becomes C3 85: 0xC0 | 3, then 0x80 | 5. U+1D400 becomes F0 9D 90 80.
      if (c < 0x80) {
        input += static_cast<char>(c);
      } else if (c < 0x800) {
        input += static_cast<char>(0xC0 | (c >> 6));
        input += static_cast<char>(0x80 | (c & 0x3F));
      } else if (c < 0x10000) {
        input += static_cast<char>(0xE0 | (c >> 12));
        input += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        input += static_cast<char>(0x80 | (c & 0x3F));
      } else {
        input += static_cast<char>(0xF0 | (c >> 18));
        input += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        input += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        input += static_cast<char>(0x80 | (c & 0x3F));
      }
    }
    // A newline neither combines nor composes with its neighbours, so normalizing the whole text
    // equals normalizing line by line, and a difference can be traced back to its input line.
    input += '\n';
  }
  ToolOptions fed;
  // Both programs receive the same bytes on standard input.
  fed.input = input;
  const ToolResult probe = RunTool({SELVARO_PROBE, "nfkc"}, fed);
  const ToolResult python = RunTool({"/usr/bin/python3", "-c",
                                     "import sys, unicodedata; sys.stdout.buffer.write(unicodedata.normalize('NFKC', "
                                     "sys.stdin.buffer.read().decode('utf-8')).encode('utf-8'))"},
                                    fed);
  ASSERT_EQ(probe.status, 0) << probe.err;
  ASSERT_EQ(python.status, 0) << python.err;
  const std::string& ours = probe.out;
  const std::string& theirs = python.out;
  std::istringstream a(ours), b(theirs), src(input);
  std::string la, lb, ls;
  int mismatches = 0;
  // Python's output drives the loop, and the three streams advance together so that a mismatch can
  // be reported with its source line. If the probe ends early, la becomes empty and the remaining
  // lines with content count as mismatches.
  while (std::getline(b, lb)) {
    std::getline(a, la);
    std::getline(src, ls);
    if (la != lb && ++mismatches <= 10) ADD_FAILURE() << "input line: " << ls;
  }
  // Catches surplus probe output, which the loop above would never read.
  EXPECT_EQ(ours.size(), theirs.size());
  EXPECT_EQ(mismatches, 0);
}

TEST(UnicodeConformance, ProbeRefusesInvalidUtf8) {
  ToolOptions fed;
  // C0 can never start a valid UTF-8 sequence; C0 BC would be an overlong form of "<". The leading
  // "a" is byte 0, which is why the error must name byte 1.
  fed.input = "a\300\274";
  const ToolResult r = RunTool({SELVARO_PROBE, "nfkc"}, fed);
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("invalid UTF-8 at byte 1"), std::string::npos) << r.err;
}

// The committed tables are what the generator makes from the installed database.
TEST(UnicodeTables, RegeneratedTablesMatchTheCommittedOnes) {
  if (!FileExists(std::string(kUcd) + "/UnicodeData.txt") || !FileExists("/usr/bin/python3"))
    GTEST_SKIP() << "unicode-data or python3 not installed";
  // The generator writes into a temporary directory, so the test never modifies the committed
  // table.
  TempDir dir;
  const std::string out = dir.File("UnicodeTablesData.cpp");
  const ToolResult gen = RunTool({"/usr/bin/python3", SELVARO_SOURCE_DIR "/tools/gen-unicode-tables", "--out", out});
  ASSERT_EQ(gen.status, 0) << gen.err;
  const std::string a = ReadFileText(out);
  const std::string b = ReadFileText(SELVARO_SOURCE_DIR "/security/base/internal/UnicodeTablesData.cpp");
  // Two empty files would compare equal, so the generated one must have content for the comparison
  // to mean anything.
  EXPECT_FALSE(a.empty());
  // EXPECT_TRUE on the comparison, not EXPECT_EQ, keeps a failure from printing both complete
  // tables.
  EXPECT_TRUE(a == b) << "security/base/internal/UnicodeTablesData.cpp is stale: rerun tools/gen-unicode-tables";
}

// ---- normalization edge cases (no database needed) ------------------------------------------

TEST(UnicodeNfkc, KnownMappings) {
  // The input column lists UTF-16 units while the output column lists code points as ToHex prints
  // them. Characters above FFFF are therefore written as a surrogate pair on the left and as one
  // number on the right.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"FB01", "0066 0069"},                // ligature
      {"00C5", "00C5"},                     // precomposed stays
      {"0041 030A", "00C5"},                // composes
      {"212B", "00C5"},                     // singleton Angstrom sign
      {"00BD", "0031 2044 0032"},           // fraction
      {"1100 1161 11A8", "AC01"},           // LV then LVT
      {"AC00 11A7", "AC00 11A7"},           // U+11A7 is no trailing consonant
      {"AC00 11A8", "AC01"},
      {"0061 0323 0307", "1EA1 0307"},      // dot below composes first
      {"0061 0307 0323", "1EA1 0307"},      // after reordering
      {"0915 093C", "0915 093C"},           // composition exclusion (U+0958)
      {"0958", "0915 093C"},
      {"0308 0301", "0308 0301"},           // no starter: nothing composes
      {"0041 0308 0301", "00C4 0301"},
      {"1E9B 0323", "1E69"},                // compatibility then composition
      {"0F73", "0F71 0F72"},                // non-starter decomposition never recomposes
      {"D835 DC00", "0041"},                // mathematical bold A (plane 1)
      {"D87E DC00", "4E3D"},                // CJK compatibility ideograph (plane 2)
      {"D880 DC00", "30000"},                // U+30000: no data above plane 2
      {"", ""},
  };
  for (const auto& c : cases) {
    UString in;
    std::istringstream words(c.in);
    // Each word is stored as a raw unit, without GetCharValue, so that surrogates can be written
    // out. D880 DC00 reads back as 10000 + (80 << 10) = 30000, all in hex.
    std::string w;
    while (words >> w) in += static_cast<char16_t>(std::stoul(w, nullptr, 16));
    EXPECT_EQ(ToHex(Normalize_NFKC(in)), c.out) << c.in;
  }
}

TEST(UnicodeNfkc, BrokenSurrogatesAreRefused) {
  // The four ways to break a pair: a high surrogate alone, a low one without a high one, a high
  // one followed by an ordinary character, and a high one at the end of the text.
  const UString cases[] = {u"\xD800", UString(u"a") + char16_t(0xDC00), UString(1, char16_t(0xD800)) + u"a",
                           UString(u"ab") + char16_t(0xDBFF)};
  for (const auto& s : cases) {
    // The true pass goes through full NFKC and the false pass through canonical decomposition
    // alone. Both must reject the text with the same exception, message and code.
    for (bool compat : {true, false}) {
      try {
        compat ? Normalize_NFKC(s) : DecompositionString(s, false);
        // Reached only if the call returned, so acceptance is reported as a failure.
        ADD_FAILURE() << "accepted " << ToHex(s);
      } catch (const ERadadeRadizavoError& e) {
        EXPECT_STREQ(e.what(), "Invalid code sequence");
        EXPECT_EQ(e.ErrorCode(), 0);
      }
    }
  }
}

// The flag of DecompositionString selects compatibility mappings: with false the ligature FB01
// survives, with true it becomes "fi". In the ordering case 0316 and 0317, class 220, move ahead
// of 0301 and 0300, class 230, while each pair keeps its input order.
TEST(UnicodeNfkc, CanonicalDecompositionLeavesCompatibilityCharacters) {
  EXPECT_EQ(ToHex(DecompositionString(u"\uFB01\u00C5", false)), "FB01 0041 030A");
  EXPECT_EQ(ToHex(DecompositionString(u"\uFB01\u00C5", true)), "0066 0069 0041 030A");
  EXPECT_EQ(ToHex(DecompositionString(u"\u1E69", false)), "0073 0323 0307");  // two levels
  // Stable ordering of a run of non-starters by class; the starter in the middle splits runs.
  EXPECT_EQ(ToHex(DecompositionString(u"a\u0301\u0316\u0300\u0317b\u0301\u0323", false)),
            "0061 0316 0317 0301 0300 0062 0323 0301");
  // Composition feeds its result back in: A with 030A gives 00C5, which then takes 0301 and gives
  // 01FA.
  EXPECT_EQ(ToHex(CompositionString(u"A\u030A\u0301")), "01FA");
  // Unlike decomposition, composition does not throw on a lone surrogate. It passes the unit
  // through and still composes the text after it.
  EXPECT_EQ(ToHex(CompositionString(UString(1, char16_t(0xDC00)) + u"e\u0301")), "DC00 00E9");
}

// ---- tables and helpers ---------------------------------------------------------------------

TEST(UnicodeTables, PropertiesOfCharacters) {
  TDecompositionProperty acute = GetProperty(0x0301);
  EXPECT_EQ(acute.combining_class, 230);
  // -1 means the character has no decomposition entry, 0 a canonical one, and the positive values
  // checked below belong to compatibility mappings.
  EXPECT_EQ(acute.decomp_type, -1);
  TDecompositionProperty ring = GetProperty(0x00C5);
  EXPECT_EQ(ring.decomp_type, 0);
  EXPECT_EQ(ring.decomp_value, u"A\u030A");
  // is_comp marks a character that can stand first in a canonical pair. It says nothing about
  // whether the pair may compose, since pairs under a composition exclusion count too; "q" begins
  // no pair.
  EXPECT_EQ(GetProperty(0x0041).is_comp, 1);
  EXPECT_EQ(GetProperty(0x0308).is_comp, 1);  // first of U+0344's excluded pair
  EXPECT_EQ(GetProperty(0x0071).is_comp, 0);
  EXPECT_EQ(GetProperty(0xFB01).decomp_type, 16);
  EXPECT_EQ(GetProperty(0x00BD).decomp_type, 15);
  EXPECT_EQ(GetProperty(0x00A0).decomp_type, 2);
  EXPECT_EQ(GetProperty(0xFF21).decomp_type, 11);
  EXPECT_EQ(GetProperty(0xAC00).decomp_type, -1);  // Hangul is arithmetic
  EXPECT_EQ(GetProperty(0x1D400).decomp_type, 1);
  EXPECT_EQ(GetProperty(0x1D400).decomp_value, u"A");
  EXPECT_EQ(GetProperty(0x2F800).decomp_value, u"\u4E3D");
  EXPECT_EQ(GetProperty(0x30000).decomp_type, -1);
  // A negative code must give the default property instead of indexing the tables out of range.
  EXPECT_EQ(GetProperty(-5).combining_class, 0);
  // Unicode 8.0 only: U+08E3 (age 8.0) has a class, U+08D4 (age 9.0) has none here.
  EXPECT_EQ(GetProperty(0x08E3).combining_class, 220);
  EXPECT_EQ(GetProperty(0x08D4).combining_class, 0);
}

TEST(UnicodeTables, CompositionPairs) {
  // GetComposition takes exactly one pair and returns an empty string when the pair has no
  // composite or is excluded.
  EXPECT_EQ(GetComposition(u"A\u030A"), u"\u00C5");
  EXPECT_EQ(GetComposition(u"\u0915\u093C"), u"");  // excluded
  EXPECT_EQ(GetComposition(u"ab"), u"");
  EXPECT_EQ(GetComposition(u"A\u030Ax"), u"");      // not a pair
  // A pair is counted in code points: these two characters take four UTF-16 units and still
  // compose.
  EXPECT_EQ(GetComposition(u"\U00011099\U000110BA"), u"\U0001109A");
  // Hangul syllables are computed: AC01 is one past AC00, so it has the first leading consonant,
  // the first vowel and trailing index 1, which is 11A8. AC00 has trailing index 0 and yields only
  // two jamo.
  EXPECT_EQ(DecompositionChar(0xAC01, false), u"\u1100\u1161\u11A8");
  EXPECT_EQ(DecompositionChar(0xAC00, false), u"\u1100\u1161");
  EXPECT_EQ(DecompositionChar(0xFB01, false), u"\uFB01");
  EXPECT_EQ(DecompositionChar(0xFB01, true), u"fi");
  // 017F has a compatibility mapping of its own, which is left unexpanded here. The full chain
  // shows in KnownMappings, where 1E9B 0323 ends as 1E69.
  EXPECT_EQ(DecompositionChar(0x1E9B, true), u"\u017F\u0307");  // one level only
}

TEST(UnicodePrep, CheckProhibitDeletesOnlyProhibitedCodePoints) {
  struct Case {
    UString in;
    UString out;
  } cases[] = {
      {u"a\u0221b", u"ab"},                                  // unassigned in 3.2
      {u"a\uE000b\uFFFDc", u"abc"},                          // private use, replacement
      {u"\U000F0000x\U0010FFFD", u"x"},                      // supplementary private use
      {u"\uFDD0\uFFFE\U0001FFFF\U0010FFFFz", u"z"},          // non-characters
      {u"\u0340\u200E\u202A\u206Fk", u"k"},                  // change display properties
      {u"\U0001F600\U000E0000\U000E0001", u"\U000E0001"},   // unassigned in 3.2 vs tag
      {u"Stra\u00DFe \U00010400\u4E00\uFFFC", u"Stra\u00DFe \U00010400\u4E00\uFFFC"},
      {u"", u""},
  };
  // Both sides are compared as hex so that invisible and private-use characters can be read in a
  // failure message.
  for (const auto& c : cases) EXPECT_EQ(ToHex(CheckProhibit(c.in)), ToHex(c.out)) << ToHex(c.in);
  // A lone surrogate is removed like any other prohibited code point, where Normalize_NFKC would
  // throw.
  EXPECT_EQ(ToHex(CheckProhibit(UString(u"a") + char16_t(0xD800) + u"b")), "0061 0062");
}

TEST(UnicodePrep, CheckBidiDeletesTheTwelveControls) {
  EXPECT_EQ(CheckBidi(u"\u200Ea\u202Bb"), u"ab");
  EXPECT_EQ(CheckBidi(u"\u200E\u200F\u061C\u202A\u202B\u202C\u202D\u202E\u2066\u2067\u2068\u2069"), u"");
  // 200D and 206A border the deleted ranges, so they show that the ranges end where they should.
  EXPECT_EQ(CheckBidi(u"\u200D\u206A\u0600x"), u"\u200D\u206A\u0600x");
}

TEST(UnicodePrep, WideLowerCaseUsesUnicode32SimpleMappingsOnItsPages) {
  struct Case {
    char16_t in;
    char16_t out;
  } cases[] = {
      {u'A', u'a'},           {u'z', u'z'},           {0x0130, 0x0069}, {0x01C5, 0x01C6},
      {0x0410, 0x0430},       {0x0531, 0x0561},       {0x1E00, 0x1E01}, {0x1F08, 0x1F00},
      {0x2126, 0x03C9},       {0x2160, 0x2170},       {0x24B6, 0x24D0}, {0xFF21, 0xFF41},
      {0x10A0, 0x10A0},       // Georgian: page not mapped
      {0x2C00, 0x2C00},       // Glagolitic (4.1)
      {0x1E9E, 0x1E9E},       // capital sharp s (5.1)
      {0x2132, 0x2132},       // turned F: lower case only from 5.0
      {0x04C0, 0x04C0},       // palochka: lower case only from 5.0
      {0x0370, 0x0370},       // 5.1
  };
  for (const auto& c : cases) {
    char16_t u = c.in;
    // The single-unit overload changes its argument in place, so a copy is passed and the table
    // row stays intact for the message.
    WideLowerCase(u);
    EXPECT_EQ(static_cast<int>(u), static_cast<int>(c.out)) << std::hex << static_cast<int>(c.in);
  }
  // The string overload maps unit by unit: 0130 becomes a plain "i" with no combining dot, and the
  // surrogate pair of U+10400 is left alone although that letter has a lower case.
  EXPECT_EQ(WideLowerCase(u"\u0130STANBUL \uFF21\U00010400"), u"istanbul \uFF41\U00010400");
}

TEST(UnicodeHelpers, CharCodesAndValues) {
  EXPECT_EQ(GetCharCode(u""), -1);
  EXPECT_EQ(GetCharCode(u"\U0001F600"), 0x1F600);
  // Only the first code point is read and the rest of the text is ignored. Empty text and a first
  // surrogate without its partner both give -1.
  EXPECT_EQ(GetCharCode(u"ab"), 0x61);
  EXPECT_EQ(GetCharCode(UString(1, char16_t(0xDC00))), -1);
  EXPECT_EQ(GetCharCode(UString(1, char16_t(0xD83D))), -1);
  EXPECT_EQ(GetCharCode(UString(1, char16_t(0xD83D)) + u"a"), -1);
  EXPECT_EQ(GetCharValue(0x1F600), u"\U0001F600");
  EXPECT_EQ(GetCharValue(0x41), u"A");
  // Values outside 0 to 10FFFF give an empty string, not an exception.
  EXPECT_EQ(GetCharValue(0x110000), u"");
  EXPECT_EQ(GetCharValue(-1), u"");
}

TEST(UnicodeHelpers, TableTextParsing) {
  EXPECT_EQ(UnicodeValue(u"0041 0300"), u"A\u0300");
  EXPECT_EQ(UnicodeValue(u""), u"");
  EXPECT_EQ(UnicodeValue(u"1F600 1d400"), u"\U0001F600\U0001D400");
  // UnicodeValue reports bad input by returning the text "-1", discarding what it had already
  // parsed. It does so for a non-hex digit as well as for a value above 10FFFF.
  EXPECT_EQ(UnicodeValue(u"0041 00G1"), u"-1");
  EXPECT_EQ(UnicodeValue(u"110000"), u"-1");
  UString buffer = u"x";
  // HexToInt appends to the buffer, so the "x" already there must remain in front.
  HexToInt(u"10FFFF", buffer);
  EXPECT_EQ(buffer, u"x\U0010FFFF");
  EXPECT_EQ(ConvertChar(u'f'), 15);
  EXPECT_EQ(ConvertChar(u'7'), 7);
  try {
    // ConvertChar throws on a bad digit, in contrast to UnicodeValue, which signals the same
    // problem through its result.
    ConvertChar(u'g');
    ADD_FAILURE() << "no error";
  } catch (const EElCharsetError& e) {
    EXPECT_EQ(e.ErrorCode(), 145409);
    EXPECT_STREQ(e.what(), "String contains non-hexadecimal characters");
  }
}

}  // namespace
}  // namespace selvaro
