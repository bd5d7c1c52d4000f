#include "security/xml/SBXMLDTD.h"

#include <algorithm>

#include "security/xml/internal/SBXMLDocTypeIndex.h"
#include "security/xml/internal/SBXMLText.h"
#include "security/xml/internal/SBXMLWellFormed.h"
#include "security/base/SBStrUtils.h"

namespace selvaro {

using namespace xmlinternal;

UString XMLDeclaredAttributeType(const TElXMLDOMDocumentType* dt, UStringView elementName, UStringView attributeName) {
  if (!dt || dt->fAttrTypes.empty()) return u"CDATA";
  // The first declaration of an attribute is binding (XML 1.0 section 3.3), the one indexed.
  const int64_t place = dt->Index().Type(elementName, attributeName);
  return place < 0 ? UString(u"CDATA") : dt->fAttrTypes[size_t(place)].s3;
}

std::vector<tRandomData2> XMLDeclaredAttributeTypes(const TElXMLDOMDocumentType* dt) {
  return dt ? dt->fAttrTypes : std::vector<tRandomData2>();
}

const char* XMLEntityReferenceFault(const TElXMLDOMDocumentType* dt, bool standalone, UStringView name,
                                    bool inAttribute) {
  if (IsPredefinedEntity(name)) return nullptr;
  if (!dt || !dt->HasEntity(name))
    // Undeclared is then a validity error, not a well-formedness one (WFC: Entity Declared).
    return dt && (dt->HasExternalSubset() || dt->fHasPEReferences) && !standalone ? nullptr : "undefined entity";
  const TElXMLDOMEntity* external = dt->FindExternalEntity(name);
  if (external && inAttribute) return "external entity in an attribute value";
  if (external && !external->fNotationName.empty()) return "unparsed entity in content";
  return nullptr;
}

UString XMLNormalizeTokenizedValue(UStringView value) {
  UString out;
  out.reserve(value.size());
  bool pendingSpace = false;
  for (char16_t c : value) {
    if (c == u' ') {
      pendingSpace = !out.empty();
      continue;
    }
    if (pendingSpace) out.push_back(u' ');
    pendingSpace = false;
    out.push_back(c);
  }
  return out;
}

// ---- expansion -------------------------------------------------------------------------------------

TElXMLExpansionBudget::TElXMLExpansionBudget(size_t inputLength)
    : fLimit(std::max(kXMLEntityExpansionFloor, inputLength > SIZE_MAX / 10 ? SIZE_MAX : inputLength * 10)) {}

void TElXMLExpansionBudget::Spend(size_t units) {
  if (units > fLimit - fSpent)
    throw EElXMLSecurityError("Entity expansion exceeds " + std::to_string(fLimit) + " characters");
  fSpent += units;
}

namespace {

bool IsPredefined(UStringView n, char16_t& c) {
  if (n == u"lt") c = u'<';
  else if (n == u"gt") c = u'>';
  else if (n == u"amp") c = u'&';
  else if (n == u"apos") c = u'\'';
  else if (n == u"quot") c = u'"';
  else return false;
  return true;
}

// The internal entity of that name ("%name" for a parameter entity).
const tRandomData* FindIntEnt(const TElXMLDOMDocumentType& dt, UStringView name) {
  for (const auto& e : dt.fIntEnts)
    if (e.s1 == name) return &e;
  return nullptr;
}

// An entity's replacement text from its literal as declared: character references are resolved,
// entity references are bypassed (they expand where the entity is used).
UString ReplacementText(UStringView literal) {
  if (literal.find(u"&#") == UStringView::npos) return UString(literal);
  UString out;
  out.reserve(literal.size());
  for (size_t i = 0; i < literal.size(); ++i) {
    size_t semi;
    if (literal[i] == u'&' && i + 1 < literal.size() && literal[i + 1] == u'#' &&
        (semi = literal.find(u';', i)) != UStringView::npos) {
      UStringView ref = literal.substr(i + 2, semi - i - 2);
      UString digits = !ref.empty() && ref[0] == u'x' ? u"$" + UString(ref.substr(1)) : UString(ref);
      uint32_t cp = 0;
      if (!CharacterReferenceValue(digits, cp))
        throw EElXMLError("Entity text holds an invalid character reference");
      AppendUtf16(out, cp);
      i = semi;
      continue;
    }
    out.push_back(literal[i]);
  }
  return out;
}

// Reads text as content (or, with attributeValue, as an attribute value): character references
// become their characters, entity references expand recursively (iteratively, with a stack of
// the texts being read). An "&" that begins no reference stands for itself.
void ExpandInto(const TElXMLDOMDocumentType* dt, UString text, bool attributeValue, UString& out,
                TElXMLExpansionBudget& budget, const UString* outerName) {
  struct Frame {
    UString text;
    size_t pos;
    UString name;
  };
  std::vector<Frame> stack;
  stack.push_back(Frame{std::move(text), 0, outerName ? *outerName : UString()});
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.pos >= f.text.size()) {
      stack.pop_back();
      continue;
    }
    char16_t c = f.text[f.pos];
    if (c == u'<')
      throw EElXMLError("Entity &" + ToUTF8(f.name) + "; holds markup, which canonical output does not expand");
    size_t semi = c == u'&' ? f.text.find(u';', f.pos) : UString::npos;
    UStringView ref = semi == UString::npos ? UStringView() : UStringView(f.text).substr(f.pos + 1, semi - f.pos - 1);
    if (ref.empty()) {
      ++f.pos;
      // Literal whitespace in an attribute value is normalized to a space.
      if (attributeValue && (c == u'\t' || c == u'\n' || c == u'\r')) c = u' ';
      out.push_back(c);
      continue;
    }
    if (ref[0] == u'#') {
      uint32_t cp = 0;
      UString digits = ref.size() > 1 && ref[1] == u'x' ? u"$" + UString(ref.substr(2)) : UString(ref.substr(1));
      if (!CharacterReferenceValue(digits, cp))
        throw EElXMLError("Entity text holds an invalid character reference");
      AppendUtf16(out, cp);
      f.pos = semi + 1;
      continue;
    }
    char16_t pc;
    if (IsPredefined(ref, pc)) {
      out.push_back(pc);
      f.pos = semi + 1;
      continue;
    }
    const tRandomData* ent = dt ? FindIntEnt(*dt, ref) : nullptr;
    if (!ent) throw EElXMLError("Entity reference &" + ToUTF8(ref) + "; cannot be expanded");
    f.pos = semi + 1;
    for (const auto& g : stack)
      if (g.name == ent->s1) throw EElXMLError("Entity &" + ToUTF8(ref) + "; refers to itself");
    UString repl = ReplacementText(ent->s2);
    budget.Spend(repl.size());
    stack.push_back(Frame{std::move(repl), 0, ent->s1});
  }
}

}  // namespace

