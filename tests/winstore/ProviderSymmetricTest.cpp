// Ciphers, MACs and key unwrapping in the store provider's CSPs, judged by openssl: AES-CBC
// encryption and decryption in uneven pieces, a damaged padding refused, HMAC-SHA256, the SSL3
// pair of MD5 and SHA-1, and a session key wrapped by openssl for a store certificate, unwrapped
// by its key and used to decrypt what openssl encrypted.
#include <gtest/gtest.h>

#include <string>

#include "security/asn1/SBASN1.h"
#include "security/asn1/SBRDN.h"
#include "security/base/SBConstants.h"
#include "security/crypto/SBCryptoProvUtils.h"
#include "security/crypto/SBPublicKeyCrypto.h"
#include "tests/support/TestErrors.h"
#include "tests/winstore/WinStoreTestSupport.h"

namespace selvaro::testing {
namespace {

// Drives the store provider's symmetric, MAC and key unwrapping calls and compares the results
// with what the openssl command line makes of the same bytes. The fixture switches on the options
// these operations need in the shared provider and puts the saved ones back afterwards. Run
// carries a key through init, updates and final for either direction, and OpensslEnc supplies the
// reference ciphertext under the fixed key and IV. The unwrapping test joins both: openssl wraps
// and encrypts, and the provider unwraps and decrypts.
constexpr int32_t kAES128 = 0x7005;
const char kKeyHex[] = "000102030405060708090A0B0C0D0E0F";
const char kIVHex[] = "F0E0D0C0B0A090807060504030201000";

class ProviderSymmetric : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    TElWin32CryptoProviderOptions& o = Win32CryptoProvider()->Win32Options();
    // The options belong to a provider shared with other tests, so they are copied before the
    // change; TearDown assigns the copy back, otherwise hashing and symmetric ciphers would stay
    // on for later tests.
    FSaved.Assign(o);
    o.UseForSymmetricKeyOperations = o.UseForHashingOperations = true;
  }
  void TearDown() override {
    Win32CryptoProvider()->Win32Options().Assign(FSaved);
    StoreFixture::TearDown();
  }

  // The cipher run over `input` in pieces of `piece` bytes, with the final call's output appended.
  ByteArray Run(bool encrypt, TElCustomCryptoKey* key, const ByteArray& input, size_t piece) {
    TElWin32CryptoProvider* p = Win32CryptoProvider();
    auto context = encrypt ? p->EncryptInit(kAES128, 0, key) : p->DecryptInit(kAES128, 0, key);
    ByteArray out;
    // The piece size must not be zero, or the loop would never advance. The last piece is whatever
    // remains: 47 bytes in pieces of 10 go in as 10, 10, 10, 10 and 7.
    for (size_t at = 0; at < input.size(); at += piece) {
      const int32_t n = static_cast<int32_t>(std::min(piece, input.size() - at));
      int32_t size = 0;
      // Each piece is passed twice: with a null output the call only reports the room needed in
      // size, then the second call writes. That call sets size again, and only that many bytes of
      // the chunk are kept.
      encrypt ? p->EncryptUpdate(context.get(), input.data() + at, n, nullptr, size)
              : p->DecryptUpdate(context.get(), input.data() + at, n, nullptr, size);
      ByteArray chunk(static_cast<size_t>(size));
      encrypt ? p->EncryptUpdate(context.get(), input.data() + at, n, chunk.data(), size)
              : p->DecryptUpdate(context.get(), input.data() + at, n, chunk.data(), size);
      out.insert(out.end(), chunk.begin(), chunk.begin() + size);
    }
    int32_t size = 0;
    encrypt ? p->EncryptFinal(context.get(), nullptr, size) : p->DecryptFinal(context.get(), nullptr, size);
    ByteArray last(static_cast<size_t>(size));
    auto finish = [&] {
      encrypt ? p->EncryptFinal(context.get(), last.data(), size) : p->DecryptFinal(context.get(), last.data(), size);
    };
    // The final call may throw, as it does for bad padding. The context is released on that path
    // too, and the exception is rethrown unchanged so that the caller can check its type, code and
    // message.
    try {
      finish();
    } catch (...) {
      p->ReleaseCryptoContext(context);
      throw;
    }
    out.insert(out.end(), last.begin(), last.begin() + size);
    p->ReleaseCryptoContext(context);
    return out;
  }
  // Encrypts with openssl's default padding under kKeyHex and kIVHex. The output name is fixed, so
  // a second call overwrites the first result: read the file before calling again.
  std::string OpensslEnc(const std::string& plainFile) {
    const std::string out = FDir.File("openssl.enc");
    EXPECT_EQ(ShellStatus(std::string("openssl enc -aes-128-cbc -K ") + kKeyHex + " -iv " + kIVHex + " -in " + plainFile +
                          " -out " + out),
              0);
    return out;
  }

