// The kinds of node without children: character data (text, CDATA sections, comments), entity
// references, processing instructions and document fragments.
#pragma once

#include <algorithm>

#include "security/xml/SBXMLCoreNode.h"

namespace selvaro {

class TElXMLDOMCharacterData : public TElXMLDOMNode {
 public:
  // Text already in the document's text arena (the parser's), taken as it is.
  struct ArenaText {
    const char16_t* text;
    uint32_t length;
  };
  // Text of ASCII bytes in an input block the document holds (see DocumentStorage::HoldInput),
  // taken where it stands: a unit per byte.
  struct HeldText {
    const char* text;
    uint32_t length;
  };
  // The most units a piece of ForEachPiece holds.
  static constexpr size_t kPieceUnits = size_t(1) << 16;

  ~TElXMLDOMCharacterData() override;
  // Empty while the text is not loaded (see GetLoaded).
  UString GetNodeValue() const override;
  // The value set here lives in memory only: it is never unloaded or read again.
  void SetNodeValue(const UString& value) override {
    SetText(value);
    SetFlag(kLoaded, true);
    SetFlag(kReloadable, false);
  }
  // The text: where the node holds it in UTF-16 (a loaded document's text in the document's
  // text arena, text set or edited later in the node's own memory), a view of it; where it holds
  // it in 8 bits (long ASCII text left in the input), widened into scratch; where it holds none,
  // read from the document's kept input into scratch (725046 when it cannot be read).
  UStringView ValueOrReload(UString& scratch) const {
    if (Flag(kHeld)) return WidenHeld(scratch);
    return Loaded() ? WideValue() : UStringView(ReadUnloaded(scratch));
  }
  // The text in pieces, for writers and digests that take it a piece at a time: f(UStringView)
  // returns false to stop, and ForEachPiece then returns false. Text held in 8 bits is widened a
  // piece of at most kPieceUnits at a time into scratch, never whole; other text comes as one
  // piece (read into scratch when unloaded). Empty text makes one empty piece.
  template <class F>
  bool ForEachPiece(UString& scratch, F&& f) const {
    if (!Flag(kHeld)) return f(ValueOrReload(scratch));
    const char* const held = fHeld;
    for (size_t at = 0; at < fTextLength; at += kPieceUnits) {
      const size_t n = std::min(kPieceUnits, fTextLength - at);
      scratch.resize(n);
      for (size_t i = 0; i < n; ++i) scratch[i] = char16_t(static_cast<unsigned char>(held[at + i]));
      if (!f(UStringView(scratch.data(), n))) return false;
    }
    return true;
  }
  // Whether the text is held in 8 bits where the input stands (a unit per byte, ASCII only).
  bool HeldInInput() const { return Flag(kHeld); }
  bool GetLoaded() const override { return Loaded(); }
  virtual TElXMLDelayLoadModeType GetDelayLoadModeType() const = 0;

  size_t GetLength() const { return fTextLength; }
  // The edits read unloaded text first, so that nothing of the input is lost.
  void AppendData(const UString& arg);
  UString SubstringData(size_t ofs, size_t len) const;
  void InsertData(size_t ofs, const UString& arg);
  void DeleteData(size_t ofs, size_t len);
  void ReplaceData(size_t ofs, size_t len, const UString& arg);

 protected:
  friend class TElXMLDOMNode;
  friend class TElXMLDOMDocument;
  friend class TElXMLDOMElement;
  friend class TElXMLDOMAttr;
  friend class TElXMLDOMText;
  friend class TElXMLDOMNamedNodeMap;
  friend class TElXMLDOMDocumentType;
  friend class TElXMLParser;
  friend class xmlinternal::DocumentStorage;
  TElXMLDOMCharacterData(TElXMLDOMDocument* owner, UStringView value) : TElXMLDOMNode(owner) {
    fStorage = kLoaded;
    SetText(value);
  }
  TElXMLDOMCharacterData(TElXMLDOMDocument* owner, ArenaText value)
      : TElXMLDOMNode(owner), fTextLength(value.length), fText(value.text) {
    fStorage = kLoaded;
  }
  TElXMLDOMCharacterData(TElXMLDOMDocument* owner, HeldText value)
      : TElXMLDOMNode(owner), fTextLength(value.length), fHeld(value.text) {
    fStorage = kLoaded | kHeld;
  }
  bool Loaded() const { return Flag(kLoaded); }
  // The text held in UTF-16 (not for text held in 8 bits).
  UStringView WideValue() const { return UStringView(fText, fTextLength); }
  UStringView WidenHeld(UString& scratch) const;
  // The node's recorded bytes in the kept input give its text (set by a delayed load only).
  bool Reloadable() const { return Flag(kReloadable); }
  // fText was allocated for this node (otherwise it is arena text, held input or the empty string).
  bool OwnsText() const { return Flag(kOwnsText); }
  // Reads the text from the kept input; false when it cannot be read.
  bool ReloadFromInput();
  const UString& ReadUnloaded(UString& scratch) const;
  // Before an edit: the text is loaded (725046 if it cannot be) and in UTF-16, and belongs to
  // memory from now on.
  void LoadForEdit();
  // Copies value into the node's own memory (none for empty text).
  void SetText(UStringView value);
  // Text held in 8 bits moves to arena text of the same units (the load that held it let its
  // input go).
  void MoveToArena(ArenaText value) {
    fText = value.text;
    SetFlag(kHeld, false);
  }
  // Drops the text (an unload).
  void ClearText();

