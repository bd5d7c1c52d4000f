// Helpers shared by the XML suites.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "security/base/SBStrUtils.h"
#include "security/xml/SBXMLCore.h"
#include "tests/support/TestErrors.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestHex.h"
#include "tests/support/TestProcess.h"

namespace selvaro::xmltest {

using namespace ::selvaro::testsupport;


inline std::unique_ptr<TElXMLDOMDocument> Load(std::string_view text) {
  auto doc = std::make_unique<TElXMLDOMDocument>();
  doc->LoadFromBuffer(BytesOf(text));
  return doc;
}

// Saved bytes without the byte-order mark.
inline std::string Save(TElXMLDOMDocument& doc) {
  doc.SetWriteBOM(false);
  ByteArray out;
  doc.SaveToBuffer(out);
  return TextOf(out);
}

// A document built in memory starts as version "1.0" and so saves with a declaration; this
// leaves it out.
inline std::string SaveBody(TElXMLDOMDocument& doc) {
  doc.SetVersion(u"");
  return Save(doc);
}

inline std::string Utf8(const UString& s) {
  ByteArray b = StrToUTF8(s);
  return std::string(b.begin(), b.end());
}

// The saved bytes load back in our parser and in xmllint; returns the document read back.
inline std::unique_ptr<TElXMLDOMDocument> ExpectReadsBackEverywhere(const std::string& saved) {
  TempDir dir;
  std::filesystem::path file = dir.Path() / "saved.xml";
  std::ofstream(file, std::ios::binary) << saved;
  ToolResult lint = RunShell("xmllint --noout --nonet " + ShellQuote(file.string()) + " 2>&1");
  EXPECT_EQ(lint.status, 0) << saved << "\n" << lint.out;
  auto doc = std::make_unique<TElXMLDOMDocument>();
  EXPECT_NO_THROW(doc->LoadFromBuffer(BytesOf(saved))) << saved;
  return doc;
}

// The parse error of text; fails the test when it loads.
inline std::string ParseError(std::string_view text, int32_t* offset = nullptr) {
  TElXMLDOMDocument doc;
  try {
    doc.LoadFromBuffer(BytesOf(text));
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

}  // namespace selvaro::xmltest
