/*
 * Checks DER elements that a Reader has already split off and turns them into plain values, one
 * field kind per function. The simple readers work on a single element's content; the compound
 * ones put a new Reader over that content, pass the pieces to ReadOID and demand that nothing is
 * left over. Failure is a false return, and outputs may then be partly filled, so a caller uses
 * them after true alone. Spans handed out are views of the input, which must outlive them.
 */
#include "security/pki/internal/DerFields.h"

#include <algorithm>

#include "security/base/SBErrors.h"
#include "security/base/SBTimeUtils.h"
#include "security/pki/SBX509.h"
#include "security/pki/internal/X509Der.h"

namespace selvaro::pkider {

namespace {

// True for an empty span too, so callers check the length themselves.
bool Digits(ByteSpan text) {
  for (uint8_t c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

UString Text(ByteSpan octets) { return UString(octets.begin(), octets.end()); }

}  // namespace

// An INTEGER with a redundant sign octet is refused by comparing its length with its shortest
// form: 00 7F shrinks to 7F and fails, 00 80 stays as it is and passes.
bool ReadInteger(const Element& e, ByteArray& value, uint8_t tag) {
  const ByteSpan c = e.content;
  if (e.tag != tag || c.empty()) return false;
  if (x509der::MinimalInteger(c).size() != c.size()) return false;
  value.assign(c.begin(), c.end());
  return true;
}

bool ReadSmallInteger(const Element& e, int32_t& value, uint8_t tag) {
  ByteArray content;
  // ReadInteger refuses empty content, so content[0] exists. A first byte from 0x80 means a
  // negative number. 128 arrives as 00 80 and passes; 0x80000000 needs five bytes and is refused,
  // so the cast below cannot overflow.
  if (!ReadInteger(e, content, tag) || content[0] >= 0x80 || content.size() > 4) return false;
  uint32_t v = 0;
  for (uint8_t b : content) v = (v << 8) | b;
  value = static_cast<int32_t>(v);
  return true;
}

bool ReadOID(const Element& e, ByteArray& oid) {
  // In an OID's base-128 arcs a set high bit means more bytes follow, so a last byte with that bit
  // is a cut-off arc.
  if (e.tag != 0x06 || e.content.empty() || (e.content.back() & 0x80)) return false;
  oid.assign(e.content.begin(), e.content.end());
  return true;
}

bool ReadTime(const Element& e, TElDateTime& value) {
  const ByteSpan c = e.content;
  const bool utc = e.tag == 0x17;
  if (!utc && e.tag != 0x18) return false;
  // Digits before the closing Z: 12 with a two-digit year, 14 with a four-digit one.
  const size_t whole = utc ? 12 : 14;
  if (c.size() < whole + 1 || c.back() != 'Z' || !Digits(c.first(whole))) return false;
  // For "20240131120000.5Z" the size is 17, so the fraction is the 2 bytes from offset 14, ".5".
  if (c.size() > whole + 1) {
    // GeneralizedTime's fraction: a dot and at least one digit, no trailing zero.
    const ByteSpan fraction = c.subspan(whole, c.size() - whole - 1);
    if (utc || fraction.size() < 2 || fraction[0] != '.' || !Digits(fraction.subspan(1)) || fraction.back() == '0')
      return false;
  }
  try {
    value = utc ? UTCTimeToDateTime(Text(c), false) : GeneralizedTimeToDateTime(Text(c));
    return true;
  } catch (...) {
    // A conversion error becomes a plain false unless the handler answers true, in which case it
    // goes on to the caller.
    if (DefaultExceptionHandler(std::current_exception())) throw;
    return false;
  }
}

bool ReadAlgorithm(const Element& e, ByteArray& oid, ByteSpan& parameters, der::Rules rules) {
  if (e.tag != 0x30) return false;
  Reader reader(e.content, rules);
  Element id, params;
  if (!reader.Next(id) || !ReadOID(id, oid)) return false;
  // Cleared first, so that absent parameters read as empty and no earlier value of the caller's
  // remains.
  parameters = {};
  if (!reader.AtEnd()) {
    if (!reader.Next(params)) return false;
    parameters = params.encoded;
  }
  return reader.AtEnd();
}

bool ReadName(const Element& e, TElRelativeDistinguishedName& name) {
  name.Clear();
  if (e.tag != 0x30) return false;
  Reader groups(e.content);
  // The group number counts SETs, so attributes of one multi-valued SET share it. An empty
  // SEQUENCE gives a name without attributes and still succeeds.
  for (int32_t group = 0; !groups.AtEnd(); ++group) {
    Element set;
    if (!groups.Expect(0x31, set)) return false;
    Reader attributes(set.content);
    while (!attributes.AtEnd()) {
      Element attribute, type, value;
      ByteArray oid;
      if (!attributes.Expect(0x30, attribute)) return false;
      Reader parts(attribute.content);
      if (!parts.Next(type) || !ReadOID(type, oid) || !parts.Next(value) || !parts.AtEnd()) return false;
      // Bit 0x20 marks a constructed value. Its whole encoding is kept, header included, and the
      // tag 0 set below tells it from a bare string content.
      const bool constructed = (value.tag & 0x20) != 0;
      const ByteSpan octets = constructed ? value.encoded : value.content;
      const int32_t index = name.Add(oid, ByteArray(octets.begin(), octets.end()), value.tag);
      name.SetTags(index, constructed ? 0 : value.tag);
      name.SetGroups(index, group);
    }
  }
  return true;
}

bool ReadCertificates(ByteSpan content, std::vector<std::unique_ptr<TElX509Certificate>>& out, bool otherChoices,
                      der::Rules rules) {
  // A false return further down can leave the certificates loaded so far in `out`.
  out.clear();
  Reader reader(content, rules);
  while (!reader.AtEnd()) {
    Element element;
    if (!reader.Next(element)) return false;
    if (otherChoices && element.tag >= 0xA0 && element.tag <= 0xA3) continue;
    if (element.tag != 0x30) return false;
    auto certificate = std::make_unique<TElX509Certificate>();
    try {
      certificate->LoadFromBuffer(element.encoded);
    } catch (const ERadadeRadizavoError&) {
      return false;
    }
    // The loader also reads Base64 text: only the very element counts as the certificate.
    const ByteSpan loaded = certificate->GetCertificateBinary();
    if (!std::equal(loaded.begin(), loaded.end(), element.encoded.begin(), element.encoded.end())) return false;
    out.push_back(std::move(certificate));
  }
  return true;
}

bool FindExtension(const Element& extensions, ByteSpan oid, bool& found, ByteSpan& value) {
  found = false;
  if (extensions.tag != 0x30) return false;
  Reader list(extensions.content);
  // The walk goes on after a match, because the rest of the list must be checked for form and for
  // a second extension with the same OID.
  while (!list.AtEnd()) {
    Element extension, id, field;
    ByteArray extensionOid;
    if (!list.Expect(0x30, extension)) return false;
    Reader parts(extension.content);
    if (!parts.Next(id) || !ReadOID(id, extensionOid) || !parts.Next(field)) return false;
    if (field.tag == 0x01) {
      // DER leaves out the default FALSE: a present flag is TRUE, written FF.
      if (field.content.size() != 1 || field.content[0] != 0xFF || !parts.Next(field)) return false;
    }
    if (field.tag != 0x04 || !parts.AtEnd()) return false;
    if (ByteSpan(extensionOid).size() == oid.size() && std::equal(oid.begin(), oid.end(), extensionOid.begin())) {
      // One extension of a kind: a second one makes the list malformed.
      if (found) return false;
      found = true;
      value = field.content;
    }
  }
  return true;
}

bool WellFormedExtensions(const Element& extensions) {
  bool found = false;
  ByteSpan value;
  // ReadOID refuses an empty OID, so the empty one passed here matches no item: the walk checks
  // the form and `found` stays false.
  return FindExtension(extensions, ByteSpan(), found, value);
}

}  // namespace selvaro::pkider
