/*
 * Converts between bytes and Unicode characters and keeps a registry that turns charset names into
 * converter objects. Stream decoders pull bytes through a conversion buffer that remembers what it
 * read, so a failed attempt can step back; encoders put their output into the same buffer, and a
 * flush sends it on. The registry has two halves, each with its own lock: an ordered list of
 * classes, and a table of aliases filled from that list at the first lookup by name. An unknown
 * name falls back to ISO-8859-1.
 */
#include "security/base/SBChSConv.h"

#include "security/base/SBStrUtils.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>

#include "security/base/SBChSUnicode.h"

namespace selvaro {

namespace {

// Changes a to z and leaves every other unit alone, independent of locale. Aliases are stored and
// looked up through this same folding, which makes name matching case-insensitive for ASCII
// letters.
UString AsciiUpper(UStringView s) {
  UString out(s);
  for (auto& c : out)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  return out;
}

}  // namespace

// ---- conversion buffer ----------------------------------------------------------------------

void TPlConvBuffer::Reserve(int32_t size) {
  // The length of fData is capacity, while fSize counts the valid bytes. Growth rounds up to a
  // multiple of 8, so a request for 9 gives 16, and byte-by-byte appends seldom reallocate.
  if (static_cast<size_t>(size) > fData.size()) fData.resize(static_cast<size_t>((size + 7) / 8 * 8));
}

// With keepUnread, the bytes from fPosition to fSize move to the front: position 3 and size 5
// become position 0 and size 2. The ranges may overlap, hence memmove. Otherwise everything is
// dropped, but the storage stays allocated.
void TPlConvBuffer::Clear(bool keepUnread) {
  if (keepUnread && fPosition < fSize) {
    std::memmove(fData.data(), fData.data() + fPosition, static_cast<size_t>(fSize - fPosition));
    fSize -= fPosition;
  } else {
    fSize = 0;
  }
  fPosition = 0;
}

// Tests whether the next bytes equal `s` with `shift` added to each byte modulo 256. Missing bytes
// are fetched into the buffer without moving fPosition, so after a mismatch or a short stream they
// are still there for the next read. Only a full match consumes them; an empty `s` never matches.
bool TPlConvBuffer::CheckString(TPlStream& stream, std::string_view s, int32_t shift) {
  if (s.empty()) return false;
  const int32_t len = static_cast<int32_t>(s.size());
  while (fSize - fPosition < len) {
    uint8_t b;
    if (stream.Read(&b, 1) != 1) break;
    Reserve(fSize + 1);
    fData[static_cast<size_t>(fSize++)] = b;
  }
  if (fSize - fPosition < len) return false;
  for (int32_t i = 0; i < len; ++i) {
    if (static_cast<uint8_t>(static_cast<uint8_t>(s[static_cast<size_t>(i)]) + shift) !=
        fData[static_cast<size_t>(fPosition + i)])
      return false;
  }
  fPosition += len;
  return true;
}

// Serves buffered bytes before touching the stream. A byte fresh from the stream is also stored,
// which is what lets ReturnByte undo the read. At the end of the stream `exists` is false and the
// 0 returned is not data.
uint8_t TPlConvBuffer::GetByte(TPlStream& stream, bool& exists) {
  if (fPosition < fSize) {
    exists = true;
    return fData[static_cast<size_t>(fPosition++)];
  }
  uint8_t b;
  if (stream.Read(&b, 1) != 1) {
    exists = false;
    return 0;
  }
  Reserve(fSize + 1);
  fData[static_cast<size_t>(fSize++)] = b;
  ++fPosition;
  exists = true;
  return b;
}

// Low byte first: 34 12 reads as 0x1234. If only one byte is left it is given back, so a failed
// call consumes nothing.
uint16_t TPlConvBuffer::GetWide(TPlStream& stream, bool& exists) {
  uint8_t lo = GetByte(stream, exists);
  if (!exists) return 0;
  uint8_t hi = GetByte(stream, exists);
  if (!exists) {
    ReturnByte();
    return 0;
  }
  return static_cast<uint16_t>(lo | (hi << 8));
}

uint32_t TPlConvBuffer::GetLong(TPlStream& stream, bool& exists) {
  uint16_t lo = GetWide(stream, exists);
  if (!exists) return 0;
  uint16_t hi = GetWide(stream, exists);
  if (!exists) {
    // The failed GetWide has already given back its own odd byte, so only the two bytes of the low
    // half remain to be returned.
    ReturnBytes(2);
    return 0;
  }
  return static_cast<uint32_t>(lo) | (static_cast<uint32_t>(hi) << 16);
}

void TPlConvBuffer::ReturnByte() {
  if (fPosition > 0) --fPosition;
}

// Steps back and replaces the byte there, so the next GetByte yields `value` instead of what was
// read. At position 0 nothing happens.
void TPlConvBuffer::ReturnByte(uint8_t value) {
  if (fPosition > 0) fData[static_cast<size_t>(--fPosition)] = value;
}

// A negative count is treated as 0, and stepping back stops at the start of the buffer.
void TPlConvBuffer::ReturnBytes(int32_t count) { fPosition = std::max(0, fPosition - std::max(0, count)); }

// Writes only the bytes before fPosition; bytes after it are discarded with the rest when both
// counters go to 0.
void TPlConvBuffer::Flush(TPlStream& stream) {
  if (fPosition > 0) stream.Write(fData.data(), fPosition);
  fSize = 0;
  fPosition = 0;
}

// Writes at fPosition, over any unread bytes there, and raises fSize only when the write passes
// it. Position 1, size 4 and two new bytes give position 3, size 4.
void TPlConvBuffer::Put(ByteSpan data) {
  const int32_t n = static_cast<int32_t>(data.size());
  if (n == 0) return;
  Reserve(fPosition + n);
  std::memcpy(fData.data() + fPosition, data.data(), data.size());
  fPosition += n;
  fSize = std::max(fSize, fPosition);
}

void TPlConvBuffer::PutByte(uint8_t value) { Put(ByteSpan(&value, 1)); }

void TPlConvBuffer::PutWordLE(uint16_t value) {
  uint8_t bytes[2] = {static_cast<uint8_t>(value & 0xFF), static_cast<uint8_t>(value >> 8)};
  Put(bytes);
}

// Takes back the byte just before fPosition and closes the gap, so later bytes move down by one.
// On 0 the caller can't tell a stored zero from an empty buffer.
uint8_t TPlConvBuffer::RevokeByte() {
  if (fPosition == 0) return 0;
  --fPosition;
  uint8_t b = fData[static_cast<size_t>(fPosition)];
  fData.erase(fData.begin() + fPosition);
  --fSize;
  return b;
}

// ---- charset base ---------------------------------------------------------------------------

TPlCharset::TPlCharset() : fBuffer(std::make_shared<TPlConvBuffer>()) {}

TPlCharset::TPlCharset(int32_t shift) : TPlCharset() { fShift = shift; }

void TPlCharset::SetBuffer(std::shared_ptr<IPlConvBuffer> buffer) {
  // A charset always has a buffer, so no conversion can run into a missing one.
  fBuffer = buffer ? std::move(buffer) : std::make_shared<TPlConvBuffer>();
}

void TPlCharset::Reset() {
  fBuffer->Clear(false);
  fAtStart = true;
}

// The cast wraps the sum to one byte; with fShift 1, "A" is stored as "B". The result is the
// number of bytes put.
int32_t TPlCharset::WriteString(std::string_view s) {
  for (char c : s) fBuffer->PutByte(static_cast<uint8_t>(static_cast<uint8_t>(c) + fShift));
  return static_cast<int32_t>(s.size());
}

// Always throws, so the methods below that call it need no return statement. The two decoders set
// `ch` first, so a caller that catches the exception finds PL_INVALID_CHAR there.
void TPlCharset::AbstractError(const char* method) const {
  throw std::runtime_error(std::string("Abstract Error: not implemented method \"") + ClassName() + "." +
                           method + "\"");
}

int32_t TPlCharset::ConvertFromUCS(int64_t) { AbstractError("ConvertFromUCS"); }

int32_t TPlCharset::ConvertToUCS(TPlStream&, int32_t& ch) {
  ch = PL_INVALID_CHAR;
  AbstractError("ConvertToUCS");
}

int32_t TPlCharset::ConvertBufferToUCS(ByteSpan, bool, int32_t& ch) {
  ch = PL_INVALID_CHAR;
  AbstractError("ConvertBufferToUCS");
}

UString TPlCharset::GetCategory() const { AbstractError("GetCategory"); }

// The first alias is the name. Without a comma, find gives npos and substr returns the whole list.
UString TPlCharset::GetName() const {
  UString aliases = GetAliases();
  return aliases.substr(0, aliases.find(u','));
}

// Decodes until the input ends, a character can't be decoded, or the output is full, and returns
// the bytes consumed so the caller can resume there. For the ASCII charset, 41 80 42 yields "A"
// and returns 1, because 80 is refused with 0.
int32_t TPlCharset::ConvertBufferToUTF16(ByteSpan src, bool isLastChunk, std::span<char16_t> dst,
                                         int32_t& dstCount) {
  dstCount = 0;
  size_t pos = 0;
  size_t written = 0;
  while (pos < src.size()) {
    int32_t ch = 0;
    int32_t used = ConvertBufferToUCS(src.subspan(pos), isLastChunk, ch);
    if (used <= 0) break;
    // These bytes were used up but produced no character, so they count as consumed and nothing is
    // written.
    if (ch == PL_NO_CHAR) {
      pos += static_cast<size_t>(used);
      continue;
    }
    if (ch < 0 || ch > 0x10FFFF) ch = u'?';
    char16_t units[2];
    const auto need = static_cast<size_t>(PutUtf16(units, static_cast<uint32_t>(ch)));
    // The position advances only after the units are stored, so a surrogate pair is never split:
    // with one free slot, U+1F600 is left for the next call.
    if (written + need > dst.size()) break;
    for (size_t k = 0; k < need; ++k) dst[written++] = units[k];
    pos += static_cast<size_t>(used);
  }
  dstCount = static_cast<int32_t>(written);
  return static_cast<int32_t>(pos);
}

// ---- ISO-8859-1 -----------------------------------------------------------------------------

UString TPlISO_8859_1::GetAliases() const {
  return u"iso-8859-1,iso8859-1,iso_8859-1,latin1,l1,cp819,ibm819,iso-ir-100,csisolatin1,28591";
}

// Code points up to 0xFF equal their byte value. For others -1 is returned and the buffer is
// untouched.
int32_t TPlISO_8859_1::ConvertFromUCS(int64_t ch) {
  if (ch < 0 || ch > 0xFF) return -1;
  fBuffer->PutByte(static_cast<uint8_t>(ch));
  return 1;
}

int32_t TPlISO_8859_1::ConvertToUCS(TPlStream& stream, int32_t& ch) {
  bool exists = false;
  uint8_t b = fBuffer->GetByte(stream, exists);
  if (!exists) {
    ch = PL_INVALID_CHAR;
    return 0;
  }
  fAtStart = false;
  ch = b;
  return 1;
}

int32_t TPlISO_8859_1::ConvertBufferToUCS(ByteSpan buf, bool, int32_t& ch) {
  if (buf.empty()) {
    ch = PL_INVALID_CHAR;
    return 0;
  }
  fAtStart = false;
  ch = buf[0];
  return 1;
}

UString TPlISO_8859_1::GetCategory() const { return u"Western European"; }
UString TPlISO_8859_1::GetDescription() const { return u"Western European (ISO)"; }

UString TPlASCII::GetAliases() const {
  return u"us-ascii,ascii,us,iso-ir-6,ansi_x3.4-1968,ansi_x3.4-1986,iso_646.irv:1991,iso646-us,ibm367,cp367,"
         u"csascii,20127";
}

UString TPlASCII::GetDescription() const { return u"US-ASCII"; }

// Only the upper limit is tested here; the base method refuses negative values.
int32_t TPlASCII::ConvertFromUCS(int64_t ch) { return ch > 0x7F ? -1 : TPlISO_8859_1::ConvertFromUCS(ch); }

int32_t TPlASCII::ConvertToUCS(TPlStream& stream, int32_t& ch) {
  const int32_t taken = TPlISO_8859_1::ConvertToUCS(stream, ch);
  if (taken > 0 && ch > 0x7F) {
    // The base method has already consumed the byte, so it is put back for whoever reads next.
    fBuffer->ReturnByte();
    ch = PL_INVALID_CHAR;
    return 0;
  }
  return taken;
}

int32_t TPlASCII::ConvertBufferToUCS(ByteSpan buf, bool isLastChunk, int32_t& ch) {
  if (!buf.empty() && buf[0] > 0x7F) {
    ch = PL_INVALID_CHAR;
    return 0;
  }
  return TPlISO_8859_1::ConvertBufferToUCS(buf, isLastChunk, ch);
}

// ---- registry -------------------------------------------------------------------------------

namespace {

// Registration order matters: RegisterCharset returns an index into this list, and earlier classes
// win shared aliases.
struct ClassSide {
  std::mutex lock;
  std::vector<TPlCharsetClassRef> classes;
};

// A local static is built on first use, so registration also works from the initializers of other
// source files.
ClassSide& Classes() {
  static ClassSide side;
  return side;
}

// The lock is recursive because InitCharsets holds it while RegisterCharsetLibraryProc takes it
// again. The map points at records owned through unique_ptr, so they stay put when the vector
// grows.
struct NameSide {
  std::recursive_mutex lock;
  std::vector<std::unique_ptr<TPlCharsetInfo>> records;
  std::map<UString, TPlCharsetInfo*> aliases;  // upper-cased alias -> record
};

NameSide& Names() {
  static NameSide side;
  return side;
}

// Returns at least one part, even for an empty list, so front() is valid on the result.
std::vector<UString> SplitAliases(const UString& aliases) {
  std::vector<UString> parts;
  size_t start = 0;
  while (true) {
    size_t comma = aliases.find(u',', start);
    parts.push_back(aliases.substr(start, comma == UString::npos ? UString::npos : comma - start));
    if (comma == UString::npos) break;
    start = comma + 1;
  }
  return parts;
}

}  // namespace

// Registering a class twice returns its existing index. Indexes of later classes drop by one when
// an earlier class is unregistered.
int32_t RegisterCharset(TPlCharsetClassRef cls) {
  auto& side = Classes();
  std::lock_guard guard(side.lock);
  auto it = std::find(side.classes.begin(), side.classes.end(), cls);
  if (it != side.classes.end()) return static_cast<int32_t>(it - side.classes.begin());
  side.classes.push_back(cls);
  return static_cast<int32_t>(side.classes.size() - 1);
}

void UnregisterCharset(TPlCharsetClassRef cls) {
  auto& side = Classes();
  std::lock_guard guard(side.lock);
  auto it = std::find(side.classes.begin(), side.classes.end(), cls);
  if (it == side.classes.end()) return;
  // This runs under the class lock, which is not recursive, so FinalizeCharset must not call back
  // into functions that take it.
  cls->CreateForFinalize()->FinalizeCharset();
  side.classes.erase(it);
}

IPlCharsetPtr CreateCharset(TPlCharsetClassRef cls) {
  if (!cls) return nullptr;
  return IPlCharsetPtr(cls->Create());
}

// Returns a copy, so callers can loop without the lock. FinalizeCharsets depends on this, since
// UnregisterCharset locks and erases as it goes.
std::vector<TPlCharsetClassRef> RegisteredCharsets() {
  auto& side = Classes();
  std::lock_guard guard(side.lock);
  return side.classes;
}

void RegisterCharsetLibrary(TPlCharsetLibraryProc proc) {
  // The pointer's type selects the overload taking a class reference rather than the one taking a
  // name.
  IPlCharsetPtr (*createProc)(TPlCharsetClassRef) = &CreateCharset;
  for (TPlCharsetClassRef cls : RegisteredCharsets()) {
    auto probe = cls->CreateNoInit();
    proc(probe->GetCategory(), probe->GetDescription(), probe->GetAliases(), createProc, cls);
  }
}

void FinalizeCharsets() {
  auto classes = RegisteredCharsets();
  for (auto it = classes.rbegin(); it != classes.rend(); ++it) UnregisterCharset(*it);
}

// The order of these calls settles which class keeps an alias that two of them list. The block
// runs once per process, so classes removed by FinalizeCharsets are not added again here.
void InitializeCharsetObjects() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterCharset(CharsetClassOf<TPlUTF32>());
    RegisterCharset(CharsetClassOf<TPlUTF32BE>());
    RegisterCharset(CharsetClassOf<TPlUTF16>());
    RegisterCharset(CharsetClassOf<TPlUTF16BE>());
    RegisterCharset(CharsetClassOf<TPlUTF8>());
    RegisterCharset(CharsetClassOf<TPlUTF7>());
    RegisterCharset(CharsetClassOf<TPlUTF7IMAP>());
    RegisterCharset(CharsetClassOf<TPlASCII>());
    RegisterCharset(CharsetClassOf<TPlISO_8859_1>());
  });
}

