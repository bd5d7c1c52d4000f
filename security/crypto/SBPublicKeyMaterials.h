// Key materials of the kinds this build lists but does not compute with: DSA, EC,
// Diffie-Hellman, ElGamal and the two GOST R 34.10 kinds. They take the public key a certificate
// or key file carries, report its size (as openssl does: the bit length of P, of the EC group
// order, of the GOST key), hold a provider's key of their kind, and refuse every operation with
// a clear error. The DSA signature codec goes with them.
#pragma once

#include <cstdint>
#include <memory>

#include "security/base/SBTypes.h"
#include "security/crypto/SBCryptoProvUtils.h"
#include "security/crypto/SBECCommon.h"
#include "security/crypto/SBPublicKeyCrypto.h"

namespace selvaro {

// The common part: the values live as properties of the provider key, so clones and the
// provider see the same. A provider's key of the kind that keeps them (a token key, bound to its
// private key on the token) holds them; otherwise a key of the built-in provider does.
class TElPublicValueKeyMaterial : public TElPublicKeyMaterial {
 public:
  bool GetValid() override { return IdleKeyValid(); }
  int32_t GetBits() override { return IdleKeyBits(); }
  void Assign(TElKeyMaterial* source) override;
  bool Equals(TElKeyMaterial* source, bool publicOnly) override;
  std::unique_ptr<TElKeyMaterial> Clone() override;
  using TElPublicKeyMaterial::LoadPublic;
  // The key's own encoding (what a certificate's subjectPublicKey holds) or a whole
  // SubjectPublicKeyInfo of this kind, whose parameters are loaded too.
  void LoadPublic(const void* buffer, int32_t size) override;
  void LoadParameters(TElAlgorithmIdentifier* algorithmIdentifier) override;
  void ClearPublic() override;
  // The public-key algorithm code of the kind (0x7402 DSA, 0x7405 EC, ...).
  int32_t KindAlgorithm() const { return FKind; }

 protected:
  TElPublicValueKeyMaterial(TElCustomCryptoProviderManager* manager, TElCustomCryptoProvider* prov, int32_t kind);
  TElPublicValueKeyMaterial(std::unique_ptr<TElCustomCryptoKey> key, TElCustomCryptoProvider* prov, int32_t kind);
  virtual std::unique_ptr<TElPublicValueKeyMaterial> MakeEmpty() const = 0;
  // The kind's key bits and algorithm parameters (DER); both raise "Invalid key material" on a
  // shape they do not know.
  virtual void LoadKeyBits(ByteSpan bits) = 0;
  virtual void LoadParameterBytes(ByteSpan params) = 0;
  // The OIDs an SPKI of this kind may carry.
  virtual bool IsKindOID(ByteSpan oid) const = 0;

  ByteArray Value(const ByteArray& propID);
  void SetValue(const ByteArray& propID, const ByteArray& value);

 private:
  void MakeKey();
  int32_t FKind;
};

class TElDSAKeyMaterial : public TElPublicValueKeyMaterial {
 public:
  explicit TElDSAKeyMaterial(TElCustomCryptoProvider* prov = nullptr) : TElDSAKeyMaterial(nullptr, prov) {}
  TElDSAKeyMaterial(TElCustomCryptoProviderManager* manager, TElCustomCryptoProvider* prov)
      : TElPublicValueKeyMaterial(manager, prov, 0x7402) {}
  TElDSAKeyMaterial(std::unique_ptr<TElCustomCryptoKey> key, TElCustomCryptoProvider* prov)
      : TElPublicValueKeyMaterial(std::move(key), prov, 0x7402) {}
  ~TElDSAKeyMaterial() override { StopWorkingThread(); }
  ByteArray GetP() { return Value(SB_KEYPROP_DSA_P); }
  ByteArray GetQ() { return Value(SB_KEYPROP_DSA_Q); }
  ByteArray GetG() { return Value(SB_KEYPROP_DSA_G); }
  ByteArray GetY() { return Value(SB_KEYPROP_DSA_Y); }
  // The passphrase of a protected key file; kept for the secret-key load, which this build refuses.
  const UString& Passphrase() const { return FPassphrase; }
  void SetPassphrase(const UString& value) { FPassphrase = value; }

