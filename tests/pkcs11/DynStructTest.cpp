/*
 * Checks that the PKCS#11 record classes write and read the same bytes as the C structures a
 * module uses. A record is built from an alignment, a pointer size and a long size, so one class
 * serves several layouts; the host's layout is judged against p11-kit's structures as the compiler
 * lays them out, the packed 4-byte one against fixed sizes and offsets. The remaining tests cover
 * the image a record shares with a module, the names of functions and errors, the text of token
 * fields and attribute templates.
 */
#include <gtest/gtest.h>

#include <cstddef>

#include "security/pkcs11/SBPKCS11AttributeList.h"
#include "security/pkcs11/SBPKCS11Base.h"
#include "tests/support/TestErrors.h"
// Last: the oracle header defines the CK names as macros.
#define CRYPTOKI_GNU  // the header's own lower-case names
#include <p11-kit/pkcs11.h>

namespace selvaro {
namespace {

using testsupport::ExpectError;

// Offsets of the fields of a record: serialize with one marker field set at a time is awkward,
// so the test compares the image size and reads each field back from where the C compiler put it.
template <class Rec>
Rec Make(int a, int p, int l) {
  return Rec(a, p, l);
}

TEST(DynStruct, HostLayoutEqualsTheSystemHeader) {
  const int a = HostStructAlignment(), p = HostPointerSize(), l = HostLongIntSize();
  // These comparisons assume the 64-bit Unix model, where longs and pointers take 8 bytes; on
  // another host the test stops here.
  ASSERT_EQ(p, 8);
  ASSERT_EQ(l, 8);
  ASSERT_EQ(a, 8);
  // Padding is what these sizes bring out: CK_INFO is 2 + 32, padded from 34 to 40, then 8 + 32 +
  // 2, padded from 82 to 88.
  struct Case {
    const char* name;
    int ours;
    size_t theirs;
  } sizes[] = {
      {"CK_VERSION", TPKCS11Version(a, p, l).GetSize(), sizeof(ck_version)},
      {"CK_C_INITIALIZE_ARGS", TPKCS11InitializeArgs(a, p, l).GetSize(), sizeof(ck_c_initialize_args)},
      {"CK_INFO", TPKCS11Info(a, p, l).GetSize(), sizeof(ck_info)},
      {"CK_SLOT_INFO", TPKCS11SlotInfo(a, p, l).GetSize(), sizeof(ck_slot_info)},
      {"CK_TOKEN_INFO", TPKCS11TokenInfo(a, p, l).GetSize(), sizeof(ck_token_info)},
      {"CK_SESSION_INFO", TPKCS11SessionInfoRec(a, p, l).GetSize(), sizeof(ck_session_info)},
      {"CK_ATTRIBUTE", TPKCS11Attribute(a, p, l).GetSize(), sizeof(ck_attribute)},
      {"CK_MECHANISM", SB_CK_MECHANISM(a, p, l).GetSize(), sizeof(ck_mechanism)},
      {"CK_MECHANISM_INFO", TPKCS11MechanismInfo(a, p, l).GetSize(), sizeof(ck_mechanism_info)},
      {"CK_FUNCTION_LIST", TPKCS11FunctionList(a, p, l).GetSize(), sizeof(ck_function_list)},
  };
  for (const Case& c : sizes) EXPECT_EQ(static_cast<size_t>(c.ours), c.theirs) << c.name;
}

// Every field read back from an image the compiler laid out: each field carries a distinct value.
TEST(DynStruct, HostFieldsParseFromCompilerImages) {
  const int a = HostStructAlignment(), p = HostPointerSize(), l = HostLongIntSize();
  // Copies a structure's raw memory, so the comparisons cover the padding between fields as well
  // as the fields.
  auto bytes = [](const void* s, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(s);
    return ByteArray(b, b + n);
  };
  {
    ck_info c{};
    c.cryptoki_version = {2, 40};
    memset(c.manufacturer_id, 'M', 32);
    // Eight different bytes, so a swapped order or a lost half shows.
    c.flags = 0x1122334455667788ul;
    memset(c.library_description, 'D', 32);
    c.library_version = {7, 9};
    TPKCS11Info r(a, p, l);
    r.Deserialize(bytes(&c, sizeof c));
    EXPECT_EQ(r.cryptokiVersion.Major, 2);
    EXPECT_EQ(r.cryptokiVersion.Minor, 40);
    EXPECT_EQ(r.manufacturerID, ByteArray(32, 'M'));
    EXPECT_EQ(r.flags, 0x1122334455667788ull);
    EXPECT_EQ(r.libraryDescription, ByteArray(32, 'D'));
    EXPECT_EQ(r.libraryVersion.Major, 7);
    EXPECT_EQ(r.libraryVersion.Minor, 9);
    EXPECT_EQ(r.Serialize(), bytes(&c, sizeof c));
  }
  {
    ck_token_info c{};
    memset(c.label, 'L', 32);
    memset(c.serial_number, 'S', 16);
    c.flags = 1;
    c.max_session_count = 2;
    c.free_private_memory = 0xFFFFFFFFFFFFFFFFul;  // CK_UNAVAILABLE_INFORMATION at full width
    c.hardware_version = {3, 4};
    c.firmware_version = {5, 6};
    memset(c.utc_time, 'U', 16);
    TPKCS11TokenInfo r(a, p, l);
    r.Deserialize(bytes(&c, sizeof c));
    EXPECT_EQ(r._label, ByteArray(32, 'L'));
    EXPECT_EQ(r.serialNumber, ByteArray(16, 'S'));
    EXPECT_EQ(r.ulMaxSessionCount, 2u);
    EXPECT_EQ(r.ulFreePrivateMemory, CK_UNAVAILABLE_INFORMATION_VALUE);
    EXPECT_EQ(r.firmwareVersion.Minor, 6);
    EXPECT_EQ(r.utcTime, ByteArray(16, 'U'));
    EXPECT_EQ(r.Serialize(), bytes(&c, sizeof c));
  }
  {
    int x = 0;
    // The set top bit and a length of 2^32 would be lost in 32-bit fields, the length turning into
    // 0. Serialize must write the pointer itself, as nothing that long lies behind it.
    ck_attribute c{0x8000000000000011ul, &x, 0x100000000ul};
    TPKCS11Attribute r(a, p, l);
    r._type = c.type;
    r.pValue = c.value;
    r.ulValueLen = c.value_len;
    EXPECT_EQ(r.Serialize(), bytes(&c, sizeof c));
  }
  {
    ck_rsa_pkcs_pss_params c{0x250, 2, 32};
    SB_CK_RSA_PKCS_PSS_PARAMS r(a, p, l);
    r.hashAlg = 0x250;
    r.mgf = 2;
    r.sLen = 32;
    EXPECT_EQ(r.Serialize(), bytes(&c, sizeof c));
  }
  {
    uint8_t label[3] = {1, 2, 3};
    ck_rsa_pkcs_oaep_params c{0x220, 1, 1, label, 3};
    SB_CK_RSA_PKCS_OAEP_PARAMS r(a, p, l);
    r.hashAlg = 0x220;
    r.mgf = 1;
    r.source = 1;
    r.pSourceData = label;
    r.ulSourceDataLen = 3;
    EXPECT_EQ(r.Serialize(), bytes(&c, sizeof c));
  }
  {
    ck_c_initialize_args c{};
    // Made-up addresses that are not called. The first and fourth callbacks are set and the two
    // between left null, so a shifted slot is noticed.
    c.create_mutex = reinterpret_cast<ck_createmutex_t>(0x1111);
    c.unlock_mutex = reinterpret_cast<ck_unlockmutex_t>(0x4444);
    c.flags = 2;
    c.reserved = reinterpret_cast<void*>(0x5555);
    TPKCS11InitializeArgs r(a, p, l);
    r.CreateMutex = reinterpret_cast<void*>(0x1111);
    r.UnlockMutex = reinterpret_cast<void*>(0x4444);
    r.flags = 2;
    r.pReserved = reinterpret_cast<void*>(0x5555);
    EXPECT_EQ(r.Serialize(), bytes(&c, sizeof c));
  }
  {
    ck_function_list c{};
    c.version = {2, 40};
    c.C_Initialize = reinterpret_cast<CK_C_Initialize>(0x1000);
    // The markers follow the function's index, 18 for C_Login and 67 for C_WaitForSlotEvent;
    // first, middle and last entries together show that the slots line up.
    c.C_Login = reinterpret_cast<CK_C_Login>(0x1018);
    c.C_WaitForSlotEvent = reinterpret_cast<CK_C_WaitForSlotEvent>(0x1067);
    TPKCS11FunctionList r(a, p, l);
    // Takes a bare pointer without a size, the form in which a module hands out its function list,
    // so the memory must hold a whole structure.
    r.DeserializeFromPtr(&c);
    EXPECT_EQ(r.Version.Minor, 40);
    EXPECT_EQ(r.Functions[fiC_Initialize], reinterpret_cast<void*>(0x1000));
    EXPECT_EQ(r.Functions[fiC_Login], reinterpret_cast<void*>(0x1018));
    EXPECT_EQ(r.Functions[fiC_WaitForSlotEvent], reinterpret_cast<void*>(0x1067));
    EXPECT_EQ(r.Functions[fiC_Logout], nullptr);
  }
}

// The packed layouts of 32-bit Windows.
TEST(DynStruct, PackedSizesAtAlignmentOne) {
  // Without padding the sizes are plain sums with 4-byte longs and pointers: CK_INFO is 2 + 32 + 4
  // + 32 + 2 = 72, and CK_FUNCTION_LIST a 2-byte version plus 68 pointers, 2 + 272 = 274.
  struct Case {
    const char* name;
    int size, expected;
  } cases[] = {
      {"CK_VERSION", TPKCS11Version(1, 4, 4).GetSize(), 2},
      {"CK_C_INITIALIZE_ARGS", TPKCS11InitializeArgs(1, 4, 4).GetSize(), 24},
      {"CK_INFO", TPKCS11Info(1, 4, 4).GetSize(), 72},
      {"CK_SLOT_INFO", TPKCS11SlotInfo(1, 4, 4).GetSize(), 104},
      {"CK_TOKEN_INFO", TPKCS11TokenInfo(1, 4, 4).GetSize(), 160},
      {"CK_SESSION_INFO", TPKCS11SessionInfoRec(1, 4, 4).GetSize(), 16},
      {"CK_ATTRIBUTE", TPKCS11Attribute(1, 4, 4).GetSize(), 12},
      {"CK_MECHANISM", SB_CK_MECHANISM(1, 4, 4).GetSize(), 12},
      {"CK_MECHANISM_INFO", TPKCS11MechanismInfo(1, 4, 4).GetSize(), 12},
      {"CK_FUNCTION_LIST", TPKCS11FunctionList(1, 4, 4).GetSize(), 274},
  };
  for (const Case& c : cases) EXPECT_EQ(c.size, c.expected) << c.name;
}

TEST(DynStruct, PackedInfoReadsVersionAndFlagsFromTheirBytes) {
  ByteArray image(72, 0);
  image[0] = 2;
  image[1] = 20;
  // The flags follow the 2-byte version and the 32-byte manufacturer at offset 34. The bytes 78 56
  // 34 92 are little-endian for 0x92345678; widened as a signed number they would become
  // 0xFFFFFFFF92345678.
  image[34] = 0x78;
  image[35] = 0x56;
  image[36] = 0x34;
  image[37] = 0x92;  // high bit set: read unsigned
  TPKCS11Info info(1, 4, 4);
  info.Deserialize(image);
  EXPECT_EQ(info.cryptokiVersion.Major, 2);
  EXPECT_EQ(info.cryptokiVersion.Minor, 20);
  EXPECT_EQ(info.flags, 0x92345678u);
}

TEST(DynStruct, OddSizesAndMissingImages) {
  // A long size other than 4 or 8 writes nothing and reads 0.
  TPKCS11MechanismInfo odd(1, 4, 3);
  odd.ulMinKeySize = 5;
  EXPECT_TRUE(odd.Serialize().empty());
  // Reading a pointer of an unknown size raises.
  TPKCS11Attribute badPtr(1, 3, 4);
  ExpectError<ERadadeRadizavoError>([&] { badPtr.Deserialize(ByteArray(16, 0)); }, 0, "Unknown bitness");
  // Deserialize without an argument reads the record's own image, and a fresh record has none yet.
  TPKCS11SessionInfoRec none(8, 8, 8);
  ExpectError<ERadadeRadizavoError>([&] { none.Deserialize(); }, 0, "No internal data to deserialize");
  // A short image is an error, never a read past its end.
  TPKCS11SessionInfoRec shortRec(8, 8, 8);
  // Four 8-byte fields make 32 bytes, so 31 is one short.
  EXPECT_THROW(shortRec.Deserialize(ByteArray(31, 0)), EElPKCS11Error);
}

TEST(DynStruct, GetPointerHandsOutTheImageAndReadsBackWhatWasWritten) {
  TPKCS11SessionInfoRec rec(8, 8, 8);
  rec.state = 3;
  // GetPointer writes the current fields into the record's own image, so state is already 3 when
  // seen through the pointer.
  auto* p = static_cast<ck_session_info*>(rec.GetPointer());
  EXPECT_EQ(p->state, 3u);
  p->slot_id = 0x123456789Aul;
  p->device_error = ~0ul;
  // Needed to carry what was written through the pointer back into the fields.
  rec.Deserialize();
  EXPECT_EQ(rec.slotID, 0x123456789Aull);
  EXPECT_EQ(rec.ulDeviceError, CK_UNAVAILABLE_INFORMATION_VALUE);
}

TEST(DynStruct, ULongArrayReadsFullWidth) {
  // Three elements of 8 bytes. Data is the storage a module would fill, and the index operator
  // reads it back at full width; cut to 32 bits, the second value would come out as 5.
  TPKCS11ULongArray a(3, 8);
  auto* raw = static_cast<unsigned long*>(a.Data());
  raw[0] = 1;
  raw[1] = 0x100000005ul;
  raw[2] = ~0ul;
  EXPECT_EQ(a[0], 1u);
  EXPECT_EQ(a[1], 0x100000005ull);
  EXPECT_EQ(a[2], CK_UNAVAILABLE_INFORMATION_VALUE);
}

TEST(PKCS11Names, FunctionAndErrorNames) {
  EXPECT_EQ(GetPKCS11FunctionNameByCode(0), "C_Initialize");
  EXPECT_EQ(GetPKCS11FunctionNameByCode(18), "C_Login");
  EXPECT_EQ(GetPKCS11FunctionNameByCode(67), "C_WaitForSlotEvent");
  // The valid indexes run from 0 to 67, so 68 and -1 are the nearest ones outside on either side.
  EXPECT_EQ(GetPKCS11FunctionNameByCode(68), "UNKNOWN");
  EXPECT_EQ(GetPKCS11FunctionNameByCode(-1), "UNKNOWN");
  // Known codes give their name. Unknown ones below 0x80000000 give # and the decimal value, so
  // 0x200 becomes #512; from there up to 32 bits they give the offset from the vendor base, as
  // 0xCE534399 - 0x80000000 = 0x4E534399. A wider value goes back to the decimal form, since
  // 0x1000000A0 cut to 32 bits would pass for CKR_PIN_INCORRECT.
  struct {
    CK_ULONG_VALUE code;
    const char* name;
  } cases[] = {{0x191, "CKR_CRYPTOKI_ALREADY_INITIALIZED"},
               {0x4, "#4"},
               {0x80000001, "CKR_VAREDO11ZEROD_UNHANDLED_EXCEPTION"},
               {0x80000000, "CKR_VENDOR_DEFINED+0x0"},
               {0xCE534351, "CKR_NSS_CERTDB_FAILED"},
               {0xCE534399, "CKR_VENDOR_DEFINED+0x4E534399"},
               {0xFFFFFFFF, "CKR_VENDOR_DEFINED+0x7FFFFFFF"},
               {0x200, "#512"},
               {0xA0, "CKR_PIN_INCORRECT"},
               {0x1A1, "CKR_MUTEX_NOT_LOCKED"},
               {0x1000000A0ull, "#4294967456"}};  // a 64-bit value is not its low half
  for (const auto& c : cases) EXPECT_EQ(GetPKCS11ErrorNameByCode(c.code), c.name) << c.code;
}

TEST(PKCS11Names, CheckErrorRaisesWithNamesAndCode) {
  EXPECT_NO_THROW(PKCS11CheckError(18, 0));
  ExpectError<EElPKCS11Error>([&] { PKCS11CheckError(fiC_Login, 0xA0); }, 0xA0,
                              "PKCS#11 error CKR_PIN_INCORRECT in function C_Login");
}

TEST(PKCS11Names, TokenTextTrimsBlanksAndNuls) {
  // The text is cut at the first NUL and then stripped of trailing blanks: 'A', blank, NUL, 'B',
  // blank is cut to 'A' and a blank, then to 'A'. The cut must come before decoding too, as the
  // 0xFF bytes after a NUL are not valid UTF-8.
  struct {
    ByteArray in;
    UString out;
  } cases[] = {
      {ByteArray(64, ' '), u""},
      {ByteArray{'R', 'e', 'a', 'd', 'e', 'r', ' ', ' '}, u"Reader"},
      {ByteArray{'A', ' ', 'B', 0, 0}, u"A B"},
      {ByteArray{'A', ' ', 0, ' ', 0}, u"A"},
      {ByteArray{0xC3, 0xB6, 'z', ' '}, u"\u00f6z"},
      {ByteArray{}, u""},
      // A NUL ends the text; what a module leaves behind it is not shown.
      {ByteArray{'E', 'v', 'i', 'l', 0, 0xFF, 0xFF, 'X', ' '}, u"Evil"},
      {ByteArray{'A', ' ', 0, 'B', ' '}, u"A"},
      {ByteArray{0, 'h', 'i', 'd'}, u""},
  };
  for (const auto& c : cases) EXPECT_EQ(GetPKCS11String(c.in), c.out);
}

// An attribute template's image is the C array of CK_ATTRIBUTE a module reads: each record points
// at its value, a CK_ULONG value at the host's width and a CK_BBOOL as one byte.
TEST(DynStruct, AttributeTemplateImageIsTheArrayAModuleReads) {
  TElPKCS11AttributeList list;
  list.AddULong(CKA_CLASS, CKO_PUBLIC_KEY);
  list.AddBool(CKA_TOKEN, true);
  list.Add(CKA_LABEL, ByteArray{'k', 'e', 'y'});
  // Set replaces the value of an attribute already listed, so CKA_TOKEN keeps index 1 and the
  // count stays 3.
  list.Set(CKA_TOKEN, ByteArray{0});
  EXPECT_EQ(list.Count(), 3);
  EXPECT_EQ(list.IndexOf(CKA_LABEL), 2);
  TElPKCS11AttributeList::TImage image =
      list.Serialize(HostStructAlignment(), HostPointerSize(), HostLongIntSize());
  ASSERT_EQ(image.Count(), 3u);
  // The cast holds because the image was made with the host's own alignment and sizes.
  const auto* records = static_cast<const ck_attribute*>(image.Data());
  EXPECT_EQ(records[0].type, CKA_CLASS);
  ASSERT_EQ(records[0].value_len, sizeof(unsigned long));
  EXPECT_EQ(*static_cast<const unsigned long*>(records[0].value), CKO_PUBLIC_KEY);
  EXPECT_EQ(records[1].type, CKA_TOKEN);
  ASSERT_EQ(records[1].value_len, 1u);
  EXPECT_EQ(*static_cast<const unsigned char*>(records[1].value), 0);
  EXPECT_EQ(records[2].type, CKA_LABEL);
  // The value has no terminating NUL, so its length has to be passed along.
  EXPECT_EQ(std::string(static_cast<const char*>(records[2].value), records[2].value_len), "key");
  // The image keeps its own copies: the list may change or go.
  list.Clear();
  EXPECT_EQ(std::string(static_cast<const char*>(records[2].value), records[2].value_len), "key");
}

}  // namespace
}  // namespace selvaro
