// Helpers shared by the XML suites.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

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
