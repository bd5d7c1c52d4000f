// `rsa sign --key KEY.pem --hash ALG [--pss [--salt N|max]] [FILE]`: the PKCS#1 v1.5 (or PSS,
// MGF1 with the same hash, salt 20 unless given) signature of the file's digest, made by the RSA
// front end and the built-in provider, as raw bytes on standard output.
// `rsa verify (--cert CERT | --pub KEY) --hash ALG --sig SIG [--pss [--salt N|max]] [FILE]`: exit 0
// valid, 1 invalid.
// `rsa pub KEY.pem`: the SubjectPublicKeyInfo DER of a private or public key file.
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "Probe.h"
#include "security/crypto/SBCryptoProvBuiltIn.h"
#include "security/crypto/SBCryptoProvUtils.h"
#include "security/crypto/SBHashEngine.h"
#include "security/crypto/SBPublicKeyCrypto.h"
#include "security/crypto/SBRSAKeyFormats.h"
#include "security/pki/SBX509.h"
#include "security/base/SBSizeQuery.h"

namespace {

using selvaro::ByteArray;
using selvaro::probe::Args;
using selvaro::probe::UsageError;

// The code returned here goes both to the digest function and to the RSA front end, so the two
// agree on the algorithm. Names match exactly and in lower case: "SHA256" is refused as a usage
// error.
int32_t HashByName(const std::string& name) {
  static const std::map<std::string, int32_t> codes = {
      {"sha1", 0x7101}, {"sha224", 0x7107}, {"sha256", 0x7104}, {"sha384", 0x7105}, {"sha512", 0x7106},
  };
  auto it = codes.find(name);
  if (it == codes.end()) throw UsageError("unknown hash algorithm: " + name);
  return it->second;
}

ByteArray Bytes(const std::string& s) { return ByteArray(s.begin(), s.end()); }

ByteArray Digest(int32_t hashAlgorithm, const std::string& data) {
  selvaro::TElBuiltInHashFunction hash(hashAlgorithm);
  hash.Update(data.data(), static_cast<uint32_t>(data.size()));
  return hash.Finish();
}

// Keys in `named` keep their leading dashes, as in "--hash", and an option that was not given has
// no entry, so callers test with count() before at().
struct Options {
  std::map<std::string, std::string> named;
  std::vector<std::string> positional;
  bool pss = false;
};

// Splits the arguments into options with a value, the --pss switch and positionals. A repeated
// option keeps its last value. An argument that matches none of `names` is not refused here but
// becomes a positional, so a mistyped option surfaces later as a surplus or unreadable input file.
Options Parse(const Args& args, std::initializer_list<const char*> names, bool pssAllowed = false) {
  Options o;
  for (size_t i = 0; i < args.size(); ++i) {
    if (pssAllowed && args[i] == "--pss") {
      o.pss = true;
      continue;
    }
    bool matched = false;
    for (const char* n : names) {
      if (args[i] == n) {
        // The check comes before the increment below, which takes the next argument as the value
        // whatever it looks like: "--hash --pss" makes "--pss" the hash name.
        if (i + 1 >= args.size()) throw UsageError(std::string(n) + " needs a value");
        o.named[n] = args[++i];
        matched = true;
        break;
      }
    }
    if (!matched) o.positional.push_back(args[i]);
  }
  return o;
}

// With no positional the data comes from standard input, so this call can block; Sign and Verify
// make it only after their key has loaded.
std::string Input(const Options& o) {
  if (o.positional.size() > 1) throw UsageError("at most one input file");
  return o.positional.empty() ? selvaro::probe::ReadAllStdin() : selvaro::probe::ReadFile(o.positional[0]);
}

selvaro::TElCustomCryptoProvider* BuiltIn() { return selvaro::TElBuiltInCryptoProvider::DefaultInstance(); }

// Switches the operation to PSS with the requested salt length ("max": the longest the key
// allows). The key carries the length too, since a length of 0 on the operation means its default.
void SetUpPSS(const Options& o, int32_t hashAlgorithm, selvaro::TElRSAKeyMaterial& key,
              selvaro::TElRSAPublicKeyCrypto& crypto) {
  // Without --pss the operation is left exactly as the caller prepared it.
  if (!o.pss) {
    if (o.named.count("--salt")) throw UsageError("--salt needs --pss");
    return;
  }
  int32_t salt = 20;
  if (o.named.count("--salt")) {
    const std::string& text = o.named.at("--salt");
    if (text == "max") {
      // The key reports whole bytes; the encoded message follows the modulus' exact bit length.
      const ByteArray modulus = key.CryptoKey()->GetKeyProp(selvaro::SB_KEYPROP_RSA_M, {});
      int32_t bits = 0;
      // Leading zero bytes are skipped and the first nonzero byte ends the loop, since it makes
      // `bits` positive. A 257-byte modulus 00 C1 ... gives (257 - 1 - 1) * 8 = 2040 for the bytes
      // after C1, plus 8 for C1 itself: 2048.
      for (size_t i = 0; i < modulus.size() && bits == 0; ++i) {
        if (modulus[i] == 0) continue;
        bits = static_cast<int32_t>((modulus.size() - i - 1) * 8);
        for (uint8_t b = modulus[i]; b != 0; b >>= 1) ++bits;
      }
      // PSS encodes into one bit less than the modulus, rounded up to bytes. 2048 bits give 2054 /
      // 8 = 256, but 2049 bits also give 256 although that modulus takes 257 bytes. With SHA-256
      // the longest salt is then 256 - 32 - 2 = 222.
      const int32_t emLen = (bits - 1 + 7) / 8;
      salt = emLen - selvaro::TElBuiltInHashFunction::GetDigestSizeBits(hashAlgorithm) / 8 - 2;
    } else {
      // std::stoi throws different exceptions for text that starts with no number and for a number
      // out of range; both become the same usage error.
      try {
        salt = std::stoi(text);
      } catch (const std::exception&) {
        throw UsageError("bad salt length: " + text);
      }
    }
    // Catches a typed negative number and also "max" with a key too short for the hash: 512 bits
    // with SHA-512 give 64 - 64 - 2 = -2.
    if (salt < 0) throw UsageError("bad salt length: " + text);
  }
  key.SetSaltSize(salt);
  crypto.SetCryptoType(selvaro::TSBRSAPublicKeyCryptoType::rsapktPSS);
  crypto.SetSaltSize(salt);
}

int Sign(const Options& o) {
  if (!o.named.count("--key") || !o.named.count("--hash")) throw UsageError("usage: rsa sign --key KEY --hash ALG [FILE]");
  const int32_t hashAlgorithm = HashByName(o.named.at("--hash"));
  const ByteArray keyFile = Bytes(selvaro::probe::ReadFile(o.named.at("--key")));
  selvaro::TElRSAKeyMaterial key(BuiltIn());
  key.LoadSecret(keyFile.data(), static_cast<int32_t>(keyFile.size()));
  const ByteArray digest = Digest(hashAlgorithm, Input(o));

  selvaro::TElRSAPublicKeyCrypto crypto(0, nullptr, nullptr);
  crypto.SetKeyMaterial(&key);
  // What is passed to SignDetached below is the finished digest, not the file's data.
  crypto.SetInputIsHash(true);
  crypto.SetHashAlgorithm(hashAlgorithm);
  crypto.SetUseAlgorithmPrefix(true);
  crypto.SetCryptoType(selvaro::TSBRSAPublicKeyCryptoType::rsapktPKCS1);
  // Has to follow SetCryptoType above, because with --pss it replaces the PKCS#1 type chosen
  // there.
  SetUpPSS(o, hashAlgorithm, key, crypto);
  const ByteArray signature = selvaro::QuerySized([&](uint8_t* buffer, int32_t& size) {
    crypto.SignDetached(digest.data(), static_cast<int32_t>(digest.size()), buffer, size);
  });
  selvaro::probe::WriteStdout(signature.data(), signature.size());
  return 0;
}

// Fills `key` from --pub or, failing that, from --cert; when both are given --pub wins and the
// certificate is never read. Verify has already made sure that one of them is present.
void LoadVerifyKey(const Options& o, selvaro::TElRSAKeyMaterial& key) {
  if (o.named.count("--pub")) {
    const ByteArray data = Bytes(selvaro::probe::ReadFile(o.named.at("--pub")));
    // A private key file serves as well: its public part is what is checked.
    try {
      key.LoadSecret(data.data(), static_cast<int32_t>(data.size()));
    } catch (const selvaro::ERadadeRadizavoError&) {
      key.LoadPublic(data.data(), static_cast<int32_t>(data.size()));
    }
    return;
  }
  ByteArray der = Bytes(selvaro::probe::ReadFile(o.named.at("--cert")));
  // A certificate file may be PEM or DER; PEM is unwrapped first, so that the certificate parser
  // below gets the binary body in either case.
  if (selvaro::TElPublicKeyMaterial::IsPEM(der.data(), static_cast<int32_t>(der.size()))) {
    std::string label;
    ByteArray body;
    if (selvaro::PEMDecode(der, label, body) != selvaro::PEM_DECODE_RESULT_OK) throw std::runtime_error("bad PEM");
    der = body;
  }
  selvaro::TElX509Certificate cert;
  cert.LoadFromBuffer(der);
  const ByteArray spki = cert.GetFullPublicKeyInfo();
  key.LoadPublic(spki.data(), static_cast<int32_t>(spki.size()));
}

int Verify(const Options& o) {
  if ((!o.named.count("--pub") && !o.named.count("--cert")) || !o.named.count("--hash") || !o.named.count("--sig")) {
    throw UsageError("usage: rsa verify --cert CERT|--pub KEY --hash ALG --sig SIG [FILE]");
  }
  const int32_t hashAlgorithm = HashByName(o.named.at("--hash"));
  selvaro::TElRSAKeyMaterial key(BuiltIn());
  LoadVerifyKey(o, key);
  const ByteArray signature = Bytes(selvaro::probe::ReadFile(o.named.at("--sig")));
  const ByteArray digest = Digest(hashAlgorithm, Input(o));

  selvaro::TElRSAPublicKeyCrypto crypto(0, nullptr, nullptr);
  crypto.SetKeyMaterial(&key);
  crypto.SetInputIsHash(true);
  crypto.SetHashAlgorithm(hashAlgorithm);
  crypto.SetUseAlgorithmPrefix(true);
  SetUpPSS(o, hashAlgorithm, key, crypto);
  const auto verdict = crypto.VerifyDetached(digest.data(), static_cast<int32_t>(digest.size()), signature.data(),
                                             static_cast<int32_t>(signature.size()));
  // Only a definite mismatch returns 1. Any other verdict raises, so a check that could not be
  // carried out is not reported as an invalid signature.
  if (verdict == selvaro::TSBPublicKeyVerificationResult::pkvrSuccess) return 0;
  if (verdict == selvaro::TSBPublicKeyVerificationResult::pkvrInvalidSignature) return 1;
  throw std::runtime_error("verification failed");
}

int Pub(const Options& o) {
  if (o.positional.size() != 1 || !o.named.empty()) throw UsageError("usage: rsa pub KEY");
  const ByteArray data = Bytes(selvaro::probe::ReadFile(o.positional[0]));
  selvaro::TElRSAKeyMaterial key(BuiltIn());
  // The private form is tried first and the public one only after this exception type; a file that
  // is neither fails with the error of LoadPublic.
  try {
    key.LoadSecret(data.data(), static_cast<int32_t>(data.size()));
  } catch (const selvaro::ERadadeRadizavoError&) {
    key.LoadPublic(data.data(), static_cast<int32_t>(data.size()));
  }
  // Must precede SavePublic, as it selects the SubjectPublicKeyInfo form over the bare RSA key.
  key.SetRawPublicKey(false);
  const ByteArray out = selvaro::QuerySized([&](uint8_t* buffer, int32_t& size) { key.SavePublic(buffer, size); });
  selvaro::probe::WriteStdout(out.data(), out.size());
  return 0;
}

int Rsa(const Args& args) {
  if (args.empty()) throw UsageError("usage: rsa sign|verify|pub ...");
  const Args rest(args.begin() + 1, args.end());
  if (args[0] == "sign") return Sign(Parse(rest, {"--key", "--hash", "--salt"}, true));
  if (args[0] == "verify") return Verify(Parse(rest, {"--cert", "--pub", "--hash", "--sig", "--salt"}, true));
  // No option names are passed, so everything after "pub" counts as positional and Pub's demand
  // for exactly one refuses extras.
  if (args[0] == "pub") return Pub(Parse(rest, {}));
  throw UsageError("unknown rsa command: " + args[0]);
}

const selvaro::probe::Registrar registrar(
    "rsa",
    "rsa sign --key KEY --hash ALG [--pss [--salt N|max]] [FILE] | rsa verify --cert CERT|--pub KEY --hash ALG "
    "--sig SIG [--pss [--salt N|max]] [FILE] | rsa pub KEY",
    Rsa);

}  // namespace
