// Stream loading and writing of the tag tree, and its text dump.
#include <algorithm>
#include <cstdio>
#include <istream>
#include <ostream>

#include "security/asn1/SBASN1Tree.h"

namespace selvaro {

namespace {

// Contents go from the data source to the stream in pieces of this size, so a large value is never
// held whole just to be written.
constexpr int64_t kBlockSize = 32768;

void Put(std::ostream& stream, const ByteArray& data) {
  if (!data.empty()) stream.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// Each byte passes through unsigned char first, so one above 0x7F widens to the same value instead
// of being sign-extended.
UString Ascii(const char* s) {
  UString out;
  for (; *s; ++s) out.push_back(static_cast<char16_t>(static_cast<unsigned char>(*s)));
  return out;
}

struct DisplayName {
  int32_t id;
  const char* name;
};

// Keyed by the whole identifier octet, constructed bit included: 0x30 is found, while 0x10 is not
// and prints as "[10]". Both lookup directions use this table.
constexpr DisplayName kNames[] = {
    {0x01, "BOOLEAN"},          {0x02, "INTEGER"},         {0x03, "BIT STRING"},      {0x04, "OCTET STRING"},
    {0x05, "NULL"},             {0x06, "OBJECT"},          {0x09, "REAL"},            {0x0A, "ENUMERATED"},
    {0x0C, "UTF8STRING"},       {0x12, "NUMERICSTRING"},   {0x13, "PRINTABLESTRING"}, {0x14, "T61STRING"},
    {0x15, "VIDEOTEXSTRING"},   {0x16, "IA5STRING"},       {0x17, "UTCTIME"},         {0x18, "GENERALIZEDTIME"},
    {0x19, "GRAPHICSTRING"},    {0x1A, "VISIBLESTRING"},   {0x1B, "GENERALSTRING"},   {0x1C, "UNIVERSALSTRING"},
    {0x1E, "BMPSTRING"},        {0x30, "SEQUENCE"},        {0x31, "SET"},
};

}  // namespace

// ---- stream loading ----

bool TElASN1ConstrainedTag::LoadStreamRange(std::istream& stream, bool readOnly, int64_t start, int64_t end,
                                            bool definiteContent) {
  FDataProcessed = false;
  FReadOnly = readOnly;
  LoadSource source;
  source.readOnly = readOnly;
  source.stream = &stream;
  source.start = start;
  source.end = end;
  // Both positions are absolute, so a range from 100 to 350 allows 250 octets.
  source.maxDataLength = end - start;
  source.definiteContent = definiteContent;
  return RunLoad(source);
}

// Reads from the current position and leaves the stream where parsing stopped, so a caller can go
// on with what follows.
bool TElASN1ConstrainedTag::LoadFromStream(std::istream& stream, bool readOnly, int64_t count) {
  FSingleLoad = false;
  FRootTag = this;
  // A stream that has already hit its end reports position -1 until its state is cleared.
  stream.clear();
  int64_t start = static_cast<int64_t>(stream.tellg());
  stream.seekg(0, std::ios::end);
  int64_t size = static_cast<int64_t>(stream.tellg());
  if (start < 0 || size < 0) return false;
  // A count of 0 or less means up to the end. With start 100, count 50 and size 120, the load
  // stops at 120, not 150.
  int64_t end = count > 0 ? std::min(start + count, size) : size;
  bool ok = LoadStreamRange(stream, readOnly, start, end);
  // The load may have run into the end of the stream, and seekg does nothing while the fail bit is
  // set, so clearing must come first.
  stream.clear();
  stream.seekg(FCurrBufferIndex);
  return ok;
}

bool TElASN1ConstrainedTag::LoadFromStreamSingle(std::istream& stream, bool readOnly, int64_t count) {
  FSingleLoad = true;
  FRootTag = this;
  stream.clear();
  int64_t start = static_cast<int64_t>(stream.tellg());
  stream.seekg(0, std::ios::end);
  int64_t size = static_cast<int64_t>(stream.tellg());
  bool ok = false;
  if (start >= 0 && size >= 0) {
    int64_t end = count > 0 ? std::min(start + count, size) : size;
    ok = LoadStreamRange(stream, readOnly, start, end);
  }
  // Single mode lasts for this call alone, whether the load gave true or false.
  FSingleLoad = false;
  FDataProcessed = false;
  stream.clear();
  stream.seekg(FCurrBufferIndex);
  return ok;
}

// ---- stream writing ----

void TElASN1ConstrainedTag::SaveToStream(std::ostream& stream) const {
  // A child of unknown size forces the indefinite form: the length cannot be written first.
  const bool undef = FUndefSize || UnknownSize();
  if (FWriteHeader) {
    ByteArray header;
    if (undef) {
      // 0x80 as the length octet announces the indefinite form, which obliges the code to write
      // the two closing zero octets after the children.
      header = {FTagId, 0x80};
    } else {
      // The length precedes the content, so the children are measured before they are written. Two
      // children of 5 and 3 encoded octets give a length of 8.
      int64_t content = 0;
      for (const auto& child : FList) content += child->GetEncodedLen();
      ComposeHeader(header, content);
    }
    Put(stream, header);
  }
  for (const auto& child : FList) child->SaveToStream(stream);
  if (FWriteHeader && undef) Put(stream, {0x00, 0x00});
}

// There are three ways out: fragments when a fragment size is set, a length filled in afterwards
// when the size is unknown, and otherwise a plain header and content. The content events fire in
// the last two but not for fragments.
void TElASN1SimpleTag::SaveToStream(std::ostream& stream) const {
  ByteArray block;
  if (FFragmentSize > 0) {
    // Bit 0x20 marks a constructed identifier. With tag 0x24, an indefinite 0x24 wrapper encloses
    // pieces tagged 0x04; without the bit, the pieces carry the tag's own identifier and get no
    // wrapper.
    const bool outer = (FTagId & 0x20) != 0;
    const uint8_t fragmentId = outer ? static_cast<uint8_t>(FTagId & ~0x20) : FTagId;
    if (outer) Put(stream, {FTagId, 0x80});
    int64_t offset = 0;
    block.resize(static_cast<size_t>(FFragmentSize));
    while (true) {
      int64_t got = FDataSource.Read(block.data(), FFragmentSize, offset);
      if (got <= 0) break;
      // The header takes the count really read, so a shorter last piece is still labelled
      // correctly: 2500 octets at fragment size 1000 can end with a piece of 500.
      Put(stream, ASN1WriteTagAndLength(fragmentId, static_cast<uint64_t>(got)));
      stream.write(reinterpret_cast<const char*>(block.data()), got);
      offset += got;
    }
    if (outer) Put(stream, {0x00, 0x00});
    return;
  }

  block.resize(kBlockSize);
  if (FDataSource.GetUnknownSize()) {
    // The length is known only after the copy: reserve four octets and come back to them.
    std::streampos headerPos = stream.tellp();
    Put(stream, {FTagId, 0x84, 0, 0, 0, 0});
    if (OnContentWriteBegin) OnContentWriteBegin();
    int64_t total = 0;
    while (true) {
      int64_t got = FDataSource.Read(block.data(), kBlockSize, total);
      if (got <= 0) break;
      stream.write(reinterpret_cast<const char*>(block.data()), got);
      total += got;
    }
    if (OnContentWriteEnd) OnContentWriteEnd();
    std::streampos endPos = stream.tellp();
    // The stream must be seekable here. The same six header octets are overwritten, then the
    // position returns to the end so that later siblings follow the content. A total of 70000 is
    // written as 00 01 11 70.
    stream.seekp(headerPos);
    uint32_t len = static_cast<uint32_t>(total);
    Put(stream, {FTagId, 0x84, static_cast<uint8_t>(len >> 24), static_cast<uint8_t>(len >> 16),
                 static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)});
    stream.seekp(endPos);
    return;
  }