UString XMLExpandEntity(const TElXMLDOMDocumentType& dt, UStringView name, TElXMLExpansionBudget& budget) {
  const tRandomData* ent = FindIntEnt(dt, name);
  if (!ent) throw EElXMLError("Entity reference &" + ToUTF8(name) + "; cannot be expanded");
  UString repl = ReplacementText(ent->s2);
  budget.Spend(repl.size());
  UString out;
  ExpandInto(&dt, std::move(repl), false, out, budget, &ent->s1);
  return out;
}

UString XMLExpandLiteral(const TElXMLDOMDocumentType* dt, UStringView text, bool attributeValue,
                         TElXMLExpansionBudget& budget) {
  UString out;
  out.reserve(text.size());
  ExpandInto(dt, UString(text), attributeValue, out, budget, nullptr);
  return out;
}

// ---- the reader ------------------------------------------------------------------------------------

namespace {

const char* kPrefix = "TElXMLDOMDocumentType: ";

// The length of the whole input, in UTF-16 units.
size_t InputLengthOf(TElXMLParser& p) { return p.InputLength(); }

class DTDReader {
 public:
  // external: the text of an external DTD, where conditional sections may stand.
  DTDReader(TElXMLParser& p, TElXMLDOMDocumentType& dt, bool external = false)
      : p(p), dt(dt), budget(InputLengthOf(p)), fExternal(external) {}

  // Declarations up to the closing "]>" of a text given by a caller.
  void ReadSubset() {
    ParseInternalSubset();
    ExpectSubsetEnd();
    if (!p.Eof()) Fail("invalid DTD node");
  }

