/*
 * Moves data between DOM elements and plain values (text, Base64, big integers, date-times) and
 * searches element trees by name, namespace or Id. Fragment parsing goes through a temporary
 * holder element, which is either freed before the return or passed on to the returned list.
 * Decimal and hexadecimal numbers are worked on as vectors of 32-bit words, most significant
 * first. Nothing is kept between calls: a function changes only the element, document or output
 * argument it is given. Errors raised here leave as EElXMLError, except in the number conversions,
 * which throw EElMathException for size and EConvertError for bad digits.
 */
#include "security/xml/SBXMLUtils.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <span>

#include "security/base/SBEncoding.h"
#include "security/base/SBTimeUtils.h"
#include "security/xml/SBXMLDTD.h"
#include "security/xml/SBXMLParser.h"
#include "security/xml/internal/SBXMLDomInternal.h"
#include "security/xml/internal/SBXMLNameRules.h"
#include "security/xml/internal/SBXMLText.h"
#include "security/base/SBStrUtils.h"

namespace selvaro {

using namespace xmlinternal;

namespace {
[[noreturn]] void NoElement() { throw EElXMLError(SB_XML_ERROR_NO_ELEMENT, "No XML element available."); }

// Parses text as the children of a fresh holder element that is not linked into the tree. The
// caller takes over the holder and must free it or hand it on; when the parse throws, it is freed
// here.
TElXMLDOMElement* ParseIntoTemp(const UString& text, TElXMLDOMDocument* document) {
  TElXMLDOMElement* temp = document->CreateElementNS(u"", u" ");
  try {
    temp->SetInnerXML(text);
  } catch (...) {
    document->FreeNode(temp);
    throw;
  }
  return temp;
}


bool EqualsIgnoreCase(UStringView a, UStringView b) { return a.size() == b.size() && StringToLower(a) == StringToLower(b); }

// Limit on a number's magnitude, equal to 768 words of 32 bits. The conversions in both directions
// check it.
constexpr size_t kMaxBigIntBytes = 3072;

// Whether name is an internal entity of the declaration other than the five predefined ones,
// which read as their characters whatever the declaration says.
bool DeclaresInternalEntity(const TElXMLDOMDocumentType& docType, UStringView name) {
  // These names answer false even when the subset redeclares them, so GetTextFromXMLElement sends
  // them to AppendResolvedReference and spends no expansion budget on them.
  if (name == u"lt" || name == u"gt" || name == u"amp" || name == u"apos" || name == u"quot") return false;
  for (const auto& e : docType.fIntEnts)
    if (e.s1 == name) return true;
  return false;
}
}  // namespace

TElXMLDOMElement* ParseElementFromXMLString(const UString& text, TElXMLDOMDocument* document) {
  TElXMLDOMElement* temp = ParseIntoTemp(text, document);
  TElXMLDOMElement* result = nullptr;
  TElXMLDOMNode* only = temp->GetFirstChild();
  // The first child must have no sibling and be an element: "<a/>" passes, while "<a/><b/>",
  // "x<a/>" and plain text leave result null.
  if (only && !only->GetNextSibling() && only->GetNodeType() == ELEMENT_NODE) {
    try {
      // The result has to outlive the holder, which is freed below, so a deep clone is returned
      // and not the parsed node itself.
      result = static_cast<TElXMLDOMElement*>(only->CloneNode(true));
    } catch (...) {
      document->FreeNode(temp);
      throw;
    }
  }
  document->FreeNode(temp);
  return result;
}

std::unique_ptr<TElXMLDOMNodeList> ParseNodeListFromXMLString(const UString& text, TElXMLDOMDocument* document) {
  TElXMLDOMElement* temp = ParseIntoTemp(text, document);
  // With nothing parsed there is no list to take the holder over, so it is freed here.
  if (!temp->HasChildNodes()) {
    document->FreeNode(temp);
    return nullptr;
  }
  // The holder is not freed on this path: the list owns the parsed nodes, and freeing them here
  // would leave it pointing at dead ones.
  return std::make_unique<TElXMLDOMNodeList>(temp, true);
}

void AddTextToXMLElement(const UString& text, TElXMLDOMElement* element) {
  if (!element) NoElement();
  InsertTextNodes(element, text, nullptr);
}

void InsertTextBeforeXMLElement(const UString& text, TElXMLDOMElement* element, TElXMLDOMNode* node) {
  if (!element) NoElement();
  InsertTextNodes(element, text, node);
}

// Joins the text of the direct children only. Child elements, comments and processing instructions
// add nothing, so "<a>x<b>y</b>z</a>" gives "xz". A null element gives an empty string, unlike the
// strict variant, which throws.
UString GetTextFromXMLElement(const TElXMLDOMElement* element) {
  UString out;
  if (!element) return out;
  const TElXMLDOMDocument* doc = element->GetOwnerDocument();
  const TElXMLDOMDocumentType* docType = doc ? doc->GetDocumentType() : nullptr;
  // One budget serves all the references of this element, so the cap applies to their expansions
  // together and not to each one anew. It is made only when the first declared entity turns up.
  std::optional<TElXMLExpansionBudget> budget;
  for (TElXMLDOMNode* c = element->GetFirstChild(); c; c = c->GetNextSibling()) {
    int t = c->GetNodeType();
    if (t == TEXT_NODE || t == CDATA_SECTION_NODE) {
      UString scratch;
      static_cast<TElXMLDOMCharacterData*>(c)->ForEachPiece(scratch, [&out](UStringView piece) {
        out += piece;
        return true;
      });
    } else if (t == ENTITY_REFERENCE_NODE) {
      const UString& name = static_cast<TElXMLDOMEntityReference*>(c)->Value();
      // An entity the internal subset declares reads as the canonical form writes it; any other
      // (external, or declared nowhere in reach) is never fetched and stays a reference.
      if (docType && DeclaresInternalEntity(*docType, name)) {
        if (!budget) budget.emplace(docType->fInternalSubset.size() + out.size());
        out += XMLExpandEntity(*docType, name, *budget);
      } else {
        AppendResolvedReference(out, name);
      }
    }
  }
  return out;
}

// The node must not be null. Elements and processing instructions are among the kinds that answer
// false.
bool IsTextOrComment(const TElXMLDOMNode* node) {
  const int t = node->GetNodeType();
  return t == TEXT_NODE || t == CDATA_SECTION_NODE || t == ENTITY_REFERENCE_NODE || t == COMMENT_NODE;
}

UString GetStrictTextFromXMLElement(const TElXMLDOMElement* element) {
  if (!element) NoElement();
  // All children are checked before any text is read, so a stray element raises an error and not a
  // partial result. Comments pass but add no text: "12<!--x-->34" reads as "1234".
  for (TElXMLDOMNode* c = element->GetFirstChild(); c; c = c->GetNextSibling())
    if (!IsTextOrComment(c)) throw EElXMLError(SB_XML_ERROR_INVALID_ELEMENT, "Invalid XML element.");
  return GetTextFromXMLElement(element);
}

UString ConvertToBase64String(const ByteArray& data) {
  // Empty input is answered before the encoder runs, which is what lets an empty encoder result
  // below count as a failure.
  if (data.empty()) return UString();
  std::string s;
  try {
    s = Base64EncodeToString(data, false);
  } catch (const std::exception&) {
    throw EElXMLError(SB_XML_ERROR_BASE64_ENCODE, "Encode to Base64 failed.");
  }
  if (s.empty()) throw EElXMLError(SB_XML_ERROR_BASE64_ENCODE, "Encode to Base64 failed.");
  return UString(s.begin(), s.end());
}

ByteArray ConvertFromBase64String(UStringView text) {
  ByteArray bytes;
  bytes.reserve(text.size());
  for (char16_t c : text) {
    if (c > 0x7F) throw EElXMLError(SB_XML_ERROR_BASE64_DECODE, "Decode from Base64 failed.");
    if (c > 0x20) bytes.push_back(uint8_t(c));
  }
  // Text made up only of skipped characters is an empty value, not a decoding error.
  if (bytes.empty()) return ByteArray();
  ByteArray out;
  if (Base64DecodeToArray(bytes, out, false) != BASE64_DECODE_OK)
    throw EElXMLError(SB_XML_ERROR_BASE64_DECODE, "Decode from Base64 failed.");
  return out;
}

// Turns a big-endian magnitude into decimal text by dividing it by 10^9 again and again; each
// remainder is one group of nine digits. For 01 00 00 00 00 (2^32) the words are {1, 0}, the
// remainders come out as 294967296 and then 4, and the text is "4294967296".
UString ConvertBinaryToBigInt(const ByteArray& bytes, bool /*flag*/) {
  // Leading zero bytes (the sign byte the readers put before a top bit that is set) add nothing to
  // the value: the limit is the readers' own, on the number's magnitude.
  const auto first = std::find_if(bytes.begin(), bytes.end(), [](uint8_t b) { return b != 0; });
  const std::span<const uint8_t> data(first, bytes.end());
  if (data.size() > kMaxBigIntBytes) throw EElMathException("Number too large");
  // Big-endian 32-bit words, most significant first.
  std::vector<uint32_t> words((data.size() + 3) / 4, 0);
  // The first word is filled up with zero bytes at its top so that the last byte ends a word: five
  // bytes make two words with a pad of 3, and the first byte lands in the lowest place of word 0.
  size_t pad = words.size() * 4 - data.size();
  for (size_t i = 0; i < data.size(); ++i) {
    size_t k = i + pad;
    words[k / 4] |= uint32_t(data[i]) << (8 * (3 - k % 4));
  }
  std::vector<uint32_t> groups;  // base 10^9, least significant first
  auto isZero = [&] {
    for (auto w : words)
      if (w) return false;
    return true;
  };
  while (!isZero()) {
    uint64_t rem = 0;
    for (auto& w : words) {
      // The remainder is below 10^9, so the quotient by 10^9 always fits back into 32 bits.
      uint64_t cur = (rem << 32) | w;
      w = uint32_t(cur / 1000000000u);
      rem = cur % 1000000000u;
    }
    groups.push_back(uint32_t(rem));
  }
  // A zero value, or input with no bytes, never enters the division loop and leaves no groups.
  if (groups.empty()) return u"0";
  std::string s = std::to_string(groups.back());
  char buf[16];
  for (size_t i = groups.size() - 1; i-- > 0;) {
    // Groups after the first need their leading zeros: 1000000005 is held as {5, 1} and would
    // print as "15" without the padding.
    std::snprintf(buf, sizeof buf, "%.9u", groups[i]);
    s += buf;
  }
  return UString(s.begin(), s.end());
}

namespace {
ByteArray WordsToBytes(const std::vector<uint32_t>& words) {
  // words: most significant first; whole 32-bit words, leading zero bytes dropped, one zero byte
  // kept before a byte with its top bit set.
  ByteArray out;
  for (auto w : words)
    for (int k = 3; k >= 0; --k) out.push_back(uint8_t(w >> (8 * k)));
  size_t i = 0;
  while (i < out.size() && out[i] == 0) ++i;
  out.erase(out.begin(), out.begin() + std::ptrdiff_t(i));
  // Zero, and an empty word list, become a single zero byte, so the result is never empty.
  if (out.empty()) return ByteArray{0};
  // Keeps the number positive for a reader that takes the bytes as signed: 0x80 goes out as 00 80.
  if (out[0] & 0x80) out.insert(out.begin(), 0);
  return out;
}

// Packs hexadecimal digits into words from the right, so only the first word can be partly filled:
// "123456789" gives {0x1, 0x23456789}. Empty text gives no words.
std::vector<uint32_t> HexToWords(UStringView text) {
  std::vector<uint32_t> words;
  // Eight digits per word, counted from the right.
  size_t n = text.size();
  size_t count = (n + 7) / 8;
  // The count is taken from the text length, leading zeros included: 6144 digits fit and one more
  // throws.
  if (count * 4 > kMaxBigIntBytes) throw EElMathException("Number too large");
  words.assign(count, 0);
  for (size_t i = 0; i < n; ++i) {
    char16_t c = text[n - 1 - i];
    uint32_t d = 0;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    words[count - 1 - i / 8] |= d << (4 * (i % 8));
  }
  return words;
}
}  // namespace

// Reads decimal text, or with flag set also hexadecimal. With flag, "10" is decimal and gives 0A,
// "010" is hexadecimal because of its leading zero and gives 10, and "1F" turns hexadecimal at the
// F and gives 1F. Without flag, "1F" throws EConvertError.
ByteArray ConvertBigIntToBinary(UStringView text, bool flag) {
  if (text.empty() || (flag && text[0] == u'0')) return WordsToBytes(HexToWords(text));
  UStringView digits = text;
  if (!digits.empty() && digits[0] == u'-') digits.remove_prefix(1);
  std::vector<uint32_t> words{0};  // most significant first
  for (char16_t c : digits) {
    if (c < '0' || c > '9') {
      // The decimal value built so far is dropped and the whole text is read again from its start
      // as hexadecimal.
      if (flag) return WordsToBytes(HexToWords(text));
      throw EConvertError("'" + ToUTF8(text) + "' is not a valid integer value");
    }
    uint64_t carry = uint64_t(c - '0');
    // Multiplies the number by ten and adds the digit, from the least significant word upwards.
    // The carry between words stays at 9 or below.
    for (size_t i = words.size(); i-- > 0;) {
      uint64_t cur = uint64_t(words[i]) * 10 + carry;
      words[i] = uint32_t(cur);
      carry = cur >> 32;
    }
    // The number outgrew its top word. At the last digit of "4294967296" the low word becomes 0
    // and the carry 1, giving {1, 0}.
    if (carry) words.insert(words.begin(), uint32_t(carry));
    // Checked after each digit, so overlong text stops as soon as the number passes the limit and
    // not after all of it has been multiplied through.
    if (words.size() * 4 > kMaxBigIntBytes) throw EElMathException("Number too large");
  }
  return WordsToBytes(words);
}

// Unlike ConvertBigIntToBinary, keeps whole words with their leading zeros and adds no sign byte:
// "1F" gives 00 00 00 1F, and empty text gives no bytes.
ByteArray ConvertHexToBinary(UStringView text) {
  std::vector<uint32_t> words = HexToWords(text);
  ByteArray out;
  for (auto w : words)
    for (int k = 3; k >= 0; --k) out.push_back(uint8_t(w >> (8 * k)));
  return out;
}

// Ignores the namespace but respects case. Only direct children are searched, and the first match
// wins.
TElXMLDOMElement* FindChildElementByLocalName(const TElXMLDOMElement* element, UStringView localName) {
  if (!element) return nullptr;
  for (TElXMLDOMNode* c = element->GetFirstChild(); c; c = c->GetNextSibling())
    if (c->GetNodeType() == ELEMENT_NODE && static_cast<TElXMLDOMElement*>(c)->LocalNameRef() == localName)
      return static_cast<TElXMLDOMElement*>(c);
  return nullptr;
}

bool InNamespaceOrUnboundPrefix(const TElXMLDOMElement* element, UStringView namespaceURI, UStringView prefix) {
  if (element->NamespaceURIRef() == namespaceURI) return true;
  // An element read, or made in a namespace (CreateElementNS), is in the namespace it has.
  if (!element->NamespaceURIRef().empty() || element->PrefixRef() != prefix) return false;
  // Made without one: its prefix is bound by what a save declares for it, a declaration up to it
  // or an element above made in a namespace under that prefix.
  const UString declared = element->GetCurrentNSURI(prefix);
  // A declaration in scope decides before any ancestor's own namespace is looked at.
  if (!declared.empty()) return declared == namespaceURI;
  // The nearest ancestor that has both this prefix and a namespace settles the answer; those
  // further up are not consulted.
  for (const TElXMLDOMNode* n = element->GetParentNode(); n && n->GetNodeType() == ELEMENT_NODE; n = n->GetParentNode()) {
    const auto* above = static_cast<const TElXMLDOMElement*>(n);
    if (above->PrefixRef() == prefix && !above->NamespaceURIRef().empty()) return above->NamespaceURIRef() == namespaceURI;
  }
  return true;
}

// Compares local names without regard to case, unlike FindChildElementNS. A child with the right
// name in another namespace is passed over and the search goes on to its later siblings.
TElXMLDOMElement* FindChildElement(const TElXMLDOMElement* element, UStringView localName, UStringView namespaceURI,
                                   UStringView prefix) {
  if (!element) return nullptr;
  for (TElXMLDOMNode* c = element->GetFirstChild(); c; c = c->GetNextSibling()) {
    if (c->GetNodeType() != ELEMENT_NODE) continue;
    auto* e = static_cast<TElXMLDOMElement*>(c);
    if (!EqualsIgnoreCase(e->LocalNameRef(), localName)) continue;
    // Judged on the child itself: the same element written out of its place declares the
    // prefix on itself.
    if (InNamespaceOrUnboundPrefix(e, namespaceURI, prefix)) return e;
  }
  return nullptr;
}

TElXMLDOMElement* FindElementById(const TElXMLDOMElement* element, UStringView id) {
  if (!element || id.empty()) return nullptr;
  const TElXMLDOMElement* found = nullptr;
  // The walk covers the whole subtree, element included, and does not stop at the first match,
  // since a second one must raise the duplicate error.
  for (const TElXMLDOMNode* n = element; n; n = XMLNextInSubtree(n, element)) {
    if (n->GetNodeType() != ELEMENT_NODE) continue;
    auto* e = static_cast<const TElXMLDOMElement*>(n);
    // Only the first spelling present is compared, in the order Id, id, ID.
    TElXMLDOMAttr* a = e->GetAttributeNode(u"Id");
    if (!a) a = e->GetAttributeNode(u"id");
    if (!a) a = e->GetAttributeNode(u"ID");
    if (a && a->GetNodeValue() == id) {
      if (found) throw EElXMLError(SB_XML_ERROR_DUPLICATE_ID, "Duplicate element Id: " + ToUTF8(id));
      found = e;
    }
  }
  return const_cast<TElXMLDOMElement*>(found);
}

bool IsElementNamed(const TElXMLDOMNode* node, UStringView localName, UStringView namespaceURI) {
  if (!node || node->GetNodeType() != ELEMENT_NODE) return false;
  auto* e = static_cast<const TElXMLDOMElement*>(node);
  return e->LocalNameRef() == localName && e->NamespaceURIRef() == namespaceURI;
}

TElXMLDOMElement* FindChildElementNS(const TElXMLDOMElement* element, UStringView localName, UStringView namespaceURI) {
  for (TElXMLDOMNode* c = element ? element->GetFirstChild() : nullptr; c; c = c->GetNextSibling())
    if (IsElementNamed(c, localName, namespaceURI)) return static_cast<TElXMLDOMElement*>(c);
  return nullptr;
}

TElXMLDOMElement* FindElementByName(const TElXMLDOMElement* element, UStringView localName, UStringView namespaceURI) {
  if (!element) return nullptr;
  // Tests element itself before its descendants and stops at the first match; repeated names are
  // no error here, unlike repeated Ids.
  for (const TElXMLDOMNode* n = element; n; n = XMLNextInSubtree(n, element))
    if (IsElementNamed(n, localName, namespaceURI)) return static_cast<TElXMLDOMElement*>(const_cast<TElXMLDOMNode*>(n));
  return nullptr;
}

bool IsXMLNCName(UStringView text) {
  // The colon needs its own test because an XML Name may contain one.
  return text.find(u':') == UStringView::npos && xmlinternal::IsXmlName(text);
}

[[noreturn]] void XMLRaiseUndeclaredPrefix(const TElXMLDOMNode& node) {
  throw EElXMLError("Namespace error: " + xmlinternal::XMLUndeclaredPrefix(node));
}

[[noreturn]] void XMLRaiseUndeclaredPrefix(const TElXMLDOMElement& element, UStringView defaultAttribute) {
  throw EElXMLError("Namespace error: " + xmlinternal::XMLUndeclaredDefaultPrefix(element, defaultAttribute));
}

UString MakeLocalURI(UStringView id) {
  // Appended rather than "#" + a string: GCC 12 at -O3 sees a false overlap in the latter.
  UString uri(u"#");
  uri += id;
  return uri;
}

// Accepts "#abc" and "#xpointer(id('abc'))", both giving "abc". A bare "#" returns true with an
// empty id, for which FindElementById finds nothing. When the result is false, id has been left
// empty.
bool ExtractIdFromLocalURI(UStringView uri, UString& id) {
  id.clear();
  if (uri.empty() || uri[0] != u'#') return false;
  UStringView rest = uri.substr(1);
  constexpr UStringView kXPointer = u"xpointer(id(";
  if (rest.substr(0, kXPointer.size()) == kXPointer) {
    UStringView inner = rest.substr(kXPointer.size());
    size_t close = inner.find(u')');
    // Rejects a pointer with no closing parenthesis or with nothing between the two.
    if (close == UStringView::npos || close == 0) return false;
    UString v;
    for (char16_t c : inner.substr(0, close))
      if (c != u'\'' && c != u'"') v.push_back(c);
    id = v;
    return true;
  }
  id.assign(rest);
  return true;
}

// Declares each prefix of a space-separated list on element, all bound to the same namespace: "a
// #default" sets xmlns:a and xmlns.
void AddPrefixes(TElXMLDOMElement* element, UStringView prefixList, const UString& namespaceURI) {
  if (!element) NoElement();
  size_t i = 0;
  while (i < prefixList.size()) {
    size_t j = prefixList.find(u' ', i);
    if (j == UStringView::npos) j = prefixList.size();
    UStringView token = prefixList.substr(i, j - i);
    while (!token.empty() && token.front() <= 0x20) token.remove_prefix(1);
    while (!token.empty() && token.back() <= 0x20) token.remove_suffix(1);
    // Two spaces in a row, or one at either end, produce an empty token, which must not become a
    // declaration.
    if (!token.empty()) {
      if (token == u"#default") element->SetAttributeNS(u"", u"xmlns", namespaceURI);
      else element->SetAttributeNS(u"", u"xmlns:" + UString(token), namespaceURI);
    }
    i = j + 1;
  }
}

UString DateTimeToXMLString(TElDateTime value) {
  TElDateTimeParts p = DecodeDateTime(value);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", p.Year, p.Month, p.Day, p.Hour, p.Minute,
                p.Second, p.Millisecond);
  std::string s(buf);
  return UString(s.begin(), s.end());
}

