// The SOAP client over HTTP(S): posts a request body element to the service URL and returns the
// response body element.
#pragma once

#include "platform/http/HTTPClient.h"
#include "platform/soap/SOAPMessage.h"
#include "security/base/SBTypes.h"

namespace selvaro {

class THTTPRIO {
 public:
  virtual ~THTTPRIO() = default;

  void SetURL(const UString& url) { FURL = url; }
  const UString& URL() const { return FURL; }

  // Milliseconds, each > 0; 60000 by default.
  void SetConnectTimeout(int ms) { FHTTP.SetConnectTimeout(ms); }
  void SetSendTimeout(int ms) { FHTTP.SetSendTimeout(ms); }
  void SetReceiveTimeout(int ms) { FHTTP.SetReceiveTimeout(ms); }
  int ConnectTimeout() const { return FHTTP.ConnectTimeout(); }
  int SendTimeout() const { return FHTTP.SendTimeout(); }
  int ReceiveTimeout() const { return FHTTP.ReceiveTimeout(); }
  void SetMaxResponseSize(size_t bytes) { FHTTP.SetMaxResponseSize(bytes); }

  // One call: the envelope with `request` in its body, the SOAPAction header (quoted), and the
  // element of the response body. A SOAP fault raises ERemotableException (whatever the HTTP
  // status); any other error status or a transport failure raises ESOAPHTTPException; a response
  // that is not a SOAP envelope raises ESOAPError. Virtual so that a test or fuzz target can
  // answer in the network's place.
  virtual TSoapElement Invoke(UStringView soapAction, const TSoapElement& request) const;

 private:
  UString FURL;
  THTTPClient FHTTP;
};

}  // namespace selvaro
