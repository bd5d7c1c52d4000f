// Entry-point signatures, with this process's own CK_ULONG (the loader refuses a module whose
// ABI differs from the host's, so the host types are the module's).
#pragma once

#include <cstdint>

namespace selvaro::pkcs11 {

using CK_ULONG = unsigned long;
using CK_RV = CK_ULONG;
using CK_NOTIFY = CK_RV (*)(CK_ULONG hSession, CK_ULONG event, void* pApplication);

using FnInitialize = CK_RV (*)(void* pInitArgs);
using FnFinalize = CK_RV (*)(void* pReserved);
using FnGetInfo = CK_RV (*)(void* pInfo);
using FnGetFunctionList = CK_RV (*)(void** ppFunctionList);
using FnGetSlotList = CK_RV (*)(uint8_t tokenPresent, void* pSlotList, CK_ULONG* pulCount);
using FnGetSlotInfo = CK_RV (*)(CK_ULONG slotID, void* pInfo);
using FnGetTokenInfo = CK_RV (*)(CK_ULONG slotID, void* pInfo);
using FnGetMechanismList = CK_RV (*)(CK_ULONG slotID, void* pMechanismList, CK_ULONG* pulCount);
using FnGetMechanismInfo = CK_RV (*)(CK_ULONG slotID, CK_ULONG type, void* pInfo);
using FnInitToken = CK_RV (*)(CK_ULONG slotID, const uint8_t* pPin, CK_ULONG ulPinLen, const uint8_t* pLabel);
using FnOpenSession = CK_RV (*)(CK_ULONG slotID, CK_ULONG flags, void* pApplication, CK_NOTIFY notify,
                                CK_ULONG* phSession);
using FnCloseSession = CK_RV (*)(CK_ULONG hSession);
using FnGetSessionInfo = CK_RV (*)(CK_ULONG hSession, void* pInfo);
using FnLogin = CK_RV (*)(CK_ULONG hSession, CK_ULONG userType, const uint8_t* pPin, CK_ULONG ulPinLen);
using FnLogout = CK_RV (*)(CK_ULONG hSession);
using FnInitPIN = CK_RV (*)(CK_ULONG hSession, const uint8_t* pPin, CK_ULONG ulPinLen);
using FnSetPIN = CK_RV (*)(CK_ULONG hSession, const uint8_t* pOldPin, CK_ULONG ulOldLen, const uint8_t* pNewPin,
                           CK_ULONG ulNewLen);
using FnWaitForSlotEvent = CK_RV (*)(CK_ULONG flags, CK_ULONG* pSlot, void* pReserved);
using FnCreateObject = CK_RV (*)(CK_ULONG hSession, void* pTemplate, CK_ULONG ulCount, CK_ULONG* phObject);
using FnDestroyObject = CK_RV (*)(CK_ULONG hSession, CK_ULONG hObject);
using FnGetObjectSize = CK_RV (*)(CK_ULONG hSession, CK_ULONG hObject, CK_ULONG* pulSize);
using FnGetAttributeValue = CK_RV (*)(CK_ULONG hSession, CK_ULONG hObject, void* pTemplate, CK_ULONG ulCount);
using FnSetAttributeValue = CK_RV (*)(CK_ULONG hSession, CK_ULONG hObject, void* pTemplate, CK_ULONG ulCount);
using FnFindObjectsInit = CK_RV (*)(CK_ULONG hSession, void* pTemplate, CK_ULONG ulCount);
using FnFindObjects = CK_RV (*)(CK_ULONG hSession, void* phObject, CK_ULONG ulMaxObjectCount,
                                CK_ULONG* pulObjectCount);
using FnFindObjectsFinal = CK_RV (*)(CK_ULONG hSession);
using FnSignInit = CK_RV (*)(CK_ULONG hSession, void* pMechanism, CK_ULONG hKey);
using FnSign = CK_RV (*)(CK_ULONG hSession, const uint8_t* pData, CK_ULONG ulDataLen, uint8_t* pSignature,
                         CK_ULONG* pulSignatureLen);

using FnCopyObject = CK_RV (*)(CK_ULONG hSession, CK_ULONG hObject, void* pTemplate, CK_ULONG ulCount,
                               CK_ULONG* phNewObject);
using FnCryptInit = CK_RV (*)(CK_ULONG hSession, void* pMechanism, CK_ULONG hKey);  // C_Encrypt/Decrypt/Sign/VerifyInit
using FnDigestInit = CK_RV (*)(CK_ULONG hSession, void* pMechanism);
// C_Encrypt, C_Decrypt, C_Sign and C_Digest: one-part operations with an output.
using FnCryptOnePart = CK_RV (*)(CK_ULONG hSession, const uint8_t* pIn, CK_ULONG ulInLen, uint8_t* pOut,
                                 CK_ULONG* pulOutLen);
// C_EncryptUpdate and C_DecryptUpdate: a part in, what the token gives back out.
using FnCryptUpdate = CK_RV (*)(CK_ULONG hSession, const uint8_t* pIn, CK_ULONG ulInLen, uint8_t* pOut,
                                CK_ULONG* pulOutLen);
// C_SignUpdate, C_VerifyUpdate and C_DigestUpdate: a part in, nothing out.
using FnUpdate = CK_RV (*)(CK_ULONG hSession, const uint8_t* pPart, CK_ULONG ulPartLen);
// C_EncryptFinal, C_DecryptFinal, C_SignFinal and C_DigestFinal.
using FnFinal = CK_RV (*)(CK_ULONG hSession, uint8_t* pOut, CK_ULONG* pulOutLen);
using FnVerify = CK_RV (*)(CK_ULONG hSession, const uint8_t* pData, CK_ULONG ulDataLen, const uint8_t* pSignature,
                           CK_ULONG ulSignatureLen);
using FnVerifyFinal = CK_RV (*)(CK_ULONG hSession, const uint8_t* pSignature, CK_ULONG ulSignatureLen);

}  // namespace selvaro::pkcs11
