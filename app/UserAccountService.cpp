/*
 * Turns calls on the account-service interface into SOAP requests and the replies back into
 * message objects. An operation builds its request element with the Write helpers, sends it
 * through Call, which checks the reply's root element, and picks the reply apart with the Read and
 * Parse helpers. Absent and nil reply members stay unassigned or null, while unreadable content
 * raises ESOAPError through Malformed. The two enumeration functions near the end share one name
 * table with both directions. The proxy holds nothing but its SOAP client, so the operations need
 * no particular order among themselves.
 */
#include "app/UserAccountService.h"

#include <array>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "platform/soap/SOAPHTTPClient.h"
#include "platform/soap/SOAPMessage.h"
#include "security/base/SBEncoding.h"
#include "security/base/SBStrUtils.h"
#include "security/base/SBTimeUtils.h"

namespace selvaro {

namespace {

// Indexed by the enumeration's ordinal, so the order must follow UserAccountSignProcType exactly:
// EBOOKPROCESS is 7 in both. A swapped pair would still compile and send the wrong kind. Raising
// the count without adding a name leaves a null pointer at the end, which the conversions below
// would read as a string.
constexpr std::array<const char16_t*, kUserAccountSignProcTypeCount> kProcTypeNames{
    u"NONE",
    u"PROCESS",
    u"CANCEL",
    u"STORAGEPROCESS",
    u"STORAGECANCEL",
    u"EARCHIVEPROCESS",
    u"EARCHIVECANCEL",
    u"EBOOKPROCESS",
    u"EDESPATCHPROCESS",
    u"EDESPATCHCANCEL",
    u"EDESPATCHSTORAGEPROCESS",
    u"EDESPATCHSTORAGECANCEL",
    u"ESEVOUCHERPROCESS",
    u"ESEVOUCHERCANCEL",
    u"EPRECEIPTPROCESS",
    u"EPRECEIPTCANCEL",
    u"EARCHIVESTORAGEPROCESS",
    u"EARCHIVESTORAGECANCEL",
    u"ESEVOUCHERSTORAGEPROCESS",
    u"ESEVOUCHERSTORAGECANCEL",
    u"EPRECEIPTSTORAGEPROCESS",
    u"EPRECEIPTSTORAGECANCEL",
    u"OLDGENERATIONOKCPROCESS",
    u"OLDGENERATIONOKCCANCEL",
    u"NEWGENERATIONOKCPROCESS",
    u"NEWGENERATIONOKCCANCEL",
};

// Compared exactly, suffix included, with the local names in the service list; entries under
// another name are skipped without an error.
constexpr char16_t kKeyValueItemName[] = u"KeyValueOfUserAccountSignProcTypestringH5FFhnRs";
constexpr char16_t kStringItemName[] = u"string";

// The three namespace strings are built on first use and then handed out by reference, so writing
// and matching elements does not build them again.
const UString& ServiceNS() {
  static const UString value = kUserAccountServiceNamespace;
  return value;
}
const UString& ContractNS() {
  static const UString value = UserAccountContractNamespace();
  return value;
}
const UString& ArraysNS() {
  static const UString value = UserAccountArraysNamespace();
  return value;
}

// Widens char by char without decoding, so it suits 7-bit text alone; its callers pass base64 and
// formatted digits. UTF-8 text would come out garbled.
UString Ascii(const std::string& text) { return UString(text.begin(), text.end()); }

// ---- requests

void WriteString(TSoapElement& parent, const UString& ns, const char16_t* name, const TSoapMember<UString>& member) {
  // Assigned decides, not the content: an assigned empty string still yields an empty element,
  // while an unassigned member yields none.
  if (member.Assigned()) parent.Add(ns, name, member.Get());
}

// A value outside the name table throws while the request is still being built, so nothing has
// been sent. NONE is an ordinary name here and is written like the others.
void WriteProcType(TSoapElement& parent, const char16_t* name, const TSoapMember<UserAccountSignProcType>& member) {
  if (!member.Assigned()) return;
  const UString text = UserAccountSignProcTypeToName(member.Get());
  if (text.empty()) throw std::invalid_argument("UserAccountSignProcType value out of range");
  parent.Add(ServiceNS(), name, text);
}

// The members go out in alphabetical order, the default order of data contracts; a reader of that
// kind may ignore an element that comes out of order. Keep the order when adding a member.
void WriteLogin(TSoapElement& parent, const std::unique_ptr<LoginType>& login) {
  if (!login) return;
  TSoapElement& element = parent.Add(ServiceNS(), u"login");
  WriteString(element, ContractNS(), u"appStr", login->appStr);
  WriteString(element, ContractNS(), u"passWord", login->passWord);
  WriteString(element, ContractNS(), u"source", login->source);
  WriteString(element, ContractNS(), u"userName", login->userName);
  WriteString(element, ContractNS(), u"version", login->version);
}

// The members here belong to the contract namespace although userData itself is in the service
// namespace. Value precedes contentType because the ordinal order puts capitals before small
// letters.
void WriteUserData(TSoapElement& parent, const std::unique_ptr<UserDataType>& userData) {
  if (!userData) return;
  TSoapElement& element = parent.Add(ServiceNS(), u"userData");
  if (const auto& binary = userData->binaryData) {
    TSoapElement& binaryElement = element.Add(ContractNS(), u"binaryData");
    if (binary->Value.Assigned()) {
      binaryElement.Add(ContractNS(), u"Value", Ascii(Base64EncodeToString(binary->Value.Get(), false)));
    }
    WriteString(binaryElement, ContractNS(), u"contentType", binary->contentType);
  }
  WriteString(element, ContractNS(), u"hash", userData->hash);
}

// xsd:dateTime without a zone (the value carries none); a fraction is written to the
// microsecond, the common form of SOAP stacks.
UString DateTimeText(TElDateTime value) {
  // Three digits of milliseconds plus a literal "000" make six fraction digits: 45 ms becomes
  // ".045000". The zero padding matters, since ".45" would mean 450 ms. The longer form takes 26
  // characters for a four-digit year, well within the buffer.
  const TElDateTimeParts p = DecodeDateTime(value);
  char text[48];
  if (p.Millisecond != 0) {
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d000", p.Year, p.Month, p.Day, p.Hour,
                  p.Minute, p.Second, p.Millisecond);
  } else {
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", p.Year, p.Month, p.Day, p.Hour, p.Minute,
                  p.Second);
  }
  return Ascii(text);
}

