// The XML writer: a node, a subtree or a whole document into a codec, in the plain form or in
// the method-dependent forms canonical output builds on.
#pragma once

#include <memory>

#include "security/xml/SBXMLCore.h"

namespace selvaro {

class TElXMLExpansionBudget;
class TElXMLCanonicalTags;
namespace xmlinternal {
class TElXMLDeclarationScope;
class TElXMLNameRules;
}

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

  // Short ASCII (names, markup) goes straight into the block; the rest takes the general path.
  void Write(UStringView s) {
    if (fUTF8 && !fHighSurrogate && s.size() <= kShortWrite && fLength + kShortWrite <= kBlockSize) {
      char* o = fBytes.get() + fLength;
      size_t i = 0;
      while (i < s.size() && s[i] < 0x80) {
        o[i] = char(s[i]);
        ++i;
      }
      if (i == s.size()) {
        fLength += i;
        return;
      }
    }
    Emit(s, false);
  }
  void Write(char16_t c) {
    if (fUTF8 && !fHighSurrogate && c < 0x80 && fLength < kBlockSize) {
      fBytes[fLength++] = char(c);
      return;
    }
    Emit(UStringView(&c, 1), false);
  }
  // A text value with the escaping of its place (inside an attribute or not).
  void WriteEscaped(UStringView text, bool inAttribute, char16_t quote);
  // An attribute: " name=" and the quoted value.
  void WriteAttribute(const TElXMLDOMAttr& attr);
  TElXMLCanonicalizationMethod Method() const { return fMethod; }

 private:
  // Units (UTF-16 output) or bytes (UTF-8 output) handed to the codec at a time.
  static constexpr size_t kBlockSize = 64 * 1024;
  static constexpr size_t kShortWrite = 64;
  void WriteStartTag(TElXMLDOMElement& e, bool hasChildren);
  // An attribute whose name the caller checked (or need not).
  void WriteAttributeAsChecked(const TElXMLDOMAttr& attr);
  void WriteLeaf(TElXMLDOMNode& node);
  void WriteEntityReference(const TElXMLDOMNode& node, bool inAttribute, char16_t quote,
                            TElXMLCanonicalizationMethod method);
  void WriteTopLevelBreak(const TElXMLDOMNode& node, bool before);
  // Plain output never writes what would not read back as the same nodes: it raises an
  // EElXMLError naming the node (the one being written unless another is given).
  [[noreturn]] void Unwritable(const std::string& why, const TElXMLDOMNode* node = nullptr) const;
  // Text written raw (comments, instructions, CDATA) holds only characters XML allows.
  void CheckRawChars(UStringView text) const;
  // A literal of the document type, in a quote it does not hold.
  void WriteLiteral(UStringView text, const char* what);
  // Units into the output block, each ASCII unit escaped as its place requires (place: an index
  // into the escape tables, -1 for raw text). checked: a surrogate without its pair, U+FFFE and
  // U+FFFF cannot be written.
  void Emit(UStringView s, bool checked, int place = -1);
  template <class T>
  void EmitInto(T* block, UStringView s, bool checked, int place);
  // A character the output charset lacks, at fLength in block: a character reference in text and
  // values (place >= 0), an error elsewhere. Returns the new length.
  template <class T>
  size_t WriteUnencodable(T* block, uint32_t cp, int place);
  // Hands the block to the codec.
  void FlushBlock();
  size_t EstimateOutput(const TElXMLDOMDocument& doc) const;
  TElXMLCodec& fCodec;
  TElXMLCanonicalizationMethod fMethod;
  // Counts entity text expanded by this writer against the cap.
  std::unique_ptr<TElXMLExpansionBudget> fBudget;
  // UTF-8 codecs take the bytes the writer encodes itself (one pass from the tree to the
  // output); other codecs take UTF-16 units and encode them.
  bool fUTF8;
  // The output charset lacks some characters (an 8-bit one).
  bool fNarrow;
  std::unique_ptr<char[]> fBytes;
  std::unique_ptr<char16_t[]> fUnits;
  size_t fLength = 0;
  // UTF-8 output: a high surrogate at the end of one write, which the next may pair.
  char16_t fHighSurrogate = 0;
  // Plain output: the namespace declarations in scope, so that an element whose names are all
  // declared is written as it stands; one that lacks a declaration gets it first (built trees).
  std::unique_ptr<xmlinternal::TElXMLDeclarationScope> fScope;
  // Plain output: the rules an element's and attribute's names keep.
  std::unique_ptr<xmlinternal::TElXMLNameRules> fNames;
  // Canonical output: the start tags, bound and checked as the plain save's.
  std::unique_ptr<TElXMLCanonicalTags> fTags;
  // Text of an unloaded node, read again for the moment it is written.
  UString fReloaded;
  // The node whose text is being written, named when it cannot be.
  const TElXMLDOMNode* fWriting = nullptr;
};

}  // namespace selvaro