  bool Read() {
    if (!p.CheckFor(u"<!DOCTYPE")) Fail("invalid DTD signature [0]");
    ExpectBlanks();
    if (!p.GetNMtok(dt.fNodeName)) return false;
    const bool blank = p.SkipBlank();
    if (!blank && (p.CheckFor(u"SYSTEM", true) || p.CheckFor(u"PUBLIC", true))) Fail("blanks expected");
    dt.fExternalID = ReadExternalID(dt.fPublicID, dt.fSystemID, false);
    if (dt.fExternalID != TExternalID::None) p.SkipBlank();
    if (p.CheckFor(u"[")) {
      size_t start = p.GetSPos();
      ParseInternalSubset();
      // The text as it stood between "[" and the closing "]", without what references brought in.
      dt.fInternalSubset = p.InputSlice(start, p.GetSPos());
      ExpectSubsetEnd();
    } else if (!p.CheckFor(u">")) {
      Fail("invalid DTD signature [1]");
    }
    return true;
  }

 private:
  // A pushed text being read: [start, end) in the reader, numbered in push order; whether its
  // reference stood between declarations.
  struct OpenEntity {
    UString name;
    size_t start, end;
    size_t id;
    bool betweenDeclarations;
  };

  [[noreturn]] void Fail(const std::string& m) { p.RaiseExc(kPrefix + m); }

  void ExpectSubsetEnd() {
    p.ExpectString(u"]");
    p.SkipBlank();
    p.ExpectString(u">");
  }

  // Blanks where the grammar requires them: at least one before whatever follows. A declaration
  // that ends here instead is left to the error that names what it lacks.
  void ExpectBlanks() {
    if (!p.SkipBlank() && !p.CheckFor(u">", true)) Fail("blanks expected");
  }

  // The same where a parameter-entity reference may stand for them (SkipBlanksAndRefs).
  void ExpectBlanksOrRefs() {
    if (!SkipBlanksAndRefs() && !p.CheckFor(u">", true)) Fail("blanks expected");
  }

  using TExternalID = TElXMLDOMDocumentType::TExternalID;

  // Reads an external identifier: SYSTEM literal, or PUBLIC literal literal (the second optional
  // only for notations), blanks required between them. Returns the keyword read, None when
  // neither stands here.
  TExternalID ReadExternalID(UString& pub, UString& sys, bool notation) {
    if (p.CheckFor(u"SYSTEM")) {
      ExpectBlanks();
      GetQuoted(sys, true, false, Literal::Identifier);
      return TExternalID::System;
    }
    if (p.CheckFor(u"PUBLIC")) {
      ExpectBlanks();
      GetQuoted(pub, true, false, Literal::PublicId);
      const bool blank = p.SkipBlank();
      if (notation && p.CheckFor(u">", true)) return TExternalID::Public;
      if (!blank && !p.CheckFor(u">", true)) Fail("blanks expected");
      GetQuoted(sys, true, false, Literal::Identifier);
      return TExternalID::Public;
    }
    return TExternalID::None;
  }

  // What a literal is: a system identifier holds any character but its quote, a public one only
  // the few its grammar allows; an entity value and an attribute default hold any character, with
  // "&" (and in an entity value "%") only as the start of a reference.
  enum class Literal { Identifier, PublicId, EntityValue, AttributeDefault };

  // A quoted literal, line ends normalized as everywhere in the document. With expand, references
  // to internal entities declared so far are replaced by their text (one level; the rest expands
  // on use).
  bool GetQuoted(UString& value, bool required, bool expand, Literal kind) {
    const char16_t q = p.Last();
    if (p.Eof() || (q != u'\'' && q != u'"')) {
      if (required) Fail("quotes missed");
      return false;
    }
    p.NextChar();
    const bool normalize = p.GetNormalizeNEL();
    while (true) {
      if (p.Eof()) p.RaiseExc(q == u'\'' ? "' missed" : "\" missed");
      const char16_t c = p.Last();
      if (c == q) break;
      if (p.CharClass(c) & ccNotChar) p.RaiseExc("invalid character U+" + ToUTF8(HexUpper(c)));
      if (kind == Literal::PublicId && !(p.CharClass(c) & ccPublicIdChar))
        Fail("U+" + ToUTF8(HexUpper(c)) + " not allowed in a public identifier");
      // A default value becomes an attribute's value, which may hold no "<".
      if (c == u'<' && kind == Literal::AttributeDefault) Fail("\"<\" not allowed in a default value");
      if (c == u'\r' && normalize) {
        p.NextChar();
        if (!p.Eof() && p.Last() == u'\n') p.NextChar();
        value.push_back(u'\n');
        continue;
      }
      if ((c == u'&' && kind != Literal::Identifier) || (c == u'%' && kind == Literal::EntityValue))
        ExpectReferenceAhead(c, kind);
      value.push_back(c);
      p.NextChar();
    }
    p.NextChar();
    if (expand) value = ExpandOneLevel(value);
    return true;
  }

