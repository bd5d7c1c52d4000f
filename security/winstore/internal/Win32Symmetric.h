// The symmetric side of the platform-key provider's contexts: whole blocks through the imported
// key's CSP handle, the rest kept for the next call, and for decryption the last block held back
// until the final call checks its padding.
#pragma once

#include <cstdint>

namespace selvaro {

class TElWin32CryptoContext;

namespace win32symmetric {

void EncryptUpdate(TElWin32CryptoContext& context, const void* inBuffer, int32_t inSize, void* outBuffer,
                   int32_t& outSize);
void EncryptFinal(TElWin32CryptoContext& context, void* buffer, int32_t& size);
void DecryptUpdate(TElWin32CryptoContext& context, const void* inBuffer, int32_t inSize, void* outBuffer,
                   int32_t& outSize);
void DecryptFinal(TElWin32CryptoContext& context, void* buffer, int32_t& size);

}  // namespace win32symmetric

}  // namespace selvaro
