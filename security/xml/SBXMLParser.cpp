/*
 * Builds a DOM tree from XML text, working on UTF-16 units. A load detects the encoding from the
 * bytes, reads the XML declaration from a short decoded prefix and settles the final codec. It
 * then either hands the bytes to LoadDirect or decodes the whole input and runs ParseTopLevel. The
 * parse methods share one cursor, fPos, which moves through fBuf up to fEnd; they create nodes in
 * the document's store and report faults by throwing from RaiseExc. PushData can splice text into
 * the buffer, so a buffer position has to be mapped back to the input before it is recorded or
 * reported.
 */
#include "security/xml/SBXMLParser.h"

#include <algorithm>
#include <cstdio>

#include "security/xml/SBXMLCharsets.h"
#include "security/xml/SBXMLDTD.h"
#include "security/xml/internal/SBXMLStorage.h"
#include "security/xml/internal/SBXMLText.h"
#include "security/xml/internal/SBXMLNameRules.h"
#include "security/xml/internal/SBXMLWellFormed.h"
#include "security/base/SBStrUtils.h"

namespace selvaro {

using namespace xmlinternal;


// fClass is indexed directly by a UTF-16 unit throughout, so the table has to cover all 65536
// values.
TElXMLParser::TElXMLParser(TElXMLDOMDocument* aDoc, bool normNEL)
    : fDoc(aDoc), FNormalizeNEL(normNEL), fClass(CharClassTable()) {}

TElXMLParser::~TElXMLParser() = default;

// Maps a buffer position to a unit position in the decoded input. It relies on fInserted being
// sorted by start with spans that do not overlap. With 5 units inserted at 10, position 12 lies
// inside the span and maps to 10, while position 20 maps to 15.
size_t TElXMLParser::RawUnit(size_t pos) const {
  // Pushed text has no place in the input: count it as the position where it was inserted.
  size_t removed = 0;
  for (const auto& [start, length] : fInserted) {
    if (pos < start + length) return (pos > start ? start : pos) - removed;
    removed += length;
  }
  return pos - removed;
}

// Copies the input between two buffer positions and leaves pushed text out. With 5 units inserted
// at 10, the slice from 5 to 20 is made of units 5 to 9 and 15 to 19. The max keeps a span that
// ends before from from moving it backwards.
UString TElXMLParser::InputSlice(size_t from, size_t to) const {
  UString out;
  for (const auto& [start, length] : fInserted) {
    if (start >= to) break;
    if (start > from) out.append(fBuf + from, start - from);
    from = std::max(from, start + length);
  }
  if (to > from) out.append(fBuf + from, to - from);
  return out;
}

// Without a codec, as during ReadText and LoadFragment, the result counts UTF-16 units; otherwise
// it is a byte offset in the input, found through the marks that DecodeAll filled.
int64_t TElXMLParser::InputOffset(size_t pos) const {
  size_t p = RawUnit(pos);
  if (!fCodec) return int64_t(p);
  return fCodec->UnitToByte(fMarks, p);
}

// Keeps the last unit and byte pair as a cursor, so that places asked for in rising order cost
// only the step between them. A position before the cursor is looked up afresh from the marks. It
// needs fCodec to be set, which holds while LoadBytes records places.
int32_t TElXMLParser::StreamOffset(size_t pos) {
  size_t unit = RawUnit(pos);
  if (unit < fCursorUnit) {
    fCursorByte = size_t(fCodec->UnitToByte(fMarks, unit));
  } else {
    fCursorByte = fCodec->AdvanceUnits(fCursorByte, unit - fCursorUnit);
  }
  fCursorUnit = unit;
  // The load checked that the whole input ends below 2 GiB.
  return int32_t(fRecordBase + int64_t(fCursorByte));
}

// The start is asked for first, so the cursor in StreamOffset moves forward from it to the end.
void TElXMLParser::Record(TElXMLDOMNode* node, size_t from, size_t to) {
  const int32_t pos = StreamOffset(from);
  node->SetPlace(pos, StreamOffset(to) - pos);
}

// Checks a range without copying it. fPos is moved to the bad unit before the throw because
// RaiseExc takes the reported position from it.
void TElXMLParser::CheckText(size_t from, size_t to) {
  for (size_t i = from; i < to; ++i)
    if (fClass[fBuf[i]] & ccNotChar) {
      fPos = i;
      RaiseExc("invalid character U+" + ToUTF8(HexUpper(fBuf[i])));
    }
}

// Makes a character data node for a load that records places. The range from..to is the text
// itself, while markupFrom..markupTo also takes in the delimiters and becomes the recorded place.
// For a comment starting at 0 with the text "ab", the text is 4 to 6 and the markup is 0 to 9.
template <class T>
T* TElXMLParser::RecordedCharData(TElXMLDelayLoadModeType kind, size_t from, size_t to, size_t markupFrom,
                                  size_t markupTo) {
  T* node;
  if (fKeep & kind) {
    node = CharData<T>(from, to, false);
  } else {
    // Text that is not kept is still checked, so a bad character fails the load whichever kinds of
    // data were asked for.
    CheckText(from, to);
    node = fDoc->Store().NewPlainNode<T>(fDoc, TElXMLDOMCharacterData::ArenaText{u"", 0});
    // The node is left empty and marked as not loaded, which sets it apart from one whose text
    // really is empty.
    node->SetFlag(TElXMLDOMNode::kLoaded, false);
  }
  node->SetFlag(TElXMLDOMNode::kReloadable, true);
  Record(node, markupFrom, markupTo);
  return node;
}

// Throws on each call, so callers need no return after it. The position is the one just past the
// current unit, which makes it count from one: a fault at the first unit of a one-byte encoding
// without a byte order mark is reported at position 1. At the end of the text it is held to fEnd.
void TElXMLParser::RaiseExc(const std::string& msg) const {
  int64_t pos = InputOffset(std::min(fPos + 1, fEnd));
  char hex[32];
  std::snprintf(hex, sizeof hex, "%llX", static_cast<unsigned long long>(pos));
  throw EXMLDOMSyntax(SB_XML_ERROR_PARSE, int32_t(pos),
                      "XML parse error at position " + std::to_string(pos) + " (0x" + hex + "): " + msg);
}

// Cuts a long name to its first 64 units, so a message stays short whatever the input holds.
std::string TElXMLParser::NameForMessage(UStringView name) const {
  if (name.size() > 64) return ToUTF8(name.substr(0, 64)) + "...";
  return ToUTF8(name);
}

// Compares at the cursor and moves past the string on a match, unless recall is set, which turns
// the call into a mere look ahead. The length test comes first so that the view does not reach
// past fEnd.
bool TElXMLParser::CheckFor(UStringView s, bool recall) {
  if (fEnd - fPos < s.size()) return false;
  if (UStringView(fBuf + fPos, s.size()) != s) return false;
  if (!recall) fPos += s.size();
  return true;
}

// The token numbers are indexes into this table, so its order must stay in step with the constants
// callers pass. A number outside the table gives an empty view, which CheckForMulti skips.
UStringView TElXMLParser::Token(int number) {
  static constexpr const char16_t* kTokens[kTokenCount] = {
      u"=",        u"'",         u"\"",       u"&",         u"<",          u"/>",         u">",        u"</",
      u"<?",       u"<![CDATA[", u"<!--",      u"CDATA",     u"IDREFS",     u"IDREF",      u"ID",       u"ENTITY",
      u"ENTITIES", u"NMTOKENS",  u"NMTOKEN",   u"NOTATION",  u"(",          u")",          u"%",        u"+",
      u"*",        u"?",         u"#REQUIRED", u"#IMPLIED",  u"#FIXED",     u"EMPTY",      u"ANY",      u"#PCDATA",
      u")*",       u"SYSTEM",    u"PUBLIC",    u"<!DOCTYPE", u"NDATA",      u"[",          u"]>",       u"<!ENTITY",
      u"<!ELEMENT", u"<!NOTATION", u"<!ATTLIST", u"<?xml",   u"#",          u"x",          u"encoding", u"standalone"};
  if (number < 0 || number >= kTokenCount) return UStringView();
  return kTokens[number];
}

// Picks the longest listed token that stands at the cursor, whatever the order of the list. For
// the text "IDREFS", a list of ID, IDREF and IDREFS gives IDREFS, although all three match. It
// returns -1 and leaves the cursor alone when none does.
int TElXMLParser::CheckForMulti(std::initializer_list<int> expect, bool recall) {
  int best = -1;
  size_t bestLength = 0;
  int seen = 0;
  for (int number : expect) {
    // Numbers after the first 32 in the list are not looked at.
    if (++seen > 32) break;
    UStringView t = Token(number);
    if (t.empty() || t.size() < bestLength || !CheckFor(t, true)) continue;
    best = number;
    bestLength = t.size();
  }
  if (best >= 0 && !recall) fPos += bestLength;
  return best;
}

void TElXMLParser::ExpectString(UStringView s) {
  if (!CheckFor(s)) RaiseExc("got unexpected string instead of '" + ToUTF8(s) + "'");
}

bool TElXMLParser::SkipBlank() {
  size_t start = fPos;
  while (fPos < fEnd && (fClass[fBuf[fPos]] & ccBlank)) ++fPos;
  return fPos != start;
}

void TElXMLParser::ExpectBlank() {
  if (!SkipBlank()) RaiseExc("blanks expected");
}

// Reads a name: the first unit must be a name start, the rest name characters. On false the cursor
// has not moved and name is untouched, so the caller can raise its own message. Colons are not
// split here; the callers do that.
bool TElXMLParser::GetNMtok(UString& name) {
  if (fPos >= fEnd || !(fClass[fBuf[fPos]] & ccNameStart)) return false;
  size_t start = fPos++;
  while (fPos < fEnd && (fClass[fBuf[fPos]] & ccNameChar)) ++fPos;
  if (!NameLengthAllowed(fPos - start)) {
    // The error should point at the start of the name, not at its far end.
    fPos = start;
    RaiseExc("name is longer than " + std::to_string(kXMLMaxNameLength) + " characters");
  }
  name.assign(fBuf + start, fPos - start);
  return true;
}

// Takes the longest run of units in the given classes. An empty run sets s to an empty string and
// returns false, which is not an error in itself.
bool TElXMLParser::GetWhile(uint32_t kind, UString& s) {
  size_t start = fPos;
  while (fPos < fEnd && (fClass[fBuf[fPos]] & kind)) ++fPos;
  s.assign(fBuf + start, fPos - start);
  return fPos != start;
}

// Reaching the end of the text counts as a stop too, so a caller that needs the delimiter has to
// check for it afterwards.
bool TElXMLParser::GetUntil(uint32_t kind, UString& s) {
  const size_t start = fPos;
  const bool moved = GetUntilSkip(kind);
  s.assign(fBuf + start, fPos - start);
  return moved;
}

bool TElXMLParser::GetWhile(const std::function<bool(char16_t)>& pred, UString& s) {
  size_t start = fPos;
  while (fPos < fEnd && pred(fBuf[fPos])) ++fPos;
  s.assign(fBuf + start, fPos - start);
  return fPos != start;
}

bool TElXMLParser::GetUntil(const std::function<bool(char16_t)>& pred, UString& s) {
  size_t start = fPos;
  while (fPos < fEnd && !pred(fBuf[fPos])) ++fPos;
  s.assign(fBuf + start, fPos - start);
  return fPos != start;
}

bool TElXMLParser::GetUntilSkip(uint32_t kind) {
  size_t start = fPos;
  while (fPos < fEnd && !(fClass[fBuf[fPos]] & kind)) ++fPos;
  return fPos != start;
}

// When the string is not found the cursor stays where it was, so the caller can report the place
// where the unfinished construct began.
bool TElXMLParser::UntilStringSkip(UStringView s, bool leaveString) {
  UStringView rest(fBuf + fPos, fEnd - fPos);
  size_t at = rest.find(s);
  if (at == UStringView::npos) return false;
  fPos += at + (leaveString ? 0 : s.size());
  return true;
}

// Finds the string with leaveString set first, so that the value ends just before it, and steps
// over the string afterwards if asked. On failure value keeps its old content.
bool TElXMLParser::UntilString(UStringView s, bool leaveString, UString& value) {
  const size_t start = fPos;
  if (!UntilStringSkip(s, true)) return false;
  value.assign(fBuf + start, fPos - start);
  if (!leaveString) fPos += s.size();
  return true;
}

// Splices data in at the cursor so that it is read next, as if it stood in the input. It returns
// false and changes nothing in the text when a text with the same marker is still being read,
// which stops an entity from expanding inside itself. An empty marker switches that check off.
bool TElXMLParser::PushData(const UString& data, const UString& marker) {
  // Texts read to their end drop out of the markers (fInserted keeps where they stand).
  std::erase_if(fPushed, [this](const Pushed& p) { return p.start + p.length < fPos; });
  // A text is still being read while the reader is inside it or has just read its last unit
  // (the reference that ends it is the one being expanded).
  for (const auto& p : fPushed)
    if (!marker.empty() && p.marker == marker && fPos >= p.start && fPos <= p.start + p.length) return false;
  fText.insert(fPos, data);
  // The insert may move the storage, so fBuf and fEnd have to be set again. Pointers and views
  // into the old buffer are no longer valid after this call.
  fBuf = fText.data();
  fEnd = fText.size();
  // Earlier spans must follow the insertion. With an outer text at 10 of length 4, pushing 3 units
  // at 12 makes the outer one 7 long, and its marker stays active until the reader has passed the
  // inner text as well.
  for (auto& p : fPushed) {
    if (p.start >= fPos) p.start += data.size();
    else if (p.start + p.length >= fPos) p.length += data.size();  // nested: part of the outer text
  }
  fPushed.push_back(Pushed{fPos, data.size(), marker});
  // A text pushed inside (or at the end of) another is part of it: the spans stay apart.
  bool nested = false;
  // fInserted gets the same shift but keeps only outermost spans. In the example above it still
  // holds one entry, 10 with length 7, so RawUnit does not subtract the inner 3 units twice.
  for (auto& [start, length] : fInserted) {
    if (start >= fPos) start += data.size();
    else if (start + length >= fPos) {
      length += data.size();
      nested = true;
    }
  }
  if (!nested) {
    // Inserting in order of start keeps the list sorted, which RawUnit and InputSlice depend on.
    auto at = std::lower_bound(fInserted.begin(), fInserted.end(), std::pair<size_t, size_t>(fPos, 0));
    fInserted.insert(at, {fPos, data.size()});
  }
  return true;
}

// Writes the checked and normalized form of a range to out and returns the units written. The
// callers give it room for to - from units, since normalizing does not lengthen the text.
size_t TElXMLParser::NormalizeInto(size_t from, size_t to, bool attributeValue, char16_t* out) {
  // The run before the first unit of these classes is copied in one go; from there on the text is
  // handled unit by unit. Blanks stop the run only in attribute values, where they need
  // normalizing.
  const uint32_t stop = ccNotChar | ccCR | (attributeValue ? uint32_t(ccBlank) : 0u);
  const char16_t* q = fBuf + from;
  const char16_t* const end = fBuf + to;
  while (q < end && !(fClass[*q] & stop)) ++q;
  std::copy(fBuf + from, q, out);
  char16_t* o = out + (q - (fBuf + from));
  while (q < end) {
    if (fClass[*q] & ccNotChar) {
      fPos = size_t(q - fBuf);
      RaiseExc("invalid character U+" + ToUTF8(HexUpper(*q)));
    }
    *o++ = TakeNormalizedUnit(q, end, FNormalizeNEL, attributeValue, fClass);
  }
  return size_t(o - out);
}

// The string is made as long as the source range and then cut to what was really written.
UString TElXMLParser::TakeText(size_t from, size_t to, bool attributeValue) {
  UString out(to - from, u'\0');
  out.resize(NormalizeInto(from, to, attributeValue, out.data()));
  return out;
}

// Makes a character data node from a range of the buffer, normalized. The cursor is not moved,
// except when a bad character is reported; callers move it themselves.
template <class T>
T* TElXMLParser::CharData(size_t from, size_t to, bool attributeValue) {
  // A whole document's text goes to the document's arena; a fragment's (edits that may come
  // again and again) to the nodes themselves.
  if (!fIntoArena || to - from > UINT32_MAX) return fDoc->Store().NewNode<T>(fDoc, TakeText(from, to, attributeValue));
  const size_t n = to - from;
  if (n == 0) return fDoc->Store().NewPlainNode<T>(fDoc, TElXMLDOMCharacterData::ArenaText{u"", 0});
  char16_t* text = fDoc->Store().AllocText(n);
  size_t used;
  try {
    used = NormalizeInto(from, to, attributeValue, text);
  } catch (...) {
    // On a bad character the whole reservation is given back before the error goes on.
    fDoc->Store().TrimText(text, n, 0);
    throw;
  }
  // Normalizing can shorten the text, so the unused tail of the reservation is returned. This has
  // to name the same block and size that AllocText was asked for.
  fDoc->Store().TrimText(text, n, used);
  return fDoc->Store().NewPlainNode<T>(fDoc, TElXMLDOMCharacterData::ArenaText{text, uint32_t(used)});
}

std::unique_ptr<TElXMLCodec> TElXMLParser::LoadDocument(ByteArray bytes, const UString& defaultEncoding,
                                                        TElXMLDelayLoadMode dataToLoad, int64_t recordBase) {
  // Passing the address of bytes lets the general reader move the array into the codec instead of
  // copying it. A recordBase of 0 or more asks for places to be recorded, counted from that
  // offset.
  return LoadBytes(ByteSpan(bytes.data(), bytes.size()), &bytes, defaultEncoding, dataToLoad, recordBase);
}

std::unique_ptr<TElXMLCodec> TElXMLParser::LoadDocument(ByteSpan bytes, const UString& defaultEncoding) {
  // Here the caller keeps the bytes, so the general reader works on a copy. The base of -1 turns
  // recording off, and with it the delayed loading that dataToLoad controls.
  return LoadBytes(bytes, nullptr, defaultEncoding, dlmAll, -1);
}

std::unique_ptr<TElXMLCodec> TElXMLParser::LoadDocument(std::shared_ptr<const uint8_t[]> block, size_t size,
                                                        xmlinternal::PlainRunIndex& runs, const UString& defaultEncoding) {
  // Drops the parser's hold on the block and the pointer to runs on every way out, so that neither
  // outlives this load through the parser.
  struct Forget {
    TElXMLParser* parser;
    ~Forget() {
      parser->fKeepable.reset();
      parser->fKeepableSize = 0;
      parser->fRuns = nullptr;
    }
  } forget{this};
  fKeepable = std::move(block);
  fKeepableSize = size;
  fRuns = &runs;
  return LoadBytes(ByteSpan(fKeepable.get(), size), nullptr, defaultEncoding, dlmAll, -1);
}

std::unique_ptr<TElXMLCodec> TElXMLParser::LoadBytes(ByteSpan input, ByteArray* owned, const UString& defaultEncoding,
                                                     TElXMLDelayLoadMode dataToLoad, int64_t recordBase) {
  // Declared before anything that can throw, so the store hears of the end of the load on failure
  // as well.
  struct EndOfLoad {
    TElXMLDOMDocument* doc;
    ~EndOfLoad() { doc->Store().LoadEnded(); }
  } endOfLoad{fDoc};
  fPushed.clear();
  fInserted.clear();
  size_t bomLength = 0;
  std::unique_ptr<TElXMLCodec> detected;
  try {
    // With no default given, UTF-8 is passed as the fallback. A failure here is reported by hand,
    // because the buffer and codec that RaiseExc works from are not set up yet.
    detected = TElXMLCodec::Detect(input, defaultEncoding.empty() ? UStringView(u"utf-8") : UStringView(defaultEncoding),
                                   bomLength);
  } catch (const EElXMLEncodingError& e) {
    throw EXMLDOMSyntax(SB_XML_ERROR_PARSE, 0, std::string("XML parse error at position 0 (0x0): ") + e.what());
  }
  // The declaration is ASCII: decode only up to the first ">" to read it, so that the codec it
  // names (which may differ) decodes the document itself. The detected codec holds just those
  // bytes.
  {
    const ByteSpan in = input;
    size_t limit = in.size();
    // In UTF-16 the ">" is one of two bytes, so the limit takes one byte more. In little-endian
    // input this completes the character; in big-endian input it leaves half of the next one,
    // which fails to decode and ends the loop below.
    bool wide = dynamic_cast<TElXMLUnicodeCodec*>(detected.get()) != nullptr;
    for (size_t i = bomLength; i < in.size(); ++i)
      if (in[i] == '>') {
        limit = std::min(in.size(), i + (wide ? 2 : 1));
        break;
      }
    detected->SetInput(ByteArray(in.begin(), in.begin() + std::ptrdiff_t(limit)));
    // Only a prefix of whole characters: decode unit by unit and stop at the limit.
    fText.clear();
    // Unit 0 of the text lies at the byte after the byte order mark, which lets errors in the
    // declaration be given as byte positions.
    fMarks.assign(1, {0, uint32_t(bomLength)});
    size_t pos = bomLength;
    while (pos < limit) {
      size_t at = pos;
      uint32_t cp;
      try {
        cp = detected->DecodeAt(pos);
      } catch (const EElXMLEncodingError&) {
        pos = at;
        break;  // the declaration ended before; the final codec decides
      }
      AppendUtf16(fText, cp);
    }
    fCodec = detected.get();
    fBuf = fText.data();
    fPos = 0;
    fEnd = fText.size();
  }
  std::unique_ptr<TElXMLCodec> finalCodec;
  // Fills finalCodec only when the declaration names an encoding other than the detected one.
  // Afterwards exactly one codec is left, and fCodec, a plain pointer, is aimed at it again.
  ParseStartUp(*detected, bomLength > 0, finalCodec);
  size_t afterDecl = fPos;
  if (finalCodec) detected.reset();
  else finalCodec = std::move(detected);
  fCodec = finalCodec.get();
  fDoc->Store().ExpectInput(input.size());
  // The direct road takes UTF-8 and the 8-bit charsets whose first half is ASCII.
  const char16_t* table = nullptr;
  // Places are recorded by the general reader alone, so a load with recordBase of 0 or more does
  // not go the direct way.
  bool direct = recordBase < 0 && dynamic_cast<const TElXMLUTF8Codec*>(finalCodec.get());
  if (const auto* eight = dynamic_cast<const TElXML8BitCodec*>(finalCodec.get()); recordBase < 0 && eight) {
    table = eight->Table();
    direct = true;
    // A charset with even one of the first 128 values mapped to something else is left to the
    // general reader.
    for (char16_t b = 0; b < 0x80 && direct; ++b) direct = table[b] == b;
  }
  if (direct) {
    // The declaration is ASCII: each of its units was one byte.
    const size_t from = std::min(bomLength + afterDecl, input.size());
    fText.clear();
    fText.shrink_to_fit();
    fMarks.clear();
    // When LoadDirect returns false, control falls through to the general reader, which starts
    // again just after the declaration.
    if (LoadDirect(input.data() + from, input.data() + input.size(), table)) {
      fCodec = nullptr;
      fBuf = nullptr;
      fPos = fEnd = 0;
      return finalCodec;
    }
  }
  // The general reader decodes the whole input at once.
  finalCodec->SetInput(owned ? std::move(*owned) : ByteArray(input.begin(), input.end()));
  finalCodec->DecodeAll(bomLength, fText, fMarks);
  fBuf = fText.data();
  fEnd = fText.size();
  // The declaration is ASCII and has as many units under either codec, so the position found in
  // the prefix also holds in the full text.
  fPos = std::min(afterDecl, fEnd);
  fRecord = recordBase >= 0;
  fIntoArena = true;
  fDoc->Store().SetPlaceNodes(fRecord);
  fKeep = fRecord ? dataToLoad : dlmAll;
  fRecordBase = recordBase;
  fCursorUnit = 0;
  fCursorByte = bomLength;
  // Puts the parser back to rest after success and failure alike. An error raised while parsing
  // has already worked out its position, so the codec and the marks can go.
  auto done = [&] {
    fRecord = false;
    fIntoArena = false;
    fDoc->Store().SetPlaceNodes(false);
    fKeep = dlmAll;
    fCodec = nullptr;
    fText.clear();
    fText.shrink_to_fit();
    fMarks.clear();
    fMarks.shrink_to_fit();
    fBuf = nullptr;
    fPos = fEnd = 0;
  };
  try {
    ParseTopLevel();
  } catch (...) {
    done();
    throw;
  }
  done();
  return finalCodec;
}

// Reads the XML declaration, if there is one, and compares the encoding it names with what the
// bytes showed. The three document fields are reset first, so a document without a declaration
// ends with empty strings and a standalone value of -1.
void TElXMLParser::ParseStartUp(const TElXMLCodec& detected, bool hadBom, std::unique_ptr<TElXMLCodec>& finalCodec) {
  fDoc->FXMLVersion.clear();
  fDoc->FOriginalEncoding.clear();
  fDoc->FStandAlone = -1;
  bool wideDetected = dynamic_cast<const TElXMLUnicodeCodec*>(&detected) != nullptr;
  // The blank after "<?xml" matters: "<?xml-stylesheet" begins with the same five units but is an
  // ordinary processing instruction, so it is left in place for ParseTopLevel.
  if (!(CheckFor(u"<?xml", true) && fEnd - fPos > 5 && (fClass[fBuf[fPos + 5]] & ccBlank))) return;
  fPos += 5;
  SkipBlank();
  ExpectString(u"version");
  auto expectEq = [&] {
    SkipBlank();
    if (!CheckFor(u"=")) RaiseExc("ParseStartUp: \"=\" expected");
    SkipBlank();
  };
  // Returns the quote that opened the value, so that the closing one can be required to be the
  // same.
  auto quote = [&]() -> char16_t {
    char16_t q = Last();
    if (Eof() || (q != u'"' && q != u'\'')) RaiseExc("ParseStartUp: quote expected");
    NextChar();
    return q;
  };
  expectEq();
  char16_t q = quote();
  size_t start = fPos;
  while (fPos < fEnd && (fClass[fBuf[fPos]] & ccVersionChar)) ++fPos;
  fDoc->FXMLVersion.assign(fBuf + start, fPos - start);
  // "1." and digits: a later 1.x document is read by the rules of 1.0.
  const UString& version = fDoc->FXMLVersion;
  // This takes "1.0" and "1.1", but refuses "2.0" and also "1.", which has no digit after the
  // point.
  if (version.size() < 3 || version.compare(0, 2, u"1.") != 0 ||
      !std::all_of(version.begin() + 2, version.end(), [](char16_t d) { return d >= u'0' && d <= u'9'; }))
    RaiseExc("ParseStartUp: unsupported XML version");
  ExpectString(UStringView(&q, 1));
  // The variable blank remembers whether a separator was read. If encoding is absent it still
  // serves for standalone; if encoding is present it is read anew after its value.
  bool blank = SkipBlank();
  if (blank && CheckFor(u"encoding")) {
    expectEq();
    q = quote();
    if (Eof() || !(fClass[Last()] & ccLetter)) RaiseExc("ParseStartUp: expected letter (A-Z,a-z)");
    start = fPos;
    while (fPos < fEnd && (fClass[fBuf[fPos]] & ccEncodingChar)) ++fPos;
    fDoc->FOriginalEncoding.assign(fBuf + start, fPos - start);
    ExpectString(UStringView(&q, 1));
    UString name = StringToLower(fDoc->FOriginalEncoding);
    std::unique_ptr<TElXMLCodec> named;
    try {
      named = TElXMLCodec::GetCodec(name);
    } catch (const EElXMLEncodingError&) {
      RaiseExc("ParseStartUp: unknown encoding \"" + ToUTF8(fDoc->FOriginalEncoding) + "\"");
    }
    bool namedWide = dynamic_cast<TElXMLUnicodeCodec*>(named.get()) != nullptr;
    if (wideDetected) {
      // The bytes are UTF-16: "UTF-16" fits either byte order; an explicit order must match.
      bool ok = namedWide && (name == u"utf-16" || name == u"utf16" || named->SameEncoding(detected));
      if (!ok)
        RaiseExc("ParseStartUp: encoding \"" + ToUTF8(fDoc->FOriginalEncoding) +
                 "\" conflicts with the byte order mark or byte pattern");
    } else if (hadBom) {
      if (!named->SameEncoding(detected))
        RaiseExc("ParseStartUp: encoding \"" + ToUTF8(fDoc->FOriginalEncoding) +
                 "\" conflicts with the byte order mark");
    } else if (namedWide) {
      // A UTF-16 declaration that could be read as single bytes contradicts itself, so it is
      // refused.
      RaiseExc("ParseStartUp: encoding \"" + ToUTF8(fDoc->FOriginalEncoding) + "\" does not match the input bytes");
    } else if (!named->SameEncoding(detected)) {
      // Without a byte order mark the declaration wins. Bytes first taken as UTF-8 that declare
      // iso-8859-1 are decoded anew with the codec for that name.
      finalCodec = std::move(named);
    }
    blank = SkipBlank();
  }
  if (blank && CheckFor(u"standalone")) {
    expectEq();
    char16_t sq = Last();
    if (!Eof() && (sq == u'"' || sq == u'\'')) {
      NextChar();
      UString qs(1, sq);
      // Looking for the word together with its closing quote refuses longer words and mismatched
      // quotes in one step.
      if (CheckFor(u"yes" + qs)) fDoc->FStandAlone = 1;
      else if (CheckFor(u"no" + qs)) fDoc->FStandAlone = 0;
      else RaiseExc(ToUTF8(qs + u"yes" + qs + u" or " + qs + u"no" + qs + u" expected"));
    } else {
      RaiseExc("ParseStartUp: quote expected");
    }
    SkipBlank();
  }
  ExpectString(u"?>");
}

// Reads what may stand outside the root: at most one document type, which must come before the
// root, then processing instructions, comments and blanks, with exactly one root element. Blanks
// are kept as text nodes. Other text raises an error.
void TElXMLParser::ParseTopLevel() {
  TElXMLDOMDocument* doc = fDoc;
  bool haveRoot = false;
  while (fPos < fEnd) {
    char16_t c = fBuf[fPos];
    if (c == u'<') {
      if (CheckFor(u"<!DOCTYPE", true)) {
        if (doc->GetDocumentType()) RaiseExc("TElXMLDOMDocument: duplicate DTD");
        if (haveRoot) RaiseExc("TElXMLDOMDocument: DTD after the root element");
        if (doc->GetRefuseDocType()) RaiseExc("TElXMLDOMDocument: document type declarations are refused");
        auto* dt = doc->Store().NewNode<TElXMLDOMDocumentType>(doc);
        bool ok;
        try {
          ok = XMLReadDocumentType(*this, *dt);
        } catch (...) {
          // The node is not linked to the document until it has been read in full, so a failed
          // read has to destroy it here.
          doc->DestroyTree(dt);
          throw;
        }
        if (!ok) {
          doc->DestroyTree(dt);
          RaiseExc("TElXMLDOMDocument: DTD parsing error");
        }
        doc->LinkLastChild(dt);
      } else if (CheckFor(u"<?", true)) {
        doc->LinkLastChild(ParsePI());
      } else if (CheckFor(u"<!--", true)) {
        doc->LinkLastChild(ParseComment());
      } else {
        if (haveRoot) RaiseExc("TElXMLDOMDocument: only one root element is allowed");
        haveRoot = true;
        bool empty = false;
        TElXMLDOMElement* root = ParseStartTag(doc, empty);
        // ParseStartTag has already linked the root to the document; ParseContent returns just
        // after the root's end tag, and this loop goes on with what follows.
        if (!empty) ParseContent(root, root, false);
      }
    } else if (fClass[c] & ccBlank) {
      size_t start = fPos;
      SkipBlank();
      if (fRecord) doc->LinkLastChild(RecordedCharData<TElXMLDOMText>(dlmText, start, fPos, start, fPos));
      else doc->LinkLastChild(CharData<TElXMLDOMText>(start, fPos, false));
    } else {
      RaiseExc("TElXMLDOMDocument: element expected");
    }
  }
  if (!haveRoot) RaiseExc("TElXMLDOMDocument: root element expected");
}

// Runs the caller's reading function with the cursor on the given text. It replaces the buffer and
// cursor, so it must not be called in the middle of another read. With no codec, errors carry
// positions in units of the text.
void TElXMLParser::ReadText(UStringView text, const std::function<void()>& read) {
  fCodec = nullptr;
  fMarks.clear();
  fText.assign(text);
  fBuf = fText.data();
  fPos = 0;
  fEnd = fText.size();
  fPushed.clear();
  fInserted.clear();
  auto clear = [&] {
    fText.clear();
    fBuf = nullptr;
    fPos = fEnd = 0;
    fPushed.clear();
    fInserted.clear();
  };
  try {
    read();
  } catch (...) {
    clear();
    throw;
  }
  clear();
}

// Parses text as the content of an existing element. fIntoArena is not set, so the nodes hold
// their own strings, and fFragment turns off the namespace checks in ResolveNamespaces.
void TElXMLParser::LoadFragment(UStringView text, TElXMLDOMElement* into) {
  TElXMLStringCodec codec;
  codec.SetData(text);
  fCodec = nullptr;
  codec.DecodeAll(0, fText, fMarks);
  fMarks.clear();
  fBuf = fText.data();
  fPos = 0;
  fEnd = fText.size();
  fPushed.clear();
  fInserted.clear();
  fFragment = true;
  try {
    ParseContent(into, nullptr, true);
  } catch (...) {
    fFragment = false;
    fText.clear();
    fBuf = nullptr;
    fPos = fEnd = 0;
    throw;
  }
  fFragment = false;
  fText.clear();
  fBuf = nullptr;
  fPos = fEnd = 0;
}

// Reads content with its own stack of open elements instead of calling itself, so deep input does
// not use up the call stack. For a document, first is the root and the method returns when that
// element closes. For a fragment the stack starts empty and new nodes go straight to container.
void TElXMLParser::ParseContent(TElXMLDOMNode* container, TElXMLDOMElement* first, bool fragment) {
  std::vector<TElXMLDOMElement*> open;
  if (first) open.push_back(first);
  while (true) {
    TElXMLDOMNode* parent = open.empty() ? container : open.back();
    if (fPos >= fEnd) {
      if (!fragment && !open.empty())
        RaiseExc("TElXMLDOMElement: end tag expected for [" + NameForMessage(open.back()->GetNodeName()) + "]");
      return;
    }
    char16_t c = fBuf[fPos];
    if (c == u'<') {
      char16_t n1 = fPos + 1 < fEnd ? fBuf[fPos + 1] : 0;
      if (n1 == u'/') {
        fPos += 2;
        UString name;
        if (!GetNMtok(name)) RaiseExc("TElXMLDOMElement: name expected");
        if (open.empty()) {
          // A fragment's closing tag names the element it is parsed into.
          auto* e = static_cast<TElXMLDOMElement*>(container);
          if (name != e->LocalNameRef())
            RaiseExc("TElXMLDOMElement: closing tag name mismatch: [" + NameForMessage(e->LocalNameRef()) + "] vs [" +
                     NameForMessage(name) + "]");
          SkipBlank();
          if (!CheckFor(u">")) RaiseExc("TElXMLDOMElement: \">\" expected");
          return;
        }
        TElXMLDOMElement* e = open.back();
        if (!e->NameIs(name))
          RaiseExc("TElXMLDOMElement: closing tag name mismatch: [" + NameForMessage(e->GetNodeName()) + "] vs [" +
                   NameForMessage(name) + "]");
        SkipBlank();
        if (!CheckFor(u">")) RaiseExc("TElXMLDOMElement: \">\" expected");
        // The start tag recorded the position with a length of 0; only now is the end known and
        // the length filled in.
        if (fRecord) e->SetPlace(e->GetPosInStream(), StreamOffset(fPos) - e->GetPosInStream());
        open.pop_back();
        if (open.empty() && !fragment) return;
        continue;
      }
      if (n1 == u'?') {
        parent->LinkLastChild(ParsePI());
        continue;
      }
      if (n1 == u'!') {
        if (CheckFor(u"<!--", true)) parent->LinkLastChild(ParseComment());
        else if (CheckFor(u"<![CDATA[", true)) parent->LinkLastChild(ParseCDATA());
        else RaiseExc("TElXMLDOMElement: invalid markup");
        continue;
      }
      // Checked before the start tag is read, so an element beyond the limit is not created. The
      // stack size counts the elements already open, including the root of a document.
      if (!NestingAllowed(open.size()))
        RaiseExc("TElXMLDOMElement: elements nested deeper than " + std::to_string(kXMLMaxLoadDepth) + " levels");
      bool empty = false;
      TElXMLDOMElement* e = ParseStartTag(parent, empty);
      if (!empty) open.push_back(e);
      continue;
    }
    if (c == u'&') {
      size_t at = fPos;
      TElXMLDOMNode* ref = ParseReference(false);
      if (fRecord) Record(ref, at, fPos);
      parent->LinkLastChild(ref);
      continue;
    }
    size_t start = fPos;
    const uint32_t stop = ccContentDelim;
    while (fPos < fEnd && !(fClass[fBuf[fPos]] & stop)) ++fPos;
    // The sequence is looked for within one run of text. The input "a]]&gt;b" is allowed, since
    // the run ends at the "&" with "a]]" and the reference becomes a node of its own.
    if (UStringView(fBuf + start, fPos - start).find(u"]]>") != UStringView::npos)
      RaiseExc("TElXMLDOMText: \"]]>\" not allowed in text");
    if (fRecord) parent->LinkLastChild(RecordedCharData<TElXMLDOMText>(dlmText, start, fPos, start, fPos));
    else parent->LinkLastChild(CharData<TElXMLDOMText>(start, fPos, false));
  }
}

// Reads a start tag with its attributes and sets empty for a tag that ends in "/>". Names are
// interned in the document's store, so the node holds pointers to them instead of strings of its
// own.
TElXMLDOMElement* TElXMLParser::ParseStartTag(TElXMLDOMNode* parent, bool& empty) {
  TElXMLDOMDocument* doc = fDoc;
  const size_t markup = fPos;
  ++fPos;  // "<"
  UString name;
  if (!GetNMtok(name)) RaiseExc("TElXMLDOMElement: name expected");
  size_t colon = name.find(u':');
  if (!IsQualifiedNameSplit(colon, name.size()))
    RaiseExc("TElXMLDOMElement: invalid qualified name [" + NameForMessage(name) + "]");
  const UString* prefix = DocumentStorage::EmptyName();
  const UString* local;
  if (colon == UString::npos) {
    local = doc->Store().Intern(name);
  } else {
    prefix = doc->Store().Intern(UStringView(name).substr(0, colon));
    local = doc->Store().Intern(UStringView(name).substr(colon + 1));
  }
  auto* e = doc->Store().NewPlainNode<TElXMLDOMElement>(doc, DocumentStorage::EmptyName(), prefix, local);
  // Linked before the attributes are read, so that prefix lookups can reach declarations on the
  // ancestors.
  parent->LinkLastChild(e);
  if (fRecord) e->SetPlace(StreamOffset(markup), 0);
  empty = false;
  // An attribute follows the name or the value before it only after a blank.
  bool afterValue = false;
  while (true) {
    const bool blank = SkipBlank();
    if (fPos >= fEnd) RaiseExc("TElXMLDOMElement: premature end of stream");
    char16_t c = fBuf[fPos];
    if (c == u'/') {
      if (fPos + 1 < fEnd && fBuf[fPos + 1] == u'>') {
        fPos += 2;
        empty = true;
        if (fRecord) e->SetPlace(e->GetPosInStream(), StreamOffset(fPos) - e->GetPosInStream());
        break;
      }
      RaiseExc("TElXMLDOMElement: name expected");
    }
    if (c == u'>') {
      ++fPos;
      break;
    }
    if (!(fClass[c] & ccNameStart)) RaiseExc("TElXMLDOMElement: name expected");
    // This refuses a second attribute placed right after a closing quote. The first one needs no
    // such test, since letters directly after the tag name would have been read as part of that
    // name.
    if (afterValue && !blank) RaiseExc("TElXMLDOMElement: blank expected between attributes");
    ParseAttribute(e);
    afterValue = true;
  }
  // These steps wait until the whole tag is read. A declaration may come after its use, as in <p:a
  // p:x="1" xmlns:p="u"/>, so no prefix can be resolved while attributes are still arriving.
  CheckDuplicateAttributes(e);
  ResolveNamespaces(e);
  if (const TElXMLDOMDocumentType* dt = doc->GetDocumentType(); dt && !dt->fAttrTypes.empty())
    NormalizeDeclaredTypes(e);
  return e;
}

// The caller has checked that a name starts here, which is why the result of GetNMtok is not
// tested.
void TElXMLParser::ParseAttribute(TElXMLDOMElement* element) {
  TElXMLDOMDocument* doc = fDoc;
  UString name;
  GetNMtok(name);
  const UString* prefix;
  const UString* local;
  // A default declaration is stored with the prefix "xmlns" and an empty local name, while
  // "xmlns:p" gets the prefix "xmlns" and the name "p". CheckNamespaces tells the two apart by
  // this.
  if (name == u"xmlns") {
    prefix = doc->Store().Intern(u"xmlns");
    local = DocumentStorage::EmptyName();
  } else {
    size_t colon = name.find(u':');
    if (!IsQualifiedNameSplit(colon, name.size()))
      RaiseExc("TElXMLDOMAttr: invalid qualified name [" + NameForMessage(name) + "]");
    if (colon == UString::npos) {
      prefix = DocumentStorage::EmptyName();
      local = doc->Store().Intern(name);
    } else {
      prefix = doc->Store().Intern(UStringView(name).substr(0, colon));
      local = doc->Store().Intern(UStringView(name).substr(colon + 1));
    }
  }
  auto* attr = doc->Store().NewPlainNode<TElXMLDOMAttr>(doc, DocumentStorage::EmptyName(), prefix, local);
  // Added without looking for a repeated name; CheckDuplicateAttributes does that once for the
  // finished list.
  element->AppendAttr(attr);
  attr->SetFlag(TElXMLDOMNode::kInOwnerMap, true);
  SkipBlank();
  if (!CheckFor(u"=")) RaiseExc("TElXMLDOMAttr: missing '='");
  SkipBlank();
  char16_t q = Last();
  if (Eof() || (q != u'"' && q != u'\'')) RaiseExc("TElXMLDOMAttr: quotes expected");
  ++fPos;
  attr->SetQuote(q);
  ParseAttributeValue(attr, q);
}

// Splits the value into child nodes. The value "a&b;c" gives a text, a reference and another text,
// while an empty value gives no children. The cursor starts after the opening quote and ends after
// the closing one.
void TElXMLParser::ParseAttributeValue(TElXMLDOMAttr* attr, char16_t quote) {
  // The class depends on the opening quote, so the other kind of quote is plain text within the
  // value.
  const uint32_t stop = quote == u'"' ? ccAttrDelimDQ : ccAttrDelimSQ;
  while (true) {
    if (fPos >= fEnd) RaiseExc("TElXMLDOMAttr: premature end of stream");
    char16_t c = fBuf[fPos];
    if (c == quote) {
      ++fPos;
      return;
    }
    if (c == u'&') {
      attr->LinkLastChild(ParseReference(true));
      continue;
    }
    if (c == u'<') RaiseExc("TElXMLDOMAttr: \"<\" not allowed in a value");
    size_t start = fPos;
    while (fPos < fEnd && !(fClass[fBuf[fPos]] & stop)) ++fPos;
    attr->LinkLastChild(CharData<TElXMLDOMText>(start, fPos, true));
  }
}

// Returns an unlinked node that keeps the reference as written instead of replacing it with its
// text. The form of the value tells the kinds apart: "&#x41;" is stored as "$41", "&#65;" as "65",
// and a named reference as its name, which can begin with neither "$" nor a digit.
TElXMLDOMNode* TElXMLParser::ParseReference(bool inAttribute) {
  TElXMLDOMDocument* doc = fDoc;
  ++fPos;  // "&"
  UString value;
  if (CheckFor(u"#x")) {
    size_t start = fPos;
    while (fPos < fEnd && (fClass[fBuf[fPos]] & ccHexDigit)) ++fPos;
    if (fPos == start) RaiseExc("TElXMLDOMEntityReference: entity is empty");
    value = u"$" + UString(fBuf + start, fPos - start);
  } else if (CheckFor(u"#")) {
    size_t start = fPos;
    while (fPos < fEnd && fBuf[fPos] >= u'0' && fBuf[fPos] <= u'9') ++fPos;
    if (fPos == start) RaiseExc("TElXMLDOMEntityReference: entity is empty");
    value.assign(fBuf + start, fPos - start);
  } else {
    if (!GetNMtok(value)) RaiseExc("TElXMLDOMEntityReference: entity name expected");
    if (const char* fault = XMLEntityReferenceFault(*doc, value, inAttribute))
      RaiseExc("TElXMLDOMEntityReference: " + std::string(fault) + " [" + NameForMessage(value) + "]");
    ExpectString(u";");
    return doc->Store().NewPlainNode<TElXMLDOMEntityReference>(doc, UString(u" "), std::move(value));
  }
  // The number is decoded just to check it; the node keeps the digits.
  if (uint32_t cp; !CharacterReferenceValue(value, cp))
    RaiseExc("TElXMLDOMEntityReference: invalid character reference");
  ExpectString(u";");
  return doc->Store().NewPlainNode<TElXMLDOMEntityReference>(doc, UString(u" "), std::move(value));
}

TElXMLDOMNode* TElXMLParser::ParseComment() {
  const size_t markup = fPos;
  // Searching starts after the four units of "<!--", so its dashes cannot serve as part of the
  // closing "-->" as well.
  fPos += 4;
  UStringView rest(fBuf + fPos, fEnd - fPos);
  size_t at = rest.find(u"-->");
  if (at == UStringView::npos) RaiseExc("TElXMLDOMComment: unterminated comment");
  if (const char* fault = CommentFault(rest.substr(0, at))) RaiseExc(fault);
  size_t start = fPos;
  fPos += at + 3;
  size_t save = fPos;
  // The recorded place runs from "<" to just after "-->", while the node's text leaves both out.
  if (fRecord) return RecordedCharData<TElXMLDOMComment>(dlmComment, start, start + at, markup, save);
  TElXMLDOMComment* node = CharData<TElXMLDOMComment>(start, start + at, false);
  fPos = save;
  return node;
}

// The first "]]>" ends the section, whatever stands before it; markup and "&" inside are plain
// text. The 9 skipped units are the length of "<![CDATA[".
TElXMLDOMNode* TElXMLParser::ParseCDATA() {
  const size_t markup = fPos;
  fPos += 9;
  UStringView rest(fBuf + fPos, fEnd - fPos);
  size_t at = rest.find(u"]]>");
  if (at == UStringView::npos) RaiseExc("TElXMLDOMCDATASection: unterminated CDATA section");
  size_t start = fPos;
  if (fRecord) {
    fPos = start + at + 3;
    return RecordedCharData<TElXMLDOMCDATASection>(dlmCDATA, start, start + at, markup, fPos);
  }
  TElXMLDOMCDATASection* node = CharData<TElXMLDOMCDATASection>(start, start + at, false);
  fPos = start + at + 3;
  return node;
}

TElXMLDOMNode* TElXMLParser::ParsePI() {
  const size_t markup = fPos;
  fPos += 2;
  UStringView rest(fBuf + fPos, fEnd - fPos);
  size_t at = rest.find(u"?>");
  if (at == UStringView::npos) RaiseExc("TElXMLDOMProcessingInstruction: unterminated processing instruction");
  size_t start = fPos;
  if (const char* fault = ProcessingInstructionFault(rest.substr(0, at))) RaiseExc(fault);
  // The text of an instruction is read in full even when the load delays other kinds of data; a
  // recording load adds just its place.
  UString value = TakeText(start, start + at, false);
  fPos = start + at + 2;
  auto* pi = fDoc->Store().NewNode<TElXMLDOMProcessingInstruction>(fDoc, UString(u" "), std::move(value));
  if (fRecord) Record(pi, markup, fPos);
  return pi;
}

// Compares names as written, which needs no namespaces. Two names that differ in prefix but mean
// the same are caught later, in ResolveNamespaces.
void TElXMLParser::CheckDuplicateAttributes(TElXMLDOMElement* element) {
  if (const TElXMLDOMAttr* repeated = RepeatedQualifiedName(element->AttrItems()))
    RaiseExc("TElXMLDOMElement: duplicate attribute [" + NameForMessage(repeated->GetNodeName()) + "]");
}

// Applies the declared attribute types from the document type, which must be present. Attributes
// are changed only when their value is a single text node; a value that is empty or contains a
// reference is passed over.
void TElXMLParser::NormalizeDeclaredTypes(TElXMLDOMElement* e) {
  const TElXMLDOMDocumentType* dt = fDoc->GetDocumentType();
  const UString qname = e->GetNodeName();
  for (auto* node : e->AttrItems()) {
    auto* a = static_cast<TElXMLDOMAttr*>(node);
    TElXMLDOMNode* c = a->GetFirstChild();
    if (!c || c->GetNextSibling() || c->GetNodeType() != TEXT_NODE) continue;
    if (XMLDeclaredAttributeType(dt, qname, a->GetNodeName()) == u"CDATA") continue;
    auto* t = static_cast<TElXMLDOMText*>(c);
    t->SetText(XMLNormalizeTokenizedValue(t->GetNodeValue()));
  }
}

// Fills in the namespace of the element and of its prefixed attributes. An attribute without a
// prefix gets none, since the default namespace applies to element names but not to attributes.
void TElXMLParser::ResolveNamespaces(TElXMLDOMElement* e) {
  TElXMLDOMDocument* doc = fDoc;
  auto& items = e->AttrItems();
  bool anyPrefixed = false;
  for (auto* node : items) {
    auto* a = static_cast<TElXMLDOMAttr*>(node);
    if (!a->fPrefix->empty() && *a->fPrefix != u"xmlns") {
      a->fNamespaceURI = doc->Store().Intern(e->GetCurrentNSURI(*a->fPrefix));
      anyPrefixed = true;
    }
  }
  e->fNamespaceURI = doc->Store().Intern(e->GetCurrentNSURI(*e->fPrefix));
  if (!fFragment) CheckNamespaces(e);
  // Two attributes can share an expanded name without sharing a written one only through prefixes.
  // With a and b bound to the same URI, a:x and b:x are refused here, although
  // CheckDuplicateAttributes let them pass.
  if (!anyPrefixed || items.size() < 2) return;
  if (const TElXMLDOMAttr* repeated = RepeatedExpandedName(items))
    RaiseExc("TElXMLDOMElement: duplicate attribute [" + NameForMessage(repeated->GetNodeName()) + "]");
}

// Must run after the namespaces have been filled in, since an empty fNamespaceURI on a prefixed
// name is what shows that the prefix is undeclared.
void TElXMLParser::CheckNamespaces(const TElXMLDOMElement* e) {
  // Namespace errors, as other readers report them: a name whose prefix nothing declares, and
  // in XML 1.0 a declaration that binds a prefix to no namespace.
  const bool undeclares = XMLUndeclaresPrefixes(fDoc);
  for (auto* node : e->AttrItems()) {
    const auto* a = static_cast<const TElXMLDOMAttr*>(node);
    const UString& prefix = *a->fPrefix;
    if (prefix == u"xmlns") {
      // An empty xmlns="" passes, because its local name is empty: it merely switches the default
      // namespace off.
      if (!undeclares && !a->fNodeName->empty() && a->GetNodeValue().empty())
        RaiseExc("namespace error: " + XMLEmptyDeclaration(*a));
    } else if (!prefix.empty() && a->fNamespaceURI->empty()) {
      RaiseExc("namespace error: " + XMLUndeclaredPrefix(*a));
    } else if (prefix == u"xml" && *a->fNodeName == u"id" && !XMLIsIdValue(a->GetNodeValue())) {
      // Other readers refuse an Id that is not one, and so does the save.
      RaiseExc("TElXMLDOMAttr: xml:id is not a name without a colon [" + NameForMessage(a->GetNodeValue()) + "]");
    }
  }
  if (!e->fPrefix->empty() && *e->fPrefix != u"xmlns" && e->fNamespaceURI->empty())
    RaiseExc("namespace error: " + XMLUndeclaredPrefix(*e));
  // An attribute the document type gives the element by default is one of its attributes as a
  // written one is, and keeps the rules a written one keeps where the element stands.
  const TElXMLDOMDocumentType* type = fDoc->GetDocumentType();
  if (!type || type->fDefAttrs.empty()) return;
  // Prefixes in defaulted attributes are looked up from this element, so the same default can be
  // sound on one element and at fault on another.
  const TElXMLDefaultFault fault =
      XMLFindDefaultFault(*type, *e, [e](UStringView prefix) { return e->GetCurrentNSURI(prefix); });
  switch (fault.kind) {
    case TElXMLDefaultFault::Kind::None:
      return;
    case TElXMLDefaultFault::Kind::UndeclaredPrefix:
      RaiseExc("namespace error: " + XMLUndeclaredDefaultPrefix(*e, fault.name));
    case TElXMLDefaultFault::Kind::Namespace:
      RaiseExc("namespace error: the " + XMLDefaultDescription(*e, fault.name) + ": " + fault.why);
    case TElXMLDefaultFault::Kind::Value:
      RaiseExc("TElXMLDOMAttr: the " + XMLDefaultDescription(*e, fault.name) + ": " + fault.why);
  }
}

}  // namespace selvaro
