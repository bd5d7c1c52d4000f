// Helpers shared by the XML suites.
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "security/xml/SBXMLCore.h"

namespace selvaro::xmltest {

inline ByteArray Bytes(std::string_view s) { return ByteArray(s.begin(), s.end()); }
inline std::string Str(const ByteArray& b) { return std::string(b.begin(), b.end()); }

inline std::unique_ptr<TElXMLDOMDocument> Load(std::string_view text) {
  auto doc = std::make_unique<TElXMLDOMDocument>();
  doc->LoadFromBuffer(Bytes(text));
  return doc;
}

// Saved bytes without the byte-order mark.
inline std::string Save(TElXMLDOMDocument& doc) {
  doc.SetWriteBOM(false);
  ByteArray out;
  doc.SaveToBuffer(out);
  return Str(out);
}

// A document built in memory starts as version "1.0" and so saves with a declaration; this
// leaves it out.
inline std::string SaveBody(TElXMLDOMDocument& doc) {
  doc.SetVersion(u"");
  return Save(doc);
}

// The parse error of text; fails the test when it loads.
inline std::string ParseError(std::string_view text, int32_t* offset = nullptr) {
  TElXMLDOMDocument doc;
  try {
    doc.LoadFromBuffer(Bytes(text));
  } catch (const EXMLDOMSyntax& e) {
    EXPECT_EQ(e.ErrorCode(), SB_XML_ERROR_PARSE);
    if (offset) *offset = e.SupplErrorCode();
    return e.what();
  } catch (const EElXMLError& e) {
    ADD_FAILURE() << "not a parse error: " << e.what();
    return e.what();
  }
  ADD_FAILURE() << "loaded: " << text.substr(0, 80);
  return std::string();
}

// An outside tool's exit status (-1 when it could not run or did not exit) and standard output.
struct ToolResult {
  int status = -1;
  std::string out;
};
inline ToolResult RunTool(const std::string& command) {
  ToolResult r;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return r;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}
inline std::string Quote(const std::string& s) { return "'" + s + "'"; }

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace selvaro::xmltest
