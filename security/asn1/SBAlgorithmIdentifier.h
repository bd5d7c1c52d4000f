// X.509 AlgorithmIdentifier objects, one class per algorithm family, chosen by the identifier.
#pragma once

#include <cstdint>
#include <memory>

#include "security/base/SBErrors.h"
#include "security/base/SBTypes.h"
#include "security/asn1/SBASN1Tree.h"
#include "security/base/SBConstants.h"

namespace selvaro {

SELVARO_DECLARE_ERROR(EElAlgorithmIdentifierError, ERadadeRadizavoError);

inline constexpr const char* SInvalidAlgorithmIdentifier = "Invalid algorithm identifier";
inline constexpr const char* SInvalidAlgorithmIdentifierParameters = "Invalid algorithm identifier parameters";
inline constexpr const char* SUnknownAlgorithmIdentifier = "Unknown algorithm identifier";

class TElAlgorithmIdentifier {
 public:
  TElAlgorithmIdentifier() = default;
  virtual ~TElAlgorithmIdentifier() = default;
  TElAlgorithmIdentifier(const TElAlgorithmIdentifier&) = delete;
  TElAlgorithmIdentifier& operator=(const TElAlgorithmIdentifier&) = delete;

  // Factory: the class is chosen by the identifier; unknown identifiers raise.
  static std::unique_ptr<TElAlgorithmIdentifier> CreateFromTag(const TElASN1ConstrainedTag& tag);
  static std::unique_ptr<TElAlgorithmIdentifier> CreateFromBuffer(ByteSpan buffer);
  static std::unique_ptr<TElAlgorithmIdentifier> CreateByAlgorithmOID(const ByteArray& oid);
  static std::unique_ptr<TElAlgorithmIdentifier> CreateByAlgorithm(int32_t algorithm);

  const ByteArray& GetAlgorithmOID() const { return FAlgorithmOID; }
  // Ignored unless the class accepts the identifier.
  virtual void SetAlgorithmOID(const ByteArray& value);
  int32_t GetAlgorithm() const { return FAlgorithm; }
  virtual void SetAlgorithm(int32_t value);

  virtual bool GetIsSignatureAlgorithm() const { return false; }
  virtual bool GetIsPublicKeyAlgorithm() const { return false; }
  virtual bool GetIsEncryptionAlgorithm() const { return false; }
  virtual bool GetIsHashAlgorithm() const { return false; }
  virtual int32_t GetSignatureHashAlgorithm() const { return SB_ALGORITHM_UNKNOWN; }

  // Copies the identifier; a null source, or one of another family, raises.
  virtual void Assign(const TElAlgorithmIdentifier* source);
  virtual std::unique_ptr<TElAlgorithmIdentifier> Clone() const;
  // Equal DER encodings.
  virtual bool Equals(const TElAlgorithmIdentifier& algorithm) const;
  virtual bool IsAlgorithmSupported(int32_t algorithm) const;

  virtual void LoadFromBuffer(ByteSpan buffer);
  virtual bool SaveToBuffer(uint8_t* buffer, size_t& size) const;
  virtual void LoadFromTag(const TElASN1ConstrainedTag& tag);
  virtual void SaveToTag(TElASN1ConstrainedTag& tag) const;
  // The DER of the parameters element; empty when there is none.
  virtual ByteArray WriteParameters() const;

 protected:
  virtual void LoadParameters(const TElASN1ConstrainedTag& tag);
  virtual void SaveParameters(TElASN1ConstrainedTag& tag) const;
  virtual bool CheckAlgorithmOID(const ByteArray& oid) const;

  ByteArray FAlgorithmOID;
  int32_t FAlgorithm = SB_ALGORITHM_UNKNOWN;
};

class TElRSAAlgorithmIdentifier : public TElAlgorithmIdentifier {
 public:
  TElRSAAlgorithmIdentifier();

  void SetAlgorithmOID(const ByteArray& value) override;
  int32_t GetHashAlgorithm() const { return FHashAlgorithm; }
  // Picks the RSA signature identifier of that hash; any other value gives rsaEncryption.
  void SetHashAlgorithm(int32_t value);

