// The token-object calls the token keys make: create, copy and destroy, each failure raised as
// EElPKCS11Error naming the function.
#pragma once

#include "security/pkcs11/SBPKCS11AttributeList.h"
#include "security/pkcs11/SBPKCS11Common.h"

namespace selvaro::pkcs11 {

// C_CreateObject with the template, retried once on CKR_FUNCTION_FAILED as the session's object
// creation is; the new object's handle.
CK_ULONG_VALUE CreateTokenObject(TElPKCS11Module* module, CK_ULONG_VALUE session, const TElPKCS11AttributeList& attributes);
// C_CopyObject; the copy's handle.
CK_ULONG_VALUE CopyTokenObject(TElPKCS11Module* module, CK_ULONG_VALUE session, CK_ULONG_VALUE object,
                               const TElPKCS11AttributeList& attributes);
void DestroyTokenObject(TElPKCS11Module* module, CK_ULONG_VALUE session, CK_ULONG_VALUE object);

}  // namespace selvaro::pkcs11
