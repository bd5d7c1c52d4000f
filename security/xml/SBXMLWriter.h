// The XML writer: a node, a subtree or a whole document into a codec, in the plain form or in
// the method-dependent forms canonical output builds on.
#pragma once

#include "security/xml/SBXMLCore.h"

namespace selvaro {

class TElXMLExpansionBudget;

class TElXMLWriter {
 public:
  TElXMLWriter(TElXMLCodec& output, TElXMLCanonicalizationMethod method);
  ~TElXMLWriter();
  TElXMLWriter(const TElXMLWriter&) = delete;
  TElXMLWriter& operator=(const TElXMLWriter&) = delete;

  // A whole document: byte-order mark, declaration, children.
  void WriteDocument(TElXMLDOMDocument& doc);
  // One node with its subtree (iteratively: depth is no limit).
  void WriteNode(TElXMLDOMNode& node);
  void WriteChildren(TElXMLDOMNode& node);
  // Hands everything written so far to the codec.
  void Flush();

  void Write(UStringView s) { fOut.append(s); MaybeFlush(); }
  void Write(char16_t c) { fOut.push_back(c); MaybeFlush(); }
  // A text value with the escaping of its place (inside an attribute or not).
  void WriteEscaped(UStringView text, bool inAttribute, char16_t quote, TElXMLCanonicalizationMethod method);
  // An attribute: " name=" and the quoted value.
  void WriteAttribute(const TElXMLDOMAttr& attr);
  TElXMLCanonicalizationMethod Method() const { return fMethod; }

 private:
  void WriteStartTag(TElXMLDOMElement& e, bool hasChildren);
  void WriteLeaf(TElXMLDOMNode& node);
  void WriteEntityReference(const TElXMLDOMNode& node, bool inAttribute, char16_t quote,
                            TElXMLCanonicalizationMethod method);
  void WriteTopLevelBreak(const TElXMLDOMNode& node, bool before);
  // Plain output never writes what would not read back as the same nodes: it raises an
  // EElXMLError naming the node (the one being written unless another is given).
  [[noreturn]] void Unwritable(const std::string& why, const TElXMLDOMNode* node = nullptr) const;
  // Text written raw (comments, instructions, CDATA) holds only characters XML allows.
  void CheckRawChars(UStringView text) const;
  void MaybeFlush() {
    if (fOut.size() >= 32768) Flush();
  }

  TElXMLCodec& fCodec;
  TElXMLCanonicalizationMethod fMethod;
  // Counts entity text expanded by this writer against the cap.
  std::unique_ptr<TElXMLExpansionBudget> fBudget;
  UString fOut;
  // Text of an unloaded node, read again for the moment it is written.
  UString fReloaded;
  // The node whose text is being written, named when it cannot be.
  const TElXMLDOMNode* fWriting = nullptr;
};

}  // namespace selvaro