// All or nothing: one alias already taken, in any ASCII letter case, rejects the whole class. The
// check comes before any insertion, so no partial record is left.
void RegisterCharsetLibraryProc(const UString& category, const UString& description, const UString& aliases,
                                IPlCharsetPtr (*createProc)(TPlCharsetClassRef), TPlCharsetClassRef handle) {
  auto& side = Names();
  std::lock_guard guard(side.lock);
  auto parts = SplitAliases(aliases);
  // The first registered class keeps a shared name.
  for (const auto& part : parts)
    if (side.aliases.count(AsciiUpper(part))) return;
  auto info = std::make_unique<TPlCharsetInfo>();
  info->fName = parts.front();
  info->fAliases = aliases;
  info->fCategory = category;
  info->fDescription = description;
  info->fCreateProc = createProc;
  info->fHandle = handle;
  for (const auto& part : parts) side.aliases.emplace(AsciiUpper(part), info.get());
  side.records.push_back(std::move(info));
}

void InitCharsets() {
  InitializeCharsetObjects();
  auto& side = Names();
  std::lock_guard guard(side.lock);
  // A filled table is not rebuilt, so a class registered after the first lookup is not picked up
  // here. The name lock is held while the class lock is taken; code that needs both must keep that
  // order.
  if (side.aliases.empty()) RegisterCharsetLibrary(&RegisterCharsetLibraryProc);
}

