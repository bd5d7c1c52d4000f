// Reader for Windows profile-format configuration files ("[Section]" and "key=value" lines).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace selvaro {

// A configuration file read once into memory. Section and key names compare case-insensitively
// (ASCII letters), names and values are trimmed of blanks, tabs and line ends. Text is kept as the
// file's bytes (UTF-8); a leading UTF-8 byte-order mark is skipped. Lines starting with ';' are
// comments; lines that are neither a section header nor contain '=' are ignored. When a section or
// key appears twice, the first occurrence wins, as the platform's profile reader does.
class TIniFile {
 public:
  // Reads FileName. A file that does not exist or cannot be read gives an empty configuration,
  // so every key falls back to its default.
  explicit TIniFile(const std::string& fileName);

  // Builds a configuration from text already in memory (used for files read elsewhere).
  static TIniFile FromText(std::string_view text);

  const std::string& FileName() const { return FFileName; }
  bool Loaded() const { return FLoaded; }

  bool SectionExists(std::string_view section) const;
  bool ValueExists(std::string_view section, std::string_view key) const;
  std::optional<std::string> Find(std::string_view section, std::string_view key) const;
  // The value of Key in Section, or Default when the section or key is missing.
  std::string ReadString(std::string_view section, std::string_view key, std::string_view defaultValue) const;

 private:
  TIniFile() = default;
  void Parse(std::string_view text);

  struct TEntry {
    std::string Key;
    std::string Value;
  };
  struct TSection {
    std::string Name;
    std::vector<TEntry> Entries;
  };
  std::string FFileName;
  bool FLoaded = false;
  std::vector<TSection> FSections;
};

}  // namespace selvaro
