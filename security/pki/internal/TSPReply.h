// The RFC 3161 TimeStampResp, as the token decoder's second attempt and the time-stamp client
// read it.
#pragma once

#include <cstdint>

#include "security/base/SBTypes.h"

namespace selvaro::tspder {

struct Reply {
  int32_t Status = 0;       // PKIStatus: 0 granted, 1 granted with modifications, 2 rejection, ...
  int32_t FailureInfo = 0;  // PKIFailureInfo: bit n of the BIT STRING as 1 << n
  ByteSpan Token;           // the TimeStampToken's encoding; empty when there is none
};

// Reads one TimeStampResp (DER or BER) with nothing after it. A token comes with a granting status and
// only with one; false for anything else.
bool ReadReply(ByteSpan data, Reply& out);

}  // namespace selvaro::tspder