// ---- responses

[[noreturn]] void Malformed(const std::string& what) { throw ESOAPError("Invalid response: " + what); }

// A member that is present and not nil.
const TSoapElement* Member(const TSoapElement& parent, const UString& ns, const char16_t* name) {
  // Treating nil like absent here gives all readers the same rule, so none of them has to test Nil
  // on a member it looks up this way.
  const TSoapElement* element = parent.Find(ns, name);
  return element && !element->Nil ? element : nullptr;
}

// The text is taken as it stands, without trimming. A present but empty element leaves the member
// assigned, unlike an absent or nil one.
void ReadString(const TSoapElement& parent, const UString& ns, const char16_t* name, TSoapMember<UString>& member) {
  if (const TSoapElement* element = Member(parent, ns, name)) member.Set(element->Text);
}

bool IsXMLSpace(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

// Trims the ends only; white space inside stays, so "12 3" still fails in ParseInt. Text of
// nothing but white space becomes empty.
UString Collapse(const UString& text) {
  size_t first = 0;
  size_t last = text.size();
  while (first < last && IsXMLSpace(text[first])) ++first;
  while (last > first && IsXMLSpace(text[last - 1])) --last;
  return text.substr(first, last - first);
}

int32_t ParseInt(const UString& raw, const char16_t* name) {
  const UString text = Collapse(raw);
  const std::string field = ToUTF8(name);
  size_t i = 0;
  bool negative = false;
  // The increment steps past the sign whichever it is, and the test after it catches both empty
  // text and a lone sign.
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
  if (i == text.size()) Malformed("\"" + field + "\" is not an integer");
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < u'0' || text[i] > u'9') Malformed("\"" + field + "\" is not an integer");
    value = value * 10 + (text[i] - u'0');
    // Checked after each digit so that value never exceeds 2147483648 before the next
    // multiplication, which keeps the 64-bit sum from overflowing however long the text is. The
    // one extra above INT32_MAX lets the digits of -2147483648 through.
    if (value > int64_t{INT32_MAX} + 1) Malformed("\"" + field + "\" is out of range");
  }
  if (negative) value = -value;
  // Settles the value the loop let pass: "-2147483648" is accepted, "2147483648" is refused.
  if (value > INT32_MAX || value < INT32_MIN) Malformed("\"" + field + "\" is out of range");
  return static_cast<int32_t>(value);
}