  bool GetIsSignatureAlgorithm() const override { return true; }
  bool GetIsPublicKeyAlgorithm() const override { return FAlgorithm == 0; }
  bool GetIsEncryptionAlgorithm() const override { return true; }
  int32_t GetSignatureHashAlgorithm() const override { return FHashAlgorithm; }
  void Assign(const TElAlgorithmIdentifier* source) override;

 protected:
  void LoadParameters(const TElASN1ConstrainedTag& tag) override;
  bool CheckAlgorithmOID(const ByteArray& oid) const override;

 private:
  int32_t FHashAlgorithm = SB_ALGORITHM_UNKNOWN;
};

// Families the system only has to load and write back: the parameters element is kept as it
// was read (absent, NULL or the family's own structure) and written again unchanged.
class TElParametrizedAlgorithmIdentifier : public TElAlgorithmIdentifier {
 public:
  // The parameters element's DER; empty when absent.
  const ByteArray& GetParameters() const { return FParameters; }
  void Assign(const TElAlgorithmIdentifier* source) override;

 protected:
  void LoadParameters(const TElASN1ConstrainedTag& tag) override;
  void SaveParameters(TElASN1ConstrainedTag& tag) const override;
  // Whether a parameters element with this identifier octet suits the family.
  virtual bool AcceptsParameters(uint8_t tagId) const { return tagId == 0x05 || tagId == 0x30; }

  ByteArray FParameters;
};

class TElRSAPSSAlgorithmIdentifier : public TElParametrizedAlgorithmIdentifier {
 public:
  TElRSAPSSAlgorithmIdentifier();
  bool GetIsSignatureAlgorithm() const override { return true; }
  bool GetIsPublicKeyAlgorithm() const override { return true; }

 protected:
  bool CheckAlgorithmOID(const ByteArray& oid) const override;
};

class TElRSAOAEPAlgorithmIdentifier : public TElParametrizedAlgorithmIdentifier {
 public:
  TElRSAOAEPAlgorithmIdentifier();
  bool GetIsPublicKeyAlgorithm() const override { return true; }
  bool GetIsEncryptionAlgorithm() const override { return true; }

 protected:
  bool CheckAlgorithmOID(const ByteArray& oid) const override;
};

class TElDSAAlgorithmIdentifier : public TElParametrizedAlgorithmIdentifier {
 public:
  bool GetIsSignatureAlgorithm() const override { return true; }
  bool GetIsPublicKeyAlgorithm() const override { return FAlgorithm == 4; }

 protected:
  bool CheckAlgorithmOID(const ByteArray& oid) const override;
};

class TElDHAlgorithmIdentifier : public TElParametrizedAlgorithmIdentifier {
 public:
  bool GetIsPublicKeyAlgorithm() const override { return true; }

 protected:
  bool CheckAlgorithmOID(const ByteArray& oid) const override;
};

class TElECAlgorithmIdentifier : public TElParametrizedAlgorithmIdentifier {
 public:
  bool GetIsPublicKeyAlgorithm() const override { return true; }

 protected:
  bool CheckAlgorithmOID(const ByteArray& oid) const override;
  // A named curve is an OBJECT IDENTIFIER.
  bool AcceptsParameters(uint8_t tagId) const override { return tagId == 0x05 || tagId == 0x06 || tagId == 0x30; }
};

class TElECDSAAlgorithmIdentifier : public TElParametrizedAlgorithmIdentifier {
 public:
  bool GetIsSignatureAlgorithm() const override { return true; }

 protected:
  bool CheckAlgorithmOID(const ByteArray& oid) const override;
};

class TElGOST3410AlgorithmIdentifier : public TElParametrizedAlgorithmIdentifier {
 public:
  bool GetIsPublicKeyAlgorithm() const override { return true; }

 protected:
  bool CheckAlgorithmOID(const ByteArray& oid) const override;
};

class TElGOST3411WithGOST3410AlgorithmIdentifier : public TElParametrizedAlgorithmIdentifier {
 public:
  bool GetIsSignatureAlgorithm() const override { return true; }

 protected:
  bool CheckAlgorithmOID(const ByteArray& oid) const override;
};

}  // namespace selvaro
