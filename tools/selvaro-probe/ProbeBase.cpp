// base64 encode|decode (stdin to stdout) and oid text HEX / oid der DOTTED.
#include <stdexcept>
#include <string>

#include "Probe.h"
#include "security/base/SBEncoding.h"
#include "security/base/SBStrUtils.h"
#include "security/base/SBUtils.h"

namespace {

using selvaro::probe::Args;
using selvaro::probe::UsageError;

// Keeps only the low eight bits of each UTF-16 unit, so text survives only while every character
// is at most 0xFF. The dotted and hex strings passed here are plain ASCII.
std::string Narrow(const selvaro::UString& s) {
  std::string r;
  for (char16_t c : s) r += static_cast<char>(c);
  return r;
}

// Each byte becomes one unit with no UTF-8 decoding. Looping as unsigned char prevents sign
// extension where char is signed: byte 0xE9 gives 0x00E9, not 0xFFE9.
selvaro::UString Widen(const std::string& s) {
  selvaro::UString r;
  for (unsigned char c : s) r += static_cast<char16_t>(c);
  return r;
}

int Base64Command(const Args& args) {
  if (args.size() != 1) throw UsageError("usage: base64 encode|decode");
  const std::string in = selvaro::probe::ReadAllStdin();
  // The span borrows the string's memory, so the input must stay alive and unchanged while it is
  // used.
  const selvaro::ByteSpan bytes(reinterpret_cast<const uint8_t*>(in.data()), in.size());
  if (args[0] == "encode") {
    selvaro::probe::WriteStdout(selvaro::Base64EncodeToString(bytes, false));
    return 0;
  }
  if (args[0] == "decode") {
    selvaro::ByteArray out;
    const int32_t rc = selvaro::Base64DecodeToArray(bytes, out, false);
    // Throwing before the write keeps standard output empty when decoding fails.
    if (rc != selvaro::BASE64_DECODE_OK) throw std::runtime_error("invalid Base64 input (result " + std::to_string(rc) + ")");
    selvaro::probe::WriteStdout(out.data(), out.size());
    return 0;
  }
  throw UsageError("usage: base64 encode|decode");
}

int OidCommand(const Args& args) {
  if (args.size() != 2) throw UsageError("usage: oid text HEX | oid der DOTTED");
  if (args[0] == "text") {
    const selvaro::UString hex = Widen(args[1]);
    // Two digits make one byte: "2a0304" has six digits and gets a three-byte buffer.
    int32_t size = static_cast<int32_t>(hex.size() / 2);
    selvaro::ByteArray der(static_cast<size_t>(size));
    // The empty test runs first, so an empty argument is refused without calling the converter.
    if (hex.empty() || !selvaro::StringToBinary(hex, der.data(), size)) throw std::runtime_error("not hex: " + args[1]);
    selvaro::probe::WriteStdout(Narrow(selvaro::OIDToStr(der)) + "\n");
    return 0;
  }
  if (args[0] == "der") {
    const selvaro::ByteArray der = selvaro::StrToOID(Widen(args[1]));
    selvaro::probe::WriteStdout(selvaro::StringToLower(Narrow(selvaro::BinaryToString(der))) + "\n");
    return 0;
  }
  throw UsageError("usage: oid text HEX | oid der DOTTED");
}

selvaro::probe::Registrar base64Reg("base64", "base64 encode|decode  (stdin to stdout, strict decoding)", Base64Command);
selvaro::probe::Registrar oidReg("oid", "oid text HEX | oid der DOTTED", OidCommand);

}  // namespace
