// Byte and text containers of RSA keys: PEM framing, the PKCS#8 PrivateKeyInfo and the DER of
// the RSASSA-PSS and RSAES-OAEP parameters.
#pragma once

#include <cstdint>
#include <string>

#include "security/base/SBTypes.h"

namespace selvaro {

// PEM results: 0 success; 0x1D02 the block is encrypted (no passphrase-protected PEM is read
// here); 0x1D01 anything else that is not one well-formed PEM block.
inline constexpr int32_t PEM_DECODE_RESULT_OK = 0;
inline constexpr int32_t PEM_DECODE_RESULT_INVALID_FORMAT = 0x1D01;
inline constexpr int32_t PEM_DECODE_RESULT_INVALID_PASSPHRASE = 0x1D02;

// The first PEM block of text: its label ("RSA PRIVATE KEY", "PRIVATE KEY", ...) and body.
int32_t PEMDecode(ByteSpan text, std::string& label, ByteArray& der);
// "-----BEGIN label-----", the Base64 body in lines of 64 characters, "-----END label-----".
std::string PEMEncode(const std::string& label, ByteSpan der);

// PKCS#8 PrivateKeyInfo (unencrypted). algParams is the parameters element's DER (empty when
// absent). False when the bytes are no such container.
bool DecodePKCS8PrivateKey(ByteSpan der, ByteArray& algOID, ByteArray& algParams, ByteArray& privateKey);
ByteArray EncodePKCS8PrivateKey(const ByteArray& algOID, const ByteArray& algParams, const ByteArray& privateKey);

// The mask generation code for MGF1 over mgfHash: plain MGF1 (0x201) when it is the hash itself,
// else the MGF1 code of that hash; 0 when the mask hash has no code.
int32_t MGFAlgorithmFor(int32_t hashAlgorithm, int32_t mgfHashAlgorithm);
// The reverse: the hash MGF1 runs with under the mask code; 0x7FFF for codes other than MGF1's.
int32_t MGFHashOf(int32_t hashAlgorithm, int32_t mgfAlgorithm);
// RSASSA-PSS-params; empty unless mgfAlgorithm is an MGF1 code (0x201 to 0x208).
ByteArray WritePSSParams(int32_t hashAlgorithm, int32_t saltSize, int32_t mgfAlgorithm, int32_t trailerField);
// Outputs start at SHA-1, 20, MGF1, SHA-1 and 1; False for any other shape.
bool ReadPSSParams(ByteSpan buffer, int32_t& hashAlgorithm, int32_t& saltSize, int32_t& mgf,
                   int32_t& mgfHashAlgorithm, int32_t& trailerField);
// RSAES-OAEP-params; the DER NULL when everything is the default; empty when mgfAlgorithm is no
// MGF1 code.
ByteArray WriteOAEPParams(int32_t hashAlgorithm, const ByteArray& strLabel, int32_t mgfAlgorithm = 0x201);
bool ReadOAEPParams(ByteSpan buffer, int32_t& hashAlgorithm, int32_t& mgfHashAlgorithm, ByteArray& strLabel);

}  // namespace selvaro
