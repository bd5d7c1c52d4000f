/*
 * Converts a distinguished name to issuer text and back, with one table of attribute types serving
 * both directions. Formatting walks the attributes from last to first and escapes each value.
 * Parsing first reads the whole text into entries, then groups these into RDNs and adds them to
 * the name, last RDN first.
 */
#include "security/xades/internal/XAdESNames.h"

#include "security/base/SBStrUtils.h"

namespace selvaro::xadesinternal {

namespace {

struct Descriptor {
  const char16_t* name;
  const char16_t* oid;
};

// Names here must be upper case, since the parser upper-cases a type before comparing it.
const Descriptor kDescriptors[] = {
    {u"CN", u"2.5.4.3"},      {u"SN", u"2.5.4.4"},      {u"SERIALNUMBER", u"2.5.4.5"}, {u"C", u"2.5.4.6"},
    {u"L", u"2.5.4.7"},       {u"ST", u"2.5.4.8"},      {u"STREET", u"2.5.4.9"},       {u"O", u"2.5.4.10"},
    {u"OU", u"2.5.4.11"},     {u"T", u"2.5.4.12"},      {u"GN", u"2.5.4.42"},
    {u"E", u"1.2.840.113549.1.9.1"}, {u"DC", u"0.9.2342.19200300.100.1.25"}, {u"UID", u"0.9.2342.19200300.100.1.1"},
};

UString Upper(UStringView s) { return StringToUpper(s); }

// A blank needs its backslash only at either end and "#" only at the start; "a,b" becomes "a\,b".
UString Escape(UStringView v) {
  UString out;
  for (size_t i = 0; i < v.size(); ++i) {
    char16_t c = v[i];
    bool special = c == u',' || c == u'+' || c == u'"' || c == u'\\' || c == u'<' || c == u'>' || c == u';' ||
                   c == u'=' || (i == 0 && (c == u'#' || c == u' ')) || (i + 1 == v.size() && c == u' ');
    if (special) out += u'\\';
    out += c;
  }
  return out;
}

int HexValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

}  // namespace

UString FormatIssuerName(const TElRelativeDistinguishedName& name) {
  UString out;
  for (int32_t i = name.GetCount() - 1; i >= 0; --i) {
    // Attribute i + 1 was written just before this one, so attributes of one RDN must be
    // neighbours in the name to be joined by "+".
    if (!out.empty()) out += (i + 1 < name.GetCount() && name.GetGroups(i) == name.GetGroups(i + 1)) ? u"+" : u",";
    UString oid = OIDToStr(ByteSpan(name.GetOIDs(i)));
    // A type the table lacks is written as its dotted OID.
    UString type = oid;
    for (const Descriptor& d : kDescriptors)
      if (oid == d.oid) type = d.name;
    out += type + u"=" + Escape(GetRDNStringValue(name, i));
  }
  return out;
}

// The name is emptied first and filled only once all the text has been read, so a false return
// leaves it empty. Empty text gives true and an empty name.
bool ParseIssuerName(UStringView text, TElRelativeDistinguishedName& name) {
  name.Clear();
  struct Entry {
    ByteArray oid;
    UString value;
    bool joined;  // to the RDN before it ("+")
  };
  std::vector<Entry> entries;
  size_t i = 0;
  bool joined = false;
  while (i < text.size()) {
    while (i < text.size() && text[i] == u' ') ++i;
    size_t eq = text.find(u'=', i);
    if (eq == UStringView::npos) return false;
    UString type = StringTrim(text.substr(i, eq - i));
    UString upper = Upper(type);
    if (upper.rfind(u"OID.", 0) == 0) upper = upper.substr(4);
    ByteArray oid;
    for (const Descriptor& d : kDescriptors)
      if (upper == d.name) oid = StrToOID(d.oid);
    // No table name matched, so the type has to be a dotted OID.
    if (oid.empty()) {
      try {
        oid = StrToOID(upper);
      } catch (const ERadadeRadizavoError&) {
        return false;
      }
    }
    i = eq + 1;
    UString value;
    // Length of the value up to its last escaped or non-blank unit: "ab  " is cut to 2 units,
    // while an escaped final blank stays.
    size_t lastSignificant = 0;
    while (i < text.size() && text[i] != u',' && text[i] != u'+' && text[i] != u';') {
      if (text[i] == u'\\' && i + 1 < text.size()) {
        int h = HexValue(text[i + 1]), l = i + 2 < text.size() ? HexValue(text[i + 2]) : -1;
        if (h >= 0 && l >= 0) {
          // A run of escaped bytes is UTF-8.
          ByteArray bytes;
          // Bytes are collected before decoding because one character can span several escapes:
          // \C3\A9 is a single letter.
          while (i + 2 < text.size() && text[i] == u'\\' && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
            bytes.push_back(static_cast<uint8_t>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
            i += 3;
          }
          value += UTF8ToStr(ByteSpan(bytes));
        } else {
          value += text[i + 1];
          i += 2;
        }
        lastSignificant = value.size();
        continue;
      }
      value += text[i];
      if (text[i] != u' ') lastSignificant = value.size();
      ++i;
    }
    value.resize(lastSignificant);
    size_t lead = 0;
    while (lead < value.size() && value[lead] == u' ') ++lead;
    entries.push_back({oid, value.substr(lead), joined});
    joined = i < text.size() && text[i] == u'+';
    if (i < text.size()) ++i;
  }
  // Text order is the reverse of the name's; "+" joins attributes into one RDN.
  std::vector<std::vector<const Entry*>> groups;
  for (const Entry& e : entries) {
    // A "+" continues the current group; any other separator opens a new one.
    if (!e.joined || groups.empty()) groups.emplace_back();
    groups.back().push_back(&e);
  }
  int32_t group = 0;
  // For "CN=a,O=b", O gets group 0 and CN group 1.
  for (auto g = groups.rbegin(); g != groups.rend(); ++g, ++group) {
    for (const Entry* e : *g) {
      ByteArray utf8 = StrToUTF8(e->value);
      int32_t index = name.Add(e->oid, utf8, 0x0C);
      name.SetGroups(index, group);
    }
  }
  return true;
}

}  // namespace selvaro::xadesinternal
