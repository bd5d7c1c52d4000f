/*
 * Checks the leaves of a tree before they are written and raises at the first thing that would not
 * read back as the same node. Each check returns normally when it finds no fault, and otherwise
 * ends in XMLUnwritable or XMLUnwritableAs with the reason. Comments and instructions first look
 * for their own forbidden sequences, then pass their text to the raw character check. Attribute
 * values are split into text, judged unit by unit with IsUnwritableUnit, and references, which
 * have rules of their own. Nothing here changes the tree or keeps state between calls.
 */
#include "security/xml/internal/SBXMLContentRules.h"

#include "security/xml/SBXMLDTD.h"
#include "security/xml/internal/SBXMLNameRules.h"
#include "security/xml/internal/SBXMLText.h"
#include "security/xml/internal/SBXMLWellFormed.h"
#include "security/base/SBStrUtils.h"

namespace selvaro::xmlinternal {

void XMLCheckRawChars(UStringView text, const TElXMLDOMNode* node) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    // Most text ends here; only controls, surrogates and units from U+E000 up go on to the tests
    // below.
    if (c >= 0x20 && c < 0xD800) continue;
    if ((c < 0x20 && c != u'\t' && c != u'\n' && c != u'\r') || c >= 0xFFFE)
      XMLUnwritable("it holds U+" + ToUTF8(HexUpper(c)), node);
    if (IsHighSurrogate(c) || IsLowSurrogate(c)) {
      // No encoding can write half a pair: it would come back as another character.
      if (!IsHighSurrogate(c) || i + 1 == text.size() || !IsLowSurrogate(text[i + 1]))
        XMLUnwritable("it holds an unpaired surrogate U+" + ToUTF8(HexUpper(c)), node);
      // Steps over the low half just matched. For D83D DE00 the loop would otherwise stop at DE00
      // and report it as unpaired.
      ++i;
    }
  }
}

namespace {
// Why the unit at s[i] cannot stand (IsUnwritableUnit holds for it).
std::string UnitFault(UStringView s, size_t i, bool cdata) {
  const char16_t c = s[i];
  // In a CDATA section a control character falls through to the last return, which gives the same
  // wording as XMLCheckRawChars.
  if (c < 0x20 && !cdata) return "it holds the control character U+" + ToUTF8(HexUpper(c));
  if (IsHighSurrogate(c) || IsLowSurrogate(c)) return "it holds an unpaired surrogate U+" + ToUTF8(HexUpper(c));
  return "it holds U+" + ToUTF8(HexUpper(c));
}
}  // namespace

[[noreturn]] void XMLUnwritableUnit(UStringView s, size_t i, const TElXMLDOMNode* node) {
  XMLUnwritable(UnitFault(s, i, node && node->GetNodeType() == CDATA_SECTION_NODE), node);
}

void XMLCheckTextCharsAs(UStringView text, const std::string& what) {
  for (size_t i = 0; i < text.size(); ++i)
    if ((text[i] < 0x20 || text[i] >= 0xD800) && IsUnwritableUnit(text, i)) XMLUnwritableAs(what, UnitFault(text, i, false));
}

void XMLCheckTextChars(UStringView text, const TElXMLDOMNode* node) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c >= 0x20 && c < 0xD800) continue;
    // No unit is skipped after a pair, since each half is judged by its own neighbour: in D83D
    // DE00 DE00 the second DE00 fails because the unit before it is not a high surrogate.
    if (IsUnwritableUnit(text, i)) XMLUnwritableUnit(text, i, node);
  }
}

void XMLCheckComment(UStringView value, const TElXMLDOMNode& node) {
  if (value.find(u"--") != UStringView::npos) XMLUnwritable("it holds \"--\"", &node);
  // A final "-" would run into the closing "-->", so "a-" would end as "a--->" and put "--" inside
  // the comment.
  if (!value.empty() && value.back() == u'-') XMLUnwritable("it ends with \"-\"", &node);
  if (value.find(u'\r') != UStringView::npos) XMLUnwritable("it holds a CR, which would read back as a line feed", &node);
  XMLCheckRawChars(value, &node);
}

