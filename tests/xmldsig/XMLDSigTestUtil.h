// Helpers of the signature-engine suite: fixtures, outside tools, temporary files, error checks.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <sys/wait.h>

#include "security/base/SBErrors.h"
#include "security/base/SBStrUtils.h"
#include "security/xml/SBXMLCore.h"

namespace selvaro::xmldsigtest {

inline std::string Fixture(const std::string& name) { return std::string(SELVARO_FIXTURES_DIR) + "/xmldsig/" + name; }

inline std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}

// One shell word.
inline std::string ShellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct ShellResult {
  int status = -1;
  std::string out;
};

// Runs a /bin/sh command line; stdout is collected, stderr goes to the test's log.
inline ShellResult RunShell(const std::string& command) {
  ShellResult r;
  FILE* p = popen(command.c_str(), "r");
  if (!p) throw std::runtime_error("cannot run " + command);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// A private folder removed with its files.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "selvaro-xmldsig-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    FPath = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(FPath, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string File(const std::string& name) const { return (FPath / name).string(); }
  std::string Write(const std::string& name, const std::string& text) const {
    WriteFile(File(name), text);
    return File(name);
  }

 private:
  std::filesystem::path FPath;
};

// Fails unless call raises an E with this code and message.
template <class E = ERadadeRadizavoError, class Call>
void ExpectError(Call&& call, int32_t code, std::string_view message) {
  try {
    call();
  } catch (const E& e) {
    EXPECT_EQ(e.ErrorCode(), code) << e.what();
    EXPECT_EQ(std::string_view(e.what()), message);
    return;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "expected " << typeid(E).name() << ", got " << typeid(e).name() << ": " << e.what();
    return;
  }
  ADD_FAILURE() << "no error raised, expected \"" << message << "\"";
}

inline std::unique_ptr<TElXMLDOMDocument> LoadXML(std::string_view text) {
  auto doc = std::make_unique<TElXMLDOMDocument>();
  doc->LoadFromBuffer(ByteSpan(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  return doc;
}

inline std::string Utf8(const UString& s) {
  ByteArray b = StrToUTF8(s);
  return std::string(b.begin(), b.end());
}

inline std::string Str(const ByteArray& b) { return std::string(b.begin(), b.end()); }

}  // namespace selvaro::xmldsigtest
