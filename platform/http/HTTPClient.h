// HTTP(S) POST over libcurl for the SOAP client. Certificate and host-name verification are
// always on; only http and https URLs are accepted and redirects are not followed.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "security/base/SBTypes.h"

namespace selvaro {

// A transport failure (connect, TLS, time-out, oversized response) or an HTTP error status.
// what() is the UTF-8 text; StatusCode() is the HTTP status, 0 when no response arrived.
class ESOAPHTTPException : public std::runtime_error {
 public:
  explicit ESOAPHTTPException(const std::string& message, int statusCode = 0)
      : std::runtime_error(message), FStatusCode(statusCode) {}
  int StatusCode() const noexcept { return FStatusCode; }

 private:
  int FStatusCode;
};

struct THTTPResponse {
  int StatusCode = 0;
  std::string ReasonPhrase;  // from the status line, e.g. "Internal Server Error"
  std::string ContentType;
  ByteArray Body;
};

using THTTPHeaders = std::vector<std::pair<std::string, std::string>>;

class THTTPClient {
 public:
  static constexpr int kDefaultTimeoutMs = 60000;
  static constexpr size_t kDefaultMaxResponseSize = size_t{64} << 20;

  // Time-outs in milliseconds, each > 0 (std::invalid_argument otherwise). Connect covers the
  // TCP and TLS set-up; send is the longest pause while the request goes out; receive is the
  // longest pause while waiting for or reading the response.
  void SetConnectTimeout(int ms);
  void SetSendTimeout(int ms);
  void SetReceiveTimeout(int ms);
  int ConnectTimeout() const { return FConnectTimeout; }
  int SendTimeout() const { return FSendTimeout; }
  int ReceiveTimeout() const { return FReceiveTimeout; }

  // A response body longer than this fails the call instead of growing without bound.
  void SetMaxResponseSize(size_t bytes) { FMaxResponseSize = bytes; }
  size_t MaxResponseSize() const { return FMaxResponseSize; }

  // Sends one POST and returns whatever status the server answered; raises ESOAPHTTPException
  // when no complete response arrives. Header names and values must not hold CR or LF.
  THTTPResponse Post(const std::string& url, const THTTPHeaders& headers, ByteSpan body) const;

 private:
  int FConnectTimeout = kDefaultTimeoutMs;
  int FSendTimeout = kDefaultTimeoutMs;
  int FReceiveTimeout = kDefaultTimeoutMs;
  size_t FMaxResponseSize = kDefaultMaxResponseSize;
};

// "HTTP 503 Service Unavailable": the text reported for an error status.
std::string HTTPStatusText(const THTTPResponse& response);

}  // namespace selvaro