  // At "&" or "%" in a literal: a reference must follow ("&#N;", "&#xH;", "&name;", "%name;"),
  // a character reference to a character XML allows, and in a default value no reference to an
  // external entity. Nothing is consumed.
  void ExpectReferenceAhead(char16_t lead, Literal kind) {
    const size_t at = p.GetSPos();
    p.NextChar();
    bool ok;
    if (lead == u'&' && p.Last() == u'#') {
      p.NextChar();
      const bool hex = p.Last() == u'x';
      if (hex) p.NextChar();
      UString value = hex ? u"$" : u"";
      while (!p.Eof() && (p.CharClass(p.Last()) & (hex ? ccHexDigit : ccDecDigit))) {
        value.push_back(p.Last());
        p.NextChar();
      }
      uint32_t cp = 0;
      ok = p.Last() == u';' && CharacterReferenceValue(value, cp);
    } else {
      UString name;
      ok = p.GetNMtok(name) && p.Last() == u';';
      // A default value is an attribute value: it refers to what one may.
      if (ok && lead == u'&' && kind == Literal::AttributeDefault) {
        const TElXMLDOMDocument* doc = dt.GetOwnerDocument();
        if (const char* fault = XMLEntityReferenceFault(&dt, doc && doc->GetStandAlone() == 1, name, true))
          Fail(std::string(fault) + " [" + ToUTF8(name) + "]");
      }
    }
    p.SetSPos(at);
    if (!ok) Fail(std::string("\"") + char(lead) + "\" in a literal must start a reference");
  }

  UString ExpandOneLevel(const UString& text) {
    if (text.find(u'&') == UString::npos) return text;
    UString out;
    size_t i = 0;
    while (i < text.size()) {
      size_t amp = text.find(u'&', i);
      if (amp == UString::npos) break;
      size_t semi = text.find(u';', amp);
      if (semi == UString::npos) break;
      out.append(text, i, amp - i);
      UStringView name(text.data() + amp + 1, semi - amp - 1);
      const tRandomData* ent = (!name.empty() && name[0] != u'#') ? FindIntEnt(dt, name) : nullptr;
      if (ent) {
        UString repl = ReplacementText(ent->s2);
        budget.Spend(repl.size());
        out += repl;
      } else {
        out.append(text, amp, semi + 1 - amp);
      }
      i = semi + 1;
    }
    out.append(text, i, UString::npos);
    return out;
  }

  void ParseInternalSubset() {
    while (true) {
      p.SkipBlank();
      if (p.Eof()) Fail("premature end of stream");
      // The text a reference between declarations brings in holds whole declarations: each one
      // that starts in it ends in it, and the subset does not end there.
      const OpenEntity* within = InnermostBetweenDeclarations(p.GetSPos());
      const size_t withinId = within ? within->id : 0;
      if (p.Last() == u']') {
        if (within) Fail("invalid DTD node");
        // "]" and ">", blanks allowed between: left for the caller to take the text.
        const size_t at = p.GetSPos();
        p.NextChar();
        p.SkipBlank();
        const bool closes = p.CheckFor(u">", true);
        p.SetSPos(at);
        if (closes) return;
        Fail("invalid DTD node");
      }
      if (p.CheckFor(u"<!ENTITY")) ParseEntity();
      else if (p.CheckFor(u"<!ELEMENT")) ParseElement();
      else if (p.CheckFor(u"<!NOTATION")) ParseNotation();
      else if (p.CheckFor(u"<!ATTLIST")) ParseAttlist();
      else if (p.CheckFor(u"%")) {
        UString name;
        if (!p.GetNMtok(name)) Fail("parameter-entity name expected");
        p.ExpectString(u";");
        dt.fHasPEReferences = true;
        // An internal entity's declarations are read where the reference stands; an external
        // one is never read.
        const tRandomData* ent = FindIntEnt(dt, u"%" + name);
        if (ent && !ent->s2.empty()) PushEntity(name, *ent, true);
        continue;
      } else if (p.CheckFor(u"<?")) {
        UString skipped;
        if (!p.UntilString(u"?>", false, skipped)) Fail("parsing error [0]");
        if (const char* fault = ProcessingInstructionFault(skipped)) Fail(fault);
      } else if (p.CheckFor(u"<!--")) {
        UString skipped;
        if (!p.UntilString(u"-->", false, skipped)) Fail("parsing error [1]");
        if (const char* fault = CommentFault(skipped)) Fail(fault);
      } else if (fExternal && p.CheckFor(u"<![")) {
        UString skipped;
        if (!p.UntilString(u"]>", true, skipped)) Fail("premature end of stream");
        p.CheckFor(u"]>");
      } else {
        Fail("invalid DTD node");
      }
      if (within && !EndsWithin(withinId, p.GetSPos()))
        Fail("a declaration must end in the parameter entity it starts in");
    }
  }