  TElWin32CryptoProviderOptions FSaved;
};

TEST_F(ProviderSymmetric, AesCbcAgreesWithOpensslInEveryPiece) {
  TElWin32CryptoProvider* p = Win32CryptoProvider();
  auto key = p->CreateKey(kAES128, 0);
  key->SetValue(FromHex(kKeyHex));
  key->SetIV(FromHex(kIVHex));
  // The lengths sit around the 16-byte block. Padding always adds 1 to 16 bytes, so 0, 15, 16 and
  // 47 bytes encrypt to 16, 16, 32 and 48.
  for (size_t length : {size_t{0}, size_t{15}, size_t{16}, size_t{47}}) {
    ByteArray plain(length);
    for (size_t i = 0; i < length; ++i) plain[i] = static_cast<uint8_t>(i * 7 + 3);
    const std::string plainFile = FDir.Write("plain.bin", plain);
    const ByteArray expected = ReadFileBytes(OpensslEnc(plainFile));
    for (size_t piece : {size_t{1}, size_t{10}, size_t{16}, size_t{64}}) {
      SCOPED_TRACE(std::to_string(length) + " bytes in pieces of " + std::to_string(piece));
      // One key object serves all 32 runs, so each init has to start again from the key's IV;
      // chaining state left over from an earlier run would spoil the comparison.
      EXPECT_EQ(ToHex(Run(true, key.get(), plain, piece)), ToHex(expected));
      EXPECT_EQ(ToHex(Run(false, key.get(), expected, piece)), ToHex(plain));
    }
  }
  // The last block decrypted with another key: its padding is no PKCS#5 padding.
  const std::string plainFile = FDir.Write("plain.bin", "sixteen byte txt");
  const ByteArray cipher = ReadFileBytes(OpensslEnc(plainFile));
  auto other = p->CreateKey(kAES128, 0);
  // A fixed key keeps the outcome repeatable. With a random one, the garbled last block would now
  // and then end in valid padding by chance, and no error would come.
  other->SetValue(FromHex("FFEEDDCCBBAA99887766554433221100"));
  other->SetIV(FromHex(kIVHex));
  ExpectError<EElWin32CryptoProviderError>([&] { Run(false, other.get(), cipher, 16); }, 88078,
                                          "Invalid symmetric cipher padding");
  p->ReleaseKey(other);
  p->ReleaseKey(key);
}

