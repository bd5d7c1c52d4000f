// A time-stamping client whose transport is a command: /bin/sh runs it with the DER
// TimeStampReq on its standard input and reads the DER TimeStampResp from its standard output
// ("openssl ts -reply" with a test authority's key, or a script that posts to a real one).
#pragma once

#include <string>

#include "security/pki/SBTSPClient.h"

namespace selvaro::probe {

class TCommandTSPClient : public TElCustomTSPClient {
 public:
  explicit TCommandTSPClient(std::string command) : FCommand(std::move(command)) {}

  // SB_TSP_ERROR_GENERAL_ERROR when the command cannot run, ends with a status other than 0 or
  // writes more than a reply can be; otherwise what the reply says (ProcessReply).
  int32_t Timestamp(const ByteArray& hashedData, int32_t& serverResult, int32_t& failureInfo,
                    ByteArray& replyCMS) override;

 private:
  std::string FCommand;
};

}  // namespace selvaro::probe
