/*
 * Creates, copies and destroys token objects by calling the module's C_ functions directly, with
 * attribute lists first serialized into the module's own memory layout and each final return code
 * passed to PKCS11CheckError.
 */
#include "security/pkcs11/internal/PKCS11ObjectCalls.h"

#include "security/pkcs11/internal/PKCS11Functions.h"

namespace selvaro::pkcs11 {

namespace {
// The template's layout depends on the module's alignment, pointer size and long size, so an image
// built for one module must not be handed to another with different values.
TElPKCS11AttributeList::TImage ImageFor(TElPKCS11Module* m, const TElPKCS11AttributeList& attributes) {
  return attributes.Serialize(m->PlatformAlignment(), m->PlatformPointerSize(), m->PlatformLongIntSize());
}
}  // namespace

CK_ULONG_VALUE CreateTokenObject(TElPKCS11Module* module, CK_ULONG_VALUE session,
                                 const TElPKCS11AttributeList& attributes) {
  auto create = module->Fn<FnCreateObject>(fiC_CreateObject);
  // Kept in a local because the module reads the template through this pointer during the call,
  // and a second attempt reuses it.
  TElPKCS11AttributeList::TImage image = ImageFor(module, attributes);
  CK_ULONG handle = 0;
  CK_RV rv = create(session, image.Data(), image.Count(), &handle);
  // CKR_FUNCTION_FAILED gets exactly one more try, and only the second answer is then checked; any
  // other code goes straight to the check.
  if (rv == CKR_FUNCTION_FAILED) rv = create(session, image.Data(), image.Count(), &handle);
  PKCS11CheckError(fiC_CreateObject, rv);
  return handle;
}

// The attributes are those in which the copy is to differ from the source object; unlike creation,
// a failed call is not repeated.
CK_ULONG_VALUE CopyTokenObject(TElPKCS11Module* module, CK_ULONG_VALUE session, CK_ULONG_VALUE object,
                               const TElPKCS11AttributeList& attributes) {
  TElPKCS11AttributeList::TImage image = ImageFor(module, attributes);
  CK_ULONG handle = 0;
  PKCS11CheckError(fiC_CopyObject, module->Fn<FnCopyObject>(fiC_CopyObject)(session, object, image.Data(),
                                                                             image.Count(), &handle));
  return handle;
}

void DestroyTokenObject(TElPKCS11Module* module, CK_ULONG_VALUE session, CK_ULONG_VALUE object) {
  PKCS11CheckError(fiC_DestroyObject, module->Fn<FnDestroyObject>(fiC_DestroyObject)(session, object));
}

}  // namespace selvaro::pkcs11