TEST_F(ProviderSymmetric, HmacAndTheSsl3PairAreOpensslsDigests) {
  TElWin32CryptoProvider* p = Win32CryptoProvider();
  const std::string text = "the data of a MAC, longer than one block of SHA-256's sixty-four bytes....";
  const std::string file = FDir.Write("data.txt", text);
  auto macKey = p->CreateKey(SB_ALGORITHM_MAC_HMACSHA256, 0);
  macKey->SetValue(BytesOf("a MAC key"));
  auto context = p->HashInit(SB_ALGORITHM_MAC_HMACSHA256, macKey.get());
  // The 74 bytes go in as 10 and then 64, so the second update starts inside a hash block and runs
  // past its end.
  p->HashUpdate(context.get(), text.data(), 10);
  p->HashUpdate(context.get(), text.data() + 10, static_cast<int32_t>(text.size() - 10));
  const ByteArray mac = p->HashFinal(context.get());
  p->ReleaseCryptoContext(context);
  // od and tr reduce the binary MAC to one unbroken string of lowercase hex, which is why the
  // result is compared through ToLowerHex.
  const std::string expected = ShellOutput("openssl dgst -sha256 -mac HMAC -macopt key:'a MAC key' -binary " + file + " | od -An -tx1 | tr -d ' \\n'");
  EXPECT_EQ(ToLowerHex(mac), expected);
  p->ReleaseKey(macKey);

  // This digest takes no key. Its result is the two digests end to end, MD5 first, so the expected
  // hex strings are joined in the same order.
  auto ssl3 = p->HashInit(SB_ALGORITHM_DGST_SSL3, nullptr);
  p->HashUpdate(ssl3.get(), text.data(), static_cast<int32_t>(text.size()));
  const ByteArray pair = p->HashFinal(ssl3.get());
  p->ReleaseCryptoContext(ssl3);
  EXPECT_EQ(ToHex(pair), OpensslDigestHex("md5", file) + OpensslDigestHex("sha1", file)) << "16 bytes of MD5, 20 of SHA-1";
}

// A session key wrapped by openssl with the CSP certificate's public key (PKCS#1 v1.5), unwrapped
// by the certificate's key exchange key, decrypts what openssl encrypted under it.
TEST_F(ProviderSymmetric, AKeyWrappedByOpensslUnwrapsAndDecrypts) {
  TElX509Certificate* cert = Certificate("csp");
  ASSERT_NE(cert, nullptr);
  const std::string pub = FDir.File("csp.pub"), keyFile = FDir.Write("session.key", FromHex(kKeyHex)),
                    wrapped = FDir.File("session.wrapped");
  ASSERT_EQ(ShellStatus("openssl x509 -in " + FStore + "/csp.cert.pem -pubkey -noout -out " + pub), 0);
  ASSERT_EQ(ShellStatus("openssl pkeyutl -encrypt -pubin -inkey " + pub + " -in " + keyFile + " -out " + wrapped), 0);
  const ByteArray encrypted = ReadFileBytes(wrapped);
  // The IV travels as the cipher's algorithm parameters, a DER OCTET STRING: a tag byte, a length
  // byte and the 16 bytes of the IV. No SetIV follows on the unwrapped key, so decrypting the
  // first block correctly depends on DecryptKey taking the IV from here.
  const ByteArray ivParams = WriteOctetString(FromHex(kIVHex));
  TElWin32CryptoProvider* p = Win32CryptoProvider();
  std::unique_ptr<TElCustomCryptoKey> session =
      p->DecryptKey(encrypted.data(), static_cast<int32_t>(encrypted.size()), SB_OID_AES128_CBC, ivParams,
                    cert->GetKeyMaterial()->CryptoKey(), SB_OID_RSAENCRYPTION, {});
  ASSERT_NE(session, nullptr);
  const std::string plainFile = FDir.Write("plain.txt", "what the session key protects, over two blocks");
  const ByteArray cipher = ReadFileBytes(OpensslEnc(plainFile));
  EXPECT_EQ(TextOf(Run(false, session.get(), cipher, 10)), "what the session key protects, over two blocks");
  p->ReleaseKey(session);
  // A damaged wrapped key unwraps to nothing.
  ByteArray damaged = encrypted;
  // One flipped bit makes the RSA decryption yield an unrelated block. The failure is expected as
  // an exception, not as a null key.
  damaged[5] ^= 0x10;
  ExpectError<ERadadeRadizavoError>(
      [&] {
        p->DecryptKey(damaged.data(), static_cast<int32_t>(damaged.size()), SB_OID_AES128_CBC, ivParams,
                      cert->GetKeyMaterial()->CryptoKey(), SB_OID_RSAENCRYPTION, {});
      },
      0, "Key decryption failed");
}

}  // namespace
}  // namespace selvaro::testing