// Matching is case-sensitive once the ends are trimmed. A kind missing from the table fails the
// whole response instead of being mapped to NONE.
UserAccountSignProcType ParseProcType(const UString& raw) {
  const UString text = Collapse(raw);
  const auto value = UserAccountSignProcTypeFromName(text);
  if (!value) Malformed("unknown service kind \"" + ToUTF8(text) + "\"");
  return *value;
}

ByteArray ParseBase64(const UString& text) {
  std::string compact;
  compact.reserve(text.size());
  for (char16_t c : text) {
    if (IsXMLSpace(c)) continue;
    // Must come before the narrowing cast, which could turn a foreign character into a valid
    // base64 one: U+0141 would become 0x41, "A".
    if (c > 0x7F) Malformed("binary data is not base64");
    compact.push_back(static_cast<char>(c));
  }
  ByteArray out;
  // Empty text is valid and gives an empty array, so a present but empty Value ends up assigned
  // with no bytes.
  if (compact.empty()) return out;
  if (Base64DecodeToArray(ByteSpan(reinterpret_cast<const uint8_t*>(compact.data()), compact.size()), out) !=
      BASE64_DECODE_OK) {
    Malformed("binary data is not base64");
  }
  return out;
}

// Returns null when userData is absent or nil. An empty userData element still gives an object,
// with its members unassigned.
std::unique_ptr<UserDataType> ReadUserData(const TSoapElement& parent) {
  const TSoapElement* element = Member(parent, ServiceNS(), u"userData");
  if (!element) return nullptr;
  auto userData = std::make_unique<UserDataType>();
  if (const TSoapElement* binary = Member(*element, ContractNS(), u"binaryData")) {
    userData->binaryData = std::make_unique<base64BinaryData>();
    if (const TSoapElement* value = Member(*binary, ContractNS(), u"Value")) {
      userData->binaryData->Value.Set(ParseBase64(value->Text));
    }
    ReadString(*binary, ContractNS(), u"contentType", userData->binaryData->contentType);
  }
  ReadString(*element, ContractNS(), u"hash", userData->hash);
  return userData;
}

// The caller passes the element name because the two title operations wrap the same result type
// under different names.
std::unique_ptr<vOrudovUzeReziriz_ResultType> ReadResult(const TSoapElement& parent, const char16_t* name) {
  const TSoapElement* element = Member(parent, ServiceNS(), name);
  if (!element) return nullptr;
  auto result = std::make_unique<vOrudovUzeReziriz_ResultType>();
  if (const TSoapElement* list = Member(*element, ContractNS(), u"outputList")) {
    std::vector<UString> items;
    for (const TSoapElement& item : list->Children) {
      if (item.NamespaceURI == ArraysNS() && item.LocalName == kStringItemName) {
        // A nil item becomes an empty string rather than being dropped, so later items keep their
        // positions. Children with another name or namespace are passed over.
        items.push_back(item.Nil ? UString() : item.Text);
      }
    }
    // Set even when no item was found, which lets a caller tell an empty list from an absent one.
    result->outputList.Set(std::move(items));
  }
  // The code is just handed on: no value of it raises an error here, so callers have to look at it
  // themselves.
  if (const TSoapElement* code = Member(*element, ContractNS(), u"resultCode")) {
    result->resultCode.Set(ParseInt(code->Text, u"resultCode"));
  }
  ReadString(*element, ContractNS(), u"resultMsg", result->resultMsg);
  return result;
}

class TUserAccountServiceProxy final : public IUserAccountService {
 public:
  explicit TUserAccountServiceProxy(std::shared_ptr<THTTPRIO> rio) : FRIO(std::move(rio)) {}

