// The program's account-service client: the SOAP proxy over HTTP(S).
#include <memory>

#include "app/ServiceHelper.h"
#include "platform/soap/SOAPHTTPClient.h"

namespace selvaro {

std::unique_ptr<IUserAccountService> MakeUserAccountClient(const UString& url, int timeoutMs) {
  auto rio = std::make_shared<THTTPRIO>();
  rio->SetURL(url);
  rio->SetConnectTimeout(timeoutMs);
  rio->SetSendTimeout(timeoutMs);
  rio->SetReceiveTimeout(timeoutMs);
  return GetIUserAccountService(std::move(rio));
}

}  // namespace selvaro
