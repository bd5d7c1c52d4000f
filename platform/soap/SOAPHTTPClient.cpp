#include "platform/soap/SOAPHTTPClient.h"

#include "platform/soap/SOAPEnvelope.h"
#include "security/base/SBCompilerWarnings.h"
#include "security/base/SBStrUtils.h"

namespace selvaro {

TSoapElement THTTPRIO::Invoke(UStringView soapAction, const TSoapElement& request) const {
  const ByteArray envelope = WriteSOAPEnvelope(request);
  SELVARO_GCC_IGNORE("-Wrestrict")  // GCC 12 at -O3: false positive on "literal" + temporary string
  const THTTPHeaders headers{{"Content-Type", "text/xml; charset=utf-8"},
                             {"SOAPAction", "\"" + ToUTF8(soapAction) + "\""}};
  SELVARO_GCC_IGNORE_END
  const THTTPResponse response = FHTTP.Post(ToUTF8(FURL), headers, envelope);
  if (response.StatusCode < 200 || response.StatusCode > 299) {
    // Faults travel with status 500; their text is what the user must see.
    try {
      (void)ReadSOAPEnvelope(response.Body);
    } catch (const ERemotableException&) {
      throw;
    } catch (const std::exception&) {
      // not a SOAP message: the status tells
    }
    throw ESOAPHTTPException(HTTPStatusText(response), response.StatusCode);
  }
  return ReadSOAPEnvelope(response.Body);
}

}  // namespace selvaro
