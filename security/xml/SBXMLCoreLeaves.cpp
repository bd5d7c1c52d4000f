// Character data (text, CDATA sections, comments), entity references and the other leaves.
#include <algorithm>
#include <stdexcept>

#include "security/xml/SBXMLCore.h"
#include "security/xml/internal/SBXMLDomInternal.h"
#include "security/xml/internal/SBXMLStorage.h"

namespace selvaro {

using namespace xmlinternal;

// ---- character data ----------------------------------------------------------------------

TElXMLDOMCharacterData::~TElXMLDOMCharacterData() {
  // Stores and edits the text of character data nodes, and copies these and the other leaf nodes.
  // Text lies in one of three places: as single bytes in the input (kHeld), in the document's
  // arena, or in an array the node owns, which is the only one freed here. Reads widen held bytes
  // without changing the node, while edits call LoadForEdit, build the new value and hand it to
  // SetText. Clones share input or arena text where they can and copy it otherwise.
  if (OwnsText()) delete[] fText;
}

UString TElXMLDOMCharacterData::GetNodeValue() const {
  UString scratch;
  if (!Flag(kHeld)) return UString(WideValue());
  WidenHeld(scratch);
  return scratch;
}

UStringView TElXMLDOMCharacterData::WidenHeld(UString& scratch) const {
  scratch.resize(fTextLength);
  // The step through unsigned char keeps bytes from 0x80 up from being sign-extended: 0xE9 becomes
  // U+00E9, not 0xFFE9. The view returned points into the caller's scratch and lasts only as long
  // as that string is unchanged.
  std::transform(fHeld, fHeld + fTextLength, scratch.begin(), [](char b) { return char16_t(static_cast<unsigned char>(b)); });
  return scratch;
}

void TElXMLDOMCharacterData::SetText(UStringView value) {
  if (value.size() > UINT32_MAX) throw std::length_error("XML text too long");
  // Called while the flags and pointer still describe the old text; the lines below change them.
  Doc()->Store().NoteArenaText(this, -1);
  SetFlag(kHeld, false);
  const bool wasOwning = OwnsText();
  // The old array is freed only after the new text is copied, so value may be a view of this
  // node's own text.
  const char16_t* old = wasOwning ? fText : nullptr;
  if (value.empty()) {
    // Empty text points at a literal, so the owning flag must be cleared or the destructor would
    // try to free it.
    fText = u"";
    SetFlag(kOwnsText, false);
  } else {
    auto* copy = new char16_t[value.size()];
    std::copy(value.begin(), value.end(), copy);
    fText = copy;
    SetFlag(kOwnsText, true);
  }
  fTextLength = uint32_t(value.size());
  delete[] old;
  // A node of the plain pool is visited at the document's end only while it owns its text.
  if ((fStorage & TElXMLDOMNode::kPlainPool) && wasOwning != OwnsText())
    Doc()->Store().NoteOwning(this, OwnsText());
}

void TElXMLDOMCharacterData::ClearText() { SetText(UStringView()); }

void TElXMLDOMCharacterData::AppendData(const UString& arg) {
  // Text must be loaded before WideValue is used; the edits below follow the same order.
  LoadForEdit();
  UString v(WideValue());
  v += arg;
  SetText(v);
}

UString TElXMLDOMCharacterData::SubstringData(size_t ofs, size_t len) const {
  if (ofs > fTextLength) throw EXMLDOMIndexSize(SB_XML_ERROR_INDEX_SIZE, "CharacterData.SubstringData");
  if (!Flag(kHeld)) return UString(WideValue().substr(ofs, len));
  // The check above keeps this subtraction from wrapping. With 5 characters, ofs 3 and len 10 give
  // n = 2, and ofs 5 gives an empty string.
  const size_t n = std::min(len, fTextLength - ofs);
  UString out(n, u'\0');
  std::transform(fHeld + ofs, fHeld + ofs + n, out.begin(), [](char b) { return char16_t(static_cast<unsigned char>(b)); });
  return out;
}

void TElXMLDOMCharacterData::InsertData(size_t ofs, const UString& arg) {
  LoadForEdit();
  if (ofs > fTextLength) throw EXMLDOMIndexSize(SB_XML_ERROR_INDEX_SIZE, "CharacterData.InsertData");
  UString v(WideValue());
  v.insert(ofs, arg);
  SetText(v);
}

void TElXMLDOMCharacterData::DeleteData(size_t ofs, size_t len) {
  LoadForEdit();
  if (ofs > fTextLength) throw EXMLDOMIndexSize(SB_XML_ERROR_INDEX_SIZE, "CharacterData.DeleteData");
  UString v(WideValue());
  // A len beyond the end is cut to what is there.
  v.erase(ofs, len);
  SetText(v);
}

void TElXMLDOMCharacterData::ReplaceData(size_t ofs, size_t len, const UString& arg) {
  // "abcdef" with ofs 2, len 3 and "XY" becomes "abf", then "abXYf". A bad offset throws here,
  // before anything changes, and a good one still fits the shortened text.
  DeleteData(ofs, len);
  InsertData(ofs, arg);
}

TElXMLDOMText* TElXMLDOMText::SplitText(size_t ofs) {
  LoadForEdit();
  if (ofs > fTextLength) throw EXMLDOMIndexSize(SB_XML_ERROR_INDEX_SIZE, "Text.SplitText");
  // The tail is copied before SetText shortens this node: "hello" split at 2 leaves "he" and
  // returns "llo". If this node has no parent, the new one is returned unlinked.
  TElXMLDOMText* rest = Doc()->CreateTextNode(UString(WideValue().substr(ofs)));
  SetText(UString(WideValue().substr(0, ofs)));
  if (fParentNode) fParentNode->InsertBefore(rest, fNextSibling);
  return rest;
}

// A clone holds its text in memory, read from the input when this node holds none; one made in the
// document whose arena holds the text points at it there (the arena stays while any node does, and
// an edit copies the text first). CDATA sections and comments are never held in the input.
#define SELVARO_TEXT_IN_ARENA_OF(owner) (fTextLength && Loaded() && !OwnsText() && (owner) == Doc())

TElXMLDOMNode* TElXMLDOMText::CloneNode(bool, TElXMLDOMDocument* owner) const {
  // Text held in the input stays there: the clone's document holds the input block as well.
  if (Flag(kHeld)) {
    // Done before the clone is made, because the clone points at the same bytes and would be left
    // dangling if the input block went with the source document.
    owner->Store().ShareHeldInput(Doc()->Store(), fHeld);
    return owner->Store().NewPlainNode<TElXMLDOMText>(owner, HeldText{fHeld, fTextLength});
  }
  if (SELVARO_TEXT_IN_ARENA_OF(owner))
    return owner->Store().NewPlainNode<TElXMLDOMText>(owner, ArenaText{fText, fTextLength});
  UString scratch;
  return owner->Store().NewNode<TElXMLDOMText>(owner, ValueOrReload(scratch));
}
TElXMLDOMNode* TElXMLDOMCDATASection::CloneNode(bool, TElXMLDOMDocument* owner) const {
  if (SELVARO_TEXT_IN_ARENA_OF(owner))
    return owner->Store().NewPlainNode<TElXMLDOMCDATASection>(owner, ArenaText{fText, fTextLength});
  UString scratch;
  return owner->Store().NewNode<TElXMLDOMCDATASection>(owner, ValueOrReload(scratch));
}
TElXMLDOMNode* TElXMLDOMComment::CloneNode(bool, TElXMLDOMDocument* owner) const {
  if (SELVARO_TEXT_IN_ARENA_OF(owner))
    return owner->Store().NewPlainNode<TElXMLDOMComment>(owner, ArenaText{fText, fTextLength});
  UString scratch;
  return owner->Store().NewNode<TElXMLDOMComment>(owner, ValueOrReload(scratch));
}
#undef SELVARO_TEXT_IN_ARENA_OF

TElXMLDOMEntityReference::TElXMLDOMEntityReference(TElXMLDOMDocument* owner, UStringView name, UStringView value)
    : TElXMLDOMNode(owner), fNodeName(owner->Store().Intern(name)), fNodeValue(owner->Store().Intern(value)) {}

// Interned strings are shared between nodes, so a new value replaces the pointer and never edits
// the string.
void TElXMLDOMEntityReference::SetNodeValue(const UString& value) { fNodeValue = Doc()->Store().Intern(value); }

TElXMLDOMNode* TElXMLDOMEntityReference::CloneNode(bool, TElXMLDOMDocument* owner) const {
  // The strings are passed, not the pointers, so that the constructor interns them in the new
  // owner's storage.
  return owner->Store().NewPlainNode<TElXMLDOMEntityReference>(owner, *fNodeName, *fNodeValue);
}
TElXMLDOMNode* TElXMLDOMProcessingInstruction::CloneNode(bool, TElXMLDOMDocument* owner) const {
  return owner->Store().NewNode<TElXMLDOMProcessingInstruction>(owner, fNodeName, fNodeValue);
}
TElXMLDOMNode* TElXMLDOMEntity::CloneNode(bool, TElXMLDOMDocument* owner) const {
  // The constructor takes only the name, so the identifiers are copied afterwards; a field added
  // to the class has to be copied here too.
  auto* e = owner->Store().NewNode<TElXMLDOMEntity>(owner, fNodeName);
  e->fPublicID = fPublicID;
  e->fSystemID = fSystemID;
  e->fNotationName = fNotationName;
  return e;
}
TElXMLDOMNode* TElXMLDOMNotation::CloneNode(bool, TElXMLDOMDocument* owner) const {
  auto* e = owner->Store().NewNode<TElXMLDOMNotation>(owner, fNodeName);
  e->fPublicID = fPublicID;
  e->fSystemID = fSystemID;
  return e;
}

}  // namespace selvaro
