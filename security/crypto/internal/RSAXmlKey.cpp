/*
 * Reads and writes the XML form of an RSA key and derives the remaining private values from the
 * primes. Parse strips comments into a copy, checks the root element, then walks its children and
 * decodes the known ones into a KeyValue; Write goes the other way. CompleteFromPrimes is separate
 * from both and works on key parts with big integers held in Num.
 */
#include "security/crypto/internal/RSAXmlKey.h"

#include <algorithm>
#include <memory>

#include "security/base/SBEncoding.h"
#include "security/crypto/SBMath.h"

namespace selvaro::rsaxml {

namespace {

std::string_view LocalName(std::string_view name) {
  const size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

bool IsNameChar(char c) { return c != '>' && c != '/' && c != ' ' && c != '\t' && c != '\r' && c != '\n'; }

// Reads a start tag at pos ('<' there); name and whether it closes itself; pos after '>'.
bool ReadStartTag(std::string_view s, size_t& pos, std::string_view& name, bool& empty) {
  if (pos >= s.size() || s[pos] != '<') return false;
  size_t p = pos + 1;
  const size_t start = p;
  while (p < s.size() && IsNameChar(s[p])) ++p;
  // A closing tag met here has '/' right after '<', so its name is empty and it is refused.
  if (p == start) return false;
  name = s.substr(start, p - start);
  // Attributes are passed over unread up to the next '>', so a namespace declaration on the root
  // does no harm.
  const size_t close = s.find('>', p);
  if (close == std::string_view::npos) return false;
  empty = close > 0 && s[close - 1] == '/';
  pos = close + 1;
  return true;
}

// Drops spaces, line breaks and control characters first, so that wrapped Base64 decodes. Text
// with nothing else in it succeeds with an empty value; for Modulus and Exponent that fails at the
// end of Parse.
bool DecodeValue(std::string_view text, ByteArray& out) {
  ByteArray compact;
  for (char c : text) {
    if (static_cast<unsigned char>(c) > 0x20) compact.push_back(static_cast<uint8_t>(c));
  }
  out.clear();
  if (compact.empty()) return true;
  return Base64DecodeToArray(compact, out) == BASE64_DECODE_OK;
}

// Leading zero bytes are not written: 00 01 00 01 is encoded as 01 00 01, giving AQAB. An empty or
// all-zero value gives an empty string.
std::string EncodeValue(const ByteArray& value) {
  size_t i = 0;
  while (i < value.size() && value[i] == 0) ++i;
  if (i == value.size()) return {};
  return Base64EncodeToString(ByteSpan(value).subspan(i), false);
}

// Owns its big integer, so it is released also when a math error leaves CompleteFromPrimes early.
// Copying is barred because two owners would destroy the same integer.
struct Num {
  Num() { LCreate(p); }
  ~Num() { LDestroy(p); }
  Num(const Num&) = delete;
  Num& operator=(const Num&) = delete;
  TLInt& operator*() { return *p; }
  PLInt p;
};

void Load(Num& n, const ByteArray& bytes) { PointerToLInt(*n, bytes.data(), static_cast<int32_t>(bytes.size())); }

// Makes room for four bytes per digit, then cuts to the size reported back. The i + 1 bound keeps
// the last byte even when it is zero, so a zero remainder is not stripped to nothing.
ByteArray Store(Num& n) {
  int32_t size = 4 * std::max<int32_t>(1, (*n).Length);
  ByteArray out(static_cast<size_t>(size));
  LIntToPointer(*n, out.data(), size);
  out.resize(static_cast<size_t>(size));
  size_t i = 0;
  while (i + 1 < out.size() && out[i] == 0) ++i;
  return ByteArray(out.begin() + static_cast<std::ptrdiff_t>(i), out.end());
}

// Compares with a Num just created, so the answer rests on the value LCreate leaves. The argument
// is trimmed in place.
bool IsOne(Num& n) {
  Num one;
  LTrim(*n);
  LTrim(*one);
  return LEqual(*n, *one);
}

}  // namespace

bool Parse(std::string_view xml, KeyValue& out) {
  std::string text;
  for (size_t pos = 0;;) {
    const size_t open = xml.find("<!--", pos);
    if (open == std::string_view::npos) {
      text.append(xml.substr(pos));
      break;
    }
    // The search starts behind the opening mark so that its own dashes cannot close it. The text
    // on both sides is joined, so a comment in the middle of a Base64 value does not break it.
    const size_t close = xml.find("-->", open + 4);
    if (close == std::string_view::npos) return false;
    text.append(xml.substr(pos, open - pos));
    pos = close + 3;
  }
  std::string_view s = text;
  size_t pos = 0;
  auto skipSpace = [&] {
    while (pos < s.size() && static_cast<unsigned char>(s[pos]) <= 0x20) ++pos;
  };
  skipSpace();
  if (s.substr(pos, 5) == "<?xml") {
    const size_t end = s.find("?>", pos);
    if (end == std::string_view::npos) return false;
    pos = end + 2;
    skipSpace();
  }
  std::string_view rootName;
  bool empty = false;
  if (!ReadStartTag(s, pos, rootName, empty) || LocalName(rootName) != "RSAKeyValue" || empty) return false;
  // Built from the name with its prefix: a root opened as ds:RSAKeyValue must be closed with the
  // same prefix.
  const std::string rootClose = "</" + std::string(rootName) + ">";
  const size_t rootEnd = s.find(rootClose, pos);
  if (rootEnd == std::string_view::npos) return false;
  // A failure before this point leaves the caller's value untouched; a later one can leave it
  // partly filled.
  out = KeyValue{};
  while (true) {
    const size_t next = s.find('<', pos);
    if (next == std::string_view::npos || next >= rootEnd) break;
    pos = next;
    std::string_view name;
    if (!ReadStartTag(s, pos, name, empty)) return false;
    if (empty) continue;
    const std::string close = "</" + std::string(name) + ">";
    const size_t end = s.find(close, pos);
    if (end == std::string_view::npos || end > rootEnd) return false;
    const std::string_view local = LocalName(name);
    ByteArray* slot = nullptr;
    if (local == "Modulus") slot = &out.Modulus;
    else if (local == "Exponent") slot = &out.Exponent;
    else if (local == "D") slot = &out.D;
    else if (local == "P") slot = &out.P;
    else if (local == "Q") slot = &out.Q;
    else if (local == "DP") slot = &out.DP;
    else if (local == "DQ") slot = &out.DQ;
    else if (local == "InverseQ") slot = &out.InverseQ;
    if (slot != nullptr && !DecodeValue(s.substr(pos, end - pos), *slot)) return false;
    // Jumps over the whole element, so nothing nested in an unknown child is read as a key value.
    // When a known child is repeated, the last one counts.
    pos = end + close.size();
  }
  return !out.Modulus.empty() && !out.Exponent.empty();
}

std::string Write(const KeyValue& value, bool full) {
  std::string xml = "<RSAKeyValue><Modulus>" + EncodeValue(value.Modulus) + "</Modulus><Exponent>" +
                    EncodeValue(value.Exponent) + "</Exponent>";
  if (full) {
    xml += "<D>" + EncodeValue(value.D) + "</D><P>" + EncodeValue(value.P) + "</P><Q>" + EncodeValue(value.Q) +
           "</Q><DP>" + EncodeValue(value.DP) + "</DP><DQ>" + EncodeValue(value.DQ) + "</DQ><InverseQ>" +
           EncodeValue(value.InverseQ) + "</InverseQ>";
  } else if (!value.D.empty()) {
    xml += "<D>" + EncodeValue(value.D) + "</D>";
  }
  return xml + "</RSAKeyValue>";
}

bool CompleteFromPrimes(TSBRSAPrivateKeyParts& parts) {
  if (parts.P.empty() || parts.Q.empty() || parts.N.empty() || parts.E.empty()) return false;
  try {
    Num n, e, d, p, q, p1, q1, phi, g, inv, check, rem;
    Load(n, parts.N);
    Load(e, parts.E);
    Load(p, parts.P);
    Load(q, parts.Q);
    LTrim(*p);
    LTrim(*q);
    if (LNull(*p) || LNull(*q) || IsOne(p) || IsOne(q)) return false;
    LMult(*p, *q, *check);
    LTrim(*check);
    LTrim(*n);
    // Ties the primes to the modulus before anything is derived from them.
    if (!LEqual(*check, *n)) return false;
    LCopy(*p1, *p);
    LDec(*p1);
    LCopy(*q1, *q);
    LDec(*q1);
    // A given d is used as it stands; an empty one becomes the inverse of e modulo (p-1)(q-1).
    // With p = 11, q = 5 and e = 3 that is 27, as 81 = 2 * 40 + 1.
    if (parts.D.empty()) {
      LMult(*p1, *q1, *phi);
      LGCD(*e, *phi, *g, *inv);
      if (!IsOne(g)) return false;
      LCopy(*d, *inv);
      parts.D = Store(d);
    } else {
      Load(d, parts.D);
    }
    // In the same example dP = 27 mod 10 = 7, dQ = 27 mod 4 = 3 and qInv = 9, as 5 * 9 = 4 * 11 +
    // 1. Each part is stored once known, so a false result further down can leave some of them
    // changed.
    LMod(*d, *p1, *rem);
    parts.DP = Store(rem);
    LMod(*d, *q1, *rem);
    parts.DQ = Store(rem);
    LGCD(*q, *p, *g, *inv);
    if (!IsOne(g)) return false;
    parts.QInv = Store(inv);
    return true;
  } catch (const ERadadeRadizavoError&) {
    // The math unit's errors (division by zero and the like) mean the numbers are no key.
    return false;
  }
}

}  // namespace selvaro::rsaxml
