// GOST 28147-89 and the CryptoPro key wrap, written from RFC 5830 and RFC 4357, and the GOST
// private-key blob body around them.
#include "security/winstore/SBMSKeyBlobGOST.h"

#include <algorithm>
#include <memory>

#include "security/asn1/SBASN1.h"
#include "security/asn1/SBASN1Tree.h"
#include "security/asn1/SBAlgorithmIdentifier.h"
#include "security/base/SBConstants.h"
#include "security/crypto/SBRandom.h"

namespace selvaro {

namespace gost28147 {

// RFC 4357, 11.2: the rows K1 (lowest four bits) to K8.
const TSBox kCryptoProA = {{
    {0x9, 0x6, 0x3, 0x2, 0x8, 0xB, 0x1, 0x7, 0xA, 0x4, 0xE, 0xF, 0xC, 0x0, 0xD, 0x5},
    {0x3, 0x7, 0xE, 0x9, 0x8, 0xA, 0xF, 0x0, 0x5, 0x2, 0x6, 0xC, 0xB, 0x4, 0xD, 0x1},
    {0xE, 0x4, 0x6, 0x2, 0xB, 0x3, 0xD, 0x8, 0xC, 0xF, 0x5, 0xA, 0x0, 0x7, 0x1, 0x9},
    {0xE, 0x7, 0xA, 0xC, 0xD, 0x1, 0x3, 0x9, 0x0, 0x2, 0xB, 0x4, 0xF, 0x8, 0x5, 0x6},
    {0xB, 0x5, 0x1, 0x9, 0x8, 0xD, 0xF, 0x0, 0xE, 0x4, 0x2, 0x3, 0xC, 0x7, 0xA, 0x6},
    {0x3, 0xA, 0xD, 0xC, 0x1, 0x2, 0x0, 0xB, 0x7, 0x5, 0x9, 0x4, 0x8, 0xF, 0xE, 0x6},
    {0x1, 0xD, 0x2, 0x9, 0x7, 0xA, 0x6, 0x0, 0x8, 0xC, 0x4, 0x5, 0xF, 0x3, 0xB, 0xE},
    {0xB, 0xA, 0xF, 0x5, 0x0, 0xC, 0xE, 0x8, 0x6, 0x2, 0x3, 0x9, 0x1, 0x7, 0xD, 0x4},
}};

namespace {

// The top byte is widened before its shift because a byte of 0x80 or more shifted by 24 does not
// fit a signed int. Bytes 01 02 03 04 give 0x04030201.
uint32_t Le32(const uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The round function: the sum with the round key through the S-box, rotated left by 11.
uint32_t F(const TSBox& sbox, uint32_t x) {
  uint32_t y = 0;
  // Nibble i of x picks the entry of row i, and the result goes back to the same four bits. With
  // kCryptoProA and x = 0 the first entries 9, 3, E, E, B, 3, 1, B give y = 0xB13BEE39, which the
  // rotation turns into 0xDF71CD89.
  for (int i = 0; i < 8; ++i) y |= static_cast<uint32_t>(sbox[i][(x >> (4 * i)) & 0xF]) << (4 * i);
  return (y << 11) | (y >> 21);
}

// Rounds with the key words in the given order; each round replaces b by b ^ F(a + k) and
// swaps the halves.
template <size_t N>
void Rounds(const TSBox& sbox, const uint32_t* k, const std::array<uint8_t, N>& order, uint32_t& a, uint32_t& b) {
  for (uint8_t i : order) {
    // The sum wraps modulo 2^32, as the cipher defines it, so the operands must stay unsigned
    // 32-bit words.
    b ^= F(sbox, a + k[i]);
    std::swap(a, b);
  }
}

// The key words run forwards three times and backwards once. kDecryptOrder is this table read from
// its end, which is what makes DecryptBlock undo EncryptBlock; kMacOrder is its first half. A
// change to one table has to be carried into the others.
constexpr std::array<uint8_t, 32> kEncryptOrder = {0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3, 4, 5, 6, 7,
                                                   0, 1, 2, 3, 4, 5, 6, 7, 7, 6, 5, 4, 3, 2, 1, 0};
constexpr std::array<uint8_t, 32> kDecryptOrder = {0, 1, 2, 3, 4, 5, 6, 7, 7, 6, 5, 4, 3, 2, 1, 0,
                                                   7, 6, 5, 4, 3, 2, 1, 0, 7, 6, 5, 4, 3, 2, 1, 0};
constexpr std::array<uint8_t, 16> kMacOrder = {0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3, 4, 5, 6, 7};

void KeyWords(const uint8_t* key, uint32_t* k) {
  for (int i = 0; i < 8; ++i) k[i] = Le32(key + 4 * i);
}

// The 32-round transform: the last round leaves the halves unswapped.
void Block(const TSBox& sbox, const uint8_t* key, const std::array<uint8_t, 32>& order, const uint8_t* in,
           uint8_t* out) {
  uint32_t k[8];
  KeyWords(key, k);
  // Both halves are loaded before anything is written, so in and out may be the same eight bytes.
  uint32_t a = Le32(in), b = Le32(in + 4);
  Rounds(sbox, k, order, a, b);
  // Rounds swaps after its last round too; storing b first takes that swap back. Without it,
  // running the reversed key order would not restore the input.
  PutLe32(out, b);
  PutLe32(out + 4, a);
}

// Handles whole blocks: a tail shorter than 8 bytes is not encrypted. The 32-byte key that
// WriteCPGOSTPrivateKey hands to KeyWrap makes four blocks.
void EncryptECB(ByteSpan key, ByteSpan data, ByteArray& out) {
  out.resize(data.size());
  for (size_t i = 0; i + kBlockSize <= data.size(); i += kBlockSize)
    EncryptBlock(kCryptoProA, key.data(), data.data() + i, out.data() + i);
}

}  // namespace

void EncryptBlock(const TSBox& sbox, const uint8_t* key, const uint8_t* in, uint8_t* out) {
  Block(sbox, key, kEncryptOrder, in, out);
}

void DecryptBlock(const TSBox& sbox, const uint8_t* key, const uint8_t* in, uint8_t* out) {
  Block(sbox, key, kDecryptOrder, in, out);
}

// The key must have 32 bytes and iv 8, since both are read by pointer without a size check. The
// result is built in an array of its own, so key and data may be the same bytes, as they are in
// DiversifyKEK.
ByteArray EncryptCFB(const TSBox& sbox, ByteSpan key, ByteSpan iv, ByteSpan data) {
  ByteArray out(data.size());
  uint8_t feedback[kBlockSize], gamma[kBlockSize];
  std::copy_n(iv.data(), kBlockSize, feedback);
  for (size_t i = 0; i < data.size(); i += kBlockSize) {
    EncryptBlock(sbox, key.data(), feedback, gamma);
    const size_t n = std::min(kBlockSize, data.size() - i);
    // The ciphertext just made is the input of the next block's gamma. A short last block updates
    // part of feedback, which does no harm because the loop ends there.
    for (size_t j = 0; j < n; ++j) feedback[j] = out[i + j] = data[i + j] ^ gamma[j];
  }
  return out;
}

std::array<uint8_t, kMacSize> Mac(const TSBox& sbox, ByteSpan key, ByteSpan iv, ByteSpan data) {
  uint32_t k[8];
  KeyWords(key.data(), k);
  uint8_t state[kBlockSize];
  std::copy_n(iv.data(), kBlockSize, state);
  // A trailing partial block does not enter the MAC, and empty data answers the first four bytes
  // of iv.
  for (size_t i = 0; i + kBlockSize <= data.size(); i += kBlockSize) {
    for (size_t j = 0; j < kBlockSize; ++j) state[j] ^= data[i + j];
    uint32_t a = Le32(state), b = Le32(state + 4);
    // Sixteen rounds; the halves stay in the order the rounds leave them.
    Rounds(sbox, k, kMacOrder, a, b);
    PutLe32(state, a);
    PutLe32(state + 4, b);
  }
  // The state is little-endian, so its first four bytes are the low 32 bits, the half a.
  return {state[0], state[1], state[2], state[3]};
}

// Eight passes, one for each UKM byte; each encrypts the current 32-byte key under itself, with an
// IV made from its own words, so every pass depends on the one before.
ByteArray DiversifyKEK(ByteSpan kek, ByteSpan ukm) {
  ByteArray key(kek.begin(), kek.end());
  for (size_t i = 0; i < kUkmSize; ++i) {
    // S[i]: the sums of the key words whose UKM bit is set, and of those whose bit is clear.
    uint32_t set = 0, clear = 0;
    // A UKM byte of 0x03 puts words 0 and 1 into set and words 2 to 7 into clear; both sums wrap
    // modulo 2^32.
    for (int j = 0; j < 8; ++j) {
      const uint32_t word = Le32(key.data() + 4 * j);
      if ((ukm[i] >> j) & 1) set += word;
      else clear += word;
    }
    uint8_t s[kBlockSize];
    PutLe32(s, set);
    PutLe32(s + 4, clear);
    key = EncryptCFB(kCryptoProA, key, ByteSpan(s, kBlockSize), key);
  }
  return key;
}

// The MAC is taken over the plain key with the UKM as its start value, so KeyUnwrap can check it
// only after decrypting. The diversified key is wiped before returning.
void KeyWrap(ByteSpan kek, ByteSpan ukm, ByteSpan cek, ByteArray& encryptedKey, ByteArray& mac) {
  ByteArray kekUkm = DiversifyKEK(kek, ukm);
  auto m = Mac(kCryptoProA, kekUkm, ukm, cek);
  mac.assign(m.begin(), m.end());
  EncryptECB(kekUkm, cek, encryptedKey);
  std::fill(kekUkm.begin(), kekUkm.end(), 0);
}

bool KeyUnwrap(ByteSpan kek, ByteSpan ukm, ByteSpan encryptedKey, ByteSpan mac, ByteArray& cek) {
  cek.clear();
  // The sizes are settled first because the steps below read fixed numbers of bytes from these
  // spans.
  if (kek.size() != kKeySize || ukm.size() != kUkmSize || encryptedKey.size() != kKeySize || mac.size() != kMacSize)
    return false;
  ByteArray kekUkm = DiversifyKEK(kek, ukm);
  ByteArray key(kKeySize);
  for (size_t i = 0; i < kKeySize; i += kBlockSize)
    DecryptBlock(kCryptoProA, kekUkm.data(), encryptedKey.data() + i, key.data() + i);
  auto m = Mac(kCryptoProA, kekUkm, ukm, key);
  std::fill(kekUkm.begin(), kekUkm.end(), 0);
  uint8_t diff = 0;
  // The differences of all four bytes are gathered before the decision, so the time taken does not
  // tell which byte differed.
  for (size_t i = 0; i < kMacSize; ++i) diff |= static_cast<uint8_t>(m[i] ^ mac[i]);
  if (diff != 0) {
    // A key that fails its MAC is wiped and not handed out; cek keeps the empty state set at the
    // top.
    std::fill(key.begin(), key.end(), 0);
    return false;
  }
  cek = std::move(key);
  return true;
}

}  // namespace gost28147

// Our own value; nothing outside this library reads these blobs.
const std::array<uint8_t, 32> kGOSTBlobKeyEncryptionKey = {
    0x27, 0xDB, 0xF4, 0x59, 0xB7, 0x61, 0xA3, 0x58, 0xB6, 0x2A, 0x6E, 0xD8, 0x2C, 0xC1, 0x4B, 0x80,
    0x6B, 0xF4, 0x0F, 0x0E, 0xB9, 0x7C, 0x90, 0xAC, 0x01, 0xE7, 0x15, 0x3E, 0xBA, 0x23, 0x48, 0xCD};

namespace {

constexpr uint8_t kMag1[4] = {'M', 'A', 'G', '1'};
// The outer and inner SEQUENCE headers (2 + 2), UKM (10), key and MAC SEQUENCE (42), the two
// tagged fields (6, and 2 plus the identifier) and the final OCTET STRING (6) make 70 bytes, so
// the identifier contents must take 28. The UKM's value starts at 2 + 2 + 2 = 6, the key's at 18
// and the MAC's at 52.
constexpr size_t kTransportSize = 98;
constexpr size_t kBodySize = 8 + kTransportSize;
// Where the UKM, the wrapped key and the MAC sit in the key-transport structure, each after its
// OCTET STRING tag and length.
constexpr size_t kUkmAt = 6, kKeyAt = 18, kMacAt = 52;

// The identifier's OID and parameters as the blob carries them: a parameter SEQUENCE of three
// entries loses its third.
ByteArray IdentifierContents(const TElAlgorithmIdentifier& id) {
  ByteArray params;
  // An identifier of another class leaves params empty, and the result is then the OID alone.
  if (const auto* p = dynamic_cast<const TElParametrizedAlgorithmIdentifier*>(&id)) params = p->GetParameters();
  if (!params.empty()) {
    TElASN1ConstrainedTag tree;
    try {
      if (tree.LoadFromBuffer(params) && tree.GetCount() == 1 && tree.GetField(0)->CheckType(0x30, true)) {
        auto* seq = static_cast<TElASN1ConstrainedTag*>(tree.GetField(0));
        if (seq->GetCount() == 3) {
          ByteArray kept;
          for (int32_t i = 0; i < 2; ++i) {
            const ByteArray field = ASN1SaveToByteArray(*seq->GetField(i));
            kept.insert(kept.end(), field.begin(), field.end());
          }
          // The SEQUENCE is written anew because its length changes when the third entry goes.
          params = WritePrimitive(0x30, kept);
        }
      }
    } catch (const ERadadeRadizavoError&) {
      // Parameters that do not parse go in as they were read.
    }
  }
  ByteArray contents = WriteOID(id.GetAlgorithmOID());
  contents.insert(contents.end(), params.begin(), params.end());
  return contents;
}

}  // namespace

uint32_t GOSTBlobAlgorithm(const TElAlgorithmIdentifier& algorithmIdentifier) {
  // Both the class and the OID must match: another identifier class carrying one of these OIDs
  // still answers 0.
  if (dynamic_cast<const TElGOST3410AlgorithmIdentifier*>(&algorithmIdentifier) == nullptr) return 0;
  const ByteSpan oid(algorithmIdentifier.GetAlgorithmOID());
  if (SB_OID_GOST_R3410_1994 == oid) return 0x2E1E;
  if (SB_OID_GOST_R3410_2001 == oid) return 0x2E23;
  return 0;
}

int32_t WriteCPGOSTPrivateKey(ByteSpan rawKey, const TElAlgorithmIdentifier& algorithmIdentifier, ByteArray& body) {
  body.clear();
  if (rawKey.size() != gost28147::kKeySize || GOSTBlobAlgorithm(algorithmIdentifier) == 0) return 0;
  ByteArray ukm(gost28147::kUkmSize);
  // A fresh UKM for each blob makes two blobs of the same key differ, in the wrapped key as well
  // as in the UKM.
  SBRndGenerate(ukm);
  ByteArray encryptedKey, mac;
  gost28147::KeyWrap(kGOSTBlobKeyEncryptionKey, ukm, rawKey, encryptedKey, mac);
  const ByteArray transport = WriteArraySequence(
      {WriteArraySequence({WriteOctetString(ukm), WriteArraySequence({WriteOctetString(encryptedKey), WriteOctetString(mac)}),
                           WritePrimitive(0xA0, WritePrimitive(0x03, {0x07, 0x80})),
                           WritePrimitive(0xA0, IdentifierContents(algorithmIdentifier))}),
       WriteOctetString(ByteArray(4, 0))});
  std::fill(encryptedKey.begin(), encryptedKey.end(), 0);
  // The reader works with fixed offsets and a fixed length, so a structure of another size, for
  // example from parameters of unusual length, is refused with body still empty.
  if (transport.size() != kTransportSize) return 0;
  body.assign(std::begin(kMag1), std::end(kMag1));
  body.insert(body.end(), {0x20, 0x00, 0x00, 0x00});
  body.insert(body.end(), transport.begin(), transport.end());
  return static_cast<int32_t>(body.size());
}

bool ReadCPGOSTPrivateKey(ByteSpan body, ByteArray& rawKey) {
  rawKey.clear();
  // The exact length check comes first: it keeps the reads of the magic and of the fixed offsets
  // below inside the body.
  if (body.size() != kBodySize || !std::equal(std::begin(kMag1), std::end(kMag1), body.begin()) || body[4] != 0x20)
    return false;
  const uint8_t* der = body.data() + 8;
  // Each value behind the OCTET STRING tag and length it must have.
  auto at = [der](size_t offset, size_t size) {
    // An empty span marks a wrong tag or length. One length byte is enough because the three
    // values are shorter than 128 bytes.
    return der[offset - 2] == 0x04 && der[offset - 1] == size ? ByteSpan(der + offset, size) : ByteSpan();
  };
  ByteSpan ukm = at(kUkmAt, gost28147::kUkmSize), key = at(kKeyAt, gost28147::kKeySize),
           mac = at(kMacAt, gost28147::kMacSize);
  if (ukm.empty() || key.empty() || mac.empty()) return false;
  return gost28147::KeyUnwrap(kGOSTBlobKeyEncryptionKey, ukm, key, mac, rawKey);
}

}  // namespace selvaro
