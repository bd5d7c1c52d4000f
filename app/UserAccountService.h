// The portal's account service: its message types, its service-kind enumeration and the
// client proxy that sends them as SOAP 1.1 document/literal messages.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "security/base/SBTypes.h"

namespace selvaro {

class THTTPRIO;

// Deployment values: the service's namespaces and the portal's default base URL.
inline constexpr char16_t kUserAccountServiceNamespace[] = u"http://tempuri.org/";
inline constexpr char16_t kDataContractNamespaceRoot[] = u"http://schemas.datacontract.org";
inline constexpr char16_t kSerializationNamespaceRoot[] = u"http://schemas.microsoft.com";
inline constexpr char16_t kPortalBaseURL[] = u"https://portal.selvaro.example/";

// Namespaces of the wire types, built from the roots above.
UString UserAccountContractNamespace();     // LoginType, UserDataType, base64BinaryData, ResultType
UString UserAccountEnumerationNamespace();  // UserAccountSignProcType
UString UserAccountArraysNamespace();       // string arrays and the key/value list

// A member that is written only after it has been assigned; a response leaves absent and nil
// members unassigned (Get() then answers the type's empty value).
template <class T>
class TSoapMember {
 public:
  void Set(T value) {
    FValue = std::move(value);
    FAssigned = true;
  }
  const T& Get() const { return FValue; }
  bool Assigned() const { return FAssigned; }
  void Clear() {
    FValue = T{};
    FAssigned = false;
  }