  const int64_t size = FDataSource.GetSize();
  if (FWriteHeader) {
    ByteArray header;
    if (FUndefSize)
      header = {FTagId, 0x80};
    else
      ComposeHeader(header, size);
    Put(stream, header);
  }
  if (OnContentWriteBegin) OnContentWriteBegin();
  // A virtual source marked for skipping still gets its header, with the full size, and both
  // events, but no content octets.
  const bool skip = FDataSource.GetSourceType() == dstVirtual && FDataSource.SkipVirtualData;
  for (int64_t offset = 0; !skip && offset < size;) {
    // A size of 70000 is read as 32768, 32768 and 4464.
    int64_t got = FDataSource.Read(block.data(), std::min(kBlockSize, size - offset), offset);
    if (got <= 0) break;
    stream.write(reinterpret_cast<const char*>(block.data()), got);
    offset += got;
  }
  if (OnContentWriteEnd) OnContentWriteEnd();
  if (FWriteHeader && FUndefSize) Put(stream, {0x00, 0x00});
}

// ---- dump ----

void TElASN1CustomTag::InternalToString(TSBASN1DisplayFormat, UString& text) const {
  char line[96];
  // "inf" is padded to the width of the size column, so the cons/prim column lines up in both
  // forms.
  if (FUndefSize)
    std::snprintf(line, sizeof line, "%8lld:d=%-2d hl=%-2dl=inf      %s: ", static_cast<long long>(FTagOffset), FDepth,
                  FTagHeaderSize, GetConstrained() ? "cons" : "prim");
  else
    std::snprintf(line, sizeof line, "%8lld:d=%-2d hl=%-2dl=%8lld %s: ", static_cast<long long>(FTagOffset), FDepth,
                  FTagHeaderSize, static_cast<long long>(FTagSize), GetConstrained() ? "cons" : "prim");
  text = Ascii(line);
  // One space per level. A negative depth would turn into a huge size_t, hence the lower bound.
  text.append(static_cast<size_t>(std::max<int16_t>(FDepth, 0)), u' ');
  text += GetTagDisplayName(FTagId);
}

UString TElASN1ConstrainedTag::SaveToString(TSBASN1DisplayFormat displayFormat) const {
  UString out;
  UString line;
  InternalToString(displayFormat, line);
  out += line;
  out += u"\r\n";
  for (const auto& child : FList) {
    if (child->GetConstrained()) {
      // The recursive call ends its own lines with CRLF, so none is added here.
      out += static_cast<const TElASN1ConstrainedTag&>(*child).SaveToString(displayFormat);
    } else {
      child->InternalToString(displayFormat, line);
      out += line;
      out += u"\r\n";
    }
  }
  return out;
}

UString GetTagDisplayName(int32_t tagId) {
  for (const auto& entry : kNames)
    if (entry.id == tagId) return Ascii(entry.name);
  // Primitive and constructed context tags 0 to 9 share one text: 0x83 and 0xA3 both give "cont [
  // 3 ]". Beyond that range the octet is shown in hex, so 0x8A gives "[8A]".
  if ((tagId >= 0x80 && tagId <= 0x89) || (tagId >= 0xA0 && tagId <= 0xA9)) {
    char name[16];
    std::snprintf(name, sizeof name, "cont [ %d ]", tagId & 0x0F);
    return Ascii(name);
  }
  if (tagId == -1) return u"*";
  char name[16];
  std::snprintf(name, sizeof name, "[%02X]", static_cast<unsigned>(tagId) & 0xFF);
  return Ascii(name);
}

// Not a full inverse of GetTagDisplayName: "cont [ 3 ]" comes back as 0xA3, even if it was made
// from 0x83, and hex forms such as "[8A]" give -1, as does "*".
int32_t GetTagByDisplayName(UStringView name) {
  for (const auto& entry : kNames)
    if (name == Ascii(entry.name)) return entry.id;
  for (int32_t i = 0; i <= 9; ++i)
    if (name == GetTagDisplayName(0xA0 + i)) return 0xA0 + i;
  return -1;
}

}  // namespace selvaro
