// The two-call size query of the interfaces that have one (key export, DER save, encoding,
// provider update and final): ask with a null buffer, allocate, call again.
#pragma once

#include <algorithm>
#include <cstddef>
#include <type_traits>
#include <utility>

#include "security/base/SBTypes.h"

namespace selvaro {

// Makes `call(buffer, size)` with a null buffer to learn the size, then with a buffer of that many
// bytes (at least one, so the second call is never taken for another query), and keeps what the
// second call says it wrote (never more than it was given). `Size` is the type of the size the
// interface takes by reference; `Out` is ByteArray or std::string. Returns the second call's
// verdict when it gives a bool (`out` is then empty on false), true otherwise.
template <class Size = int32_t, class Out, class Call>
bool QuerySized(Call&& call, Out& out) {
  using Item = typename Out::value_type;
  Size size = 0;
  call(static_cast<Item*>(nullptr), size);
  const Size capacity = std::max<Size>(size, 1);
  out.assign(static_cast<size_t>(capacity), Item{});
  Size written = capacity;
  if constexpr (std::is_same_v<decltype(call(out.data(), written)), bool>) {
    if (!call(out.data(), written)) {
      out.clear();
      return false;
    }
  } else {
    call(out.data(), written);
  }
  out.resize(static_cast<size_t>(std::clamp<Size>(written, 0, capacity)));
  return true;
}

// The same when only the bytes matter.
template <class Size = int32_t, class Call>
ByteArray QuerySized(Call&& call) {
  ByteArray out;
  QuerySized<Size>(std::forward<Call>(call), out);
  return out;
}

}  // namespace selvaro
