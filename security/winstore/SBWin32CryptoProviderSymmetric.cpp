// Symmetric encryption and decryption with a key imported into a CSP. Every CSP call works in
// place on the output buffer, on the context's copy of the key handle, and never as the final
// call of a decryption: the context checks the PKCS#5 padding of the held-back block itself.
#include <algorithm>
#include <cstring>

#include "security/winstore/internal/Win32CryptoContext.h"
#include "security/winstore/internal/Win32Symmetric.h"

namespace selvaro::win32symmetric {

namespace {

bool IsStream(const TElWin32CryptoContext& context) { return context.FAlgorithm == SB_ALGORITHM_CNT_RC4; }

// Whole blocks of the context's key handle need a block length; a stream cipher has none.
int32_t BlockSize(TElWin32CryptoContext& context) {
  const int32_t size = context.GetBlockSize();
  if (size <= 0 && !IsStream(context)) RaiseUnsupportedOperation();
  return size;
}

void Encrypt(TElWin32CryptoContext& context, uint8_t* data, DWORD& length, DWORD capacity, bool final) {
  if (!CryptEncrypt(context.FKeyHandle, 0, final ? 1 : 0, 0, data, &length, capacity)) RaiseLastWin32Error();
}

void Decrypt(TElWin32CryptoContext& context, uint8_t* data, DWORD length) {
  DWORD written = length;
  if (length != 0 && !CryptDecrypt(context.FKeyHandle, 0, 0, 0, data, &written)) RaiseLastWin32Error();
}

void RequireKeyHandle(TElWin32CryptoContext& context) {
  TElWin32CryptoKey* key = context.Win32Key();
  if (key == nullptr || key->Handle() == 0 || context.FKeyHandle == 0) RaiseUnsupportedOperation();
}

ByteSpan Input(const void* buffer, int32_t size) {
  return buffer == nullptr || size <= 0 ? ByteSpan{} : ByteSpan(static_cast<const uint8_t*>(buffer), size);
}

}  // namespace

void EncryptUpdate(TElWin32CryptoContext& context, const void* inBuffer, int32_t inSize, void* outBuffer,
                   int32_t& outSize) {
  RequireKeyHandle(context);
  const ByteSpan input = Input(inBuffer, inSize);
  const int32_t pending = static_cast<int32_t>(context.FSpool.size());
  DWORD asked = static_cast<DWORD>(input.size());
  CryptEncrypt(context.FKeyHandle, 0, 0, 0, nullptr, &asked, 0);
  if (outBuffer == nullptr || outSize == 0) {
    outSize = std::max(static_cast<int32_t>(asked), static_cast<int32_t>(input.size()) + pending);
    return;
  }
  auto* out = static_cast<uint8_t*>(outBuffer);
  if (IsStream(context)) {
    if (outSize < static_cast<int32_t>(input.size())) RaiseWin32(SB_CRYPTOPROV_ERROR_BUFFER_TOO_SMALL, "Buffer too small");
    std::copy(input.begin(), input.end(), out);
    DWORD length = static_cast<DWORD>(input.size());
    Encrypt(context, out, length, static_cast<DWORD>(outSize), false);
    outSize = static_cast<int32_t>(length);
    return;
  }
  const int32_t block = BlockSize(context);
  const int32_t total = pending + static_cast<int32_t>(input.size());
  if (outSize < total) RaiseWin32(SB_CRYPTOPROV_ERROR_BUFFER_TOO_SMALL, "Buffer too small");
  if (total < block) {
    context.FSpool.insert(context.FSpool.end(), input.begin(), input.end());
    outSize = 0;
    return;
  }
  const int32_t whole = total / block * block;
  const size_t taken = static_cast<size_t>(whole - pending);
  std::copy(context.FSpool.begin(), context.FSpool.end(), out);
  std::copy(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(taken), out + pending);
  context.FSpool.assign(input.begin() + static_cast<std::ptrdiff_t>(taken), input.end());
  DWORD length = static_cast<DWORD>(whole);
  Encrypt(context, out, length, static_cast<DWORD>(outSize), false);
  outSize = static_cast<int32_t>(length);
}

void EncryptFinal(TElWin32CryptoContext& context, void* buffer, int32_t& size) {
  RequireKeyHandle(context);
  DWORD needed = 0;
  if (!IsStream(context)) {
    needed = static_cast<DWORD>(context.FSpool.size());
    if (!CryptEncrypt(context.FKeyHandle, 0, 1, 0, nullptr, &needed, 0)) RaiseLastWin32Error();
  }
  if (buffer == nullptr || size == 0) {
    size = needed != 0 ? static_cast<int32_t>(needed) : 1;
    return;
  }
  if (IsStream(context)) {
    size = 0;
    return;
  }
  if (size < static_cast<int32_t>(needed)) RaiseWin32(SB_CRYPTOPROV_ERROR_BUFFER_TOO_SMALL, "Buffer too small");
  auto* out = static_cast<uint8_t*>(buffer);
  std::copy(context.FSpool.begin(), context.FSpool.end(), out);
  // The CSP adds the padding: a whole block when nothing is pending.
  DWORD length = static_cast<DWORD>(context.FSpool.size());
  Encrypt(context, out, length, static_cast<DWORD>(size), true);
  size = static_cast<int32_t>(length);
  context.FSpool.clear();
}

void DecryptUpdate(TElWin32CryptoContext& context, const void* inBuffer, int32_t inSize, void* outBuffer,
                   int32_t& outSize) {
  RequireKeyHandle(context);
  const ByteSpan input = Input(inBuffer, inSize);
  const bool stream = IsStream(context);
  const int32_t block = stream ? 0 : BlockSize(context);
  const int32_t joinedSize = static_cast<int32_t>(context.FOtherSpool.size() + input.size());
  if (outBuffer == nullptr || outSize == 0) {
    outSize = stream ? static_cast<int32_t>(input.size()) : joinedSize / block * block;
    // A call with no room takes nothing: a caller that asks first must get room for its input
    // even when no whole block comes out yet, or that input would be dropped.
    if (outSize == 0 && !input.empty()) outSize = 1;
    return;
  }
  auto* out = static_cast<uint8_t*>(outBuffer);
  if (stream) {
    if (outSize < static_cast<int32_t>(input.size())) RaiseWin32(SB_CRYPTOPROV_ERROR_BUFFER_TOO_SMALL, "Buffer too small");
    std::copy(input.begin(), input.end(), out);
    Decrypt(context, out, static_cast<DWORD>(input.size()));
    outSize = static_cast<int32_t>(input.size());
    return;
  }
  const int32_t whole = joinedSize / block * block;
  if (outSize < whole) RaiseWin32(SB_CRYPTOPROV_ERROR_BUFFER_TOO_SMALL, "Buffer too small");
  ByteArray joined = context.FOtherSpool;
  joined.insert(joined.end(), input.begin(), input.end());
  if (joinedSize < block) {
    context.FOtherSpool = std::move(joined);
    outSize = 0;
    return;
  }
  if (context.FPadding == 0) {
    std::copy(joined.begin(), joined.begin() + whole, out);
    Decrypt(context, out, static_cast<DWORD>(whole));
    outSize = whole;
  } else {
    // The block held back by the last update goes out now; the last whole block of this one is
    // held back in its place, in case it is the one that carries the padding.
    const ByteArray held = context.FSpool;
    std::copy(held.begin(), held.end(), out);
    std::copy(joined.begin(), joined.begin() + (whole - block), out + held.size());
    Decrypt(context, out + held.size(), static_cast<DWORD>(whole - block));
    context.FSpool.assign(joined.begin() + (whole - block), joined.begin() + whole);
    Decrypt(context, context.FSpool.data(), static_cast<DWORD>(block));
    outSize = static_cast<int32_t>(held.size()) + whole - block;
  }
  context.FOtherSpool.assign(joined.begin() + whole, joined.end());
}

void DecryptFinal(TElWin32CryptoContext& context, void* buffer, int32_t& size) {
  TElWin32CryptoKey* key = context.Win32Key();
  if (key == nullptr || key->Handle() == 0) {
    size = 0;
    return;
  }
  if (buffer == nullptr || size == 0) {
    size = static_cast<int32_t>(context.FSpool.size());
    return;
  }
  // Bytes that never filled a block are dropped: a cipher text ends on a block.
  context.FOtherSpool.clear();
  if (context.FSpool.empty()) {
    size = 0;
    return;
  }
  const size_t n = context.FSpool.back();
  const size_t length = context.FSpool.size();
  if (n > length || !std::all_of(context.FSpool.end() - static_cast<std::ptrdiff_t>(n), context.FSpool.end(),
                                 [&](uint8_t b) { return b == n; }))
    RaiseWin32(SB_WIN32_ERROR_INVALID_SYMMETRIC_PADDING, "Invalid symmetric cipher padding");
  if (size < static_cast<int32_t>(length - n)) RaiseWin32(SB_CRYPTOPROV_ERROR_BUFFER_TOO_SMALL, "Buffer too small");
  std::copy(context.FSpool.begin(), context.FSpool.end() - static_cast<std::ptrdiff_t>(n), static_cast<uint8_t*>(buffer));
  size = static_cast<int32_t>(length - n);
  context.FSpool.clear();
}

}  // namespace selvaro::win32symmetric