  // The innermost text of a reference between declarations that is still being read at pos.
  const OpenEntity* InnermostBetweenDeclarations(size_t pos) const {
    const OpenEntity* inner = nullptr;
    for (const auto& o : fOpen)
      if (o.betweenDeclarations && o.start <= pos && pos < o.end && (!inner || o.start >= inner->start)) inner = &o;
    return inner;
  }

  // Whether the text pushed as id reaches at least to pos.
  bool EndsWithin(size_t id, size_t pos) const {
    for (const auto& o : fOpen)
      if (o.id == id) return pos <= o.end;
    return false;
  }

  // Pushes the replacement text of the internal parameter entity name, read next. Recursion,
  // too many references and too much text are errors.
  void PushEntity(const UString& name, const tRandomData& ent, bool betweenDeclarations) {
    // A reference that ends a pushed text is still inside it: recursion, even though the reader
    // stands at the text's end.
    const size_t at = p.GetSPos();
    std::erase_if(fOpen, [&](const OpenEntity& o) { return o.end < at; });
    for (const auto& o : fOpen)
      if (o.name == name) Fail("parameter-entity name recursive use detected");
    // Every push moves the rest of the input: bound their number as well as their text.
    if (++fPushes > kMaxParameterEntityPushes) Fail("too many parameter-entity references");
    const UString text = ReplacementText(ent.s2);
    budget.Spend(text.size());
    if (!p.PushData(text, name)) Fail("parameter-entity name recursive use detected");
    for (auto& o : fOpen) o.end += text.size();
    fOpen.push_back(OpenEntity{name, at, at + text.size(), size_t(fPushes), betweenDeclarations});
  }

  // "%name;" where blanks may stand: the replacement text is read next. True when blanks or a
  // reference stood here, or the end of a text a reference pushed: a reference's text counts as
  // enclosed in spaces.
  bool SkipBlanksAndRefs() {
    const size_t start = p.GetSPos();
    bool any = std::any_of(fOpen.begin(), fOpen.end(), [start](const OpenEntity& o) { return o.end == start; });
    while (true) {
      any = p.SkipBlank() || any;
      if (!p.CheckFor(u"%")) return any;
      any = true;
      UString name;
      if (!p.GetNMtok(name)) Fail("parameter-entity name expected");
      p.ExpectString(u";");
      dt.fHasPEReferences = true;
      const tRandomData* ent = FindIntEnt(dt, u"%" + name);
      if (ent && !ent->s2.empty()) PushEntity(name, *ent, false);
    }
  }

  void ParseEntity() {
    ExpectBlanks();
    bool parameter = p.CheckFor(u"%");
    if (parameter) ExpectBlanks();
    UString name;
    if (!p.GetNMtok(name)) Fail("entity name expected");
    ExpectBlanks();
    UString value;
    // The first declaration of a name binds; a later one is read and dropped.
    const UString key = parameter ? u"%" + name : name;
    const bool declared = parameter ? FindIntEnt(dt, key) != nullptr : dt.HasEntity(name);
    // References in an entity's literal are bypassed: they expand where the entity is used, so
    // nothing is expanded twice.
    if (GetQuoted(value, false, false, Literal::EntityValue)) {
      if (!declared) dt.fIntEnts.push_back(tRandomData{key, std::move(value)});
    } else {
      TElXMLDOMEntity* ent = dt.GetOwnerDocument()->CreateEntity(name);
      try {
        if (ReadExternalID(ent->fPublicID, ent->fSystemID, false) == TExternalID::None)
          Fail("external or public ID expected");
        // Without NDATA a general entity is an external parsed one: declared, never read.
        if (!parameter && p.SkipBlank() && p.CheckFor(u"NDATA")) {
          ExpectBlanks();
          if (!p.GetNMtok(ent->fNotationName)) Fail("NDATA value expected");
        }
      } catch (...) {
        dt.GetOwnerDocument()->FreeNode(ent);
        throw;
      }
      // The map holds general entities only; an external parameter entity is declared, never
      // read, and kept nowhere.
      if (parameter || declared) dt.GetOwnerDocument()->FreeNode(ent);
      else dt.GetEntities()->SetNamedItem(ent);
    }
    p.SkipBlank();
    p.ExpectString(u">");
  }