  // The parameter type needs its ::selvaro:: qualifier because inside the class the plain name
  // means the method. The same holds for the other operations.
  std::unique_ptr<GetUserAccountDataExResponse> GetUserAccountDataEx(
      const ::selvaro::GetUserAccountDataEx& parameters) override {
    TSoapElement request(ServiceNS(), u"GetUserAccountDataEx");
    WriteLogin(request, parameters.login);
    // Held in a local for the whole method, since the readers work with pointers to elements found
    // in it.
    const TSoapElement response = Call(u"GetUserAccountDataEx", request);
    auto result = std::make_unique<GetUserAccountDataExResponse>();
    result->userData = ReadUserData(response);
    if (const TSoapElement* kind = Member(response, ServiceNS(), u"signProcType")) {
      result->signProcType.Set(ParseProcType(kind->Text));
    }
    return result;
  }

  std::unique_ptr<UpdateUserAccountDataExResponse> UpdateUserAccountDataEx(
      const ::selvaro::UpdateUserAccountDataEx& parameters) override {
    TSoapElement request(ServiceNS(), u"UpdateUserAccountDataEx");
    WriteLogin(request, parameters.login);
    WriteUserData(request, parameters.userData);
    if (parameters.activationDate.Assigned()) {
      request.Add(ServiceNS(), u"activationDate", DateTimeText(parameters.activationDate.Get()));
    }
    // The reply carries nothing to read, but Call still throws on a fault or an unexpected root
    // element, so returning at all means the reply had the expected name.
    Call(u"UpdateUserAccountDataEx", request);
    return std::make_unique<UpdateUserAccountDataExResponse>();
  }

  std::unique_ptr<GetUserAccountServicesListResponse> GetUserAccountServicesList(
      const ::selvaro::GetUserAccountServicesList& parameters) override {
    TSoapElement request(ServiceNS(), u"GetUserAccountServicesList");
    WriteLogin(request, parameters.login);
    const TSoapElement response = Call(u"GetUserAccountServicesList", request);
    auto result = std::make_unique<GetUserAccountServicesListResponse>();
    if (const TSoapElement* list = Member(response, ServiceNS(), u"procTypesList")) {
      ArrayOfKeyValueOfUserAccountSignProcTypestringH5FFhnRs items;
      for (const TSoapElement& item : list->Children) {
        // Unknown children are skipped, whereas a matching entry without a Key, or with an unknown
        // kind, fails the whole list. Entries keep the reply's order, and duplicate keys are not
        // merged.
        if (item.NamespaceURI != ArraysNS() || item.LocalName != kKeyValueItemName) continue;
        const TSoapElement* key = Member(item, ArraysNS(), u"Key");
        if (!key) Malformed("a service list entry has no Key");
        KeyValueOfUserAccountSignProcTypestringH5FFhnRs entry;
        entry.Key = ParseProcType(key->Text);
        if (const TSoapElement* value = Member(item, ArraysNS(), u"Value")) entry.Value = value->Text;
        items.push_back(std::move(entry));
      }
      result->procTypesList.Set(std::move(items));
    }
    return result;
  }

  std::unique_ptr<GetUserAccountServiceDataResponse> GetUserAccountServiceData(
      const ::selvaro::GetUserAccountServiceData& parameters) override {
    TSoapElement request(ServiceNS(), u"GetUserAccountServiceData");
    WriteLogin(request, parameters.login);
    WriteProcType(request, u"procType", parameters.procType);
    const TSoapElement response = Call(u"GetUserAccountServiceData", request);
    auto result = std::make_unique<GetUserAccountServiceDataResponse>();
    result->userData = ReadUserData(response);
    return result;
  }

  std::unique_ptr<UpdateUserAccountServiceDataResponse> UpdateUserAccountServiceData(
      const ::selvaro::UpdateUserAccountServiceData& parameters) override {
    TSoapElement request(ServiceNS(), u"UpdateUserAccountServiceData");
    WriteLogin(request, parameters.login);
    WriteUserData(request, parameters.userData);
    // Written after userData, following the member order of the request class. An out-of-range
    // kind throws here, before Call sends anything.
    WriteProcType(request, u"procType", parameters.procType);
    Call(u"UpdateUserAccountServiceData", request);
    return std::make_unique<UpdateUserAccountServiceDataResponse>();
  }

