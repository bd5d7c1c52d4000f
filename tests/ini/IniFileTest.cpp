/*
 * Checks the INI reader: names found without regard to case, values trimmed and unquoted,
 * duplicates settled, and the caller's default returned when nothing matches. The first three
 * tests parse text in memory through FromText; the last goes through real files in a temporary
 * directory. A file that cannot be read behaves like an empty one instead of raising an error, and
 * Loaded tells the two apart.
 */
#include "platform/ini/SelvaroIni.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace selvaro {
namespace {

TEST(IniFile, LooksUpNamesCaseInsensitivelyAndTrimsValues) {
  // The text opens with a UTF-8 byte order mark, and the same key stands first in another section
  // to catch lookups that ignore the section. The letter c is written \x63 because a plain c after
  // \xB1 would be read as a further hex digit.
  const auto ini = TIniFile::FromText(
      "\xEF\xBB\xBF; written by hand\r\n"
      "[Other]\r\n"
      "ServiceURL=https://wrong.example/\r\n"
      "  [ settings ]  \r\n"
      "  SERVICEurl  =   https://portal.example/svc/  \r\n"
      "userName=\tkullan\xC4\xB1\x63\xC4\xB1\t\r\n"
      "password = a=b;c \r\n"
      "empty=\r\n"
      "no equals sign here\r\n");
  struct Case {
    const char* section;
    const char* key;
    const char* expected;
  } cases[] = {
      {"Settings", "ServiceURL", "https://portal.example/svc/"},
      {"SETTINGS", "serviceurl", "https://portal.example/svc/"},
      {"Other", "ServiceURL", "https://wrong.example/"},
      {"Settings", "userName", "kullan\xC4\xB1\x63\xC4\xB1"},
      // Only the first '=' separates; the rest (and ';' inside a value) belongs to the value.
      {"Settings", "Password", "a=b;c"},
      {"Settings", "empty", ""},
      {"Settings", "missing", "<default>"},
      {"Nowhere", "ServiceURL", "<default>"},
      {"Settings", "no equals sign here", "<default>"},
  };
  // The fallback text occurs in no value, which keeps an empty value apart from a missing one.
  for (const auto& c : cases)
    EXPECT_EQ(ini.ReadString(c.section, c.key, "<default>"), c.expected) << c.section << "/" << c.key;
  EXPECT_TRUE(ini.ValueExists("settings", "EMPTY"));
  EXPECT_FALSE(ini.ValueExists("settings", "missing"));
  EXPECT_FALSE(ini.SectionExists("Missing"));
}

TEST(IniFile, OnePairOfMatchingQuotesAroundAValueIsDropped) {
  const auto ini = TIniFile::FromText(
      "[Settings]\n"
      "ServiceURL=\"https://portal.example/\"\n"
      "single = 'kullan\xC4\xB1\x63\xC4\xB1'  \n"
      "inner=\" padded \"\n"
      "twice=\"\"x\"\"\n"
      "mixed=\"x'\n"
      "open=\"x\n"
      "lone=\"\n"
      "empty=\"\"\n"
      "middle=a\"b\"c\n");
  // Trimming comes before unquoting, as the blanks after 'single' show. A value needs two
  // characters to hold a pair, so a lone quote stays while two quotes in a row give an empty
  // value.
  const struct {
    const char* key;
    const char* expected;
  } cases[] = {
      {"ServiceURL", "https://portal.example/"},
      {"single", "kullan\xC4\xB1\x63\xC4\xB1"},
      {"inner", " padded "},  // what the quotes hold stays as written
      {"twice", "\"x\""},      // one pair only
      {"mixed", "\"x'"},
      {"open", "\"x"},
      {"lone", "\""},
      {"empty", ""},
      {"middle", "a\"b\"c"},
  };
  for (const auto& c : cases) EXPECT_EQ(ini.ReadString("Settings", c.key, "<default>"), c.expected) << c.key;
}

TEST(IniFile, FirstOccurrenceWinsAndRepeatedSectionsMerge) {
  const auto ini = TIniFile::FromText(
      "key=before any section\n"
      "[A]\nkey=1\nKEY=2\n"
      "[B]\nkey=b\n"
      "[a]\nother=3\nkey=4\n"
      "[broken\nkey=5\n");
  EXPECT_EQ(ini.ReadString("A", "key", ""), "1");
  EXPECT_EQ(ini.ReadString("A", "other", ""), "3");
  EXPECT_EQ(ini.ReadString("B", "key", ""), "b");
  // A header without ']' is not a section: its lines stay with the section before it.
  EXPECT_FALSE(ini.SectionExists("broken"));
  // The key stands in section A as 1, 2 and 4, and as 5 through the broken header; the first still
  // wins.
  EXPECT_EQ(ini.ReadString("A", "key", ""), "1");
}

class IniFileOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    FDir = std::filesystem::temp_directory_path() / ("ini-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(FDir);
  }
  void TearDown() override { std::filesystem::remove_all(FDir); }
  std::filesystem::path FDir;
};

TEST_F(IniFileOnDisk, ReadsAFileAndTreatsMissingOrUnreadableAsEmpty) {
  const auto path = (FDir / "selvaro.ini").string();
  // The temporary stream closes at the end of this statement, so the text is in the file before
  // TIniFile opens it.
  std::ofstream(path, std::ios::binary) << "[Settings]\nuserName=ali\n";
  const TIniFile ini(path);
  EXPECT_TRUE(ini.Loaded());
  EXPECT_EQ(ini.ReadString("Settings", "userName", ""), "ali");

  const TIniFile missing((FDir / "absent.ini").string());
  EXPECT_FALSE(missing.Loaded());
  EXPECT_EQ(missing.ReadString("Settings", "userName", "dflt"), "dflt");

  // On Linux a directory can be opened for reading and fails just when read, so a successful open
  // alone must not count as loaded.
  const TIniFile directory(FDir.string());
  EXPECT_FALSE(directory.Loaded());
  EXPECT_EQ(directory.ReadString("Settings", "userName", "dflt"), "dflt");
}

}  // namespace
}  // namespace selvaro
