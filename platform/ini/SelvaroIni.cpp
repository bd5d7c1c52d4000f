/*
 * Reads INI text into a list of sections with their entries and answers lookups from it. Both ways
 * in, a file name or FromText, end in Parse, which merges repeated sections and keeps the first
 * value of a repeated key. Lookups go through Find, which trims the names it is given and ignores
 * case, matching how Parse stores and compares them.
 */
#include "platform/ini/SelvaroIni.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "security/base/SBStrUtils.h"

namespace selvaro {

namespace {

std::string_view Trim(std::string_view s) {
  constexpr std::string_view blanks = " \t\r\n\v\f";
  const auto first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(blanks);
  return s.substr(first, last - first + 1);
}

// A value written as "text" or 'text' stands for text: one pair of matching quotes goes, as the
// profile reader of the original platform did; anything else is kept as written.
std::string_view Unquote(std::string_view s) {
  // The size check keeps a lone quote from counting as both ends; "" becomes an empty value.
  if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front())
    return s.substr(1, s.size() - 2);
  return s;
}

}  // namespace

TIniFile::TIniFile(const std::string& fileName) : FFileName(fileName) {
  std::error_code ec;
  // The error_code overload reports a missing path without raising, and directories are turned
  // away too. These early returns leave the object without sections.
  if (!std::filesystem::is_regular_file(fileName, ec)) return;
  std::ifstream in(fileName, std::ios::binary);
  if (!in) return;
  std::ostringstream text;
  text << in.rdbuf();
  // An empty file is not bad, so it counts as loaded, with no sections.
  if (in.bad()) return;
  FLoaded = true;
  Parse(text.str());
}

TIniFile TIniFile::FromText(std::string_view text) {
  TIniFile ini;
  ini.FLoaded = true;
  ini.Parse(text);
  return ini;
}

void TIniFile::Parse(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  TSection* current = nullptr;
  while (!text.empty()) {
    const auto eol = text.find('\n');
    // Trimming also removes the '\r' of a CRLF line ending.
    std::string_view line = Trim(text.substr(0, eol));
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    if (line.empty() || line.front() == ';') continue;
    if (line.front() == '[') {
      const auto close = line.find(']');
      if (close == std::string_view::npos) continue;
      const std::string_view name = Trim(line.substr(1, close - 1));
      current = nullptr;
      for (auto& section : FSections)
        if (StringEqualsIgnoreCase(section.Name, name)) current = &section;
      if (!current) {
        // push_back may move the sections and leave old pointers dangling, so current is taken
        // again afterwards.
        FSections.push_back(TSection{std::string(name), {}});
        current = &FSections.back();
      }
      continue;
    }
    // The first '=' splits the line, so "a=b=c" gives key "a" and value "b=c". Entries ahead of
    // any section are dropped.
    const auto eq = line.find('=');
    if (eq == std::string_view::npos || !current) continue;
    const std::string_view key = Trim(line.substr(0, eq));
    if (key.empty()) continue;
    bool known = false;
    for (const auto& entry : current->Entries)
      if (StringEqualsIgnoreCase(entry.Key, key)) known = true;
    // Trimming comes before unquoting, so blanks inside quotes survive: key = " x " keeps both
    // spaces.
    if (!known) current->Entries.push_back(TEntry{std::string(key), std::string(Unquote(Trim(line.substr(eq + 1))))});
  }
}

bool TIniFile::SectionExists(std::string_view section) const {
  for (const auto& s : FSections)
    if (StringEqualsIgnoreCase(s.Name, Trim(section))) return true;
  return false;
}

std::optional<std::string> TIniFile::Find(std::string_view section, std::string_view key) const {
  for (const auto& s : FSections) {
    if (!StringEqualsIgnoreCase(s.Name, Trim(section))) continue;
    for (const auto& entry : s.Entries)
      if (StringEqualsIgnoreCase(entry.Key, Trim(key))) return entry.Value;
    // Parse leaves one section per name, so there is no other to search.
    return std::nullopt;
  }
  return std::nullopt;
}

bool TIniFile::ValueExists(std::string_view section, std::string_view key) const {
  return Find(section, key).has_value();
}

std::string TIniFile::ReadString(std::string_view section, std::string_view key,
                                 std::string_view defaultValue) const {
  auto value = Find(section, key);
  // A key written with nothing after '=' yields an empty string, not the default.
  return value ? *value : std::string(defaultValue);
}

}  // namespace selvaro