  std::unique_ptr<UserTitleValidationResponse> UserTitleValidation(
      const ::selvaro::UserTitleValidation& parameters) override {
    const TSoapElement response =
        Call(u"UserTitleValidation", TitleRequest(u"UserTitleValidation", parameters.login, parameters.vknTckn,
                                                  parameters.title));
    auto result = std::make_unique<UserTitleValidationResponse>();
    result->UserTitleValidationResult = ReadResult(response, u"UserTitleValidationResult");
    return result;
  }

  std::unique_ptr<UpdateUserTitleResponse> UpdateUserTitle(const ::selvaro::UpdateUserTitle& parameters) override {
    const TSoapElement response = Call(
        u"UpdateUserTitle", TitleRequest(u"UpdateUserTitle", parameters.login, parameters.vknTckn, parameters.title));
    auto result = std::make_unique<UpdateUserTitleResponse>();
    result->UpdateUserTitleResult = ReadResult(response, u"UpdateUserTitleResult");
    return result;
  }

 private:
  // Both title operations have the same members, so just the root element's name differs between
  // their requests.
  static TSoapElement TitleRequest(const char16_t* operation, const std::unique_ptr<LoginType>& login,
                                   const TSoapMember<UString>& vknTckn, const TSoapMember<UString>& title) {
    TSoapElement request(ServiceNS(), operation);
    WriteLogin(request, login);
    WriteString(request, ServiceNS(), u"vknTckn", vknTckn);
    WriteString(request, ServiceNS(), u"title", title);
    return request;
  }

  TSoapElement Call(const char16_t* operation, const TSoapElement& request) {
    TSoapElement response = FRIO->Invoke(UserAccountServiceSOAPAction(operation), request);
    // For UpdateUserTitle the root must be UpdateUserTitleResponse in the service namespace.
    // Without this check a foreign reply would read as one whose members are all absent.
    const UString expected = UString(operation) + u"Response";
    if (response.NamespaceURI != ServiceNS() || response.LocalName != expected) {
      Malformed("expected " + ToUTF8(expected) + ", got " + ToUTF8(response.LocalName));
    }
    return response;
  }

  // Shared ownership keeps the client alive as long as the proxy, even after the caller lets go of
  // its own pointer.
  std::shared_ptr<THTTPRIO> FRIO;
};

}  // namespace

UString UserAccountContractNamespace() { return UString(kDataContractNamespaceRoot) + u"/2004/07/vOrudovUzeReziriz"; }
UString UserAccountEnumerationNamespace() { return UString(kDataContractNamespaceRoot) + u"/2004/07/CommonLib"; }
UString UserAccountArraysNamespace() {
  return UString(kSerializationNamespaceRoot) + u"/2003/10/Serialization/Arrays";
}

// The enumeration's underlying type is unsigned, so one upper bound covers bad values: 25 is the
// last name, 26 gives the empty string that WriteProcType turns into an exception.
UString UserAccountSignProcTypeToName(UserAccountSignProcType value) {
  const auto index = static_cast<size_t>(value);
  return index < kProcTypeNames.size() ? UString(kProcTypeNames[index]) : UString();
}

// The position found in the table is the ordinal, which makes this the inverse of
// UserAccountSignProcTypeToName.
std::optional<UserAccountSignProcType> UserAccountSignProcTypeFromName(UStringView name) {
  for (size_t i = 0; i < kProcTypeNames.size(); ++i) {
    if (name == kProcTypeNames[i]) return static_cast<UserAccountSignProcType>(i);
  }
  return std::nullopt;
}

// No separator is added after the namespace because the constant already ends in a slash.
UString UserAccountServiceSOAPAction(UStringView operationName) {
  return UString(kUserAccountServiceNamespace) + u"IUserAccountService/" + UString(operationName);
}

std::unique_ptr<IUserAccountService> GetIUserAccountService(std::shared_ptr<THTTPRIO> rio) {
  // Refused here because Call uses the pointer without testing it.
  if (!rio) throw std::invalid_argument("GetIUserAccountService needs a SOAP client");
  return std::make_unique<TUserAccountServiceProxy>(std::move(rio));
}

}  // namespace selvaro
