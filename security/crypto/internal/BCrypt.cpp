/*
 * Derives 24 raw bytes from a password and salt with bcrypt, on a Blowfish cipher whose tables are
 * rewritten by its own output. Derive mixes password and salt into the state, repeats the key
 * schedule 2^cost times, then encrypts a fixed text with the result. SetKey offers the ordinary
 * unsalted schedule.
 */
#include "security/crypto/internal/BCrypt.h"

#include <algorithm>
#include <cstring>

namespace selvaro::bcrypt {

namespace {

// Wipes secret words; the volatile stores keep the compiler from dropping the wipe.
template <class T>
void Wipe(T* data, size_t count) {
  volatile T* p = data;
  for (size_t i = 0; i < count; ++i) p[i] = 0;
}

inline uint32_t Load32BE(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

inline void Store32BE(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// The key schedule reads its key as a cyclic byte stream: 18 big-endian words from the bytes
// repeated as often as needed (or zeros for no bytes).
void CyclicWords(ByteSpan bytes, uint32_t words[18]) {
  uint8_t stream[kMaxKeyBytes] = {};
  if (!bytes.empty()) {
    // The bytes abc give the words abca, bcab, cabc and so on.
    for (size_t i = 0; i < kMaxKeyBytes; ++i) stream[i] = bytes[i % bytes.size()];
  }
  for (size_t i = 0; i < 18; ++i) words[i] = Load32BE(stream + 4 * i);
  Wipe(stream, sizeof(stream));
}

// Its 24 characters fill the six text words exactly; the closing NUL is not read.
constexpr char kMagic[] = "OrpheanBeholderScryDoubt";

}  // namespace

Blowfish::Blowfish() {
  std::memcpy(FP, kBlowfishInitP, sizeof(FP));
  std::memcpy(FS, kBlowfishInitS, sizeof(FS));
}

Blowfish::~Blowfish() {
  Wipe(FP, 18);
  Wipe(&FS[0][0], 4 * 256);
}

inline uint32_t Blowfish::F(uint32_t x) const {
  return ((FS[0][x >> 24] + FS[1][(x >> 16) & 0xFF]) ^ FS[2][(x >> 8) & 0xFF]) + FS[3][x & 0xFF];
}

void Blowfish::Encrypt(uint32_t& left, uint32_t& right) const {
  uint32_t l = left;
  uint32_t r = right;
  // Doing two rounds per pass with the halves' roles exchanged avoids a swap after each round.
  for (int i = 0; i < 16; i += 2) {
    l ^= FP[i];
    r ^= F(l);
    r ^= FP[i + 1];
    l ^= F(r);
  }
  // The last round's swap is undone, so the halves leave crossed.
  left = r ^ FP[17];
  right = l ^ FP[16];
}

// Each encryption feeds the next and uses the entries just replaced, so the order of writes is
// part of the result.
void Blowfish::ExpandKey(const uint32_t keyWords[18], const uint32_t* saltWords) {
  for (int i = 0; i < 18; ++i) FP[i] ^= keyWords[i];
  uint32_t l = 0;
  uint32_t r = 0;
  size_t s = 0;
  auto next = [&](uint32_t& a, uint32_t& b) {
    if (saltWords != nullptr) {
      a ^= saltWords[s];
      b ^= saltWords[s + 1];
      // The salt position runs on from FP into the boxes: after nine pairs it is 2, so the first
      // box pair takes salt words 2 and 3.
      s = (s + 2) % 4;
    }
    Encrypt(a, b);
  };
  for (int i = 0; i < 18; i += 2) {
    next(l, r);
    FP[i] = l;
    FP[i + 1] = r;
  }
  for (auto& box : FS) {
    for (int i = 0; i < 256; i += 2) {
      next(l, r);
      box[i] = l;
      box[i + 1] = r;
    }
  }
}

void Blowfish::SetKey(ByteSpan key) {
  // Reloading the initial tables keeps an earlier key from affecting this one.
  std::memcpy(FP, kBlowfishInitP, sizeof(FP));
  std::memcpy(FS, kBlowfishInitS, sizeof(FS));
  uint32_t words[18];
  CyclicWords(key, words);
  ExpandKey(words, nullptr);
  Wipe(words, 18);
}

bool Derive(ByteSpan password, ByteSpan salt, uint32_t cost, ByteArray& output) {
  if (salt.size() != kSaltSize || cost < kMinCost || cost > kMaxCost) return false;
  // A NUL inside would make passwords collide: "a" and the bytes a, 0, a both repeat as a, 0, a,
  // 0.
  if (std::find(password.begin(), password.end(), uint8_t{0}) != password.end()) return false;

  // The password with its terminating NUL, of which the key schedule sees at most 72 bytes.
  const size_t used = std::min(password.size(), kMaxKeyBytes);
  // One spare byte holds the NUL. From 72 password bytes on it falls outside what CyclicWords
  // reads.
  uint8_t key[kMaxKeyBytes + 1];
  if (used != 0) std::memcpy(key, password.data(), used);
  key[used] = 0;
  uint32_t keyWords[18];
  CyclicWords(ByteSpan(key, used + 1), keyWords);
  Wipe(key, sizeof(key));

  uint32_t saltWords[4];
  for (size_t i = 0; i < 4; ++i) saltWords[i] = Load32BE(salt.data() + 4 * i);
  uint32_t saltKeyWords[18];
  for (size_t i = 0; i < 18; ++i) saltKeyWords[i] = saltWords[i % 4];

  Blowfish state;
  state.ExpandKey(keyWords, saltWords);
  // Cost 10 gives 1024 rounds of two expansions each.
  const uint64_t rounds = uint64_t{1} << cost;
  for (uint64_t i = 0; i < rounds; ++i) {
    state.ExpandKey(keyWords, nullptr);
    state.ExpandKey(saltKeyWords, nullptr);
  }
  Wipe(keyWords, 18);

  uint32_t text[6];
  for (size_t i = 0; i < 6; ++i) text[i] = Load32BE(reinterpret_cast<const uint8_t*>(kMagic) + 4 * i);
  for (int n = 0; n < 64; ++n) {
    for (size_t i = 0; i < 6; i += 2) state.Encrypt(text[i], text[i + 1]);
  }
  // Output is written only here, so a refused call leaves it untouched.
  output.assign(kOutputSize, 0);
  for (size_t i = 0; i < 6; ++i) Store32BE(output.data() + 4 * i, text[i]);
  Wipe(text, 6);
  return true;
}

}  // namespace selvaro::bcrypt
