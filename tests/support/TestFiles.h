// Whole-file reads and writes, and a private temporary folder for a test's files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "security/base/SBTypes.h"

namespace selvaro::testsupport {

// The whole file; a file that cannot be opened or read throws std::runtime_error, so a missing
// fixture fails loudly instead of reading as empty.
ByteArray ReadFileBytes(const std::filesystem::path& path);
std::string ReadFileText(const std::filesystem::path& path);

// Creates or replaces the file; throws std::runtime_error when it cannot be written.
void WriteFile(const std::filesystem::path& path, std::span<const uint8_t> data);
void WriteFile(const std::filesystem::path& path, std::string_view data);

// A folder of this process's own (mode 0700, under $TMPDIR or /tmp), removed with everything in
// it when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Path() const { return FPath; }
  // Path() / name, as a string for command lines.
  std::string File(std::string_view name) const;
  // Writes a file into the folder and returns its path.
  std::string Write(std::string_view name, std::span<const uint8_t> data) const;
  std::string Write(std::string_view name, std::string_view data) const;

 private:
  std::filesystem::path FPath;
};

}  // namespace selvaro::testsupport
