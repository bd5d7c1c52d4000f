// Signatures of store keys: a CSP's little-endian output reversed, a key storage provider's
// big-endian output, and openssl's PKCS#1 v1.5 signature over the same digest must be one value.
#include "tests/wincrypt/WinCryptTestSupport.h"
#include "tests/wincrypt/WinCryptFaults.h"

namespace selvaro::testing {
namespace {

// One digest algorithm under the names its users take: an ALG_ID for CryptoAPI hashes, a UTF-16
// name for CNG padding information and a lower-case name for the openssl command line. The size is
// the digest length in bytes and must be the algorithm's real output length, since signing refuses
// a value of another length.
struct HashCase {
  ALG_ID alg;
  const char16_t* cngName;
  const char* opensslName;
  size_t size;
};
// The order of the rows matters: VerifyContextChecksSignaturesWithAnOpensslBlob takes kHashes[1]
// as SHA-256 and pairs it with a 32-byte digest, so a row put in front of it breaks that test.
constexpr HashCase kHashes[] = {
    {CALG_SHA1, u"SHA1", "sha1", 20},
    {CALG_SHA_256, u"SHA256", "sha256", 32},
    {CALG_SHA_384, u"SHA384", "sha384", 48},
    {CALG_SHA_512, u"SHA512", "sha512", 64},
};

// The parameter is the name of an RSA key fixture. It goes both to the import and to openssl, so
// all three signers hold the same private key.
class StoreSigning : public WinCryptTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(StoreSigning, CspAndKspAgreeWithOpenssl) {
  const std::string keyName = GetParam();
  // A fatal assertion inside a helper only returns from that helper; the wrapper makes the test
  // itself stop, so nothing below runs on a key that was not imported.
  ASSERT_NO_FATAL_FAILURE(Import(keyName, "csp-" + keyName, false));
  ASSERT_NO_FATAL_FAILURE(Import(keyName, "ksp-" + keyName, true));
  HeldStore store(CertOpenSystemStoreW(0, u"MY"));
  ASSERT_NE(store.get(), nullptr);
  ProvInfo csp, ksp;
  const std::vector<HeldCert> certs = CertificatesIn(store);
  // The store's order is not relied on. A record with provider type 0 belongs to a key storage
  // provider, any other type to a CSP, and each is filed accordingly.
  for (const HeldCert& c : certs) {
    ProvInfo info;
    ASSERT_TRUE(ReadProvInfo(c, info));
    (info.type == 0 ? ksp : csp) = info;
  }
  ASSERT_EQ(certs.size(), 2u);
  EXPECT_EQ(csp.type, PROV_RSA_AES);
  EXPECT_EQ(csp.keySpec, AT_KEYEXCHANGE);

