// The portal emulator (portal_emulator.py) as a test fixture: started on a free port, scripted
// with JSON, and asked for what it received. Link the test with selvaro_http.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "platform/http/HTTPClient.h"
#include "security/base/SBTypes.h"
#include "tests/portal/ServerProcess.h"

namespace selvaro::testing {

class TPortalEmulator {
 public:
  // scriptJson: the emulator's script (see portal_emulator.py); empty for the defaults.
  explicit TPortalEmulator(const std::string& scriptJson = std::string())
      : FProcess({SELVARO_SOURCE_DIR "/tests/portal/portal_emulator.py"}) {
    if (!scriptJson.empty()) SetScript(scriptJson);
  }

  // The portal's base URL, as the wizard's configuration holds it.
  std::string BaseURL() const { return FProcess.BaseURL(); }
  // The account service's address.
  std::string ServiceURL() const { return FProcess.BaseURL() + "useraccountservice.svc"; }
  UString ServiceURLText() const {
    const std::string url = ServiceURL();
    return UString(url.begin(), url.end());
  }

  // Replaces the script and forgets what was received so far.
  void SetScript(const std::string& scriptJson) { Control("script", scriptJson); }
  void Reset() { Control("reset", ""); }
  // JSON arrays of the requests and uploads received since the last script or reset.
  std::string RequestsJson() const { return Control("requests", ""); }
  std::string UploadsJson() const { return Control("uploads", ""); }
  // The raw bytes of the index-th request, and the bytes of the index-th upload.
  ByteArray Request(size_t index) const { return ControlBytes("request/" + std::to_string(index)); }
  ByteArray Upload(size_t index) const { return ControlBytes("upload/" + std::to_string(index)); }

 private:
  ByteArray ControlBytes(const std::string& path) const {
    const std::string text = Control(path, "");
    return ByteArray(text.begin(), text.end());
  }
  std::string Control(const std::string& path, const std::string& body) const {
    THTTPClient client;
    const THTTPResponse response = client.Post(FProcess.BaseURL() + "_control/" + path, {},
                                               ByteSpan(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
    if (response.StatusCode != 200) throw std::runtime_error("emulator control " + path + ": " + HTTPStatusText(response));
    return std::string(response.Body.begin(), response.Body.end());
  }

  TServerProcess FProcess;
};

}  // namespace selvaro::testing
