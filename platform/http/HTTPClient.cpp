/*
 * Sends one POST per call through a fresh curl easy handle and turns curl's failures into
 * ESOAPHTTPException. Post checks its input, sets the options and runs the transfer, while curl
 * calls back into ReadHeader, WriteBody, ConnectionReady and Progress. Those callbacks share one
 * TTransfer on Post's stack: they fill in the response there, and leave the reason when they stop
 * the transfer. Post reads that reason before curl's own code, because curl reports just a generic
 * write or abort error. An HTTP error status is not a failure here; it comes back in the response.
 */
#include "platform/http/HTTPClient.h"

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "security/base/SBStrUtils.h"

namespace selvaro {

namespace {

using Clock = std::chrono::steady_clock;

// The result is kept with the static, so a failed initialization is not retried and later calls
// raise the same error.
void EnsureCurlGlobalInit() {
  // curl_global_init is not thread-safe; a function-local static runs it exactly once.
  static const CURLcode initResult = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (initResult != CURLE_OK) {
    throw ESOAPHTTPException(std::string("HTTP layer initialization failed: ") + curl_easy_strerror(initResult));
  }
}

struct CurlEasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct CurlSlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

bool HasLineBreak(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

// State shared with the callbacks of one transfer.
struct TTransfer {
  const THTTPClient* Client = nullptr;
  THTTPResponse Response;
  // Set by WriteBody, whose refusal curl reports as a plain write error.
  bool TooLarge = false;
  std::string AbortReason;  // set when the progress callback stops the transfer
  // Start of the current pause; Progress moves it whenever either byte counter changes.
  Clock::time_point LastActivity = Clock::now();
  curl_off_t LastUp = 0;
  curl_off_t LastDown = 0;
  bool Connected = false;
};

size_t WriteBody(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<TTransfer*>(user);
  const size_t length = size * count;
  ByteArray& body = transfer->Response.Body;
  // Comparing with the room left avoids overflow in a sum. The body has passed this check at each
  // append, so the subtraction does not wrap: with a limit of 100 and 90 bytes held, a chunk of 20
  // exceeds the 10 left and is refused whole.
  if (length > transfer->Client->MaxResponseSize() - body.size()) {
    transfer->TooLarge = true;
    return CURL_WRITEFUNC_ERROR;
  }
  body.insert(body.end(), reinterpret_cast<const uint8_t*>(data), reinterpret_cast<const uint8_t*>(data) + length);
  return length;
}

std::string_view TrimSpace(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// substr stops at the end of a short text, so a text shorter than the prefix compares unequal
// instead of reading past its end.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return StringEqualsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

// curl passes one header line per call, line ending included and without a terminating zero, so it
// is handled by length. Returning a different count would make curl abort the transfer.
size_t ReadHeader(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<TTransfer*>(user);
  const size_t length = size * count;
  std::string_view line(data, length);
  if (StartsWithNoCase(line, "HTTP/")) {
    // A new status line (after "100 Continue" or a proxy's answer) starts a new header block.
    const size_t firstSpace = line.find(' ');
    // For "HTTP/1.1 503 Service Unavailable" rest starts at "503" and the phrase is what follows
    // its first space. A status line without a phrase, as in HTTP/2, leaves it empty.
    std::string_view rest = firstSpace == std::string_view::npos ? std::string_view() : line.substr(firstSpace + 1);
    const size_t secondSpace = rest.find(' ');
    transfer->Response.ReasonPhrase =
        secondSpace == std::string_view::npos ? std::string() : std::string(TrimSpace(rest.substr(secondSpace + 1)));
    // Otherwise the type from an earlier header block would stay when the final answer sends none.
    transfer->Response.ContentType.clear();
  } else if (StartsWithNoCase(line, "content-type:")) {
    // 13 is the length of "content-type:".
    transfer->Response.ContentType = std::string(TrimSpace(line.substr(13)));
  }
  return length;
}

// Enforces the send and receive time-outs as the longest pause without progress, measured
// from the moment the connection is ready.
int Progress(void* user, curl_off_t dlTotal, curl_off_t dlNow, curl_off_t ulTotal, curl_off_t ulNow) {
  (void)dlTotal;
  auto* transfer = static_cast<TTransfer*>(user);
  const Clock::time_point now = Clock::now();
  if (!transfer->Connected) {
    transfer->LastActivity = now;  // still connecting: the connect time-out applies
    return 0;
  }
  if (ulNow != transfer->LastUp || dlNow != transfer->LastDown) {
    transfer->LastUp = ulNow;
    transfer->LastDown = dlNow;
    transfer->LastActivity = now;
    return 0;
  }
  // Once all bytes are out, or when the body is empty and the total is 0, the receive time-out
  // applies.
  const bool sending = ulNow < ulTotal;
  const int limit = sending ? transfer->Client->SendTimeout() : transfer->Client->ReceiveTimeout();
  const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(now - transfer->LastActivity).count();
  // The limit is on one pause, not on the whole transfer: at 60000 ms, a response that brings some
  // bytes every 50 seconds may run for many minutes.
  if (idle >= limit) {
    transfer->AbortReason = sending ? "The request could not be sent within " + std::to_string(limit) + " ms (time-out)"
                                    : "No response from the server within " + std::to_string(limit) + " ms (time-out)";
    // A non-zero result makes curl stop with CURLE_ABORTED_BY_CALLBACK, for which Post raises
    // AbortReason.
    return 1;
  }
  return 0;
}

// Called once the connection (TLS included) is up, just before the request is sent.
int ConnectionReady(void* user, char* /*primaryIp*/, char* /*localIp*/, int /*primaryPort*/, int /*localPort*/) {
  auto* transfer = static_cast<TTransfer*>(user);
  transfer->Connected = true;
  // Restarts the clock, so time spent connecting does not count against the send time-out.
  transfer->LastActivity = Clock::now();
  return CURL_PREREQFUNC_OK;
}

void CheckTimeout(int ms) {
  if (ms <= 0) throw std::invalid_argument("HTTP time-out must be positive");
}

// curl_easy_setopt is variadic and converts nothing, so T must be exactly the type the option
// expects; hence the 0L and 1L literals and the casts to long and curl_off_t in Post.
template <class T>
void SetOpt(CURL* handle, CURLoption option, T value) {
  const CURLcode code = curl_easy_setopt(handle, option, value);
  if (code != CURLE_OK) {
    throw ESOAPHTTPException(std::string("HTTP option could not be set: ") + curl_easy_strerror(code));
  }
}

}  // namespace

void THTTPClient::SetConnectTimeout(int ms) {
  CheckTimeout(ms);
  FConnectTimeout = ms;
}
void THTTPClient::SetSendTimeout(int ms) {
  CheckTimeout(ms);
  FSendTimeout = ms;
}
void THTTPClient::SetReceiveTimeout(int ms) {
  CheckTimeout(ms);
  FReceiveTimeout = ms;
}

THTTPResponse THTTPClient::Post(const std::string& url, const THTTPHeaders& headers, ByteSpan body) const {
  EnsureCurlGlobalInit();
  if (HasLineBreak(url)) throw std::invalid_argument("HTTP URL must not contain a line break");

  std::unique_ptr<CURL, CurlEasyDeleter> handle(curl_easy_init());
  if (!handle) throw ESOAPHTTPException("HTTP session could not be created");
  CURL* h = handle.get();

  std::unique_ptr<curl_slist, CurlSlistDeleter> headerList;
  // On failure curl_slist_append returns null and leaves the old list alone, so headerList still
  // owns and frees it.
  auto addHeader = [&headerList](const std::string& line) {
    curl_slist* extended = curl_slist_append(headerList.get(), line.c_str());
    if (!extended) throw ESOAPHTTPException("HTTP header list could not be built");
    if (!headerList) headerList.reset(extended);  // later appends keep the same head
  };
  for (const auto& [name, value] : headers) {
    // A line break inside a name or value would begin another header line, and a colon in the name
    // would shift where the value starts.
    if (name.empty() || HasLineBreak(name) || HasLineBreak(value) || name.find(':') != std::string::npos) {
      throw std::invalid_argument("HTTP header must be one line");
    }
    addHeader(name + ": " + value);
  }
  addHeader("Expect:");  // no "100-continue" round trip before the body

  TTransfer transfer;
  transfer.Client = this;
  char errorText[CURL_ERROR_SIZE] = {0};
  static const char kEmpty = 0;

  SetOpt(h, CURLOPT_URL, url.c_str());
  SetOpt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  SetOpt(h, CURLOPT_FOLLOWLOCATION, 0L);
  SetOpt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  SetOpt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  SetOpt(h, CURLOPT_NOSIGNAL, 1L);
  SetOpt(h, CURLOPT_POST, 1L);
  // curl keeps this pointer without copying, so body must stay valid until the transfer ends. A
  // null pointer would make curl ask its read callback for the data, so an empty body points at
  // kEmpty.
  SetOpt(h, CURLOPT_POSTFIELDS, body.empty() ? &kEmpty : reinterpret_cast<const char*>(body.data()));
  SetOpt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  SetOpt(h, CURLOPT_HTTPHEADER, headerList.get());
  SetOpt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(FConnectTimeout));
  SetOpt(h, CURLOPT_WRITEFUNCTION, &WriteBody);
  SetOpt(h, CURLOPT_WRITEDATA, &transfer);
  SetOpt(h, CURLOPT_HEADERFUNCTION, &ReadHeader);
  SetOpt(h, CURLOPT_HEADERDATA, &transfer);
  SetOpt(h, CURLOPT_XFERINFOFUNCTION, &Progress);
  SetOpt(h, CURLOPT_XFERINFODATA, &transfer);
  // Without this curl does not call Progress, and the send and receive time-outs would have no
  // effect.
  SetOpt(h, CURLOPT_NOPROGRESS, 0L);
  SetOpt(h, CURLOPT_PREREQFUNCTION, &ConnectionReady);
  SetOpt(h, CURLOPT_PREREQDATA, &transfer);
  SetOpt(h, CURLOPT_ERRORBUFFER, errorText);
  // Lets curl refuse a declared length over the limit before reading the body. A limit beyond
  // INT64_MAX does not fit curl_off_t and is left to WriteBody.
  if (FMaxResponseSize <= static_cast<size_t>(INT64_MAX)) {
    SetOpt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(FMaxResponseSize));
  }

  const CURLcode code = curl_easy_perform(h);
  if (code != CURLE_OK) {
    if (transfer.TooLarge || code == CURLE_FILESIZE_EXCEEDED) {
      throw ESOAPHTTPException("The response is larger than " + std::to_string(FMaxResponseSize) + " bytes");
    }
    if (code == CURLE_ABORTED_BY_CALLBACK && !transfer.AbortReason.empty()) {
      throw ESOAPHTTPException(transfer.AbortReason);
    }
    // The error buffer usually says more than the general text for the code, but curl may leave it
    // empty.
    std::string message = errorText[0] != 0 ? std::string(errorText) : std::string(curl_easy_strerror(code));
    long osError = 0;
    if (curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osError) == CURLE_OK && osError != 0) {
      message += " (" + std::string(std::strerror(static_cast<int>(osError))) + ")";
    }
    throw ESOAPHTTPException(message);
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  transfer.Response.StatusCode = static_cast<int>(status);
  return std::move(transfer.Response);
}

std::string HTTPStatusText(const THTTPResponse& response) {
  std::string text = "HTTP " + std::to_string(response.StatusCode);
  if (!response.ReasonPhrase.empty()) text += " " + response.ReasonPhrase;
  return text;
}

}  // namespace selvaro