  for (const HashCase& h : kHashes) {
    SCOPED_TRACE(h.opensslName);
    ByteArray digest(h.size);
    // The signers take a ready digest, so any bytes of the right length will do. These vary with
    // the position, which makes a wrong byte order or offset visible. For SHA-1 they run 20, 57,
    // 94 and so on, and wrap at i = 7, where 279 becomes 23.
    for (size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<uint8_t>(i * 37 + h.size);
    std::string in = FDir.Write("digest.bin", digest);
    std::string out = (FDir.Path() / "sig.bin").string();
    // With a digest option, pkeyutl treats the input as a finished hash, wraps it in the
    // DigestInfo for that name and applies PKCS#1 v1.5 padding, its default for RSA.
    ASSERT_EQ(ShellStatus("openssl pkeyutl -sign -inkey " + RsaKeyFixture(keyName) + " -pkeyopt digest:" + h.opensslName +
                     " -in " + in + " -out " + out),
              0);
    ByteArray expected = ReadFileBytes(out);
    // An empty file would compare equal to an empty signature, so it must be ruled out before the
    // comparisons.
    ASSERT_FALSE(expected.empty());
    // PKCS#1 v1.5 has no random part, so equal keys and digests must give equal bytes.
    // SignWithRecord returns the most significant byte first for both kinds of record, which is
    // openssl's order.
    EXPECT_EQ(ToHex(SignWithRecord(csp, h.alg, h.cngName, digest)), ToHex(expected));
    EXPECT_EQ(ToHex(SignWithRecord(ksp, h.alg, h.cngName, digest)), ToHex(expected));
  }
}

// The signatures are 128, 256 and 512 bytes long. Even the smallest key has room for SHA-512: a
// 19-byte DigestInfo prefix, 64 bytes of digest and at least 11 of padding make 94.
INSTANTIATE_TEST_SUITE_P(KeySizes, StoreSigning, ::testing::Values("rsa1024", "rsa2048", "rsa4096"));

class CspRules : public WinCryptTest {};

// A type-1 context cannot make SHA-2 hashes; the type-24 context on the same container can, and
// signs with the same key.
TEST_F(CspRules, Sha2NeedsTheAesProviderOnTheSameContainer) {
  ProvInfo info;
  ASSERT_NO_FATAL_FAILURE(ImportKey("rsa2048", "alice", false, info));

  HeldProv full, aes;
  ASSERT_TRUE(CryptAcquireContextW(full.put(), info.container.c_str(), u"Microsoft Base Cryptographic Provider v1.0",
                                   PROV_RSA_FULL, 0));
  // With no provider name the type alone selects the provider, here on the container that the
  // type-1 context has already opened.
  ASSERT_TRUE(CryptAcquireContextW(aes.put(), info.container.c_str(), nullptr, PROV_RSA_AES, 0));
  HeldHash hash;
  for (ALG_ID alg : {CALG_SHA_256, CALG_SHA_384, CALG_SHA_512}) {
    EXPECT_FALSE(CryptCreateHash(full, alg, 0, 0, hash.put()));
    EXPECT_EQ(GetLastError(), NTE_BAD_ALGID);
    ASSERT_TRUE(CryptCreateHash(aes, alg, 0, 0, hash.put()));
  }
  // SHA-1 on the type-1 context signs with the container's key: openssl verifies it.
  ASSERT_TRUE(CryptCreateHash(full, CALG_SHA1, 0, 0, hash.put()));
  ASSERT_TRUE(CryptHashData(hash, reinterpret_cast<const BYTE*>("abc"), 3, 0));
  // The size goes in as the room available and comes back as the signature's length, 256 bytes for
  // this key, so 512 is only an upper bound and the buffer is cut afterwards.
  DWORD size = 512;
  ByteArray sig(size);
  ASSERT_TRUE(CryptSignHashW(hash, AT_KEYEXCHANGE, nullptr, 0, sig.data(), &size));
  sig.resize(size);
  std::reverse(sig.begin(), sig.end());
  std::string sigFile = FDir.Write("abc.sig", sig);
  std::string msg = FDir.Write("abc.txt", BytesOf("abc"));
  // openssl gets the message rather than a digest and hashes it itself, so this also checks that
  // CryptHashData produced the right SHA-1 value.
  EXPECT_EQ(ShellStatus("openssl dgst -sha1 -verify " + PublicPem("rsa2048") + " -signature " + sigFile + " " + msg + " >/dev/null"),
            0);
}

TEST_F(CspRules, ErrorsOfContainersKeysAndFlags) {
  ProvInfo info;
  ASSERT_NO_FATAL_FAILURE(ImportKey("rsa1024", "bob", false, info));

  HeldProv prov;
  EXPECT_FALSE(CryptAcquireContextW(prov.put(), u"no such container", nullptr, PROV_RSA_AES, 0));
  EXPECT_EQ(GetLastError(), NTE_BAD_KEYSET);
  // The record flag that asks the store to keep a key context is no acquisition flag.
  EXPECT_FALSE(CryptAcquireContextW(prov.put(), info.container.c_str(), nullptr, PROV_RSA_AES, CERT_SET_KEY_CONTEXT_PROP_ID));
  EXPECT_EQ(GetLastError(), NTE_BAD_FLAGS);
  // The name belongs to a provider of type PROV_RSA_FULL, so asking for it with PROV_RSA_AES is a
  // contradiction and is refused even though the container exists.
  EXPECT_FALSE(CryptAcquireContextW(prov.put(), info.container.c_str(), u"Microsoft Base Cryptographic Provider v1.0",
                                    PROV_RSA_AES, 0));
  EXPECT_EQ(GetLastError(), NTE_PROV_TYPE_NO_MATCH);
  // Asking for a new key set under a name already in use must fail and not replace the key that is
  // there.
  EXPECT_FALSE(CryptAcquireContextW(prov.put(), info.container.c_str(), nullptr, PROV_RSA_AES, CRYPT_NEWKEYSET));
  EXPECT_EQ(GetLastError(), NTE_EXISTS);

  ASSERT_TRUE(CryptAcquireContextW(prov.put(), info.container.c_str(), nullptr, PROV_RSA_AES, CRYPT_SILENT));
  HeldKey key;
  // The container holds only a key exchange key. The missing signature key is reported as such,
  // without falling back to the other one.
  EXPECT_FALSE(CryptGetUserKey(prov, AT_SIGNATURE, key.put()));
  EXPECT_EQ(GetLastError(), NTE_NO_KEY);
  ASSERT_TRUE(CryptGetUserKey(prov, AT_KEYEXCHANGE, key.put()));
  DWORD bits = 0, len = sizeof bits;
  ASSERT_TRUE(CryptGetKeyParam(key, KP_KEYLEN, reinterpret_cast<BYTE*>(&bits), &len, 0));
  EXPECT_EQ(bits, 1024u);
  // Imported keys are not exportable; the public part is.
  DWORD blobSize = 0;
  // Even a size query, with no buffer, is refused for the private key.
  EXPECT_FALSE(CryptExportKey(key, 0, PRIVATEKEYBLOB, 0, nullptr, &blobSize));
  EXPECT_EQ(GetLastError(), NTE_BAD_KEY_STATE);
  ASSERT_TRUE(CryptExportKey(key, 0, PUBLICKEYBLOB, 0, nullptr, &blobSize));
  // A public blob is an 8-byte header, 12 bytes of RSA parameters and the modulus: 1024 / 8 = 128
  // bytes here, 148 in all.
  EXPECT_EQ(blobSize, 20u + 128u);
  // One byte too few, 147, must fail and still write back the full 148, so that a caller can
  // allocate and try again.
  DWORD small = blobSize - 1;
  ByteArray blob(blobSize);
  EXPECT_FALSE(CryptExportKey(key, 0, PUBLICKEYBLOB, 0, blob.data(), &small));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  EXPECT_EQ(small, blobSize);
  // A size query and a short buffer of CryptSignHashW.
  HeldHash hash;
  ASSERT_TRUE(CryptCreateHash(prov, CALG_SHA1, 0, 0, hash.put()));
  DWORD sigSize = 10;
  BYTE tiny[10];
  EXPECT_FALSE(CryptSignHashW(hash, AT_KEYEXCHANGE, nullptr, 0, tiny, &sigSize));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  EXPECT_EQ(sigSize, 128u);
  // The hash and the key go before the context they were made from, so the steps below deal with
  // nothing but the context's own references.
  hash.reset();
  key.reset();
  // A context shared by reference lives until its last release.
  ASSERT_TRUE(CryptContextAddRef(prov, nullptr, 0));
  // The acquisition and CryptContextAddRef make two references. This release drops the first, and
  // the context must still be able to create a hash.
  ASSERT_TRUE(CryptReleaseContext(prov, 0));
  HeldHash stillThere;
  EXPECT_TRUE(CryptCreateHash(prov, CALG_SHA1, 0, 0, stillThere.put()));
  stillThere.reset();
  // Taking the handle out of its holder leaves the last reference to the explicit call below.
  // Otherwise the holder would release the same handle again at the end of the test.
  const HCRYPTPROV released = prov.release();
  ASSERT_TRUE(CryptReleaseContext(released, 0));
  EXPECT_FALSE(CryptReleaseContext(released, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(CspRules, EnumeratedAlgorithmsFollowTheProviderType) {
  // Collects the algorithm identifiers a provider type lists. If the size query fails the list
  // comes back empty, and the checks for SHA-1 and the others below then fail.
  auto algorithms = [](DWORD type) {
    HeldProv prov;
    EXPECT_TRUE(CryptAcquireContextW(prov.put(), nullptr, nullptr, type, CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET));
    std::vector<ALG_ID> algs;
    DWORD size = 0;
    if (!CryptGetProvParam(prov, PP_ENUMALGS, nullptr, &size, CRYPT_FIRST)) return algs;
    EXPECT_EQ(size, sizeof(PROV_ENUMALGS));
    PROV_ENUMALGS record;
    // CRYPT_FIRST starts the enumeration and zero continues it, so the flag may be set in the
    // first round only. The size is both input and output and is therefore set anew each time.
    for (DWORD flags = CRYPT_FIRST;; flags = 0) {
      size = sizeof record;
      if (!CryptGetProvParam(prov, PP_ENUMALGS, reinterpret_cast<BYTE*>(&record), &size, flags)) break;
      // The name length counts the terminating null.
      EXPECT_EQ(record.dwNameLen, std::strlen(record.szName) + 1);
      algs.push_back(record.aiAlgid);
    }
    // The loop stops at any failure; this makes sure it was the regular end of the list and not
    // some other error.
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
    return algs;
  };
  auto has = [](const std::vector<ALG_ID>& v, ALG_ID a) { return std::find(v.begin(), v.end(), a) != v.end(); };
  auto full = algorithms(PROV_RSA_FULL), aes = algorithms(PROV_RSA_AES);
  for (ALG_ID a : {CALG_SHA1, CALG_MD5, CALG_RSA_SIGN, CALG_RSA_KEYX}) {
    EXPECT_TRUE(has(full, a)) << a;
    EXPECT_TRUE(has(aes, a)) << a;
  }
  for (ALG_ID a : {CALG_SHA_256, CALG_SHA_384, CALG_SHA_512}) {
    EXPECT_FALSE(has(full, a)) << a;
    EXPECT_TRUE(has(aes, a)) << a;
  }
}

// A public key imported from openssl's PUBLICKEYBLOB into a verify-only context checks the
// store key's signature, and refuses one with a flipped bit.
TEST_F(CspRules, VerifyContextChecksSignaturesWithAnOpensslBlob) {
  ProvInfo info;
  ASSERT_NO_FATAL_FAILURE(ImportKey("rsa2048", "carol", false, info));
  ByteArray digest(32, 0x5A);
  ByteArray sig = SignWithRecord(info, kHashes[1].alg, kHashes[1].cngName, digest);
  std::reverse(sig.begin(), sig.end());  // back to the order CryptVerifySignatureW takes

  std::string blobFile = (FDir.Path() / "pub.blob").string();
  ASSERT_EQ(ShellStatus("openssl rsa -in " + RsaKeyFixture("rsa2048") + " -pubout -outform MSBLOB -out " + blobFile +
                   " 2>/dev/null"),
            0);
  ByteArray blob = ReadFileBytes(blobFile);
  HeldProv verify;
  ASSERT_TRUE(CryptAcquireContextW(verify.put(), nullptr, nullptr, PROV_RSA_AES, 0xF0000008u));
  HeldKey pub;
  ASSERT_TRUE(CryptImportKey(verify, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, pub.put()));
  HeldHash hash;
  ASSERT_TRUE(CryptCreateHash(verify, CALG_SHA_256, 0, 0, hash.put()));
  // The call takes no length: the hash object's algorithm fixes it, so the buffer must hold at
  // least the 32 bytes of a SHA-256 value.
  ASSERT_TRUE(CryptSetHashParam(hash, HP_HASHVAL, digest.data(), 0));
  EXPECT_TRUE(CryptVerifySignatureW(hash, sig.data(), static_cast<DWORD>(sig.size()), pub, nullptr, 0));
  // One changed bit is enough to spoil the signature. The same hash object serves again, since its
  // value was set directly and is not used up by verifying.
  sig[7] ^= 1;
  EXPECT_FALSE(CryptVerifySignatureW(hash, sig.data(), static_cast<DWORD>(sig.size()), pub, nullptr, 0));
  EXPECT_EQ(GetLastError(), NTE_BAD_SIGNATURE);
  // A verify-only context has no key to sign with.
  DWORD size = 0;
  // The missing key is reported already for a size query, before any buffer is involved.
  EXPECT_FALSE(CryptSignHashW(hash, AT_KEYEXCHANGE, nullptr, 0, nullptr, &size));
  EXPECT_EQ(GetLastError(), NTE_NO_KEY);
  // The exported public blob is openssl's byte for byte.
  DWORD outSize = 0;
  ASSERT_TRUE(CryptExportKey(pub, 0, PUBLICKEYBLOB, 0, nullptr, &outSize));
  ByteArray out(outSize);
  ASSERT_TRUE(CryptExportKey(pub, 0, PUBLICKEYBLOB, 0, out.data(), &outSize));
  EXPECT_EQ(ToHex(out), ToHex(blob));
}

TEST_F(CspRules, InjectedFaultsReachTheCaller) {
  ASSERT_NO_FATAL_FAILURE(Import("rsa1024", "dave", false));
  ASSERT_NO_FATAL_FAILURE(Import("rsa1024", "erin", true));
  // A cancelled PIN dialog, and a key storage key that is gone.
  ScopedFaults faults("fail.CryptSignHashW = 1223\nfail.NCryptSignHash=0x80090016");
  HeldStore store(CertOpenSystemStoreW(0, u"MY"));
  ASSERT_NE(store.get(), nullptr);
  const std::vector<HeldCert> certs = CertificatesIn(store);
  ASSERT_EQ(certs.size(), 2u);
  for (const HeldCert& c : certs) {
    ProvInfo info;
    ASSERT_TRUE(ReadProvInfo(c, info));
    ByteArray digest(20, 1), sig(128);
    DWORD size = static_cast<DWORD>(sig.size());
    // The two interfaces report errors differently: the CSP call returns false and leaves the code
    // in GetLastError, while the NCrypt call returns the code itself. The arguments are otherwise
    // valid in both branches, so the error seen is the injected one.
    if (info.type != 0) {
      HeldProv prov;
      HeldHash hash;
      ASSERT_TRUE(CryptAcquireContextW(prov.put(), info.container.c_str(), nullptr, info.type, 0));
      ASSERT_TRUE(CryptCreateHash(prov, CALG_SHA1, 0, 0, hash.put()));
      ASSERT_TRUE(CryptSetHashParam(hash, HP_HASHVAL, digest.data(), 0));
      EXPECT_FALSE(CryptSignHashW(hash, info.keySpec, nullptr, 0, sig.data(), &size));
      EXPECT_EQ(GetLastError(), ERROR_CANCELLED);
    } else {
      HeldNCrypt prov, key;
      ASSERT_EQ(NCryptOpenStorageProvider(prov.put(), info.provider.c_str(), 0), 0);
      ASSERT_EQ(NCryptOpenKey(prov, key.put(), info.container.c_str(), 0, 0), 0);
      BCRYPT_PKCS1_PADDING_INFO padding{u"SHA1"};
      // The status is a signed type, so it is cast to compare with the unsigned error constants.
      EXPECT_EQ(static_cast<DWORD>(NCryptSignHash(key, &padding, digest.data(), 20, sig.data(), size, &size,
                                                  BCRYPT_PAD_PKCS1)),
                NTE_BAD_KEYSET);
    }
  }
}

class KspRules : public WinCryptTest {};

TEST_F(KspRules, KeysPropertiesAndPadding) {
  ProvInfo info;
  ASSERT_NO_FATAL_FAILURE(ImportKey("rsa2048", "frank", true, info));
  EXPECT_EQ(info.type, 0u);
  EXPECT_EQ(info.provider, u"Microsoft Software Key Storage Provider");

  HeldNCrypt prov;
  ASSERT_EQ(NCryptOpenStorageProvider(prov.put(), info.provider.c_str(), 0), 0);
  HeldNCrypt key;
  EXPECT_EQ(static_cast<DWORD>(NCryptOpenKey(prov, key.put(), u"missing", 0, 0)), NTE_BAD_KEYSET);
  EXPECT_EQ(static_cast<DWORD>(NCryptOpenKey(prov, key.put(), info.container.c_str(), 0, CERT_SET_KEY_CONTEXT_PROP_ID)),
            NTE_BAD_FLAGS);
  ASSERT_EQ(NCryptOpenKey(prov, key.put(), info.container.c_str(), 0, NCRYPT_SILENT_FLAG), 0);

  DWORD bits = 0, got = 0;
  ASSERT_EQ(NCryptGetProperty(key, u"Length", reinterpret_cast<BYTE*>(&bits), sizeof bits, &got, 0), 0);
  EXPECT_EQ(bits, 2048u);
  // "Provider Handle" gives the provider; "Name" reopens the same key through it.
  NCRYPT_PROV_HANDLE again = 0;
  ASSERT_EQ(NCryptGetProperty(key, u"Provider Handle", nullptr, 0, &got, 0), 0);
  EXPECT_EQ(got, sizeof(NCRYPT_PROV_HANDLE));
  ASSERT_EQ(NCryptGetProperty(key, u"Provider Handle", reinterpret_cast<BYTE*>(&again), sizeof again, &got, 0), 0);
  // The property yields the very handle the key was opened through, not a second one for the same
  // provider.
  EXPECT_EQ(again, prov.get());
  ASSERT_EQ(NCryptGetProperty(key, u"Name", nullptr, 0, &got, 0), 0);
  // The size is in bytes and includes the terminating null, so a five-letter name takes 12 bytes,
  // or 6 UTF-16 units. The terminator is removed before the comparison below.
  std::u16string name(got / 2, u'\0');
  // Room for a single unit is too little. The next call passes got as its buffer size, so it
  // relies on the refused call leaving the full size there.
  EXPECT_EQ(static_cast<DWORD>(NCryptGetProperty(key, u"Name", reinterpret_cast<BYTE*>(name.data()), 2, &got, 0)),
            NTE_BUFFER_TOO_SMALL);
  ASSERT_EQ(NCryptGetProperty(key, u"Name", reinterpret_cast<BYTE*>(name.data()), got, &got, 0), 0);
  name.pop_back();
  EXPECT_EQ(name, info.container);

  ByteArray digest(32, 7), sig(256);
  DWORD size = 0;
  // PKCS#1 padding without padding information, and no padding over a short input, are refused.
  EXPECT_EQ(static_cast<DWORD>(NCryptSignHash(key, nullptr, digest.data(), 32, sig.data(), 256, &size, BCRYPT_PAD_PKCS1)),
            NTE_INVALID_PARAMETER);
  // Without padding the input must be as long as the modulus, 256 bytes for this key; 32 are not
  // enough.
  EXPECT_EQ(static_cast<DWORD>(NCryptSignHash(key, nullptr, digest.data(), 32, sig.data(), 256, &size,
                                              NCRYPT_NO_PADDING_FLAG)),
            NTE_INVALID_PARAMETER);
  // A value whose length is not the named hash's is no such hash: refused, never read past.
  BCRYPT_PKCS1_PADDING_INFO sha256{u"SHA256"};
  // The lengths lie far below, just above and well above the 32 bytes of SHA-256; 20 and 64 are
  // valid sizes of other hashes. Verifying must name the wrong length too, rather than report a
  // bad signature.
  for (DWORD length : {1u, 20u, 33u, 64u}) {
    SCOPED_TRACE(length);
    ByteArray wrong(length, 0x5A);
    EXPECT_EQ(static_cast<DWORD>(NCryptSignHash(key, &sha256, wrong.data(), length, sig.data(), 256, &size,
                                                BCRYPT_PAD_PKCS1)),
              NTE_INVALID_PARAMETER);
    EXPECT_EQ(static_cast<DWORD>(NCryptVerifySignature(key, &sha256, wrong.data(), length, sig.data(), 256,
                                                       BCRYPT_PAD_PKCS1)),
              NTE_INVALID_PARAMETER);
  }
  // PSS mixes in a random salt, so two signatures of one digest differ and cannot be compared byte
  // for byte. They are verified instead, and openssl must be told the same salt length of 32.
  BCRYPT_PSS_PADDING_INFO pss{u"SHA256", 32};
  ASSERT_EQ(NCryptSignHash(key, &pss, digest.data(), 32, sig.data(), 256, &size, BCRYPT_PAD_PSS), 0);
  EXPECT_EQ(NCryptVerifySignature(key, &pss, digest.data(), 32, sig.data(), size, BCRYPT_PAD_PSS), 0);
  // openssl checks the PSS signature too.
  std::string sigFile = FDir.Write("pss.sig", sig), in = FDir.Write("d.bin", digest);
  EXPECT_EQ(ShellStatus("openssl pkeyutl -verify -pubin -inkey " + PublicPem("rsa2048") + " -pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:32 -pkeyopt digest:sha256"
                   " -in " + in + " -sigfile " + sigFile + " >/dev/null"),
            0);
  sig[0] ^= 0x80;
  EXPECT_EQ(static_cast<DWORD>(NCryptVerifySignature(key, &pss, digest.data(), 32, sig.data(), size, BCRYPT_PAD_PSS)),
            NTE_BAD_SIGNATURE);

  // OAEP with a label, encrypted by openssl.
  std::string plain = FDir.Write("plain.bin", BytesOf("secret session key"));
  std::string enc = (FDir.Path() / "enc.bin").string();
  // openssl takes the label in hexadecimal; the bytes are those of the word "label" passed to
  // NCryptDecrypt below. The hash and the label must match on both sides or the decryption fails.
  ASSERT_EQ(ShellStatus("openssl pkeyutl -encrypt -inkey " + RsaKeyFixture("rsa2048") +
                   " -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 -pkeyopt rsa_oaep_label:6c6162656c -in " +
                   plain + " -out " + enc),
            0);
  ByteArray cipher = ReadFileBytes(enc), label = BytesOf("label"), out(256);
  BCRYPT_OAEP_PADDING_INFO oaep{u"SHA256", label.data(), static_cast<DWORD>(label.size())};
  ASSERT_EQ(NCryptDecrypt(key, cipher.data(), static_cast<DWORD>(cipher.size()), &oaep, out.data(), 256, &size,
                          BCRYPT_PAD_OAEP),
            0);
  // The buffer has the size of the modulus, but only the first size bytes are plaintext, 18 here.
  EXPECT_EQ(std::string(out.begin(), out.begin() + size), "secret session key");
  // The handle is taken out of its holder so that the test alone decides when it is freed, and can
  // then free it a second time on purpose.
  const NCRYPT_KEY_HANDLE freed = key.release();
  EXPECT_EQ(NCryptFreeObject(freed), 0);
  // Freeing a handle twice is an error, not a crash.
  EXPECT_EQ(static_cast<DWORD>(NCryptFreeObject(freed)), NTE_INVALID_HANDLE);

  HeldNCrypt other;
  // An unknown provider name gives the same error as a provider whose module cannot be loaded.
  EXPECT_EQ(static_cast<DWORD>(NCryptOpenStorageProvider(other.put(), u"Some Smart Card Provider", 0)),
            NTE_PROV_DLL_NOT_FOUND);
}

}  // namespace
}  // namespace selvaro::testing
