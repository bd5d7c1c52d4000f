/*
 * Gives positioned reads and writes over a byte array in memory. One cursor serves both
 * directions, so data just written is read back only after seeking to its start. Between calls
 * fSize equals the length of fData and fPosition lies between 0 and fSize, which the copying code
 * relies on. The string streams replace the whole array and rewind the cursor, then turn all the
 * bytes back into text wherever it stands.
 */
#include "security/base/SBChSConvStreams.h"

#include <algorithm>
#include <cstring>

namespace selvaro {

int64_t TPlStream::GetSize() {
  // The size is measured by moving, so the position is noted first and put back last.
  int64_t position = Seek(0, TPlSeekOrigin::soCurrent);
  int64_t size = Seek(0, TPlSeekOrigin::soEnd);
  Seek(position, TPlSeekOrigin::soBeginning);
  return size;
}

int64_t TPlCustomStringStream::Read(void* buffer, int64_t count) {
  int64_t available = std::max<int64_t>(0, fSize - fPosition);
  int64_t n = std::clamp<int64_t>(count, 0, available);
  if (n > 0) {
    std::memcpy(buffer, fData.data() + fPosition, static_cast<size_t>(n));
    fPosition += n;
  }
  return n;
}

int64_t TPlCustomStringStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  // Only the part past the end grows the array: at size 10 and position 8, writing 5 bytes
  // replaces 2 and extends the size to 13.
  if (fPosition + count > fSize) internalSetSize(fPosition + count);
  std::memcpy(fData.data() + fPosition, buffer, static_cast<size_t>(count));
  fPosition += count;
  return count;
}

int64_t TPlCustomStringStream::Seek(int64_t offset, TPlSeekOrigin origin) {
  int64_t base = 0;
  switch (origin) {
    case TPlSeekOrigin::soBeginning: base = 0; break;
    case TPlSeekOrigin::soCurrent: base = fPosition; break;
    case TPlSeekOrigin::soEnd: base = fSize; break;
  }
  int64_t target = std::max<int64_t>(0, base + offset);
  if (target > fSize) internalSetSize(target);
  fPosition = target;
  return fPosition;
}

void TPlCustomStringStream::SetSize(int64_t newSize) { internalSetSize(newSize); }

void TPlCustomStringStream::internalSetSize(int64_t newSize) {
  newSize = std::max<int64_t>(0, newSize);
  fData.resize(static_cast<size_t>(newSize));
  fSize = newSize;
  // Matters when shrinking: cutting 10 bytes to 4 with the position at 8 moves it to 4.
  fPosition = std::min(fPosition, fSize);
}

void TPlCustomStringStream::Clear() {
  fData.clear();
  fSize = 0;
  fPosition = 0;
}

void TPlAnsiStringStream::SetData(std::string_view data) {
  fData.assign(data.begin(), data.end());
  fSize = static_cast<int64_t>(fData.size());
  fPosition = 0;
}

std::string TPlAnsiStringStream::GetData() const {
  return std::string(fData.begin(), fData.begin() + fSize);
}

void TPlWideStringStream::SetData(UStringView data) {
  fData.resize(data.size() * 2);
  for (size_t i = 0; i < data.size(); ++i) {
    fData[2 * i] = static_cast<uint8_t>(data[i] & 0xFF);
    fData[2 * i + 1] = static_cast<uint8_t>(data[i] >> 8);
  }
  fSize = static_cast<int64_t>(fData.size());
  fPosition = 0;
}

UString TPlWideStringStream::GetData() const {
  // Five bytes give three units, the last with 0 as its high byte.
  size_t units = static_cast<size_t>((fSize + 1) / 2);
  UString result(units, u'\0');
  for (size_t i = 0; i < units; ++i) {
    uint8_t lo = fData[2 * i];
    uint8_t hi = (2 * i + 1 < static_cast<size_t>(fSize)) ? fData[2 * i + 1] : 0;
    result[i] = static_cast<char16_t>(lo | (hi << 8));
  }
  return result;
}

}  // namespace selvaro
