// selvaro-probe nfkc: UTF-8 text on stdin, its NFKC form as UTF-8 on stdout.
#include <memory>
#include <string>

#include "Probe.h"
#include "security/base/SBChSUnicode.h"
#include "security/base/SBUnicode.h"

namespace {

using namespace selvaro;

int Nfkc(const probe::Args& args) {
  if (!args.empty()) throw probe::UsageError("nfkc takes no arguments");
  const std::string input = probe::ReadAllStdin();
  const ByteSpan bytes(reinterpret_cast<const uint8_t*>(input.data()), input.size());

  TPlUTF8 utf8;
  UString text;
  // The step has no fixed increment: each pass advances by the bytes the decoder used, so a result
  // of zero or less must throw or the loop would never end.
  for (size_t pos = 0; pos < bytes.size();) {
    int32_t ch = 0;
    int32_t used = utf8.ConvertBufferToUCS(bytes.subspan(pos), true, ch);
    if (used <= 0) throw std::runtime_error("invalid UTF-8 at byte " + std::to_string(pos));
    pos += static_cast<size_t>(used);
    if (ch == PL_NO_CHAR) continue;  // leading byte-order mark
    // pos has already moved past the sequence, so subtracting used reports where it starts.
    if (ch > 0x10FFFF) throw std::runtime_error("code point beyond U+10FFFF at byte " + std::to_string(pos - used));
    text += GetCharValue(ch);
  }

  const UString normalized = Normalize_NFKC(text);
  auto buffer = std::make_shared<TPlConvBuffer>();
  // Attached only now, so that the encoding loop below has somewhere to put its bytes; they are
  // read back through PutBytes.
  utf8.SetBuffer(buffer);
  for (size_t i = 0; i < normalized.size();) {
    int32_t c = GetCharCode(UStringView(normalized).substr(i));
    utf8.ConvertFromUCS(c);
    // Code points from 0x10000 take two UTF-16 units: U+1F600 is D83D DE00, so i moves by 2.
    i += c >= 0x10000 ? 2 : 1;
  }
  ByteSpan out = buffer->PutBytes();
  probe::WriteStdout(out.data(), out.size());
  return 0;
}

probe::Registrar registrar(
    "nfkc", "nfkc  (UTF-8 text on stdin, its NFKC form on stdout; a leading byte-order mark is dropped)", Nfkc);

}  // namespace