  void Repeat() {
    if (!p.CheckFor(u"?")) {
      if (!p.CheckFor(u"*")) p.CheckFor(u"+");
    }
  }

  // A content particle list after "(": names or groups joined by one separator kind.
  void ParseGroup() {
    std::vector<char16_t> seps(1, 0);
    // Iterative over nested groups: each level remembers its separator.
    while (true) {
      SkipBlanksAndRefs();
      if (p.CheckFor(u"(")) {
        seps.push_back(0);
        continue;
      }
      UString name;
      if (!p.GetNMtok(name)) Fail("name omitted");
      Repeat();
      // After a particle: a separator or the end of this group (and possibly of outer ones).
      while (true) {
        SkipBlanksAndRefs();
        if (p.CheckFor(u")")) {
          Repeat();
          seps.pop_back();
          if (seps.empty()) return;
          continue;
        }
        char16_t c = p.Last();
        if (c != u'|' && c != u',') Fail("\"|\" or \",\" expected");
        if (seps.back() == 0) seps.back() = c;
        else if (seps.back() != c) Fail("\"|\" or \",\" expected");
        p.NextChar();
        break;
      }
    }
  }

  void ParseElement() {
    ExpectBlanks();
    UString name;
    if (!p.GetNMtok(name)) Fail("element name omitted");
    ExpectBlanksOrRefs();
    if (p.CheckFor(u"EMPTY") || p.CheckFor(u"ANY")) {
    } else if (p.CheckFor(u"(")) {
      SkipBlanksAndRefs();
      if (p.CheckFor(u"#PCDATA")) {
        SkipBlanksAndRefs();
        if (p.CheckFor(u")")) {
          // Text alone may repeat, but not be optional or required ("?", "+").
          p.CheckFor(u"*");
        } else {
          while (true) {
            SkipBlanksAndRefs();
            if (p.CheckFor(u")*")) break;
            if (!p.CheckFor(u"|")) Fail("'|' expected");
            SkipBlanksAndRefs();
            UString n;
            if (!p.GetNMtok(n)) Fail("name omitted");
          }
        }
      } else {
        ParseGroup();
      }
    } else {
      Fail("Invalid content specification");
    }
    p.SkipBlank();
    p.ExpectString(u">");
  }

  void ParseAttlist() {
    ExpectBlanks();
    UString element;
    if (!p.GetNMtok(element)) Fail("element name missed");
    while (true) {
      // Each attribute's definition starts after blanks.
      const bool blank = SkipBlanksAndRefs();
      if (p.CheckFor(u">")) return;
      if (!blank) Fail("blanks expected");
      UString attr;
      if (!p.GetNMtok(attr)) Fail("attribute name missed");
      ExpectBlanksOrRefs();
      UString type;
      static const char16_t* const kTypes[] = {u"CDATA", u"IDREFS", u"IDREF", u"ID", u"ENTITY", u"ENTITIES",
                                                u"NMTOKENS", u"NMTOKEN"};
      bool found = false;
      for (const char16_t* t : kTypes)
        if (p.CheckFor(t)) {
          // "ENTITY" must not match the start of "ENTITIES".
          type = t;
          found = true;
          break;
        }
      if (found && type == u"ENTITY" && p.CheckFor(u"IES")) type = u"ENTITIES";
      if (!found) {
        if (p.CheckFor(u"NOTATION")) {
          ExpectBlanksOrRefs();
          p.ExpectString(u"(");
          type = u"NOTATION(";
          while (true) {
            SkipBlanksAndRefs();
            UString n;
            if (!p.GetNMtok(n)) Fail("name missed");
            type += n;
            SkipBlanksAndRefs();
            if (p.CheckFor(u")")) break;
            p.ExpectString(u"|");
            type += u'|';
          }
          type += u')';
        } else if (p.CheckFor(u"(")) {
          type.assign(1, u'(');
          while (true) {
            SkipBlanksAndRefs();
            UString n;
            if (!p.GetWhile(ccNameChar, n)) Fail("name missed");
            type += n;
            SkipBlanksAndRefs();
            if (p.CheckFor(u")")) break;
            p.ExpectString(u"|");
            type += u'|';
          }
          type += u')';
        } else {
          Fail("invalid tokenized type");
        }
      }
      // The first declaration of an attribute binds (XML 1.0 section 3.3); a later one is read
      // and dropped, its default with it.
      const bool binds = dt.AddAttrType(element, attr, type);
      ExpectBlanksOrRefs();
      if (p.CheckFor(u"#REQUIRED") || p.CheckFor(u"#IMPLIED")) {
      } else {
        if (p.CheckFor(u"#FIXED")) ExpectBlanks();
        UString value;
        if (!GetQuoted(value, false, true, Literal::AttributeDefault)) Fail("default value missed");
        if (!binds) continue;
        if (attr == u"xmlns") AddNamespaceDefault(element, UString(), type, value);
        else if (attr.size() > 6 && attr.starts_with(u"xmlns:")) AddNamespaceDefault(element, attr.substr(6), type, value);
        dt.AddDefAttribute(element, attr, std::move(value));
      }
    }
  }

