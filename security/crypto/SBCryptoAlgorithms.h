// The hash and signature algorithm table: one row per algorithm, read by every place that needs
// to know something about an algorithm, instead of a switch per place.
//
// A row holds what the outside world calls the algorithm, as plain numbers and strings: our code,
// the OID (a constant of SBConstants), the digest and block sizes, the PKCS#11 mechanism (and
// MGF1 variant), the CryptoAPI ALG_ID and CNG name, and the XML-DSig URI. A value of 0 (or null)
// means "that world has no name for it"; a hash row's Hash is its own code.
//
// Readers:
//   - the built-in hash engine (SBHashEngine): which kernel computes a code, the HMAC block size,
//     the hash behind an HMAC code;
//   - the PKCS#11 provider: the digest mechanism and MGF1 variant of PSS and OAEP parameters;
//   - the CryptoAPI/CNG provider: ALG_ID, CNG name and hash length of its private-key operations;
//   - the XML-DSig engine: digest, signature and HMAC URIs (its method enumerations stay its own;
//     each names the row it stands for).
//
// Adding an algorithm (say SHA-384, were it missing): its names in SBConstants (code, OID) and
// the foundation's lookups of them (SBConstants.cpp, GetDigestSizeBits), when the foundation does
// not know it yet (it lies below crypto and cannot read this table); one row in
// SBCryptoAlgorithms.cpp for the hash and one per HMAC or signature over it; a kernel only when
// the built-in engine is to compute it; a line per row in tests/crypto/data/crypto-algorithms.tsv
// naming the row to the oracles (openssl, hashlib, pkcs11.h). Nothing else changes: the providers and the XML-DSig engine find the row. The
// XML-DSig engine needs a method value only when its API is to offer a new one. The table test
// (tests/crypto/CryptoAlgorithmsTest) checks each row against the oracles, that no two rows share
// a code, OID, URI, mechanism, ALG_ID or CNG name, and that the foundation's lookups agree.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "security/base/SBConstants.h"
#include "security/base/SBTypes.h"

namespace selvaro {

struct TBuiltInHashKernel;  // how the built-in engine runs a hash (SBHashEngine)

enum class TSBAlgorithmKind : uint8_t { Hash, HMAC, Signature };

// How a signature row uses its public key.
enum class TSBSignatureScheme : uint8_t {
  None,   // hash and HMAC rows
  PKCS1,  // RSA, PKCS#1 v1.5 with a DigestInfo
  PSS,    // RSA-PSS, MGF1 with the same hash
  DSA,
  ECDSA,  // DER (r, s)
};

struct TElCryptoAlgorithmInfo {
  TSBAlgorithmKind Kind;
  // A hash or MAC code (0x71xx, 0x73xx), or a signature's certificate algorithm id (2 to 87);
  // SB_ALGORITHM_UNKNOWN for a signature that has none (the PSS variants).
  int32_t Code;
  int32_t Hash;  // the hash behind an HMAC or a signature; a hash row's own code
  TSBSignatureScheme Scheme;
  const SBConstArray* Oid;  // null when no OID stands for the row
  int32_t DigestBits;       // the output: the digest, the HMAC tag (signature rows: 0)
  int32_t BlockBytes;       // the hash's input block, which is also the HMAC key block
  uint32_t P11Mechanism;    // CKM_ of the digest, HMAC or hash-and-sign mechanism
  uint32_t P11MGF;          // CKG_MGF1_ of a hash row; 0 where PKCS#11 has none
  uint32_t Win32AlgId;      // CryptoAPI ALG_ID of a hash row
  const char16_t* CngName;  // CNG algorithm name of a hash row
  bool Win32NeedsAESProvider;  // CryptoAPI computes it only in a PROV_RSA_AES context
  const char16_t* XmlDsigUri;
  const TBuiltInHashKernel* Kernel;  // a hash the built-in engine computes; null otherwise
};

// Every row, hashes first, then HMACs, then signatures.
std::span<const TElCryptoAlgorithmInfo> CryptoAlgorithms();

// The hash or HMAC row of a code; null for a code without one.
const TElCryptoAlgorithmInfo* HashAlgorithmInfo(int32_t code);
// The signature row of a scheme over a hash; null when there is none.
const TElCryptoAlgorithmInfo* SignatureAlgorithmInfo(TSBSignatureScheme scheme, int32_t hash);
// The row whose XML-DSig URI is exactly uri; null for any other text.
const TElCryptoAlgorithmInfo* AlgorithmInfoByURI(std::u16string_view uri);
// The row of an OID (content octets); null for one no row has.
const TElCryptoAlgorithmInfo* AlgorithmInfoByOID(ByteSpan oid);

}  // namespace selvaro
