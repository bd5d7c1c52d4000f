/*
 * Converts distinguished names to the text used in XML signatures and back. A descriptor map pairs
 * OIDs with short names in two parallel vectors and may hold an order list for output. The writer
 * sorts attributes by that list, looks up a descriptor for each one and escapes the value, or
 * falls back to a dotted OID with hexadecimal DER. The reader splits at commas, rejoins the pieces
 * that an escape or a quote had kept together, resolves each type to an OID and undoes the
 * escaping. Both use the one global map, so a change to it alters both directions.
 */
#include "security/xmldsig/SBXMLRDN.h"

#include <algorithm>

#include "security/base/SBCompilerWarnings.h"
#include "security/base/SBConstants.h"
#include "security/base/SBStrUtils.h"
#include "security/base/SBUnicode.h"
#include "security/base/SBUtils.h"
#include "security/xmldsig/internal/XMLSecErrors.h"

namespace selvaro {

namespace {

// The ASN.1 universal tag of UTF8String, given to values that ExtractRDN reads as plain text.
constexpr uint8_t kUTF8StringTag = 12;

// Points at an OID constant instead of holding a copy, so the tables below can be constexpr; the
// constant has to have static storage.
struct Entry {
  const SBConstArray* oid;
  const char16_t* descriptor;
};

// An OID may appear several times, and the order of its rows matters: FindDescriptor returns the
// first match, so e-mail is written as "E", while FindOID accepts "EMAIL" and "EMAILADDRESS" as
// well.
constexpr Entry kRFCEntries[] = {
    {&SB_CERT_OID_COMMON_NAME, u"CN"},  {&SB_CERT_OID_COUNTRY, u"C"},
    {&SB_CERT_OID_ORGANIZATION, u"O"},  {&SB_CERT_OID_ORGANIZATION_UNIT, u"OU"},
    {&SB_CERT_OID_EMAIL, u"E"},         {&SB_CERT_OID_EMAIL, u"EMAIL"},
    {&SB_CERT_OID_EMAIL, u"EMAILADDRESS"}, {&SB_CERT_OID_LOCALITY, u"L"},
    {&SB_CERT_OID_STATE_OR_PROVINCE, u"ST"}, {&SB_CERT_OID_STATE_OR_PROVINCE, u"S"},
    {&SB_CERT_OID_STREET_ADDRESS, u"STREET"}, {&SB_CERT_OID_USER_ID, u"UID"},
    {&SB_CERT_OID_DOMAIN_COMPONENT, u"DC"},
};

// A value character that the text form must escape with a backslash.
bool IsSpecial(char16_t c) {
  return c == u',' || c == u'=' || c == u'+' || c == u'<' || c == u'>' || c == u'\\' || c == u';' || c == u'"';
}

void AppendHexByte(UString& out, unsigned v) {
  static const char16_t kHex[] = u"0123456789ABCDEF";
  out += kHex[(v >> 4) & 0xF];
  out += kHex[v & 0xF];
}

// The reader trims blanks around a value, so those at either end are written as hexadecimal
// escapes, while inner spaces stay as they are. For example " a, b" becomes "\20a\, b". A value
// made only of blanks is escaped throughout, because lead then equals the size.
UString EscapeValue(UStringView v) {
  size_t lead = 0;
  while (lead < v.size() && v[lead] <= 0x20) ++lead;
  size_t trail = v.size();
  while (trail > lead && v[trail - 1] <= 0x20) --trail;
  UString out;
  for (size_t i = 0; i < v.size(); ++i) {
    char16_t c = v[i];
    // Characters that reach this branch are at most 0x20, so two hexadecimal digits hold them.
    if (c < 0x20 || i < lead || i >= trail) {
      out += u'\\';
      AppendHexByte(out, c);
    } else if (i == 0 && c == u'#') {
      // Only a leading "#" needs this, since ExtractRDN tries a value that starts with "#" as
      // hexadecimal DER.
      out += u"\\#";
    } else {
      if (IsSpecial(c)) out += u'\\';
      out += c;
    }
  }
  return out;
}

// "#" and the hexadecimal of the value's DER: the stored tag, the DER length, the octets.
UString HexDER(uint8_t tag, const ByteArray& value) {
  ByteArray der{tag};
  size_t len = value.size();
  if (len < 0x80) {
    der.push_back(static_cast<uint8_t>(len));
  } else {
    ByteArray lenBytes;
    // Octets are inserted at the front, which yields big-endian order. A value of 300 octets
    // (0x12C) gives 01 2C, and the header becomes the tag followed by 82 01 2C.
    for (size_t l = len; l; l >>= 8) lenBytes.insert(lenBytes.begin(), static_cast<uint8_t>(l & 0xFF));
    der.push_back(static_cast<uint8_t>(0x80 | lenBytes.size()));
    der.insert(der.end(), lenBytes.begin(), lenBytes.end());
  }
  der.insert(der.end(), value.begin(), value.end());
  SELVARO_GCC_IGNORE("-Wrestrict")  // GCC 12 at -O3: false positive on "literal" + temporary string
  return u"#" + BinaryToString(der);
  SELVARO_GCC_IGNORE_END
}

// Returns -1 for a character that is no hexadecimal digit; callers test for a negative result
// before combining digits.
int HexDigit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// The content and tag of "#hex" when it is exactly one primitive DER element.
bool DecodeHexDER(UStringView hex, ByteArray& content, uint8_t& tag) {
  UString digits(hex);
  // An odd count means that a leading zero was dropped: "C0141" is read as 0C 01 41, which is tag
  // 12, length 1 and the octet 41.
  if (digits.size() % 2) digits.insert(digits.begin(), u'0');
  ByteArray der;
  for (size_t i = 0; i < digits.size(); i += 2) {
    int hi = HexDigit(digits[i]), lo = HexDigit(digits[i + 1]);
    if (hi < 0 || lo < 0) return false;
    der.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  if (der.size() < 2) return false;
  // One-byte primitive tags only: a constructed or multi-byte tag is not an attribute value.
  if ((der[0] & 0x20) || (der[0] & 0x1F) == 0x1F) return false;
  // The increment leaves pos at 2, the first octet after the length byte, which is where
  // short-form content begins.
  size_t pos = 1, len = der[pos++];
  if (len & 0x80) {
    size_t n = len & 0x7F;
    // Zero length octets would be the indefinite form, which a primitive element cannot have. More
    // octets than size_t holds would lose high bits in the shift below.
    if (n == 0 || n > sizeof(size_t) || pos + n > der.size()) return false;
    len = 0;
    for (size_t i = 0; i < n; ++i) len = (len << 8) | der[pos++];
  }
  // The length must cover exactly what remains, so both truncated input and trailing octets are
  // rejected. The outputs are set only after this test, and a failed call leaves them untouched.
  if (len != der.size() - pos) return false;
  tag = der[0];
  content.assign(der.begin() + static_cast<std::ptrdiff_t>(pos), der.end());
  return true;
}

// A run of escaped octets of 0x80 and above is the UTF-8 of the characters it stands for, as other
// tools write non-ASCII text; a run that is not UTF-8 gives one character per octet.
UString Unescape(UStringView v) {
  UString out;
  ByteArray run;
  // Has to run before any other character is appended and once more after the loop, otherwise the
  // pending octets would come out after text that follows them or be lost.
  auto flush = [&]() {
    if (run.empty()) return;
    UString decoded;
    if (ConvertUTF8toUTF16(ByteSpan(run), decoded, strictConversion) == conversionOK) {
      out += decoded;
    } else {
      for (uint8_t b : run) out += static_cast<char16_t>(b);
    }
    run.clear();
  };
  for (size_t i = 0; i < v.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept as a literal character.
    if (v[i] != u'\\' || i + 1 == v.size()) {
      flush();
      out += v[i];
      continue;
    }
    char16_t next = v[i + 1];
    // With fewer than two characters after the backslash lo stays -1, so the pair is not taken as
    // hexadecimal and only the next character is unescaped.
    int hi = HexDigit(next), lo = i + 2 < v.size() ? HexDigit(v[i + 2]) : -1;
    if (!IsSpecial(next) && next != u'#' && hi >= 0 && lo >= 0) {
      const int code = hi * 16 + lo;
      // Codes below 0x80 are complete characters, so "\41" gives "A" at once. Higher ones wait for
      // their neighbours: "\C3\A9" collects two octets that decode to the single character U+00E9.
      if (code >= 0x80) {
        run.push_back(static_cast<uint8_t>(code));
      } else {
        flush();
        out += static_cast<char16_t>(code);
      }
      i += 2;
    } else {
      flush();
      out += next;
      ++i;
    }
  }
  flush();
  return out;
}

// True when the text ends with a backslash that escapes what follows: an odd run of them
// (an even run is escaped backslashes, which end the component).
bool EndsWithEscape(UStringView s) {
  size_t n = 0;
  while (n < s.size() && s[s.size() - 1 - n] == u'\\') ++n;
  return n % 2 == 1;
}

bool OIDEquals(const ByteArray& a, const ByteArray& b) { return a == b; }

// Attribute types the map has no descriptor for, by the names other tools write them in place
// of a dotted OID (openssl's RFC 2253 text among them). Read only: FormatRDN writes such types
// as OIDs.
constexpr SBConstArray kOrganizationIdentifier = MakeOid("2.5.4.97");
constexpr SBConstArray kPseudonym = MakeOid("2.5.4.65");
constexpr SBConstArray kGenerationQualifier = MakeOid("2.5.4.44");
constexpr SBConstArray kDNQualifier = MakeOid("2.5.4.46");
// "SN" stands for the surname here; a serial number has to be spelled out as "serialNumber".
constexpr Entry kOtherNames[] = {
    {&SB_CERT_OID_SERIAL_NUMBER, u"serialNumber"},
    {&kOrganizationIdentifier, u"organizationIdentifier"},
    {&SB_CERT_OID_TITLE, u"title"},
    {&SB_CERT_OID_GIVEN_NAME, u"GN"},
    {&SB_CERT_OID_GIVEN_NAME, u"givenName"},
    {&SB_CERT_OID_SURNAME, u"SN"},
    {&SB_CERT_OID_SURNAME, u"surname"},
    {&SB_CERT_OID_INITIALS, u"initials"},
    {&SB_CERT_OID_NAME, u"name"},
    {&kPseudonym, u"pseudonym"},
    {&kGenerationQualifier, u"generationQualifier"},
    {&kDNQualifier, u"dnQualifier"},
    {&SB_CERT_OID_POSTAL_CODE, u"postalCode"},
    {&SB_CERT_OID_BUSINESS_CATEGORY, u"businessCategory"},
    {&SB_CERT_OID_DESCRIPTION, u"description"},
    {&SB_CERT_OID_STREET_ADDRESS, u"streetAddress"},
    {&SB_CERT_OID_USER_ID, u"userId"},
    {&SB_CERT_OID_DOMAIN_COMPONENT, u"domainComponent"},
};

// The OID a type of the text names: the map's descriptor, another tool's name for it, or the
// dotted form with or without "OID."; empty when it names none.
ByteArray TypeOID(const TElXMLDescriptorMap& map, UStringView type) {
  // The map is asked first, so a descriptor added to it takes precedence over the fixed names
  // below.
  ByteArray oid = map.FindOID(type);
  if (!oid.empty()) return oid;
  UString lower = WideLowerCase(type);
  for (const Entry& e : kOtherNames)
    if (WideLowerCase(e.descriptor) == lower) return e.oid->ToArray();
  if (lower.starts_with(u"oid.")) lower.erase(0, 4);
  // An exception from the conversion becomes an empty result, which makes ExtractRDN skip this
  // component and carry on with the rest of the name.
  try {
    return StrToOID(lower);
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

TElXMLDescriptorMap::TElXMLDescriptorMap() { Fill(cmRFC); }

// Replaces entries, orders and mode, but leaves the separator and the reverse-order flag as they
// were set. The mode is stored before the early return, so cmCustom ends with an empty map.
void TElXMLDescriptorMap::Fill(TElXMLRDNCompatibilityMode mode) {
  FOIDs.clear();
  FDescriptors.clear();
  FOrders.clear();
  FCompatibilityMode = mode;
  if (mode == cmCustom) return;
  for (const Entry& e : kRFCEntries) {
    UString d = e.descriptor;
    // The .NET form writes the state as "S" and still reads "ST".
    if (mode == cmDotNET && *e.oid == SB_CERT_OID_STATE_OR_PROVINCE) d = d == u"ST" ? u"S" : u"ST";
    FOIDs.push_back(e.oid->ToArray());
    FDescriptors.push_back(std::move(d));
  }
  if (mode == cmDotNET) {
    for (const SBConstArray* oid : {&SB_CERT_OID_EMAIL, &SB_CERT_OID_COMMON_NAME, &SB_CERT_OID_ORGANIZATION_UNIT,
                                    &SB_CERT_OID_ORGANIZATION, &SB_CERT_OID_LOCALITY,
                                    &SB_CERT_OID_STATE_OR_PROVINCE, &SB_CERT_OID_COUNTRY})
      FOrders.push_back(oid->ToArray());
  }
}

// Since the mutators set cmCustom, asking for cmRFC or cmDotNET after an edit discards the edits
// and restores the stock entries.
void TElXMLDescriptorMap::SetCompatibilityMode(TElXMLRDNCompatibilityMode value) {
  if (value != FCompatibilityMode) Fill(value);
}

void TElXMLDescriptorMap::Add(const ByteArray& oid, UStringView descriptor) {
  if (oid.empty()) return;
  FOIDs.push_back(oid);
  FDescriptors.emplace_back(descriptor);
  FCompatibilityMode = cmCustom;
}

void TElXMLDescriptorMap::ClearOID(const ByteArray& oid) {
  // Walks from the end so that erasing leaves the indices still to be visited valid. Both vectors
  // must lose the same position, because an OID and its descriptor are matched by index alone.
  for (size_t i = FOIDs.size(); i-- > 0;) {
    if (!OIDEquals(FOIDs[i], oid)) continue;
    FOIDs.erase(FOIDs.begin() + static_cast<std::ptrdiff_t>(i));
    FDescriptors.erase(FDescriptors.begin() + static_cast<std::ptrdiff_t>(i));
  }
  FCompatibilityMode = cmCustom;
}

void TElXMLDescriptorMap::ClearOIDs() {
  FOIDs.clear();
  FDescriptors.clear();
  FCompatibilityMode = cmCustom;
}

void TElXMLDescriptorMap::ClearOrders() {
  FOrders.clear();
  FCompatibilityMode = cmCustom;
}

void TElXMLDescriptorMap::RemoveAt(int32_t index) {
  // Set before the range check, so even an index that removes nothing switches the mode.
  FCompatibilityMode = cmCustom;
  if (index < 0 || index >= GetCount()) return;
  FOIDs.erase(FOIDs.begin() + index);
  FDescriptors.erase(FDescriptors.begin() + index);
}

// Starting from orders {A, B}: index 1 with C gives {A, C, B}; index 0 with B gives {B, A}, as the
// later B is dropped; index 4 with C gives {A, B, empty, empty, C}. A negative index, or one 256
// or more past the end, appends.
void TElXMLDescriptorMap::SetOrder(int32_t index, const ByteArray& oid) {
  if (oid.empty()) return;
  FCompatibilityMode = cmCustom;
  const auto size = static_cast<int32_t>(FOrders.size());
  int32_t at;
  if (index < 0) {
    FOrders.push_back(oid);
    at = size;
  } else if (index < size) {
    at = index;
    if (FOrders[static_cast<size_t>(index)] == oid) {
      // already there
    } else if (FOrders[static_cast<size_t>(index)].empty()) {
      // An empty entry is a held place, so it is filled instead of pushing the later entries back.
      FOrders[static_cast<size_t>(index)] = oid;
    } else {
      FOrders.insert(FOrders.begin() + index, oid);
    }
  } else if (index - size < 256) {
    FOrders.resize(static_cast<size_t>(index));
    FOrders.push_back(oid);
    at = index;
  } else {
    FOrders.push_back(oid);
    at = size;
  }
  // Going backwards keeps the indices valid while erasing, and stopping above "at" protects the
  // entry just placed.
  for (size_t i = FOrders.size(); i-- > static_cast<size_t>(at) + 1;)
    if (FOrders[i] == oid) FOrders.erase(FOrders.begin() + static_cast<std::ptrdiff_t>(i));
}

UString TElXMLDescriptorMap::FindDescriptor(const ByteArray& oid) const {
  for (size_t i = 0; i < FOIDs.size(); ++i)
    if (OIDEquals(FOIDs[i], oid)) return FDescriptors[i];
  return {};
}

ByteArray TElXMLDescriptorMap::FindOID(UStringView descriptor) const {
  UString wanted = WideLowerCase(descriptor);
  for (size_t i = 0; i < FDescriptors.size(); ++i)
    if (WideLowerCase(FDescriptors[i]) == wanted) return FOIDs[i];
  return {};
}

// The reference points into the map's own storage and is valid only until the entries change.
const ByteArray& TElXMLDescriptorMap::GetOID(int32_t index) const {
  if (index < 0 || index >= GetCount()) xmldsig::RaiseIndexOutOfBounds<EElXMLError>(index);
  return FOIDs[static_cast<size_t>(index)];
}

const UString& TElXMLDescriptorMap::GetDescriptor(int32_t index) const {
  if (index < 0 || index >= GetCount()) xmldsig::RaiseIndexOutOfBounds<EElXMLError>(index);
  return FDescriptors[static_cast<size_t>(index)];
}

int32_t TElXMLDescriptorMap::GetOrder(const ByteArray& oid) const {
  // Held places are skipped, so an empty OID never matches one of them.
  for (size_t i = 0; i < FOrders.size(); ++i)
    if (!FOrders[i].empty() && FOrders[i] == oid) return static_cast<int32_t>(i);
  return -1;
}

TElXMLDescriptorMap& GlobalDescriptorMap() {
  static TElXMLDescriptorMap map;
  return map;
}

UString FormatRDN(const TElRelativeDistinguishedName& rdn) {
  const TElXMLDescriptorMap& map = GlobalDescriptorMap();
  // The attribute's index in the name, and its position in the order list or -1.
  struct Item {
    int32_t index, order;
  };
  std::vector<Item> ordered, unordered;
  for (int32_t i = 0; i < rdn.GetCount(); ++i) {
    int32_t o = map.GetOrder(rdn.GetOIDs(i));
    (o >= 0 ? ordered : unordered).push_back(Item{i, o});
  }
  // Stability matters when a type repeats: two OU attributes share one order value and keep their
  // sequence from the name.
  std::stable_sort(ordered.begin(), ordered.end(), [](const Item& a, const Item& b) { return a.order < b.order; });
  // Only attributes without an order are reversed. The RFC map has no orders, so a name stored as
  // C, O, CN is written as CN, O, C.
  if (map.GetReverseOrder()) std::reverse(unordered.begin(), unordered.end());
  ordered.insert(ordered.end(), unordered.begin(), unordered.end());

  UString out;
  for (const Item& item : ordered) {
    const ByteArray& oid = rdn.GetOIDs(item.index);
    UString descriptor = map.FindDescriptor(oid);
    UString value;
    // A type without a descriptor keeps its stored tag and octets in the DER form; the text form
    // carries no tag, and reading it back yields a UTF8String.
    if (descriptor.empty()) {
      descriptor = OIDToStr(oid);
      value = HexDER(rdn.GetTags(item.index), rdn.GetValues(item.index));
    } else {
      value = EscapeValue(GetRDNStringValue(rdn, item.index));
    }
    if (!out.empty()) out += map.GetSeparator();
    out += descriptor;
    out += u'=';
    out += value;
  }
  return out;
}

void ExtractRDN(UStringView text, TElRelativeDistinguishedName& rdn) {
  const TElXMLDescriptorMap& map = GlobalDescriptorMap();
  std::vector<UString> parts;
  // Splits at each comma, including escaped and quoted ones, which the loop below joins again.
  // Empty text yields one empty part, which is skipped for lack of an equals sign.
  for (size_t start = 0;;) {
    size_t comma = text.find(u',', start);
    parts.emplace_back(text.substr(start, comma == UStringView::npos ? UStringView::npos : comma - start));
    if (comma == UStringView::npos) break;
    start = comma + 1;
  }
  struct Attribute {
    ByteArray oid, value;
    uint8_t tag;
  };
  std::vector<Attribute> read;
  for (size_t i = 0; i < parts.size(); ++i) {
    // For "O=Acme\, Inc" the parts are "O=Acme\" and " Inc"; the trailing escape shows that the
    // comma belonged to the value, so it is put back.
    UString component = parts[i];
    while (EndsWithEscape(component) && i + 1 < parts.size()) component += u"," + parts[++i];

    // The first equals sign ends the type; later ones belong to the value.
    size_t eq = component.find(u'=');
    if (eq == UString::npos) continue;
    UString type = StringTrim(UStringView(component).substr(0, eq));
    UString value = StringTrim(UStringView(component).substr(eq + 1));
    if (type.empty() || value.empty()) continue;

    ByteArray oid = TypeOID(map, type);
    if (oid.empty()) continue;

    // When the digits are not a single DER element, control falls through and the value is taken
    // as ordinary text, "#" included.
    if (value[0] == u'#') {
      ByteArray content;
      uint8_t tag = 0;
      if (DecodeHexDER(UStringView(value).substr(1), content, tag)) {
        read.push_back({std::move(oid), std::move(content), tag});
        continue;
      }
    }

    if (value[0] == u'"') {
      // A missing closing quote means that the split cut through the value. For O="Acme, Inc" the
      // value is first "Acme with its opening quote; the next part is added with its comma until a
      // closing quote turns up, and both quotes are then removed.
      if (value.size() == 1 || value.back() != u'"') {
        // A quoted value holds commas: take the text up to the closing quote.
        UString rest = value.substr(1);
        size_t close = rest.find(u'"');
        while (close == UString::npos && i + 1 < parts.size()) {
          rest += u"," + parts[++i];
          close = rest.find(u'"');
        }
        value = u"\"" + (close == UString::npos ? rest : rest.substr(0, close + 1));
      }
      value = value.substr(1);
      if (!value.empty() && value.back() == u'"') value.pop_back();
    }
    read.push_back({std::move(oid), StrToUTF8(Unescape(value)), kUTF8StringTag});
  }
  // FormatRDN writes the attributes last to first under a reverse-order map; reading undoes it,
  // so that a name read and written again is the same name.
  if (map.GetReverseOrder()) std::reverse(read.begin(), read.end());
  for (Attribute& a : read) rdn.Add(a.oid, a.value, a.tag);
}

}  // namespace selvaro