 protected:
  std::unique_ptr<TElPublicValueKeyMaterial> MakeEmpty() const override;
  // One INTEGER Y, or a SEQUENCE of the four INTEGERs P, Q, G and Y.
  void LoadKeyBits(ByteSpan bits) override;
  // Dss-Parms ::= SEQUENCE { p, q, g }; NULL or nothing leaves them unset.
  void LoadParameterBytes(ByteSpan params) override;
  bool IsKindOID(ByteSpan oid) const override;

 private:
  UString FPassphrase;
};

class TElDHKeyMaterial : public TElPublicValueKeyMaterial {
 public:
  explicit TElDHKeyMaterial(TElCustomCryptoProvider* prov = nullptr) : TElDHKeyMaterial(nullptr, prov) {}
  TElDHKeyMaterial(TElCustomCryptoProviderManager* manager, TElCustomCryptoProvider* prov)
      : TElPublicValueKeyMaterial(manager, prov, 0x7407) {}
  TElDHKeyMaterial(std::unique_ptr<TElCustomCryptoKey> key, TElCustomCryptoProvider* prov)
      : TElPublicValueKeyMaterial(std::move(key), prov, 0x7407) {}
  ~TElDHKeyMaterial() override { StopWorkingThread(); }
  ByteArray GetP() { return Value(SB_KEYPROP_DH_P); }
  ByteArray GetG() { return Value(SB_KEYPROP_DH_G); }
  ByteArray GetY() { return Value(SB_KEYPROP_DH_Y); }

 protected:
  std::unique_ptr<TElPublicValueKeyMaterial> MakeEmpty() const override;
  void LoadKeyBits(ByteSpan bits) override;          // one INTEGER Y
  void LoadParameterBytes(ByteSpan params) override;  // SEQUENCE { p, g, ... } (PKCS#3 or X9.42 order p, g)
  bool IsKindOID(ByteSpan oid) const override;
};

class TElElGamalKeyMaterial : public TElPublicValueKeyMaterial {
 public:
  explicit TElElGamalKeyMaterial(TElCustomCryptoProvider* prov = nullptr) : TElElGamalKeyMaterial(nullptr, prov) {}
  TElElGamalKeyMaterial(TElCustomCryptoProviderManager* manager, TElCustomCryptoProvider* prov)
      : TElPublicValueKeyMaterial(manager, prov, 0x7403) {}
  TElElGamalKeyMaterial(std::unique_ptr<TElCustomCryptoKey> key, TElCustomCryptoProvider* prov)
      : TElPublicValueKeyMaterial(std::move(key), prov, 0x7403) {}
  ~TElElGamalKeyMaterial() override { StopWorkingThread(); }
  ByteArray GetP() { return Value(SB_KEYPROP_ELGAMAL_P); }
  ByteArray GetG() { return Value(SB_KEYPROP_ELGAMAL_G); }
  ByteArray GetY() { return Value(SB_KEYPROP_ELGAMAL_Y); }

 protected:
  std::unique_ptr<TElPublicValueKeyMaterial> MakeEmpty() const override;
  void LoadKeyBits(ByteSpan bits) override;          // one INTEGER Y
  void LoadParameterBytes(ByteSpan params) override;  // SEQUENCE { p, g }
  bool IsKindOID(ByteSpan oid) const override;
};

class TElECKeyMaterial : public TElPublicValueKeyMaterial {
 public:
  explicit TElECKeyMaterial(TElCustomCryptoProvider* prov = nullptr) : TElECKeyMaterial(nullptr, prov) {}
  TElECKeyMaterial(TElCustomCryptoProviderManager* manager, TElCustomCryptoProvider* prov)
      : TElPublicValueKeyMaterial(manager, prov, 0x7405) {}
  TElECKeyMaterial(std::unique_ptr<TElCustomCryptoKey> key, TElCustomCryptoProvider* prov)
      : TElPublicValueKeyMaterial(std::move(key), prov, 0x7405) {}
  ~TElECKeyMaterial() override { StopWorkingThread(); }
  // The curve's OID (empty for explicit parameters) and the parameters the key was given.
  ByteArray GetCurve() { return Value(SB_KEYPROP_EC_CURVE); }
  TElECDomainParameters GetDomainParameters();
  ByteArray GetQ() { return Value(SB_KEYPROP_EC_Q); }    // as encoded
  ByteArray GetQX() { return Value(SB_KEYPROP_EC_QX); }
  ByteArray GetQY() { return Value(SB_KEYPROP_EC_QY); }  // empty for a compressed point

