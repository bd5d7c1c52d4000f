/*
 * Keeps one process-wide generator, a 256-entry permutation keyed by seeds, and hands out its
 * stream as bytes, bounded numbers or big integers. The first use that finds no generator builds
 * one, mixes in fixed text, clock readings and operating-system randomness, and only then
 * publishes it together with its mutex. The shared functions reach it through WithGenerator, which
 * holds that mutex while they work. A separate TElRandom has no lock, so its user must keep
 * threads apart.
 */
#include "security/crypto/SBRandom.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>

#include "security/base/SBErrors.h"
#include "security/base/SBSharedResource.h"
#include "security/base/SBStrUtils.h"
#include "security/base/SBTimeUtils.h"
#include "security/crypto/SBMath.h"
#include "security/crypto/SBSHA2.h"

namespace selvaro {

namespace {

// Milliseconds of a monotonic clock, 32 bits wide, as a tick count.
uint32_t TickCount() {
  using namespace std::chrono;
  return uint32_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void PutLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// Operating-system randomness; false when none could be read.
bool SystemRandom(uint8_t* out, size_t size) {
  size_t got = 0;
  while (got < size) {
    // getrandom may deliver less than asked or be interrupted by a signal; on another failure the
    // whole buffer is read anew from /dev/urandom.
    const ssize_t n = getrandom(out + got, size - got, 0);
    if (n > 0) {
      got += size_t(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  if (got == size) return true;
  std::ifstream urandom("/dev/urandom", std::ios::binary);
  return urandom.read(reinterpret_cast<char*>(out), std::streamsize(size)) && urandom.gcount() == std::streamsize(size);
}

// The process-wide generator and its lock, published only when both exist and are seeded.
std::atomic<TElRandom*> gGenerator{nullptr};
std::atomic<std::mutex*> gGeneratorLock{nullptr};

constexpr char16_t kSeedingText[] = u"Randomizations";  // fixed seeding text, 14 letters
static_assert(sizeof(kSeedingText) / sizeof(char16_t) - 1 == 14);

struct TGeneratorPair {
  std::shared_ptr<TElRandom> generator;
  std::shared_ptr<std::mutex> lock;
};

TGeneratorPair MakeGenerator() { return {std::make_shared<TElRandom>(), std::make_shared<std::mutex>()}; }

// Runs the text seeding of Algorithms on r.
void SeedWithText(TElRandom& r, UStringView text) {
  ByteArray utf8;
  ConvertUTF16toUTF8(text, utf8, strictConversion, false);
  uint8_t chain[20];
  std::memset(chain, 0x5A, sizeof(chain));
  for (int round = 0; round < 16; ++round) {
    const uint32_t t = TickCount();
    const TElDateTime d = Now();
    // Holds the tick count, the date and two XOR folds of the tick count; t = 0x12345678 gives the
    // folds 0x6A and 0x62.
    uint8_t stamp[14];
    PutLE32(stamp, t);
    std::memcpy(stamp + 4, &d, 8);
    stamp[12] = uint8_t((t >> 24) ^ (t & 0xFF));
    stamp[13] = uint8_t(((t >> 16) & 0xFF) ^ ((t >> 8) & 0xFF));
    TSHA256Context ctx;
    InitializeSHA256(ctx);
    HashSHA256(ctx, chain, sizeof(chain));
    for (int i = 0; i < 1024; ++i) {
      HashSHA256(ctx, stamp, sizeof(stamp));
      HashSHA256(ctx, utf8.data(), uint32_t(utf8.size()));
    }
    const TMessageDigest256 digest = FinalizeSHA256(ctx);
    // The first 20 of the digest's 32 octets both key the generator and open the next round's
    // hash, so each round depends on the one before.
    std::memcpy(chain, &digest, sizeof(chain));
    r.Seed(chain, sizeof(chain));
  }
}

void SeedWithTime(TElRandom& r) {
  const uint32_t t = TickCount();
  const TElDateTime d = Now();
  uint8_t buf[48];
  for (int i = 0; i < 4; ++i) {
    PutLE32(buf + 12 * i, t);
    std::memcpy(buf + 12 * i + 4, &d, 8);
  }
  r.Seed(buf, sizeof(buf));
}

// Swaps in a new pair (or none), registering it and releasing the previous one.
void Publish(TGeneratorPair pair) {
  TGlobalLockGuard guard;
  TElRandom* oldGen = gGenerator.exchange(nullptr, std::memory_order_acq_rel);
  std::mutex* oldLock = gGeneratorLock.exchange(nullptr, std::memory_order_acq_rel);
  if (oldGen) UnregisterGlobalObject(oldGen);
  if (oldLock) UnregisterGlobalObject(oldLock);
  if (!pair.generator) return;
  // The lock goes out before the generator: WithGenerator loads the generator first, so seeing one
  // means its lock is visible too.
  gGeneratorLock.store(pair.lock.get(), std::memory_order_release);
  TElRandom* gen = pair.generator.get();
  RegisterGlobalObject(std::move(pair.lock));
  RegisterGlobalObject(std::move(pair.generator));
  gGenerator.store(gen, std::memory_order_release);
}

// fn runs with the generator's mutex held. It must not call a function that comes through here
// again, since std::mutex is not recursive and the thread would block on itself.
template <class Fn>
auto WithGenerator(Fn&& fn) {
  SBRndInitOnDemand();
  TElRandom* gen = gGenerator.load(std::memory_order_acquire);
  std::mutex* lock = gGeneratorLock.load(std::memory_order_acquire);
  std::lock_guard<std::mutex> hold(*lock);
  return fn(*gen);
}

}  // namespace

// ---- TElRandom ----

TElRandom::TElRandom() { TElRandom::Init(); }

TElRandom::TElRandom(uint32_t timeSeed) { TElRandom::Init(timeSeed); }

TElRandom::~TElRandom() {
  // volatile keeps the compiler from dropping the wipe as writes to memory about to be freed.
  volatile uint8_t* s = FS.data();
  for (size_t i = 0; i < FS.size(); ++i) s[i] = 0;
}

void TElRandom::Init() { Init(TickCount()); }

void TElRandom::Init(uint32_t timeSeed) {
  FS.assign(256, 0);
  uint8_t seed[4];
  PutLE32(seed, timeSeed);
  Randomize(seed, 4);
}

void TElRandom::Randomize(const ByteArray& seed) { Randomize(seed.data(), int32_t(seed.size())); }

void TElRandom::Randomize(const void* buffer, int32_t count) {
  // Keying with nothing would leave the identity permutation (and the schedule divides by the
  // seed length), so an empty seed is refused.
  if (count <= 0 || buffer == nullptr) throw ERadadeRadizavoError("Random seed cannot be empty");
  // Starts again from the identity permutation, so equal seeds give equal output; Seed mixes into
  // the present one instead and ignores empty input.
  FS.resize(256);
  for (int i = 0; i < 256; ++i) FS[size_t(i)] = uint8_t(i);
  KeySchedule(static_cast<const uint8_t*>(buffer), size_t(count));
}

void TElRandom::Seed(const void* buffer, int32_t count) {
  if (count <= 0 || buffer == nullptr) return;
  KeySchedule(static_cast<const uint8_t*>(buffer), size_t(count));
}

void TElRandom::KeySchedule(const uint8_t* key, size_t count) {
  uint8_t j = 0;
  for (size_t i = 0; i < 256; ++i) {
    // Each key octet serves four steps in a row, shifted right by 0 to 3 bits, and a short key
    // repeats: with 4 octets, step 17 takes octet 0 shifted by 1.
    const uint8_t k = uint8_t(key[(i / 4) % count] >> (i % 4));
    j = uint8_t(j + FS[i] + k);
    std::swap(FS[i], FS[j]);
  }
  FCI = 0;
  FCJ = 0;
}

void TElRandom::Generate(void* buffer, int32_t count) {
  uint8_t* out = static_cast<uint8_t*>(buffer);
  uint8_t i = uint8_t(FCI), j = uint8_t(FCJ);
  for (int32_t n = 0; n < count; ++n) {
    i = uint8_t(i + 1);
    j = uint8_t(j + FS[i]);
    std::swap(FS[i], FS[j]);
    out[n] = FS[uint8_t(FS[i] + FS[j])];
  }
  // Saved so that the next call carries on the stream: two calls for 10 octets give the same as
  // one for 20.
  FCI = i;
  FCJ = j;
}

// ---- The process-wide generator ----

void SBRndCreate() { Publish(MakeGenerator()); }

// With the pointers cleared, the next use through WithGenerator builds a new generator.
void SBRndDestroy() { Publish({}); }

void SBRndInit() {
  TGeneratorPair pair = MakeGenerator();
  SeedWithText(*pair.generator, kSeedingText);
  SeedWithTime(*pair.generator);
  // The clocks alone are guessable: operating-system randomness goes in last.
  SBRndSeedFromSystem(*pair.generator);
  Publish(std::move(pair));
}

void SBRndInitOnDemand() {
  if (gGenerator.load(std::memory_order_acquire)) return;
  TGlobalLockGuard guard;
  // Another thread may have built the generator while this one waited; without the second test it
  // would be replaced in use. SBRndInit takes the same guard again through Publish, so the guard
  // must allow re-entry.
  if (gGenerator.load(std::memory_order_acquire)) return;
  SBRndInit();
}

void SBRndGenerate(void* buffer, uint32_t count) {
  WithGenerator([&](TElRandom& r) {
    // Generate takes a signed count: large requests go in pieces.
    uint8_t* p = static_cast<uint8_t*>(buffer);
    while (count > 0) {
      const uint32_t piece = std::min<uint32_t>(count, 0x40000000);
      r.Generate(p, int32_t(piece));
      p += piece;
      count -= piece;
    }
  });
}

void SBRndGenerate(std::span<uint8_t> buffer) {
  while (!buffer.empty()) {
    const size_t piece = std::min<size_t>(buffer.size(), 0x40000000);
    SBRndGenerate(buffer.data(), uint32_t(piece));
    buffer = buffer.subspan(piece);
  }
}

uint32_t SBRndGenerate(uint32_t max) {
  uint8_t b[4];
  SBRndGenerate(b, 4);
  // Octets 01 02 00 00 give 513; with max 256 the result is 1. A max of 0 returns all 32 bits.
  const uint32_t v = uint32_t(b[0]) | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 24);
  return max != 0 ? v % max : v;
}

void SBRndSeed(const void* buffer, uint32_t count) {
  if (count == 0) {
    SBRndInitOnDemand();
    return;
  }
  WithGenerator([&](TElRandom& r) { r.Seed(buffer, int32_t(std::min<uint32_t>(count, 0x7FFFFFFF))); });
}

void SBRndSeed(UStringView text) {
  WithGenerator([&](TElRandom& r) { SeedWithText(r, text); });
}

void SBRndSeedTime() {
  WithGenerator([&](TElRandom& r) { SeedWithTime(r); });
}

uint32_t SBRndTimeSeed() {
  using namespace std::chrono;
  return uint32_t(duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count());
}

void SBRndSeedFromSystem(TElRandom& r) {
  uint8_t buf[32];
  if (SystemRandom(buf, sizeof(buf))) r.Seed(buf, sizeof(buf));
  std::memset(buf, 0, sizeof(buf));
}

void SBRndGenerateLInt(TLInt& a, int32_t bytes) {
  // Checked first, so a stays untouched when this throws.
  if (bytes >= 3072) throw EElMathException("Number too large");
  bytes = std::max(bytes, 0);
  const int32_t words = bytes / 4 + (bytes % 4 > 0 ? 1 : 0);
  // The octets are ORed in, so the digits must start at zero. Six octets give two digits: four in
  // the first, two in the low half of the second.
  std::memset(a.Digits, 0, sizeof(a.Digits));
  for (int32_t i = 0; i < bytes; ++i) a.Digits[i / 4] |= (SBRndGenerate(256u) & 0xFF) << (8 * (i % 4));
  a.Length = words;
  a.Sign = true;
}

}  // namespace selvaro
