// An attribute template: the ordered (type, value) pairs a new token object is made or copied
// with, laid out as the array of CK_ATTRIBUTE records the module reads.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "security/base/SBTypes.h"
#include "security/pkcs11/SBPKCS11Base.h"

namespace selvaro {

class TElPKCS11AttributeList {
 public:
  TElPKCS11AttributeList() = default;
  // Values may hold key material: they are wiped when the list lets go of them.
  ~TElPKCS11AttributeList();
  TElPKCS11AttributeList(const TElPKCS11AttributeList& other) = default;
  TElPKCS11AttributeList& operator=(const TElPKCS11AttributeList& other);

  int32_t Count() const { return static_cast<int32_t>(FItems.size()); }
  CK_ULONG_VALUE GetType(int32_t index) const { return FItems.at(static_cast<size_t>(index)).Type; }
  // The value as the module gets it (a CK_ULONG at the module's long size, a CK_BBOOL as one byte).
  ByteArray GetValue(int32_t index, int32_t longIntSize) const;
  // -1 when the type is not in the list.
  int32_t IndexOf(CK_ULONG_VALUE type) const;

  void Add(CK_ULONG_VALUE type, const ByteArray& value);
  void AddBool(CK_ULONG_VALUE type, bool value);
  void AddULong(CK_ULONG_VALUE type, CK_ULONG_VALUE value);
  void Insert(int32_t index, CK_ULONG_VALUE type, const ByteArray& value);
  void InsertULong(int32_t index, CK_ULONG_VALUE type, CK_ULONG_VALUE value);
  // A type already listed gets the new value in its place; otherwise the pair is appended.
  void Set(CK_ULONG_VALUE type, const ByteArray& value);
  void Delete(int32_t index);
  void Clear();

  // The CK_ATTRIBUTE array of the list as a module reads it; it points into its own copies of the
  // values, so it stays valid while it lives, whatever happens to the list.
  class TImage {
   public:
    void* Data() { return FRecords.empty() ? nullptr : FRecords.data(); }
    CK_ULONG_VALUE Count() const { return FCount; }
    ~TImage();
    TImage(TImage&&) = default;

   private:
    friend class TElPKCS11AttributeList;
    TImage() = default;
    std::vector<ByteArray> FValues;
    ByteArray FRecords;
    CK_ULONG_VALUE FCount = 0;
  };
  TImage Serialize(int32_t alignment, int32_t pointerSize, int32_t longIntSize) const;

 private:
  struct TItem {
    CK_ULONG_VALUE Type = 0;
    ByteArray Value;
    bool IsULong = false;
    CK_ULONG_VALUE ULong = 0;
  };
  void WipeAll();
  std::vector<TItem> FItems;
};

}  // namespace selvaro