 protected:
  std::unique_ptr<TElPublicValueKeyMaterial> MakeEmpty() const override;
  // The SEC 1 point, uncompressed or compressed, of the curve's size.
  void LoadKeyBits(ByteSpan bits) override;
  // ECParameters: a named curve or explicit parameters.
  void LoadParameterBytes(ByteSpan params) override;
  bool IsKindOID(ByteSpan oid) const override;
};

class TElGOST94KeyMaterial : public TElPublicValueKeyMaterial {
 public:
  explicit TElGOST94KeyMaterial(TElCustomCryptoProvider* prov = nullptr) : TElGOST94KeyMaterial(nullptr, prov) {}
  TElGOST94KeyMaterial(TElCustomCryptoProviderManager* manager, TElCustomCryptoProvider* prov)
      : TElPublicValueKeyMaterial(manager, prov, 0x7404) {}
  TElGOST94KeyMaterial(std::unique_ptr<TElCustomCryptoKey> key, TElCustomCryptoProvider* prov)
      : TElPublicValueKeyMaterial(std::move(key), prov, 0x7404) {}
  ~TElGOST94KeyMaterial() override { StopWorkingThread(); }
  ByteArray GetY() { return Value(SB_KEYPROP_GOST_R3410_1994_Y); }  // big-endian
  ByteArray GetParamSet() { return Value(SB_KEYPROP_GOST_R3410_PARAMSET); }

 protected:
  std::unique_ptr<TElPublicValueKeyMaterial> MakeEmpty() const override;
  // One OCTET STRING holding Y little-endian.
  void LoadKeyBits(ByteSpan bits) override;
  // SEQUENCE { publicKeyParamSet OID, digestParamSet OID, ... }
  void LoadParameterBytes(ByteSpan params) override;
  bool IsKindOID(ByteSpan oid) const override;
};

class TElGOST2001KeyMaterial : public TElPublicValueKeyMaterial {
 public:
  explicit TElGOST2001KeyMaterial(TElCustomCryptoProvider* prov = nullptr)
      : TElPublicValueKeyMaterial(nullptr, prov, 0x740A) {}
  TElGOST2001KeyMaterial(std::unique_ptr<TElCustomCryptoKey> key, TElCustomCryptoProvider* prov)
      : TElPublicValueKeyMaterial(std::move(key), prov, 0x740A) {}
  ~TElGOST2001KeyMaterial() override { StopWorkingThread(); }
  ByteArray GetQ() { return Value(SB_KEYPROP_EC_Q); }  // X and Y, little-endian each
  ByteArray GetParamSet() { return Value(SB_KEYPROP_GOST_R3410_PARAMSET); }

 protected:
  std::unique_ptr<TElPublicValueKeyMaterial> MakeEmpty() const override;
  // One OCTET STRING holding Q.
  void LoadKeyBits(ByteSpan bits) override;
  void LoadParameterBytes(ByteSpan params) override;
  bool IsKindOID(ByteSpan oid) const override;
};

// Registers the built-in provider's keys of these kinds (values only, no operations); the
// materials do it themselves, callers need not.
void RegisterBuiltInPublicValueKeys();

// Dss-Sig-Value ::= SEQUENCE { r INTEGER, s INTEGER } (also ECDSA's). R and S are big-endian
// magnitudes. Without an output buffer, or with one too small, the size needed is set and the
// result is False.
bool EncodeSignature(const void* r, int32_t rSize, const void* s, int32_t sSize, void* blob, int32_t& blobSize);
// The magnitudes of r and s; False with both sizes set when a buffer is missing or too small, and
// False with both sizes 0 for input that is no such SEQUENCE.
bool DecodeSignature(const void* blob, int32_t blobSize, void* r, int32_t& rSize, void* s, int32_t& sSize);

}  // namespace selvaro
