/*
 * Builds error messages from printf-style templates, fills in the library's exception type and
 * decides which caught exceptions must not be swallowed. Formatting takes typed arguments and
 * checks each against its directive before the C library sees it. The default handler is created
 * on first use, handed to the global object registry and then published through an atomic pointer
 * that later calls read.
 */
#include "security/base/SBErrors.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include "security/base/SBSharedResource.h"
#include "security/base/SBStrUtils.h"

namespace selvaro {

FormatArg::FormatArg(std::u16string_view v) : FValue(ToUTF8(v)) {}

// Walks the template once, taking arguments in order. A directive with no argument left, an
// unsupported conversion or an argument of the wrong type is copied to the output as it stands,
// and a mismatched argument stays for the next directive: "%s %d" with just the number 5 gives "%s
// 5".
std::string FormatErrorMessage(std::string_view format, std::initializer_list<FormatArg> args) {
  std::string out;
  auto next = args.begin();
  size_t i = 0;
  while (i < format.size()) {
    char c = format[i];
    if (c != '%') {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 < format.size() && format[i + 1] == '%') {
      out += '%';
      i += 2;
      continue;
    }
    // %[flags][width][.precision]conv
    size_t j = i + 1;
    while (j < format.size() && std::string_view("-+ 0#").find(format[j]) != std::string_view::npos) ++j;
    while (j < format.size() && format[j] >= '0' && format[j] <= '9') ++j;
    if (j < format.size() && format[j] == '.') {
      ++j;
      while (j < format.size() && format[j] >= '0' && format[j] <= '9') ++j;
    }
    // The template ends inside a directive, so the rest is copied as text.
    if (j >= format.size()) {
      out.append(format.substr(i));
      break;
    }
    char conv = format[j];
    std::string directive(format.substr(i, j - i));
    std::string_view whole = format.substr(i, j - i + 1);
    i = j + 1;
    // Length modifiers and "*" count as unsupported conversions, so no directive can make snprintf
    // read an argument that was not passed. "%ld" comes out unchanged: "%l" is copied here and "d"
    // follows as plain text.
    if (next == args.end() || std::string_view("sdiuxX").find(conv) == std::string_view::npos) {
      out.append(whole);
      continue;
    }
    const auto& value = next->Value();
    if (conv == 's') {
      if (const auto* s = std::get_if<std::string>(&value)) {
        ++next;
        // Width and precision of %s are applied by the C library on a NUL-free copy.
        std::string fmt = directive + "s";
        // A first call without a buffer only measures the result. A string containing NUL is
        // appended whole below, without width or precision, because the C library would stop at
        // the NUL.
        int n = std::snprintf(nullptr, 0, fmt.c_str(), s->c_str());
        if (n >= 0 && s->find('\0') == std::string::npos) {
          std::string buf(static_cast<size_t>(n) + 1, '\0');
          std::snprintf(buf.data(), buf.size(), fmt.c_str(), s->c_str());
          buf.resize(static_cast<size_t>(n));
          out += buf;
        } else {
          out += *s;
        }
      } else {
        out.append(whole);
      }
      continue;
    }
    const auto* n = std::get_if<int64_t>(&value);
    if (!n) {
      out.append(whole);
      continue;
    }
    ++next;
    std::string fmt = directive;
    long long v = *n;
    if (conv == 'x' || conv == 'X' || conv == 'u') {
      // Hex and unsigned show the 32-bit pattern of a 32-bit value, as the codes are written.
      if (v < 0 && v >= INT32_MIN) v = static_cast<long long>(static_cast<uint32_t>(v));
      // The argument is passed as long long, so the length modifier must go in before the
      // conversion letter: "%08X" becomes "%08llX".
      fmt += "ll";
      fmt += conv;
    } else {
      fmt += "lld";
    }
    char buf[64];
    int len = std::snprintf(buf, sizeof buf, fmt.c_str(), v);
    // snprintf returns the length it wanted, not what it stored, so a large width is cut to the 63
    // characters the buffer holds.
    if (len > 0) out.append(buf, std::min<size_t>(static_cast<size_t>(len), sizeof buf - 1));
  }
  return out;
}

std::string MessageWithCode(std::string_view message, int32_t code) {
  std::string r(message);
  r += " (error code is ";
  r += std::to_string(code);
  r += ")";
  return r;
}

ERadadeRadizavoError::ERadadeRadizavoError(std::string aMessage) : FMessage(std::move(aMessage)) {}

ERadadeRadizavoError::ERadadeRadizavoError(int32_t aErrorCode, std::string aMessage)
    : FMessage(std::move(aMessage)), FErrorCode(aErrorCode) {}

ERadadeRadizavoError::ERadadeRadizavoError(int32_t aErrorCode, int32_t aSupplErrorCode, std::string aMessage)
    : FMessage(std::move(aMessage)), FErrorCode(aErrorCode), FSupplErrorCode(aSupplErrorCode) {}

ERadadeRadizavoError::ERadadeRadizavoError(int32_t aErrorCode, std::string aMessage,
                                           std::exception_ptr innerException)
    : FMessage(std::move(aMessage)), FErrorCode(aErrorCode), FInnerException(std::move(innerException)) {}

ERadadeRadizavoError ERadadeRadizavoError::WithCode(std::string message, int32_t code,
                                                    bool insertCodeToErrorMessage) {
  // The code is stored in the exception either way; the flag only decides whether the text shows
  // it too.
  if (insertCodeToErrorMessage) message = MessageWithCode(message, code);
  return ERadadeRadizavoError(code, std::move(message));
}

bool TElCustomExceptionHandler::HandleException(const std::exception_ptr&) { return true; }

// True marks an exception that must not be swallowed. The first matching clause wins, so the
// specific types have to stand before std::exception, from which bad_alloc and bad_cast derive.
bool TElStandardExceptionHandler::HandleException(const std::exception_ptr& e) {
  // rethrow_exception requires a non-null pointer.
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const std::bad_alloc&) {
    return true;
  } catch (const std::bad_cast&) {
    return true;
  } catch (const EElFatalError&) {
    return true;
  } catch (const std::exception&) {
    return false;
  } catch (...) {
    // Not an exception object at all: never swallowed.
    return true;
  }
}

namespace {
std::atomic<TElCustomExceptionHandler*> gDefaultHandler{nullptr};
}

TElCustomExceptionHandler& GetDefaultExceptionHandler() {
  // Made without the process-wide lock: the handler has no state, so two racing first calls
  // leave two equivalent handlers registered and either one answers the same.
  if (auto* h = gDefaultHandler.load(std::memory_order_acquire)) return *h;
  auto handler = std::make_shared<TElStandardExceptionHandler>();
  // The pointer is taken before the move empties the shared_ptr, and registration comes before
  // publication, so no other thread sees a handler that only this call owns.
  TElCustomExceptionHandler* raw = handler.get();
  RegisterGlobalObject(std::move(handler));
  TElCustomExceptionHandler* expected = nullptr;
  // On failure the exchange stores the winner's pointer in expected. The strong form matters: a
  // weak one may fail spuriously and leave expected null.
  if (!gDefaultHandler.compare_exchange_strong(expected, raw, std::memory_order_acq_rel)) return *expected;
  return *raw;
}

bool DefaultExceptionHandler(const std::exception_ptr& e) { return GetDefaultExceptionHandler().HandleException(e); }

}  // namespace selvaro
