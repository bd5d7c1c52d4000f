/*
 * Keeps an ordered list of attribute values and lays it out as CK_ATTRIBUTE records. Integers stay
 * numbers until GetValue or Serialize, because their width depends on the module's long size,
 * which the list does not know when they are added. Serialize first copies the values into the
 * image and then builds records that point at those copies. Each path that drops or replaces a
 * value releases its bytes through ReleaseArray first.
 */
#include "security/pkcs11/SBPKCS11AttributeList.h"

#include <algorithm>
#include <cstring>

#include "security/base/SBUtils.h"

namespace selvaro {

namespace {

// A CK_ULONG as the module holds it in memory: the host's byte order at the module's long size
// (the loader refuses modules of another ABI).
ByteArray ULongBytes(CK_ULONG_VALUE value, int32_t longIntSize) {
  // Sizes other than 8 are treated as 4, and then only the low 32 bits of the value are kept.
  ByteArray out(static_cast<size_t>(longIntSize == 8 ? 8 : 4));
  if (out.size() == 8) {
    uint64_t v = value;
    std::memcpy(out.data(), &v, 8);
  } else {
    auto v = static_cast<uint32_t>(value);
    std::memcpy(out.data(), &v, 4);
  }
  return out;
}

}  // namespace

TElPKCS11AttributeList::~TElPKCS11AttributeList() { WipeAll(); }

// Without the self-assignment test, WipeAll would empty the source before it is copied.
TElPKCS11AttributeList& TElPKCS11AttributeList::operator=(const TElPKCS11AttributeList& other) {
  if (this != &other) {
    WipeAll();
    FItems = other.FItems;
  }
  return *this;
}

void TElPKCS11AttributeList::WipeAll() {
  for (TItem& i : FItems) ReleaseArray(i.Value, true);
  FItems.clear();
}

ByteArray TElPKCS11AttributeList::GetValue(int32_t index, int32_t longIntSize) const {
  const TItem& i = FItems.at(static_cast<size_t>(index));
  return i.IsULong ? ULongBytes(i.ULong, longIntSize) : i.Value;
}

// Add and Insert accept a type that is already listed, so this finds the first of possibly several
// entries; Set replaces just that one.
int32_t TElPKCS11AttributeList::IndexOf(CK_ULONG_VALUE type) const {
  for (size_t i = 0; i < FItems.size(); ++i)
    if (FItems[i].Type == type) return static_cast<int32_t>(i);
  return -1;
}

void TElPKCS11AttributeList::Add(CK_ULONG_VALUE type, const ByteArray& value) {
  Insert(Count(), type, value);
}

void TElPKCS11AttributeList::AddBool(CK_ULONG_VALUE type, bool value) { Add(type, ByteArray{value ? uint8_t(1) : uint8_t(0)}); }

void TElPKCS11AttributeList::AddULong(CK_ULONG_VALUE type, CK_ULONG_VALUE value) { InsertULong(Count(), type, value); }

void TElPKCS11AttributeList::Insert(int32_t index, CK_ULONG_VALUE type, const ByteArray& value) {
  // A negative index inserts at the front and one past the end appends.
  index = std::clamp(index, 0, Count());
  FItems.insert(FItems.begin() + index, TItem{type, value, false, 0});
}

void TElPKCS11AttributeList::InsertULong(int32_t index, CK_ULONG_VALUE type, CK_ULONG_VALUE value) {
  index = std::clamp(index, 0, Count());
  FItems.insert(FItems.begin() + index, TItem{type, {}, true, value});
}

void TElPKCS11AttributeList::Set(CK_ULONG_VALUE type, const ByteArray& value) {
  int32_t i = IndexOf(type);
  if (i < 0) {
    Add(type, value);
    return;
  }
  TItem& item = FItems[static_cast<size_t>(i)];
  // Wiped before the assignment, which would otherwise drop the old buffer with its contents. The
  // entry becomes a byte value even if it held an integer.
  ReleaseArray(item.Value, true);
  item = TItem{type, value, false, 0};
}

void TElPKCS11AttributeList::Delete(int32_t index) {
  // An index out of range is ignored here, whereas GetValue and GetType throw std::out_of_range.
  if (index < 0 || index >= Count()) return;
  ReleaseArray(FItems[static_cast<size_t>(index)].Value, true);
  FItems.erase(FItems.begin() + index);
}

void TElPKCS11AttributeList::Clear() { WipeAll(); }

TElPKCS11AttributeList::TImage::~TImage() {
  for (ByteArray& v : FValues) ReleaseArray(v, true);
}

TElPKCS11AttributeList::TImage TElPKCS11AttributeList::Serialize(int32_t alignment, int32_t pointerSize,
                                                                 int32_t longIntSize) const {
  TImage image;
  // All values are in place before any address is taken from them. Moving the image hands over the
  // vector's storage, so the pointers in the records stay good.
  image.FValues.reserve(FItems.size());
  for (int32_t i = 0; i < Count(); ++i) image.FValues.push_back(GetValue(i, longIntSize));
  // Each record's image is padded to its own alignment, so the images side by side are the array.
  for (size_t i = 0; i < FItems.size(); ++i) {
    TPKCS11Attribute a(alignment, pointerSize, longIntSize);
    a._type = FItems[i].Type;
    // An empty value is passed as a null pointer with length 0.
    a.pValue = image.FValues[i].empty() ? nullptr : image.FValues[i].data();
    a.ulValueLen = image.FValues[i].size();
    // With alignment, pointers and longs of 8, a record takes 24 bytes, so the second one starts
    // at offset 24.
    TElDynStruct::TWriter one(a);
    a.WriteTo(one);
    ByteArray bytes = one.Finish();
    image.FRecords.insert(image.FRecords.end(), bytes.begin(), bytes.end());
  }
  image.FCount = FItems.size();
  return image;
}

}  // namespace selvaro
