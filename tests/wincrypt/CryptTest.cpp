// Encryption and key import paths of the stand-in against openssl: CSP data is little-endian,
// key storage data big-endian.
#include <algorithm>

#include "tests/wincrypt/WinCryptTestSupport.h"

namespace selvaro::testing {
namespace {

class Crypt : public WinCryptTest {};

TEST_F(Crypt, CspEncryptionBothWaysWithOpenssl) {
  ProvInfo info;
  ASSERT_NO_FATAL_FAILURE(ImportKey("rsa2048", "enc", false, info));
  HeldProv prov;
  ASSERT_TRUE(CryptAcquireContextW(prov.put(), info.container.c_str(), nullptr, info.type, 0));
  HeldKey key, copy;
  ASSERT_TRUE(CryptGetUserKey(prov, AT_KEYEXCHANGE, key.put()));
  ASSERT_TRUE(CryptDuplicateKey(key, nullptr, 0, copy.put()));
  ASSERT_TRUE(CryptDestroyKey(key.release()));  // the duplicate lives on

  // openssl encrypts; the CSP decrypts the reversed block.
  std::string plain = FDir.Write("plain.bin", BytesOf("session key bytes"));
  std::string enc = (FDir.Path() / "enc.bin").string();
  ASSERT_EQ(ShellStatus("openssl pkeyutl -encrypt -pubin -inkey " + PublicPem("rsa2048") + " -in " + plain + " -out " + enc), 0);
  ByteArray block = ReadFileBytes(enc);
  std::reverse(block.begin(), block.end());
  DWORD len = static_cast<DWORD>(block.size());
  ASSERT_TRUE(CryptDecrypt(copy, 0, 1, 0, block.data(), &len)) << std::hex << GetLastError();
  EXPECT_EQ(std::string(block.begin(), block.begin() + len), "session key bytes");

  // The CSP encrypts (OAEP); openssl decrypts the reversed block.
  ByteArray data = BytesOf("another secret");
  DWORD size = static_cast<DWORD>(data.size());
  ASSERT_TRUE(CryptEncrypt(copy, 0, 1, CRYPT_OAEP, nullptr, &size, 0));
  EXPECT_EQ(size, 256u);
  ByteArray buffer(256);
  std::copy(data.begin(), data.end(), buffer.begin());
  DWORD dataLen = static_cast<DWORD>(data.size());
  EXPECT_FALSE(CryptEncrypt(copy, 0, 1, CRYPT_OAEP, buffer.data(), &dataLen, 100));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  dataLen = static_cast<DWORD>(data.size());
  ASSERT_TRUE(CryptEncrypt(copy, 0, 1, CRYPT_OAEP, buffer.data(), &dataLen, 256));
  std::reverse(buffer.begin(), buffer.end());
  std::string ours = FDir.Write("ours.bin", buffer), out = (FDir.Path() / "out.bin").string();
  ASSERT_EQ(ShellStatus("openssl pkeyutl -decrypt -inkey " + RsaKeyFixture("rsa2048") +
                   " -pkeyopt rsa_padding_mode:oaep -in " + ours + " -out " + out),
            0);
  EXPECT_EQ(ReadFileBytes(out), data);
  // A damaged block is refused.
  ByteArray bad(256, 0x42);
  len = 256;
  EXPECT_FALSE(CryptDecrypt(copy, 0, 1, 0, bad.data(), &len));
  EXPECT_EQ(GetLastError(), NTE_BAD_DATA);
  // Symmetric keys have no stand-in.
  HeldHash hash;
  HeldKey derived;
  ASSERT_TRUE(CryptCreateHash(prov, CALG_SHA1, 0, 0, hash.put()));
  EXPECT_FALSE(CryptDeriveKey(prov, 0x6610, hash, 0, derived.put()));
  EXPECT_EQ(GetLastError(), NTE_BAD_ALGID);
}

// A public key imported from a key storage blob built of the modulus verifies the store key's
// signature; a flipped bit fails.
TEST_F(Crypt, KeyStorageImportVerifies) {
  ProvInfo info;
  ASSERT_NO_FATAL_FAILURE(ImportKey("rsa1024", "kspimp", true, info));
  HeldNCrypt prov, priv, pub;
  ASSERT_EQ(NCryptOpenStorageProvider(prov.put(), nullptr, 0), 0);
  ASSERT_EQ(NCryptOpenKey(prov, priv.put(), info.container.c_str(), 0, 0), 0);
  ByteArray digest(20, 9), sig(128);
  DWORD size = 0;
  BCRYPT_PKCS1_PADDING_INFO padding{u"SHA1"};
  ASSERT_EQ(NCryptSignHash(priv, &padding, digest.data(), 20, sig.data(), 128, &size, BCRYPT_PAD_PKCS1), 0);

  // The RSAPUBLICBLOB: header, exponent and modulus big-endian, from openssl's reading of the key.
  std::string text = ShellOutput("openssl rsa -in " + RsaKeyFixture("rsa1024") + " -noout -modulus");
  std::string hex = text.substr(text.find('=') + 1, 256);
  ByteArray modulus;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) modulus.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  ASSERT_EQ(modulus.size(), 128u);
  BCRYPT_RSAKEY_BLOB head{0x31415352u, 1024, 3, 128, 0, 0};
  const ByteArray exponent = {1, 0, 1};
  ByteArray blob(sizeof head + exponent.size() + modulus.size());
  std::memcpy(blob.data(), &head, sizeof head);
  std::memcpy(blob.data() + sizeof head, exponent.data(), exponent.size());
  std::memcpy(blob.data() + sizeof head + exponent.size(), modulus.data(), modulus.size());
  ASSERT_EQ(NCryptImportKey(prov, 0, u"RSAPUBLICBLOB", nullptr, pub.put(), blob.data(), static_cast<DWORD>(blob.size()), 0), 0);
  EXPECT_EQ(NCryptVerifySignature(pub, &padding, digest.data(), 20, sig.data(), size, BCRYPT_PAD_PKCS1), 0);
  sig[5] ^= 1;
  EXPECT_EQ(static_cast<DWORD>(NCryptVerifySignature(pub, &padding, digest.data(), 20, sig.data(), size, BCRYPT_PAD_PKCS1)),
            NTE_BAD_SIGNATURE);
  // An imported public key cannot sign, and a truncated blob is refused.
  EXPECT_EQ(static_cast<DWORD>(NCryptSignHash(pub, &padding, digest.data(), 20, sig.data(), 128, &size, BCRYPT_PAD_PKCS1)),
            NTE_NO_KEY);
  HeldNCrypt none;
  EXPECT_EQ(static_cast<DWORD>(NCryptImportKey(prov, 0, u"RSAPUBLICBLOB", nullptr, none.put(), blob.data(), 100, 0)),
            NTE_BAD_DATA);
}

// A memory store takes a copy of a system store's certificate with its properties.
TEST_F(Crypt, MemoryStoreCopiesContextsWithProperties) {
  ASSERT_NO_FATAL_FAILURE(Import("rsa1024", "mem", false));
  ProvInfo info;
  HeldCert cert = FirstInMy(info);
  ASSERT_NE(cert.get(), nullptr);
  HeldStore memory(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
  ASSERT_NE(memory.get(), nullptr);
  HeldCert copy;
  ASSERT_TRUE(CertAddCertificateContextToStore(memory, cert, CERT_STORE_ADD_NEW, copy.put()));
  ProvInfo copied;
  ASSERT_TRUE(ReadProvInfo(copy, copied));
  EXPECT_EQ(copied.container, info.container);
  EXPECT_EQ(copied.provider, info.provider);
  // Deleting from the memory store leaves the system store alone.
  ASSERT_TRUE(CertDeleteCertificateFromStore(copy.release()));
  EXPECT_EQ(CertEnumCertificatesInStore(memory, nullptr), nullptr);
  ProvInfo still;
  ASSERT_NE(FirstInMy(still).get(), nullptr);
  EXPECT_EQ(still.container, info.container);
}

}  // namespace
}  // namespace selvaro::testing
