// Broken and hostile input for the CRL, OCSP response and time-stamp token readers: every
// truncation, every flipped octet, bad lengths and tags, and fields of the wrong kind. Each gives
// a clean refusal (our error or nil) or, where it still reads, the same bytes back; under ASan
// none may over-read.
#include <gtest/gtest.h>

#include <functional>

#include "ValidationTestUtil.h"
#include "security/asn1/SBASN1.h"
#include "security/asn1/SBDERReader.h"
#include "security/base/SBConstants.h"
#include "security/pki/SBCRLList.h"
#include "security/pki/SBOCSPResponse.h"
#include "security/pki/SBTSPInfo.h"

namespace selvaro {
namespace {

// Loads `data`; true when it reads (then SaveToBuffer must give `data` back), false when it is
// refused in the reader's own way. Anything else fails the test.
using Loader = std::function<bool(const ByteArray&)>;

// E is the one exception type that counts as a refusal; another type leaves the loader and fails
// the test. After a refusal the object must also be empty, so a reader may not keep the part it
// had parsed before it met the error.
template <class T, class E>
bool LoadOrRefuse(const ByteArray& data) {
  // Declared outside the try so that its state can still be examined in the handler.
  T object;
  try {
    object.LoadFromBuffer(data);
  } catch (const E&) {
    EXPECT_TRUE(object.SaveToBuffer().empty());
    return false;
  }
  EXPECT_EQ(object.SaveToBuffer(), data);
  return true;
}

// The token reader refuses with a null pointer and not with an exception, so this loader has no
// try, and whatever is thrown fails the test.
bool LoadToken(const ByteArray& data) {
  auto info = TElClientTSPInfo::Decode(data);
  if (info) {
    // A token reads back as itself; a reply gives the token inside it.
    const ByteArray& token = info->SaveToBuffer();
    // For a reply the token must occur as one unbroken run of the input's octets, which a
    // re-encoded token would in general not do.
    EXPECT_TRUE(token == data || std::search(data.begin(), data.end(), token.begin(), token.end()) != data.end());
  }
  return info != nullptr;
}

struct Reader {
  // Also selects behaviour: BrokenFramingIsRefused compares it with "tsp" to decide whether BER
  // lengths may read.
  const char* name;
  Loader load;
  // Must not be empty, because the flipping test takes front(), and the first entry is the only
  // one it flips.
  std::vector<const char*> fixtures;
};

// Built once. The loader templates are instantiated here with each reader's own exception type, so
// a new reader needs just a row, or a function like LoadToken if it refuses in another way.
const std::vector<Reader>& Readers() {
  static const std::vector<Reader> readers = {
      {"crl", LoadOrRefuse<TElCertificateRevocationList, EElCRLError>, {"crl.der", "crl_empty.der"}},
      {"ocsp", LoadOrRefuse<TElOCSPResponse, EElOCSPError>, {"ocsp_name.der", "ocsp_key.der"}},
      {"tsp", LoadToken, {"tsp_sha256.tst", "tsp_sha1.tsr_token", "tsp_sha256.tsr"}},
  };
  return readers;
}

// Names are file names except tsp_sha1.tsr_token, which is assembled here as SEQUENCE { SEQUENCE {
// INTEGER 0 }, token }.
ByteArray Fixture(const char* name) {
  // The SHA-1 token also inside a reply of our making: status granted, then the token.
  if (std::string(name) == "tsp_sha1.tsr_token")
    return WriteArraySequence({WriteArraySequence({WriteInteger(0)}), ReadValidationFixture("tsp_sha1.tst")});
  return ReadValidationFixture(name);
}

// The top element's header replaced: the content stays.
ByteArray WithHeader(const ByteArray& input, const ByteArray& header, const ByteArray& trailer = {}) {
  // content excludes the old tag and length, so header has to supply both. Nothing compares the
  // new length with the content, which is how the cases below state false lengths. The trailer
  // holds what must follow the content, such as the two zero octets that end an indefinite length.
  der::Element top;
  EXPECT_TRUE(der::ReadOne(input, top));
  ByteArray out = header;
  out.insert(out.end(), top.content.begin(), top.content.end());
  out.insert(out.end(), trailer.begin(), trailer.end());
  return out;
}

// Writes a long-form length: 0x80 plus the number of octets, then n with its high octet first.
// With n = 300 and width 4 it gives 84 00 00 01 2C, where DER demands the shortest form, 82 01 2C.
// The width must not exceed the size of size_t, since the shift would then be undefined, and n has
// to fit or its high octets are lost.
ByteArray LengthOctets(size_t n, size_t width) {
  ByteArray out{static_cast<uint8_t>(0x80 | width)};
  for (size_t i = width; i-- > 0;) out.push_back(static_cast<uint8_t>(n >> (8 * i)));
  return out;
}

TEST(ValidationHostileInput, FixturesReadAndEveryTruncationIsRefused) {
  for (const Reader& reader : Readers())
    for (const char* name : reader.fixtures) {
      SCOPED_TRACE(std::string(reader.name) + " " + name);
      const ByteArray bytes = Fixture(name);
      // The whole fixture has to read first; if it did not, the refusals that follow would prove
      // nothing.
      ASSERT_TRUE(reader.load(bytes));
      // Starts with empty input and stops one octet short of the whole. Each prefix is copied into
      // an array of its own, so that ASan can notice a read past the cut, which a view into the
      // full fixture would hide.
      for (size_t length = 0; length < bytes.size(); ++length)
        ASSERT_FALSE(reader.load(ByteArray(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length))))
            << "length " << length;
    }
}

TEST(ValidationHostileInput, BrokenFramingIsRefused) {
  for (const Reader& reader : Readers())
    for (const char* name : reader.fixtures) {
      SCOPED_TRACE(std::string(reader.name) + " " + name);
      const ByteArray bytes = Fixture(name);
      der::Element top;
      ASSERT_TRUE(der::ReadOne(bytes, top));
      const size_t n = top.content.size();
      ByteArray trailing = bytes;
      trailing.push_back(0x00);
      ByteArray setTag = bytes;
      // 0x30 is SEQUENCE and 0x31 is SET. Length and content stay right, so the tag is the only
      // ground for refusal.
      setTag[0] = 0x31;
      // Each case spoils the outer framing and leaves the content whole. With a content of 300
      // octets, "length one too long" starts 30 82 01 2D and claims 301. The huge length, FF FF FF
      // FF, is 4294967295, which turns negative in a signed 32-bit integer and can wrap when added
      // to a 32-bit position. The five-octet length says 4096 behind three leading zeros.
      const struct {
        const char* name;
        ByteArray data;
      } cases[] = {
          {"a byte after it", trailing},
          {"two copies", [&] { ByteArray d = bytes; d.insert(d.end(), bytes.begin(), bytes.end()); return d; }()},
          {"SET instead of SEQUENCE", setTag},
          {"indefinite length", WithHeader(bytes, {0x30, 0x80}, {0x00, 0x00})},
          {"length with a leading zero octet", WithHeader(bytes, [&] { ByteArray h{0x30}; ByteArray l = LengthOctets(n, 4); h.insert(h.end(), l.begin(), l.end()); return h; }())},
          {"length one too long", WithHeader(bytes, [&] { ByteArray h{0x30}; ByteArray l = LengthOctets(n + 1, 2); h.insert(h.end(), l.begin(), l.end()); return h; }())},
          {"huge length", WithHeader(bytes, {0x30, 0x84, 0xFF, 0xFF, 0xFF, 0xFF})},
          {"five length octets", WithHeader(bytes, {0x30, 0x85, 0x00, 0x00, 0x00, 0x10, 0x00})},
      };
      // A time-stamp token (and the reply around it) is CMS, which allows BER: its outer
      // indefinite or long-form length reads; the rest of the broken framing does not.
      const bool ber = std::string(reader.name) == "tsp";
      for (const auto& c : cases) {
        const std::string what = c.name;
        // The expectation hangs on the case names as text, so renaming one of these two cases in
        // the table means changing it here as well.
        const bool reads = ber && (what == "indefinite length" || what == "length with a leading zero octet");
        EXPECT_EQ(reader.load(c.data), reads) << c.name;
      }
    }
}

// The masks flip the lowest bit, the highest bit and the whole octet: 0x30 becomes 0x31, 0xB0 and
// 0xCF. Reading and refusing are both allowed, so the loader's return value is dropped and its own
// checks decide.
TEST(ValidationHostileInput, EveryFlippedOctetReadsBackOrIsRefused) {
  for (const Reader& reader : Readers()) {
    const ByteArray bytes = Fixture(reader.fixtures.front());
    SCOPED_TRACE(reader.fixtures.front());
    for (size_t i = 0; i < bytes.size(); ++i)
      for (uint8_t mask : {0x01, 0x80, 0xFF}) {
        // Copied afresh for each mask, so a mutated input differs from the fixture in exactly one
        // octet.
        ByteArray mutated = bytes;
        mutated[i] ^= mask;
        reader.load(mutated);  // LoadOrRefuse and LoadToken check what a read gives back
      }
  }
}

// --- time-stamp tokens built around a TSTInfo of the test's making ---

const ByteArray kSignedData = SB_OID_PKCS7_SIGNED_DATA, kTSTInfo = SB_OID_PKCS7_TST_INFO, kData = SB_OID_PKCS7_DATA;

// The tag octet is written as given, so 0xA0 (context class 0x80, constructed bit 0x20, number 0)
// makes an EXPLICIT [0] wrapper around an inner value that is already encoded.
ByteArray Explicit(uint8_t tag, const ByteArray& inner) { return WritePrimitive(tag, inner); }

// Wraps a TSTInfo in the smallest SignedData the decoder takes. The digest algorithms are an empty
// SET, there are no certificates, and the one SignerInfo holds just its version, so reading the
// token is a matter of structure and not of a signature. The defaults give the well-formed token,
// and a case replaces the one part it wants wrong.
ByteArray Token(const ByteArray& tstInfo, const ByteArray& contentType = kSignedData,
                const ByteArray& eContentType = kTSTInfo, uint8_t eContentTag = 0x04) {
  // The encoded TSTInfo becomes the content of an OCTET STRING. Tag 0x04 is its primitive form,
  // and a case passes 0x24, the same tag with the constructed bit 0x20 set.
  const ByteArray encapsulated =
      WriteArraySequence({WriteOID(eContentType), Explicit(0xA0, WritePrimitive(eContentTag, tstInfo))});
  const ByteArray signerInfos = WriteSet({WriteArraySequence({WriteInteger(1)})});
  const ByteArray signedData = WriteArraySequence({WriteInteger(3), WriteSet({}), encapsulated, signerInfos});
  return WriteArraySequence({WriteOID(contentType), Explicit(0xA0, signedData)});
}

// The digest is filler, and its size is independent of the OID, so a case can pair SHA-256 with 20
// octets. Widening the text character by character suits OIDs because they consist of digits and
// dots.
ByteArray Imprint(const char* oid, size_t hashSize) {
  return WriteArraySequence({WriteArraySequence({WriteOID(StrToOID(UString(oid, oid + std::strlen(oid)))), WriteNULL()}),
                             WriteOctetString(ByteArray(hashSize, 0x5A))});
}

// Fields go in the order the structure demands: version, policy, imprint, serial (0x0102, or 258)
// and time. The tail is appended as it stands, so the caller must give optional fields already
// encoded and in order.
ByteArray TSTInfo(int32_t version, const ByteArray& imprint, const ByteArray& time, std::vector<ByteArray> tail = {}) {
  std::vector<ByteArray> items = {WriteInteger(version), WriteOID(StrToOID(u"1.2.3.4")), imprint,
                                  WriteInteger(ByteArray{0x01, 0x02}), time};
  items.insert(items.end(), tail.begin(), tail.end());
  return WriteArraySequence(items);
}

// 0x18 is the GeneralizedTime tag. The text is not checked here, which lets the cases write times
// that no encoder would produce.
ByteArray GenTime(const char* text) { return WritePrimitive(0x18, BytesOf(text)); }

TEST(ValidationHostileInput, TokensOfTheWrongShapeGiveNil) {
  const char* kSHA256 = "2.16.840.1.101.3.4.2.1";
  // For the cases that change what surrounds the TSTInfo; those that change a field build their
  // own.
  const ByteArray good = TSTInfo(1, Imprint(kSHA256, 32), GenTime("20250101120000Z"));
  // An imprint's length is held against its hash only when the hash is known: 7 octets under an
  // unknown OID read, 20 under SHA-256 do not, and an empty imprint is refused under either. The
  // time needs its Z, and a fraction must not end in zero, so .5Z reads and .50Z does not. A reply
  // reads only when its status and its token agree: status 0 with a token.
  const struct {
    const char* name;
    ByteArray token;
    bool reads;
  } cases[] = {
      {"well formed", Token(good), true},
      {"with accuracy, ordering, nonce, tsa and extensions",
       Token(TSTInfo(1, Imprint(kSHA256, 32), GenTime("20250101120000.5Z"),
                     {WriteArraySequence({WriteInteger(1)}), WriteBoolean(true), WriteInteger(ByteArray{0x7F}),
                      Explicit(0xA0, Explicit(0xA4, WriteArraySequence({}))), Explicit(0xA1, WriteArraySequence({}))})),
       true},
      {"unknown hash of any length", Token(TSTInfo(1, Imprint("1.2.3.99", 7), GenTime("20250101120000Z"))), true},
      {"SHA-256 imprint of 20 octets", Token(TSTInfo(1, Imprint(kSHA256, 20), GenTime("20250101120000Z"))), false},
      {"SHA-1 imprint of 32 octets", Token(TSTInfo(1, Imprint("1.3.14.3.2.26", 32), GenTime("20250101120000Z"))), false},
      {"empty imprint", Token(TSTInfo(1, Imprint("1.2.3.99", 0), GenTime("20250101120000Z"))), false},
      {"content type data", Token(good, kData), false},
      {"encapsulated type data", Token(good, kSignedData, kData), false},
      {"constructed OCTET STRING", Token(good, kSignedData, kTSTInfo, 0x24), false},
      {"version 2", Token(TSTInfo(2, Imprint(kSHA256, 32), GenTime("20250101120000Z"))), false},
      {"UTCTime genTime", Token(TSTInfo(1, Imprint(kSHA256, 32), WritePrimitive(0x17, BytesOf("250101120000Z")))), false},
      {"local genTime", Token(TSTInfo(1, Imprint(kSHA256, 32), GenTime("20250101120000"))), false},
      {"fraction with a trailing zero", Token(TSTInfo(1, Imprint(kSHA256, 32), GenTime("20250101120000.50Z"))), false},
      {"month 13", Token(TSTInfo(1, Imprint(kSHA256, 32), GenTime("20251301120000Z"))), false},
      {"unknown field after the time", Token(TSTInfo(1, Imprint(kSHA256, 32), GenTime("20250101120000Z"), {WriteNULL()})), false},
      {"TSTInfo with a byte after it", Token([&] { ByteArray t = good; t.push_back(0); return t; }()), false},
      {"reply refusing with a token", WriteArraySequence({WriteArraySequence({WriteInteger(2)}), Token(good)}), false},
      {"reply granting without a token", WriteArraySequence({WriteArraySequence({WriteInteger(0)})}), false},
      {"reply granting a token", WriteArraySequence({WriteArraySequence({WriteInteger(0)}), Token(good)}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto info = TElClientTSPInfo::Decode(c.token);
    EXPECT_EQ(info != nullptr, c.reads);
  }
}

// --- CRLs built of parts ---

// The signature algorithm goes in after the version, when there is one.
ByteArray CRL(std::vector<ByteArray> tbsFields) {
  // The same bytes serve inside the signed part and after it, since the reader refuses a list
  // whose two algorithms differ; the last case below builds that list by hand.
  const ByteArray algorithm = WriteArraySequence({WriteOID(StrToOID(u"1.2.840.113549.1.1.11")), WriteNULL()});
  // Looks at the first field's tag: 0x02 is INTEGER, hence a version, while an issuer name starts
  // with 0x30. The first field must therefore not be an empty array.
  const bool versioned = !tbsFields.empty() && tbsFields.front().front() == 0x02;
  // {v2, name, time} becomes {v2, algorithm, name, time}, and {name, time} becomes {algorithm,
  // name, time}.
  tbsFields.insert(tbsFields.begin() + (versioned ? 1 : 0), algorithm);
  // The signature is a single octet, enough for the structure, as loading a list does not verify
  // it.
  return WriteArraySequence({WriteArraySequence(tbsFields), algorithm, WriteBitString(ByteArray{0xAA})});
}

TEST(ValidationHostileInput, CRLFieldsOfTheWrongKindAreRefused) {
  // A name is a SEQUENCE of SETs of type and value pairs; this one has the single pair CN=CA.
  const ByteArray name = WriteArraySequence({WriteSet({WriteArraySequence({WriteOID(StrToOID(u"2.5.4.3")),
                                                                           WritePrintableString(u"CA")})})});
  // A UTCTime, 1 March 2025 at midnight. It serves as this update, next update and revocation
  // date, and its position in the list tells which.
  const ByteArray time = WritePrimitive(0x17, BytesOf("250301000000Z"));
  // An entry with serial 0x1002; extra goes after the date, where entry extensions belong.
  auto entry = [&](std::vector<ByteArray> extra) {
    std::vector<ByteArray> items = {WriteInteger(ByteArray{0x10, 0x02}), time};
    items.insert(items.end(), extra.begin(), extra.end());
    return WriteArraySequence(items);
  };
  // Writes no critical flag, since DER leaves out a value equal to its default FALSE. The case
  // that writes the flag out assembles its extension by hand.
  auto extension = [](const char* oid, const ByteArray& value) {
    return WriteArraySequence({WriteOID(StrToOID(UString(oid, oid + std::strlen(oid)))), WriteOctetString(value)});
  };
  const ByteArray number = extension("2.5.29.20", WriteInteger(5));
  // The field holds the version less one, so INTEGER 1 is version 2. Version 1 is the default and
  // has to be left out, which is why the case with INTEGER 0 is refused, and INTEGER 2 would be
  // version 3.
  const ByteArray v2 = WriteInteger(1);
  // Extensions, on the list or on an entry, need version 2. The number must be a single
  // non-negative INTEGER: 02 01 FF is -1. A serial of 02 02 00 10 is refused because 0x10 has its
  // top bit clear and needs no sign octet; IndexOf, by contrast, accepts such an octet in the
  // serial it is asked for.
  const struct {
    const char* name;
    ByteArray crl;
    bool reads;
  } cases[] = {
      {"version 1, one entry", CRL({name, time, WriteArraySequence({entry({})})}), true},
      {"version 2 with number", CRL({v2, name, time, time, WriteArraySequence({entry({})}), Explicit(0xA0, WriteArraySequence({number}))}), true},
      {"version written as v1", CRL({WriteInteger(0), name, time}), false},
      {"version 3", CRL({WriteInteger(2), name, time}), false},
      {"extensions in version 1", CRL({name, time, Explicit(0xA0, WriteArraySequence({number}))}), false},
      {"entry extensions in version 1", CRL({name, time, WriteArraySequence({entry({WriteArraySequence({})})})}), false},
      {"negative CRL number", CRL({v2, name, time, Explicit(0xA0, WriteArraySequence({extension("2.5.29.20", FromHex("02 01 FF"))}))}), false},
      {"two CRL numbers", CRL({v2, name, time, Explicit(0xA0, WriteArraySequence({number, number}))}), false},
      {"CRL number of another type", CRL({v2, name, time, Explicit(0xA0, WriteArraySequence({extension("2.5.29.20", WriteOctetString({5}))}))}), false},
      {"critical flag FALSE written out", CRL({v2, name, time, Explicit(0xA0, WriteArraySequence({WriteArraySequence({WriteOID(StrToOID(u"2.5.29.20")), WriteBoolean(false), WriteOctetString(WriteInteger(5))})}))}), false},
      {"serial with a redundant octet", CRL({name, time, WriteArraySequence({WriteArraySequence({FromHex("02 02 00 10"), time})})}), false},
      {"update time without seconds", CRL({name, WritePrimitive(0x17, BytesOf("2503010000Z"))}), false},
      {"update time as OCTET STRING", CRL({name, WriteOctetString(BytesOf("250301000000Z"))}), false},
      {"name of a SEQUENCE of SEQUENCE", CRL({WriteArraySequence({WriteArraySequence({})}), time}), false},
      {"no this-update", CRL({name}), false},
      {"another signature algorithm inside", WriteArraySequence({WriteArraySequence({WriteArraySequence({WriteOID(StrToOID(u"1.2.840.113549.1.1.5"))}), name, time}), WriteArraySequence({WriteOID(StrToOID(u"1.2.840.113549.1.1.11")), WriteNULL()}), WriteBitString(ByteArray{0xAA})}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The extra parentheses keep the macro from splitting its argument at the comma between the
    // template arguments. Lists that read are also compared with their saved bytes inside the
    // loader.
    EXPECT_EQ((LoadOrRefuse<TElCertificateRevocationList, EElCRLError>(c.crl)), c.reads);
  }
}

}  // namespace
}  // namespace selvaro
