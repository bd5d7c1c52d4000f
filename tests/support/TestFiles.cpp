/*
 * Moves whole files between disk and memory in binary mode, turning stream failures into
 * exceptions, and manages a uniquely named folder that lives as long as its TempDir object. The
 * byte versions of reading and writing go through the text versions, so the error checks exist
 * once. TempDir::Write builds its path with File and relies on the same WriteFile.
 */
#include "tests/support/TestFiles.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace selvaro::testsupport {

ByteArray ReadFileBytes(const std::filesystem::path& path) {
  const std::string text = ReadFileText(path);
  return ByteArray(text.begin(), text.end());
}

std::string ReadFileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path.string());
  // The stream buffer iterators copy each byte, white space included. The extra parentheses keep
  // the line from being parsed as a function declaration.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::runtime_error("cannot read " + path.string());
  return text;
}

void WriteFile(const std::filesystem::path& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  // Closing flushes what is still buffered, so the check comes after it: a failed open, write or
  // flush all leave the stream in a failed state by then.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

void WriteFile(const std::filesystem::path& path, std::span<const uint8_t> data) {
  WriteFile(path, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/selvaro-test-XXXXXX";
  // mkdtemp replaces the X characters in place, so pattern holds the real folder name afterwards.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a temporary folder");
  FPath = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports a failed removal without throwing, as a destructor must not
  // let an exception out.
  std::filesystem::remove_all(FPath, ec);
}

std::string TempDir::File(std::string_view name) const { return (FPath / name).string(); }

std::string TempDir::Write(std::string_view name, std::span<const uint8_t> data) const {
  const std::string path = File(name);
  WriteFile(path, data);
  return path;
}

std::string TempDir::Write(std::string_view name, std::string_view data) const {
  const std::string path = File(name);
  WriteFile(path, data);
  return path;
}

}  // namespace selvaro::testsupport