 private:
  T FValue{};
  bool FAssigned = false;
};

// The service kinds, sent and received by name; the ordinal is the program's service kind.
enum class UserAccountSignProcType : uint8_t {
  NONE,
  PROCESS,
  CANCEL,
  STORAGEPROCESS,
  STORAGECANCEL,
  EARCHIVEPROCESS,
  EARCHIVECANCEL,
  EBOOKPROCESS,
  EDESPATCHPROCESS,
  EDESPATCHCANCEL,
  EDESPATCHSTORAGEPROCESS,
  EDESPATCHSTORAGECANCEL,
  ESEVOUCHERPROCESS,
  ESEVOUCHERCANCEL,
  EPRECEIPTPROCESS,
  EPRECEIPTCANCEL,
  EARCHIVESTORAGEPROCESS,
  EARCHIVESTORAGECANCEL,
  ESEVOUCHERSTORAGEPROCESS,
  ESEVOUCHERSTORAGECANCEL,
  EPRECEIPTSTORAGEPROCESS,
  EPRECEIPTSTORAGECANCEL,
  OLDGENERATIONOKCPROCESS,
  OLDGENERATIONOKCCANCEL,
  NEWGENERATIONOKCPROCESS,
  NEWGENERATIONOKCCANCEL,
};
inline constexpr int kUserAccountSignProcTypeCount = 26;

// The wire name of a kind ("EBOOKPROCESS"); ordinals out of range give an empty string.
UString UserAccountSignProcTypeToName(UserAccountSignProcType value);
// The kind named exactly `name`; nullopt for an unknown name.
std::optional<UserAccountSignProcType> UserAccountSignProcTypeFromName(UStringView name);

// ---- Data contracts (contract namespace). The *2 classes hold the members; the subclasses are
// the classes of element instances.

class LoginType2 {
 public:
  virtual ~LoginType2() = default;
  TSoapMember<UString> appStr;
  TSoapMember<UString> passWord;
  TSoapMember<UString> source;
  TSoapMember<UString> userName;
  TSoapMember<UString> version;
};
class LoginType : public LoginType2 {};

class base64BinaryData2 {
 public:
  virtual ~base64BinaryData2() = default;
  TSoapMember<ByteArray> Value;  // base64 text on the wire
  TSoapMember<UString> contentType;
};
class base64BinaryData : public base64BinaryData2 {};

class UserDataType2 {
 public:
  virtual ~UserDataType2() = default;
  std::unique_ptr<base64BinaryData> binaryData;  // assigned when set
  TSoapMember<UString> hash;
};
class UserDataType : public UserDataType2 {};

// Wire name "vOrudovUzeReziriz.ResultType".
class vOrudovUzeReziriz_ResultType2 {
 public:
  virtual ~vOrudovUzeReziriz_ResultType2() = default;
  TSoapMember<std::vector<UString>> outputList;  // ArrayOfstring, items named "string"
  TSoapMember<int32_t> resultCode;
  TSoapMember<UString> resultMsg;
};
class vOrudovUzeReziriz_ResultType : public vOrudovUzeReziriz_ResultType2 {};

// Arrays namespace; both members are always written. A nil Value reads as an empty string.
class KeyValueOfUserAccountSignProcTypestringH5FFhnRs {
 public:
  UserAccountSignProcType Key = UserAccountSignProcType::NONE;
  UString Value;
};
using ArrayOfKeyValueOfUserAccountSignProcTypestringH5FFhnRs =
    std::vector<KeyValueOfUserAccountSignProcTypestringH5FFhnRs>;

// ---- Wrappers (service namespace): each is itself the body element of its message.
// Object members (std::unique_ptr) count as assigned when they are set.

class GetUserAccountDataEx {
 public:
  std::unique_ptr<LoginType> login;
};
class GetUserAccountDataExResponse {
 public:
  std::unique_ptr<UserDataType> userData;
  TSoapMember<UserAccountSignProcType> signProcType;
};

class UpdateUserAccountDataEx {
 public:
  std::unique_ptr<LoginType> login;
  std::unique_ptr<UserDataType> userData;
  TSoapMember<TElDateTime> activationDate;  // xsd:dateTime, written without a zone
};
class UpdateUserAccountDataExResponse {};

class GetUserAccountServicesList {
 public:
  std::unique_ptr<LoginType> login;
};
class GetUserAccountServicesListResponse {
 public:
  TSoapMember<ArrayOfKeyValueOfUserAccountSignProcTypestringH5FFhnRs> procTypesList;
};

class GetUserAccountServiceData {
 public:
  std::unique_ptr<LoginType> login;
  TSoapMember<UserAccountSignProcType> procType;
};
class GetUserAccountServiceDataResponse {
 public:
  std::unique_ptr<UserDataType> userData;
};

class UpdateUserAccountServiceData {
 public:
  std::unique_ptr<LoginType> login;
  std::unique_ptr<UserDataType> userData;
  TSoapMember<UserAccountSignProcType> procType;
};
class UpdateUserAccountServiceDataResponse {};

class UserTitleValidation {
 public:
  std::unique_ptr<LoginType> login;
  TSoapMember<UString> vknTckn;
  TSoapMember<UString> title;
};
class UserTitleValidationResponse {
 public:
  std::unique_ptr<vOrudovUzeReziriz_ResultType> UserTitleValidationResult;
};

class UpdateUserTitle {
 public:
  std::unique_ptr<LoginType> login;
  TSoapMember<UString> vknTckn;
  TSoapMember<UString> title;
};
class UpdateUserTitleResponse {
 public:
  std::unique_ptr<vOrudovUzeReziriz_ResultType> UpdateUserTitleResult;
};

// The service's operations. A SOAP fault raises ERemotableException (platform/soap) with the
// fault string; transport and HTTP failures raise ESOAPHTTPException (platform/http); a response
// the client cannot read raises ESOAPError. Nothing is retried.
class IUserAccountService {
 public:
  virtual ~IUserAccountService() = default;
  virtual std::unique_ptr<GetUserAccountDataExResponse> GetUserAccountDataEx(
      const ::selvaro::GetUserAccountDataEx& parameters) = 0;
  virtual std::unique_ptr<UpdateUserAccountDataExResponse> UpdateUserAccountDataEx(
      const ::selvaro::UpdateUserAccountDataEx& parameters) = 0;
  virtual std::unique_ptr<GetUserAccountServicesListResponse> GetUserAccountServicesList(
      const ::selvaro::GetUserAccountServicesList& parameters) = 0;
  virtual std::unique_ptr<GetUserAccountServiceDataResponse> GetUserAccountServiceData(
      const ::selvaro::GetUserAccountServiceData& parameters) = 0;
  virtual std::unique_ptr<UpdateUserAccountServiceDataResponse> UpdateUserAccountServiceData(
      const ::selvaro::UpdateUserAccountServiceData& parameters) = 0;
  virtual std::unique_ptr<UserTitleValidationResponse> UserTitleValidation(
      const ::selvaro::UserTitleValidation& parameters) = 0;
  virtual std::unique_ptr<UpdateUserTitleResponse> UpdateUserTitle(
      const ::selvaro::UpdateUserTitle& parameters) = 0;
};

// The SOAPAction of an operation: the service namespace, "IUserAccountService/" and the name.
UString UserAccountServiceSOAPAction(UStringView operationName);

// The proxy over a SOAP client whose URL and time-outs the caller has set; the proxy keeps the
// client alive. An empty client raises std::invalid_argument.
std::unique_ptr<IUserAccountService> GetIUserAccountService(std::shared_ptr<THTTPRIO> rio);

}  // namespace selvaro