namespace {
int32_t ToInt(UStringView s) {
  // Nine characters at most, sign included, keep the value below 10^9, so the sum cannot overflow
  // int32_t.
  if (s.empty() || s.size() > 9) throw EConvertError("'" + ToUTF8(s) + "' is not a valid integer value");
  size_t i = 0;
  bool neg = false;
  if (s[0] == u'-' || s[0] == u'+') {
    neg = s[0] == u'-';
    i = 1;
    if (s.size() == 1) throw EConvertError("'" + ToUTF8(s) + "' is not a valid integer value");
  }
  int32_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') throw EConvertError("'" + ToUTF8(s) + "' is not a valid integer value");
    v = v * 10 + (s[i] - '0');
  }
  return neg ? -v : v;
}

size_t FindFirstOf(UStringView s, UStringView set, size_t from = 0) {
  for (size_t i = from; i < s.size(); ++i)
    if (set.find(s[i]) != UStringView::npos) return i;
  return UStringView::npos;
}

// Consumes the text from left to right, with rest holding what is still unread. Parts that are
// absent keep their defaults, so "2024" is midnight on 1 January. "2024-05-06T07:08:09.5+02:00"
// yields 07:08:09.500 and then, less two hours, 05:08:09.500. Empty text gives 0.0 and no error.
TElDateTime ParseXMLDateTime(UStringView text) {
  if (text.empty()) return 0.0;
  int32_t month = 1, day = 1, hour = 0, minute = 0, second = 0, ms = 0;
  UStringView rest = text;
  // The search starts at the second character so that a leading minus stays part of the year.
  size_t dash = rest.find(u'-', 1);
  int32_t year = ToInt(dash == UStringView::npos ? rest : rest.substr(0, dash));
  rest = dash == UStringView::npos ? UStringView() : rest.substr(dash + 1);
  if (!rest.empty()) {
    size_t d2 = rest.find(u'-', 1);
    month = ToInt(d2 == UStringView::npos ? rest : rest.substr(0, d2));
    rest = d2 == UStringView::npos ? UStringView() : rest.substr(d2 + 1);
  }
  if (!rest.empty()) {
    size_t t = rest.find(u'T');
    if (t == UStringView::npos) {
      day = ToInt(rest);
      rest = UStringView();
    } else {
      // With nothing before the T, the day keeps its default of 1.
      if (t > 0) day = ToInt(rest.substr(0, t));
      rest = rest.substr(t + 1);
    }
  }
  TElDateTime date = EncodeDate(year, month, day);
  if (!rest.empty()) {
    size_t c = rest.find(u':', 1);
    hour = ToInt(c == UStringView::npos ? rest : rest.substr(0, c));
    rest = c == UStringView::npos ? UStringView() : rest.substr(c + 1);
  }
  const UStringView delims = u":Z+-.,";
  if (!rest.empty()) {
    size_t d = FindFirstOf(rest, delims);
    minute = ToInt(d == UStringView::npos ? rest : rest.substr(0, d));
    rest = d == UStringView::npos ? UStringView() : rest.substr(d);
    // Only a colon is dropped. A zone sign, a Z or a fraction mark has to stay in rest for the
    // steps below to recognise it.
    if (!rest.empty() && rest[0] == u':') rest.remove_prefix(1);
  }
  const UStringView secDelims = u"Z+-.,";
  if (!rest.empty()) {
    size_t d = FindFirstOf(rest, secDelims);
    // A delimiter right at the start means there is no seconds field: "07:08Z" arrives here as "Z"
    // and the seconds stay 0.
    if (d != 0) {
      second = ToInt(d == UStringView::npos ? rest : rest.substr(0, d));
      rest = d == UStringView::npos ? UStringView() : rest.substr(d);
    }
  }
  if (!rest.empty() && (rest[0] == u'.' || rest[0] == u',')) {
    rest.remove_prefix(1);
    size_t d = FindFirstOf(rest, secDelims);
    UString frac(d == UStringView::npos ? rest : rest.substr(0, d));
    rest = d == UStringView::npos ? UStringView() : rest.substr(d);
    while (frac.size() < 3) frac.push_back(u'0');
    // Exactly three digits are read, so the fraction is padded or cut, never rounded: "5" is 500
    // ms and "123999" is 123 ms.
    ms = ToInt(UStringView(frac).substr(0, 3));
  }
  TElDateTime result = date + EncodeTime(hour, minute, second, ms);
  // Text without a zone is taken as UTC, just like text ending in Z.
  if (rest.empty() || rest == u"Z") return result;
  char16_t sign = rest[0];
  UStringView off = rest.substr(1);
  size_t c = off.find(u':');
  int32_t oh = ToInt(c == UStringView::npos ? off : off.substr(0, c));
  // The minutes of the offset are optional: "+02" means the same as "+02:00".
  int32_t om = c == UStringView::npos ? 0 : ToInt(off.substr(c + 1));
  TElDateTime offset = EncodeTime(oh, om, 0, 0);
  // A zone marked + is ahead of UTC, so its offset is taken away to get the UTC value.
  return sign == u'+' ? result - offset : result + offset;
}
}  // namespace

TElDateTime XMLStringToDateTime(UStringView text) {
  try {
    // Any std::exception from the parse leaves as one EElXMLError that carries the original text
    // and the underlying reason.
    return ParseXMLDateTime(text);
  } catch (const std::exception& e) {
    throw EElXMLError(SB_XML_ERROR_DATETIME,
                      "Failed to parse XML date time: " + ToUTF8(text) + ", Error: " + std::string(e.what()));
  }
}

}  // namespace selvaro