void XMLCheckProcessingInstruction(const TElXMLDOMProcessingInstruction& pi) {
  // Held in a local because name below may be a view into it.
  const UString target = pi.GetLocalName();
  const UStringView data = pi.Value();
  // A parsed instruction's target starts its value.
  const UStringView name = target != u" " ? UStringView(target) : data.substr(0, data.find_first_of(u" \t\n\r"));
  // For a target of " " the name is cut from the data: "sort by=1" gives "sort", and data without
  // a blank is taken whole.
  if (!IsXmlName(name)) XMLUnwritable("its target is not an XML name", &pi);
  if (name.find(u':') != UStringView::npos) XMLUnwritable("its target holds a colon", &pi);
  if (IsReservedTarget(name)) XMLUnwritable("its target is reserved for the XML declaration", &pi);
  // The blanks after the target separate it from the data: data of its own that starts with one
  // would read back without it.
  if (target != u" " && !data.empty() && (data[0] == u' ' || data[0] == u'\t' || data[0] == u'\n'))
    XMLUnwritable("its data begins with a blank, which would read back as the space after its target", &pi);
  if (data.find(u"?>") != UStringView::npos) XMLUnwritable("its data holds \"?>\"", &pi);
  if (data.find(u'\r') != UStringView::npos) XMLUnwritable("it holds a CR, which would read back as a line feed", &pi);
  XMLCheckRawChars(data, &pi);
}

void XMLCheckReference(const TElXMLDOMNode& ref, bool inAttribute) {
  const UStringView value = static_cast<const TElXMLDOMEntityReference&>(ref).Value();
  uint32_t cp = 0;
  if (ParseCharRefValue(value, cp)) {
    if (!IsXmlChar(cp)) XMLUnwritable("it refers to U+" + ToUTF8(HexUpper(cp)), &ref);
    // A character reference names no entity, so the name and declaration checks below do not
    // apply.
    return;
  }
  // Accepted without asking the document, as XML defines these entities itself.
  if (IsPredefinedEntity(value)) return;
  if (!IsXmlName(value)) XMLUnwritable("its name is not an XML name", &ref);
  // What the reader refuses is not written either.
  if (const TElXMLDOMDocument* doc = ref.GetOwnerDocument())
    if (const char* fault = XMLEntityReferenceFault(*doc, value, inAttribute)) XMLUnwritable(fault, &ref);
}

void XMLCheckAttributeValue(const TElXMLDOMAttr& attr) {
  UStringView inlineValue;
  // A value available inline is checked as one text, without walking child nodes.
  if (attr.InlineValue(inlineValue)) {
    XMLCheckTextChars(inlineValue, &attr);
    return;
  }
  UString scratch;
  for (const TElXMLDOMNode* v = attr.GetFirstChild(); v; v = v->GetNextSibling()) {
    // Any child that is not an entity reference is cast to character data unchecked, so an
    // attribute must hold only these two kinds. Bad text is reported against the attribute, a bad
    // reference against the reference node.
    if (v->GetNodeType() == ENTITY_REFERENCE_NODE) XMLCheckReference(*v, true);
    else XMLCheckTextChars(static_cast<const TElXMLDOMCharacterData*>(v)->ValueOrReload(scratch), &attr);
  }
}

void XMLCheckAttributeValues(const TElXMLDOMElement& e) {
  const TElXMLDOMNamedNodeMap& attrs = e.Attributes();
  for (size_t i = 0; i < attrs.GetLength(); ++i) XMLCheckAttributeValue(*static_cast<const TElXMLDOMAttr*>(attrs.GetItem(i)));
}

}  // namespace selvaro::xmlinternal
