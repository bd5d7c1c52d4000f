// `digest ALG [FILE]`: the digest of a file (or of standard input) in lower-case hex, computed
// through the hash front end and the default provider manager, as the program does.
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "Probe.h"
#include "security/crypto/SBHashFunction.h"

namespace {

using selvaro::probe::Args;
using selvaro::probe::UsageError;

int32_t AlgorithmByName(const std::string& name) {
  // Built once, on the first call. The lookup is exact and case-sensitive, so "SHA256" is refused
  // as unknown.
  static const std::map<std::string, int32_t> codes = {
      {"sha1", 0x7101}, {"sha224", 0x7107}, {"sha256", 0x7104},
      {"sha384", 0x7105}, {"sha512", 0x7106}, {"md5", 0x7102},
  };
  auto it = codes.find(name);
  if (it == codes.end()) throw UsageError("unknown digest algorithm: " + name);
  return it->second;
}

int Digest(const Args& args) {
  if (args.empty() || args.size() > 2) throw UsageError("usage: digest ALG [FILE]");
  // The name is resolved before any input is opened or read, so an unknown algorithm fails at
  // once.
  selvaro::TElHashFunction hash(AlgorithmByName(args[0]));
  if (args.size() == 2) {
    std::ifstream in(args[1], std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + args[1]);
    hash.UpdateStream(in, 0);
  } else {
    // One 64 KiB buffer is reused, so memory stays constant for input of any length and each count
    // fits int32_t.
    std::vector<char> chunk(65536);
    size_t got;
    while ((got = std::fread(chunk.data(), 1, chunk.size(), stdin)) > 0) {
      hash.Update(chunk.data(), static_cast<int32_t>(got));
    }
    // A zero count ends the loop on both end of input and error; without this test a failed read
    // would print the digest of partial data.
    if (std::ferror(stdin)) throw std::runtime_error("cannot read standard input");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (uint8_t b : hash.Finish()) {
    // High nibble first: 0xA7 gives "a", then "7".
    text.push_back(kHex[b >> 4]);
    text.push_back(kHex[b & 0xF]);
  }
  text.push_back('\n');
  selvaro::probe::WriteStdout(text);
  return 0;
}

const selvaro::probe::Registrar registrar("digest", "digest sha1|sha224|sha256|sha384|sha512|md5 [FILE]", Digest);

}  // namespace
