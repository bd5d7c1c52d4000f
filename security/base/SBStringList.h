// An ordered list of strings with a whole-text view and a change notification.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "security/base/SBTypes.h"

namespace selvaro {

class TElStringList {
 public:
  int32_t Count() const { return static_cast<int32_t>(FItems.size()); }
  int32_t Add(UString s);
  // index outside 0..Count: "Array index is out of bounds".
  void Insert(int32_t index, UString s);
  void Delete(int32_t index);
  void Clear();
  // index outside 0..Count-1: "Array index is out of bounds".
  const UString& Strings(int32_t index) const;
  void SetStrings(int32_t index, UString s);
  // Index of the first item equal to s regardless of case; -1 when none.
  int32_t IndexOf(UStringView s) const;
  // The items, each followed by CR LF; setting splits at CR LF, LF or CR (a last line without
  // a break counts).
  UString Text() const;
  void SetText(UStringView text);
  // Called after every change.
  std::function<void(TElStringList&)> OnChange;

 private:
  void Changed();
  std::vector<UString> FItems;
};

}  // namespace selvaro
