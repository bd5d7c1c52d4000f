// Byte streams the charsets read from and write to, and the small in-memory streams the XML
// codec uses to pass single characters through a charset.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "security/base/SBTypes.h"

namespace selvaro {

enum class TPlSeekOrigin { soBeginning, soCurrent, soEnd };

// A positioned byte stream. Read and Write return the bytes moved (0 at the end); Seek returns
// the new position.
class TPlStream {
 public:
  virtual ~TPlStream() = default;
  virtual int64_t Read(void* buffer, int64_t count) = 0;
  virtual int64_t Write(const void* buffer, int64_t count) = 0;
  virtual int64_t Seek(int64_t offset, TPlSeekOrigin origin) = 0;
  virtual void SetSize(int64_t newSize) = 0;
  virtual int64_t GetSize();

  int64_t GetPosition() { return Seek(0, TPlSeekOrigin::soCurrent); }
  void SetPosition(int64_t position) { Seek(position, TPlSeekOrigin::soBeginning); }
};

// A stream over a growable byte array. Seeking past the end extends it (with zero bytes);
// a negative size counts as 0 and the position is clamped to the size.
class TPlCustomStringStream : public TPlStream {
 public:
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TPlSeekOrigin origin) override;
  void SetSize(int64_t newSize) override;
  int64_t GetSize() override { return fSize; }
  void Clear();

 protected:
  virtual void internalSetSize(int64_t newSize);

  ByteArray fData;
  int64_t fPosition = 0;
  int64_t fSize = 0;
};

// The bytes of an 8-bit string.
class TPlAnsiStringStream : public TPlCustomStringStream {
 public:
  void SetData(std::string_view data);
  std::string GetData() const;
};

// The UTF-16LE bytes of a string, two per unit; GetData rounds an odd size up to a whole unit.
class TPlWideStringStream : public TPlCustomStringStream {
 public:
  void SetData(UStringView data);
  UString GetData() const;
};

}  // namespace selvaro