  // A default that declares a namespace binds where the element does not declare it itself;
  // kept with its value as an attribute would hold it (references expanded, blanks normalized).
  void AddNamespaceDefault(const UString& element, UString prefix, const UString& type, const UString& literal) {
    UString uri;
    try {
      uri = XMLExpandLiteral(&dt, literal, true, budget);
    } catch (const EElXMLSecurityError&) {
      throw;
    } catch (const EElXMLError& e) {
      Fail(e.what());
    }
    if (type != u"CDATA") uri = XMLNormalizeTokenizedValue(uri);
    dt.AddNamespaceDefault(element, std::move(prefix), std::move(uri));
  }

  void ParseNotation() {
    ExpectBlanks();
    UString name;
    if (!p.GetNMtok(name)) Fail("notation name expected");
    ExpectBlanks();
    TElXMLDOMNotation* n = dt.GetOwnerDocument()->CreateNotation(name);
    try {
      if (ReadExternalID(n->fPublicID, n->fSystemID, true) == TExternalID::None)
        Fail("external or public ID expected");
      p.SkipBlank();
      p.ExpectString(u">");
    } catch (...) {
      dt.GetOwnerDocument()->FreeNode(n);
      throw;
    }
    TElXMLDOMNode* old = dt.GetNotations()->SetNamedItem(n);
    if (old) dt.GetOwnerDocument()->FreeNode(old);
  }

  static constexpr int kMaxParameterEntityPushes = 1000;

  TElXMLParser& p;
  TElXMLDOMDocumentType& dt;
  TElXMLExpansionBudget budget;
  std::vector<OpenEntity> fOpen;
  int fPushes = 0;
  const bool fExternal;
};

}  // namespace

bool XMLReadDocumentType(TElXMLParser& parser, TElXMLDOMDocumentType& docType) {
  docType.ClearAttrTypes();
  return DTDReader(parser, docType).Read();
}

void TElXMLDOMDocumentType::SetInternalSubset(const UString& value) {
  fIntEnts.clear();
  fHasPEReferences = false;
  ClearDefAttributes();
  ClearAttrTypes();
  if (fEntities) fEntities->Clear();
  if (fNotations) fNotations->Clear();
  fInternalSubset.clear();
  if (value.empty()) return;
  TElXMLDOMDocument* doc = GetOwnerDocument();
  if (doc) doc->Parser()->ReadText(value + u"]>", [&] { DTDReader(*doc->Parser(), *this).ReadSubset(); });
  fInternalSubset = value;
}

void TElXMLDOMDocumentType::ResolveExternalDTD(const UString& value) {
  TElXMLDOMDocument* doc = GetOwnerDocument();
  if (!doc) return;
  UStringView body(value);
  if (body.substr(0, 5) == u"<?xml") {
    size_t end = body.find(u"?>");
    body = end == UStringView::npos ? UStringView() : body.substr(end + 2);
  }
  doc->Parser()->ReadText(UString(body) + u"]>", [&] { DTDReader(*doc->Parser(), *this, true).ReadSubset(); });
}

}  // namespace selvaro