  // The length first, in the padding after the node's own members.
  uint32_t fTextLength = 0;
  // UTF-16 text, or with kHeld its bytes in the held input.
  union {
    const char16_t* fText = u"";
    const char* fHeld;
  };
};

class TElXMLDOMText : public TElXMLDOMCharacterData {
 public:
  TElXMLDOMText(TElXMLDOMDocument* owner, UStringView value) : TElXMLDOMCharacterData(owner, value) {}
  TElXMLDOMText(TElXMLDOMDocument* owner, ArenaText value) : TElXMLDOMCharacterData(owner, value) {}
  TElXMLDOMText(TElXMLDOMDocument* owner, HeldText value) : TElXMLDOMCharacterData(owner, value) {}
  int GetNodeType() const override { return TEXT_NODE; }
  UString GetLocalName() const override { return u"#text"; }
  TElXMLDelayLoadModeType GetDelayLoadModeType() const override { return dlmText; }
  TElXMLDOMNode* CloneNode(bool deep, TElXMLDOMDocument* aCloneOwner) const override;
  using TElXMLDOMNode::CloneNode;
  // This node keeps the first ofs units; the rest goes to a new node inserted after it.
  TElXMLDOMText* SplitText(size_t ofs);
};

class TElXMLDOMCDATASection : public TElXMLDOMText {
 public:
  TElXMLDOMCDATASection(TElXMLDOMDocument* owner, UStringView value) : TElXMLDOMText(owner, value) {}
  TElXMLDOMCDATASection(TElXMLDOMDocument* owner, ArenaText value) : TElXMLDOMText(owner, value) {}
  int GetNodeType() const override { return CDATA_SECTION_NODE; }
  UString GetLocalName() const override { return u"#CDATA-section"; }
  TElXMLDelayLoadModeType GetDelayLoadModeType() const override { return dlmCDATA; }
  TElXMLDOMNode* CloneNode(bool deep, TElXMLDOMDocument* aCloneOwner) const override;
  using TElXMLDOMNode::CloneNode;
};

class TElXMLDOMComment : public TElXMLDOMCharacterData {
 public:
  TElXMLDOMComment(TElXMLDOMDocument* owner, UStringView value) : TElXMLDOMCharacterData(owner, value) {}
  TElXMLDOMComment(TElXMLDOMDocument* owner, ArenaText value) : TElXMLDOMCharacterData(owner, value) {}
  int GetNodeType() const override { return COMMENT_NODE; }
  UString GetLocalName() const override { return u"#comment"; }
  TElXMLDelayLoadModeType GetDelayLoadModeType() const override { return dlmComment; }
  TElXMLDOMNode* CloneNode(bool deep, TElXMLDOMDocument* aCloneOwner) const override;
  using TElXMLDOMNode::CloneNode;
};

class TElXMLDOMEntityReference : public TElXMLDOMNode {
 public:
  // The name and value are interned in the owner: a reference owns no memory of its own.
  TElXMLDOMEntityReference(TElXMLDOMDocument* owner, UStringView name, UStringView value);
  // The same with names the owner interned already.
  TElXMLDOMEntityReference(TElXMLDOMDocument* owner, const UString* name, const UString* value)
      : TElXMLDOMNode(owner), fNodeName(name), fNodeValue(value) {}
  int GetNodeType() const override { return ENTITY_REFERENCE_NODE; }
  UString GetLocalName() const override { return *fNodeName; }
  // The entity's name, the decimal digits of a character reference, or "$" and its hex digits.
  UString GetNodeValue() const override { return *fNodeValue; }
  void SetNodeValue(const UString& value) override;
  const UString& Value() const { return *fNodeValue; }
  TElXMLDOMNode* CloneNode(bool deep, TElXMLDOMDocument* aCloneOwner) const override;
  using TElXMLDOMNode::CloneNode;

 private:
  const UString* fNodeName;
  const UString* fNodeValue;
};

class TElXMLDOMProcessingInstruction : public TElXMLDOMNode {
 public:
  TElXMLDOMProcessingInstruction(TElXMLDOMDocument* owner, UString target, UString value)
      : TElXMLDOMNode(owner), fNodeName(std::move(target)), fNodeValue(std::move(value)) {}
  int GetNodeType() const override { return PROCESSING_INSTRUCTION_NODE; }
  UString GetLocalName() const override { return fNodeName; }
  UString GetNodeValue() const override { return fNodeValue; }
  void SetNodeValue(const UString& value) override { fNodeValue = value; }
  const UString& Value() const { return fNodeValue; }
  TElXMLDOMNode* CloneNode(bool deep, TElXMLDOMDocument* aCloneOwner) const override;
  using TElXMLDOMNode::CloneNode;

 private:
  UString fNodeName;
  UString fNodeValue;
};

class TElXMLDOMDocumentFragment : public TElXMLDOMNode {
 public:
  explicit TElXMLDOMDocumentFragment(TElXMLDOMDocument* owner) : TElXMLDOMNode(owner) {}
  int GetNodeType() const override { return DOCUMENT_FRAGMENT_NODE; }
  UString GetLocalName() const override { return u"#document-fragment"; }
};

}  // namespace selvaro