namespace {
// The pointer is used after the lock is released, which holds only as long as records are never
// erased.
const TPlCharsetInfo* FindCharset(UStringView name) {
  InitCharsets();
  auto& side = Names();
  std::lock_guard guard(side.lock);
  auto it = side.aliases.find(AsciiUpper(name));
  return it == side.aliases.end() ? nullptr : it->second;
}
}  // namespace

IPlCharsetPtr CreateCharset(UStringView name) {
  const TPlCharsetInfo* info = FindCharset(name);
  if (info) return info->fCreateProc(info->fHandle);
  return std::make_shared<TPlISO_8859_1>();
}

UString GetCharsetNameByAlias(UStringView alias) {
  const TPlCharsetInfo* info = FindCharset(alias);
  return info ? info->fName : UString(u"iso-8859-1");
}

// Resolved like any other alias, so it would give iso-8859-1 if no registered charset listed
// 65001.
UString GetSystemDefaultCharsetName() { return GetCharsetNameByAlias(u"65001"); }

void UnloadCharsetLibraries() {
  // No charset library is ever loaded in this program.
}

// Builds the exception and leaves throwing to the caller. The ASCII charset gives "US-ASCII
// decoding error: " followed by the message.
EPlConvError CreateConvError(bool encoding, const IPlCharset& charset, std::string_view errorMessage) {
  return EPlConvError(ToUTF8(charset.GetDescription()) + (encoding ? " ecoding error: " : " decoding error: ") +
                      std::string(errorMessage));
}

uint16_t SwapWord(uint16_t value) { return static_cast<uint16_t>((value >> 8) | (value << 8)); }

// Reverses the four bytes: 0x11223344 becomes 0x44332211.
uint32_t SwapLong(uint32_t value) {
  return ((value & 0xFF) << 24) | ((value & 0xFF00) << 8) | ((value >> 8) & 0xFF00) | (value >> 24);
}

}  // namespace selvaro
