// The kernels of the built-in hash engine, which the algorithm table's rows point at.
#pragma once

#include "security/crypto/SBHashEngine.h"

namespace selvaro {

extern const TBuiltInHashKernel kHashKernelMD5;
extern const TBuiltInHashKernel kHashKernelSHA1;
extern const TBuiltInHashKernel kHashKernelSHA224;
extern const TBuiltInHashKernel kHashKernelSHA256;
extern const TBuiltInHashKernel kHashKernelSHA384;
extern const TBuiltInHashKernel kHashKernelSHA512;
extern const TBuiltInHashKernel kHashKernelMD5SHA1;

}  // namespace selvaro
