// The proof that a key is a certificate's own, made before any key is deleted, replaced or used
// again by the store's removal and the import's repair.
#pragma once

#include <openssl/x509.h>

#include "platform/wincrypt/internal/WinCryptStoreFolder.h"

namespace selvaro::wincrypt {

// The key files the record names (a key storage key's file, or each key of a CSP container)
// compared with the certificate: see KeyProof.
KeyProof ProveKeyOf(const KeyRecord& record, X509* cert);

}  // namespace selvaro::wincrypt
