// The XML reader: bytes of a document (or a fragment held in a string) into the DOM tree.
// UTF-8 documents, and those in an 8-bit charset that keeps ASCII, are read straight from their
// bytes (SBXMLParserDirect.cpp). The general reader takes everything else (other encodings,
// document type declarations, delayed loads, fragments, and any input the direct road refuses):
// it decodes the input once into UTF-16, walks it with a character-class table and builds the
// tree iteratively. Every error is one EXMLDOMSyntax (725042) whose message and supplementary
// code carry the byte offset of the input.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "security/xml/SBXMLCore.h"

namespace selvaro {

namespace xmlinternal {
class PlainRunIndex;
}

class TElXMLParser {
 public:
  TElXMLParser(TElXMLDOMDocument* aDoc, bool normNEL);
  ~TElXMLParser();
  TElXMLParser(const TElXMLParser&) = delete;
  TElXMLParser& operator=(const TElXMLParser&) = delete;

  // A whole document from the bytes a codec holds; the encoding is detected from the bytes,
  // then checked against the declaration. Returns the codec that decoded the document.
  // With recordBase >= 0 (a delayed load) every node of the content records where its markup
  // stands in the input (recordBase + its byte offset) and character data of the kinds not in
  // dataToLoad keeps no text (it is still checked).
  std::unique_ptr<TElXMLCodec> LoadDocument(ByteArray bytes, const UString& defaultEncoding,
                                            TElXMLDelayLoadMode dataToLoad = dlmAll, int64_t recordBase = -1);
  // A whole document (not a delayed load) from bytes the caller keeps for the call: they are
  // copied only where the general reader takes them over.
  std::unique_ptr<TElXMLCodec> LoadDocument(ByteSpan bytes, const UString& defaultEncoding);
  // The same from a block the document may keep: long plain ASCII text then stays where it
  // stands in it, the document holding the block while any node's text lies there.
  // runs: the long plain runs of the block, noted as it was read.
  std::unique_ptr<TElXMLCodec> LoadDocument(std::shared_ptr<const uint8_t[]> block, size_t size,
                                            xmlinternal::PlainRunIndex& runs, const UString& defaultEncoding);
  // Element content from a string into `into` (after its children were removed). Unclosed
  // elements at the end of a fragment are accepted; a closing tag of `into` ends the parse.
  void LoadFragment(UStringView text, TElXMLDOMElement* into);
  // Reads declarations from a string (an internal subset given by the caller): the reader is set
  // on text, read runs, and the reader is cleared again.
  void ReadText(UStringView text, const std::function<void()>& read);

  // Reader primitives, also used by the declaration reader.
  bool Eof() const { return fPos >= fEnd; }
  // Units of input the reader holds (with any pushed text).
  size_t InputLength() const { return fEnd; }
  char16_t Last() const { return fPos < fEnd ? fBuf[fPos] : char16_t(0); }
  void NextChar() {
    if (fPos < fEnd) ++fPos;
  }
  size_t GetSPos() const { return fPos; }
  // The units of [from, to) that stood in the input: pushed text is left out.
  UString InputSlice(size_t from, size_t to) const;
  void SetSPos(size_t pos) { fPos = pos; }
  bool CheckFor(UStringView s, bool recall = false);
  // The fixed tokens of the reader, numbered 0 to 47 ("=", the apostrophe, the double quote,
  // "&", "<", "/>", ... "encoding", "standalone"); empty for a number outside the table.
  static constexpr int kTokenCount = 48;
  static UStringView Token(int number);
  // The number of the longest of the given tokens the input continues with (on equal length the
  // one listed last), or -1; the token is consumed unless recall. At most 32 numbers are looked
  // at; numbers outside the table never match.
  int CheckForMulti(std::initializer_list<int> expect, bool recall = false);
  void ExpectString(UStringView s);
  bool SkipBlank();
  void ExpectBlank();
  // A name at the current unit (name-start, then name characters); names over the length limit
  // are an error.
  bool GetNMtok(UString& name);
  // Collects units while (GetWhile) or until (GetUntil) the current unit is in one of the
  // character classes of the mask (see internal/SBXMLText.h); true when anything was collected.
  bool GetWhile(uint32_t kind, UString& s);
  bool GetUntil(uint32_t kind, UString& s);
  // The same with a test on one unit instead of the character classes.
  bool GetWhile(const std::function<bool(char16_t)>& pred, UString& s);
  bool GetUntil(const std::function<bool(char16_t)>& pred, UString& s);
  // GetUntil without collecting: true when anything was consumed.
  bool GetUntilSkip(uint32_t kind);
  uint32_t CharClass(char16_t c) const { return fClass[c]; }
  // Everything up to s (s consumed unless leaveString); false, with nothing consumed, when s
  // never occurs.
  bool UntilString(UStringView s, bool leaveString, UString& value);
  // UntilString without collecting.
  bool UntilStringSkip(UStringView s, bool leaveString = false);
  // Inserts text before the current unit (replacement text of parameter entities); false when
  // text with the same marker is still being read (recursion).
  bool PushData(const UString& data, const UString& marker);
  // Pushed text without a marker: never refused.
  bool PushData(const UString& data) { return PushData(data, UString()); }
  [[noreturn]] void RaiseExc(const std::string& msg) const;
  // The byte offset (unit index for fragments) of a reader position.
  int64_t InputOffset(size_t pos) const;

  bool GetNormalizeNEL() const { return FNormalizeNEL; }
  void SetNormalizeNEL(bool v) { FNormalizeNEL = v; }
  TElXMLCodec* GetOEnc() const { return fOEnc; }
  void SetOEnc(TElXMLCodec* codec) { fOEnc = codec; }
  TElXMLDOMDocument* GetDocument() const { return fDoc; }

 private:
  // The XML declaration; finalCodec receives the codec it names when that differs from the
  // detected one and may replace it.
  void ParseStartUp(const TElXMLCodec& detected, bool hadBom, std::unique_ptr<TElXMLCodec>& finalCodec);
  void ParseTopLevel();
  // Both loads: owned, when given, holds the bytes of input and may be taken over.
  std::unique_ptr<TElXMLCodec> LoadBytes(ByteSpan input, ByteArray* owned, const UString& defaultEncoding,
                                         TElXMLDelayLoadMode dataToLoad, int64_t recordBase);
  // The direct road for UTF-8 input and for 8-bit charsets that keep ASCII as it is (table: the
  // charset's 256 units; none for UTF-8): the document's content from [begin, end) into the tree
  // in one pass over the bytes, text decoded straight into the document's arena. It takes no
  // document type declaration, and nothing else it would have to refuse: false, with the
  // document emptied again, hands such input to the general reader, which then reports it.
  bool LoadDirect(const uint8_t* begin, const uint8_t* end, const char16_t* table);
  // The direct road's reader (SBXMLParserDirect.cpp).
  class DirectReader;
  // Parses element content into `container` until the container's end tag (document mode) or
  // the end of the input (fragment mode). `first` is an element just started, or none.
  void ParseContent(TElXMLDOMNode* container, TElXMLDOMElement* first, bool fragment);
  // Reads a start tag at "<"; the new element is linked as last child of parent.
  TElXMLDOMElement* ParseStartTag(TElXMLDOMNode* parent, bool& empty);
  void ParseAttribute(TElXMLDOMElement* element);
  void ParseAttributeValue(TElXMLDOMAttr* attr, char16_t quote);
  // An entity or character reference at "&", in an attribute value with inAttribute.
  TElXMLDOMNode* ParseReference(bool inAttribute);
  TElXMLDOMNode* ParseComment();
  TElXMLDOMNode* ParsePI();
  TElXMLDOMNode* ParseCDATA();
  TElXMLDOMNode* ParseText(char16_t stopAtQuote);
  void ResolveNamespaces(TElXMLDOMElement* element);
  void CheckNamespaces(const TElXMLDOMElement* element);
  // Values of attributes the document type declares with a type other than CDATA lose leading,
  // trailing and repeated spaces (values holding entity references are normalized on output).
  void NormalizeDeclaredTypes(TElXMLDOMElement* element);
  void CheckDuplicateAttributes(TElXMLDOMElement* element);
  // The text of [from, to) with line ends normalized and every unit checked.
  UString TakeText(size_t from, size_t to, bool attributeValue);
  // The same into out (room for to - from units); returns the units written.
  size_t NormalizeInto(size_t from, size_t to, bool attributeValue, char16_t* out);
  // A character-data node of [from, to): its text in the document's arena while a whole
  // document loads, in the node otherwise.
  template <class T>
  T* CharData(size_t from, size_t to, bool attributeValue);
  std::string NameForMessage(UStringView name) const;
  // The unit index in the decoded input of a reader position (pushed text taken out).
  size_t RawUnit(size_t pos) const;
  // A character-data node of a delayed load: its text kept when its kind is asked for, its
  // markup [markupFrom, markupTo) recorded.
  template <class T>
  T* RecordedCharData(TElXMLDelayLoadModeType kind, size_t from, size_t to, size_t markupFrom, size_t markupTo);
  // Records a node's markup [from, to) as stream offsets; positions come in increasing order.
  void Record(TElXMLDOMNode* node, size_t from, size_t to);
  int32_t StreamOffset(size_t pos);
  // Checks the units of [from, to) without keeping them (text a delayed load leaves out).
  void CheckText(size_t from, size_t to);

  TElXMLDOMDocument* fDoc;
  bool FNormalizeNEL;
  TElXMLCodec* fOEnc = nullptr;

  UString fText;
  const char16_t* fBuf = nullptr;
  size_t fPos = 0;
  size_t fEnd = 0;
  const uint32_t* fClass;
  // Input codec and its unit-to-byte marks (none for fragments).
  const TElXMLCodec* fCodec = nullptr;
  std::vector<std::pair<uint32_t, uint32_t>> fMarks;
  struct Pushed {
    size_t start, length;
    UString marker;
  };
  // Pushed texts still being read, for their markers.
  std::vector<Pushed> fPushed;
  // Where pushed texts stand in fText, in order and apart: a text pushed inside another widens it.
  std::vector<std::pair<size_t, size_t>> fInserted;
  // Delayed load: whether nodes record their place, the kinds that keep text, and a cursor
  // (unit index, byte offset) that makes the unit-to-byte mapping linear over the whole load.
  bool fRecord = false;
  // Text of a whole-document load goes to the document's text arena.
  bool fIntoArena = false;
  // A fragment is read into an element whose namespaces may be declared where it is attached
  // later: its prefixes are not held to the document's namespace rules.
  bool fFragment = false;
  TElXMLDelayLoadMode fKeep = dlmAll;
  // During a load from a block the document may keep: the block and its size.
  std::shared_ptr<const uint8_t[]> fKeepable;
  size_t fKeepableSize = 0;
  xmlinternal::PlainRunIndex* fRuns = nullptr;
  int64_t fRecordBase = 0;
  size_t fCursorUnit = 0;
  size_t fCursorByte = 0;
};

}  // namespace selvaro
