/*
 * Exercises the user account SOAP client end to end against an emulated portal. Request tests run
 * paired cases, a C++ call and the JSON arguments meant to give the same request, then hand both
 * the cases and the portal's recording to a Python checker. Response tests load a JSON script into
 * one shared portal, make a call and inspect the decoded objects or the exception raised. The
 * script has to be in place before the call, because it decides the answer. The last tests cover a
 * refused connection, an answer for the wrong operation, and the kind names and action strings.
 */
#include "app/UserAccountService.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/soap/SOAPHTTPClient.h"
#include "security/base/SBEncoding.h"
#include "security/base/SBTimeUtils.h"
#include "tests/portal/PortalEmulator.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestProcess.h"

namespace selvaro {
namespace {

using namespace ::selvaro::testsupport;

using testing::TPortalEmulator;

// The defaults have to agree with the login text in RequestCases, or the C++ calls and their JSON
// arguments describe different requests. Each call builds a new object because a request owns its
// login through a unique_ptr.
std::unique_ptr<LoginType> Login(const UString& userName = u"user", const UString& passWord = u"secret") {
  auto login = std::make_unique<LoginType>();
  login->userName.Set(userName);
  login->passWord.Set(passWord);
  return login;
}

// The receive limit is in milliseconds. The default of one minute keeps slow runs from failing,
// and the time-out test passes 300 instead.
std::unique_ptr<IUserAccountService> Connect(const UString& url, int receiveTimeoutMs = 60000) {
  auto rio = std::make_shared<THTTPRIO>();
  rio->SetURL(url);
  rio->SetReceiveTimeout(receiveTimeoutMs);
  return GetIUserAccountService(rio);
}

// Covers 0x00 to 0xFF in order, so a zero byte, control codes and bytes above 0x7F all pass
// through the codec. 256 is 85 groups of three plus one byte, so the base64 form also ends in
// padding.
ByteArray AllByteValues() {
  ByteArray bytes(256);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
  return bytes;
}

// Base64 text holds no quote or backslash, so the callers can paste it between JSON quotes without
// escaping.
std::string Base64(const ByteArray& bytes) { return Base64EncodeToString(bytes, false); }

// ---- requests: every call equals python3-zeep's for the same arguments and validates against
// the schema (tests/portal/zeep_request_check.py does both).

struct TCall {
  // Copied unescaped into the checker's JSON, so it has to be a plain operation name, and it has
  // to be the operation that call invokes.
  const char* operation;
  std::string zeepArgs;  // JSON keyword arguments of zeep's call
  // Takes the service as an argument, so the cases can be built before any connection exists.
  std::function<void(IUserAccountService&)> call;
};

// A title operation's call with the login, the tax number when given, and the title.
template <class Request, class Response>
std::function<void(IUserAccountService&)> TitleCall(
    std::unique_ptr<Response> (IUserAccountService::*operation)(const Request&), std::optional<UString> vknTckn,
    UString title) {
  // Captures by copy because the function runs after TitleCall and RequestCases have returned;
  // references to the title or the tax number would dangle by then. The request is built inside
  // for another reason: it owns its login by unique_ptr, and std::function needs a copyable
  // callable.
  return [=](IUserAccountService& s) {
    Request r;
    r.login = Login();
    // Without a tax number the member stays unassigned, which is a different request from one
    // whose member is set to an empty text.
    if (vknTckn) r.vknTckn.Set(*vknTckn);
    r.title.Set(title);
    (s.*operation)(r);
  };
}

// Each case states one request twice, as JSON and as C++ code, so a change to one half needs the
// same change in the other. A member left out of the JSON has to stay unassigned in the C++ half.
std::vector<TCall> RequestCases() {
  // A fragment without outer braces, so that a case can wrap it alone or add more members after a
  // comma.
  const std::string login = R"("login": {"userName": "user", "passWord": "secret"})";
  std::vector<TCall> cases;
  cases.push_back({"GetUserAccountServicesList", "{" + login + "}", [](IUserAccountService& s) {
                     GetUserAccountServicesList r;
                     r.login = Login();
                     s.GetUserAccountServicesList(r);
                   }});
  // The members are keyword arguments, so their order in the JSON need not follow the order of the
  // setters.
  cases.push_back({"GetUserAccountServicesList",
                   R"({"login": {"appStr": "a", "passWord": "secret", "source": "", "userName": "user",
                       "version": "1.0"}})",
                   [](IUserAccountService& s) {
                     GetUserAccountServicesList r;
                     r.login = Login();
                     r.login->appStr.Set(u"a");
                     // Assigned but empty, matching "source": "" in the JSON; leaving the call out
                     // would test an absent member instead.
                     r.login->source.Set(u"");
                     r.login->version.Set(u"1.0");
                     s.GetUserAccountServicesList(r);
                   }});
  // The login pointer stays null here, so the request carries no login at all. The next case sends
  // a login object with nothing in it, and the two must stay distinct.
  cases.push_back({"GetUserAccountServicesList", "{}", [](IUserAccountService& s) {
                     s.GetUserAccountServicesList(GetUserAccountServicesList());
                   }});
  cases.push_back({"GetUserAccountServicesList", R"({"login": {}})", [](IUserAccountService& s) {
                     GetUserAccountServicesList r;
                     r.login = std::make_unique<LoginType>();
                     s.GetUserAccountServicesList(r);
                   }});
  // Relies on the kinds being numbered from 0 to the count minus one without gaps, and adds one
  // case for each.
  for (int kind = 0; kind < kUserAccountSignProcTypeCount; ++kind) {
    const UString name = UserAccountSignProcTypeToName(static_cast<UserAccountSignProcType>(kind));
    // The name is narrowed one UTF-16 unit at a time, which keeps the text intact only for ASCII
    // names. The lambda captures kind by value because the loop variable is gone when the call
    // runs.
    cases.push_back({"GetUserAccountServiceData",
                     "{" + login + R"(, "procType": ")" + std::string(name.begin(), name.end()) + "\"}",
                     [kind](IUserAccountService& s) {
                       GetUserAccountServiceData r;
                       r.login = Login();
                       r.procType.Set(static_cast<UserAccountSignProcType>(kind));
                       s.GetUserAccountServiceData(r);
                     }});
  }
  // No kind is set, which has to differ on the wire from setting the kind numbered 0 in the loop
  // above.
  cases.push_back({"GetUserAccountServiceData", "{" + login + "}", [](IUserAccountService& s) {
                     GetUserAccountServiceData r;
                     r.login = Login();
                     s.GetUserAccountServiceData(r);
                   }});
  // The JSON carries the bytes as base64 under "$bytes", while the C++ half sets the raw bytes and
  // leaves the encoding to the client.
  cases.push_back({"UpdateUserAccountServiceData",
                   "{" + login + R"(, "userData": {"binaryData": {"Value": {"$bytes": ")" + Base64(AllByteValues()) +
                       R"("}}}, "procType": "EBOOKPROCESS"})",
                   [](IUserAccountService& s) {
                     UpdateUserAccountServiceData r;
                     r.login = Login();
                     r.userData = std::make_unique<UserDataType>();
                     r.userData->binaryData = std::make_unique<base64BinaryData>();
                     r.userData->binaryData->Value.Set(AllByteValues());
                     r.procType.Set(UserAccountSignProcType::EBOOKPROCESS);
                     s.UpdateUserAccountServiceData(r);
                   }});
  cases.push_back({"UpdateUserAccountServiceData",
                   "{" + login + R"(, "userData": {"binaryData": {"Value": {"$bytes": ""}, "contentType": "text/xml"},
                       "hash": "abc"}, "procType": "PROCESS"})",
                   [](IUserAccountService& s) {
                     UpdateUserAccountServiceData r;
                     r.login = Login();
                     r.userData = std::make_unique<UserDataType>();
                     r.userData->binaryData = std::make_unique<base64BinaryData>();
                     // An empty array still counts as a value, so the element is expected in the
                     // request with no content.
                     r.userData->binaryData->Value.Set(ByteArray());
                     r.userData->binaryData->contentType.Set(u"text/xml");
                     r.userData->hash.Set(u"abc");
                     r.procType.Set(UserAccountSignProcType::PROCESS);
                     s.UpdateUserAccountServiceData(r);
                   }});
  // The user data object exists but has neither a document nor a hash, and the kind is left
  // unassigned too.
  cases.push_back({"UpdateUserAccountServiceData", "{" + login + R"(, "userData": {}})", [](IUserAccountService& s) {
                     UpdateUserAccountServiceData r;
                     r.login = Login();
                     r.userData = std::make_unique<UserDataType>();
                     s.UpdateUserAccountServiceData(r);
                   }});
  // Mixes Turkish letters with the ampersand, angle brackets and quotes that XML treats specially.
  // In the raw string the backslash before a quote is JSON's escape, in the other literal it is
  // C++'s; both come to the same title.
  cases.push_back({"UserTitleValidation",
                   "{" + login + R"(, "vknTckn": "1234567890", "title": "ÇAĞ YAZILIM & TİC. <A.Ş.> \"x\""})",
                   TitleCall(&IUserAccountService::UserTitleValidation, u"1234567890",
                             u"ÇAĞ YAZILIM & TİC. <A.Ş.> \"x\"")});
  // An XML parser turns a literal CR LF, or a lone CR, into LF. The carriage returns therefore
  // survive only if the client writes them as character references, including the one at the end
  // and the tax number that is nothing else.
  cases.push_back({"UpdateUserTitle", "{" + login + R"(, "title": "Şirket\r\nA.Ş.\r", "vknTckn": "\r"})",
                   TitleCall(&IUserAccountService::UpdateUserTitle, u"\r", u"Şirket\r\nA.Ş.\r")});
  cases.push_back({"UpdateUserTitle", "{" + login + R"(, "title": "Şirket"})",
                   TitleCall(&IUserAccountService::UpdateUserTitle, std::nullopt, u"Şirket")});
  cases.push_back({"GetUserAccountDataEx", "{" + login + "}", [](IUserAccountService& s) {
                     GetUserAccountDataEx r;
                     r.login = Login();
                     s.GetUserAccountDataEx(r);
                   }});
  // "YWJj" is the base64 of the three bytes a, b, c. The fraction .250000 is the 250 milliseconds
  // given to EncodeTime, and 29 February checks a leap day.
  cases.push_back({"UpdateUserAccountDataEx",
                   "{" + login + R"(, "userData": {"binaryData": {"Value": {"$bytes": "YWJj"}}},
                       "activationDate": {"$datetime": "2024-02-29T13:45:30.250000"}})",
                   [](IUserAccountService& s) {
                     UpdateUserAccountDataEx r;
                     r.login = Login();
                     r.userData = std::make_unique<UserDataType>();
                     r.userData->binaryData = std::make_unique<base64BinaryData>();
                     r.userData->binaryData->Value.Set(ByteArray{'a', 'b', 'c'});
                     r.activationDate.Set(EncodeDate(2024, 2, 29) + EncodeTime(13, 45, 30, 250));
                     s.UpdateUserAccountDataEx(r);
                   }});
  // A date without a time is midnight, so the expected text ends in T00:00:00. This request has no
  // user data.
  cases.push_back({"UpdateUserAccountDataEx", "{" + login + R"(, "activationDate": {"$datetime": "1999-12-31T00:00:00"}})",
                   [](IUserAccountService& s) {
                     UpdateUserAccountDataEx r;
                     r.login = Login();
                     r.activationDate.Set(EncodeDate(1999, 12, 31));
                     s.UpdateUserAccountDataEx(r);
                   }});
  return cases;
}

// The calls run in the order of the cases, so the recorded requests can be matched to them by
// position.
TEST(UserAccountServiceWireTest, EveryRequestEqualsZeepsAndValidatesAgainstTheSchema) {
  TPortalEmulator portal(R"({"documents": {}})");
  auto service = Connect(portal.ServiceURLText());
  const std::vector<TCall> cases = RequestCases();
  std::string json = "{\"cases\": [";
  for (size_t i = 0; i < cases.size(); ++i) {
    // Only a remotable exception is tolerated. A transport or parsing error escapes and fails the
    // test, since the request might not have been recorded.
    try {
      cases[i].call(*service);
    } catch (const ERemotableException&) {
      // The portal may refuse the call (no document, no login); the request was still recorded.
    }
    // The separator goes before every case but the first. The arguments are inserted as JSON, not
    // as a quoted string, so a malformed zeepArgs would break the whole document.
    json += std::string(i ? ", " : "") + "{\"operation\": \"" + cases[i].operation + "\", \"args\": " +
            cases[i].zeepArgs + "}";
  }
  // The recording is read after the loop, when all the calls have been made.
  json += "], \"requests\": " + portal.RequestsJson() + "}";
  TempDir dir;
  const ToolResult check = RunTool({"/usr/bin/python3", SELVARO_SOURCE_DIR "/tests/portal/zeep_request_check.py",
                                    dir.Write("soap_requests.json", json)});
  // The checker reports through its exit status; its output is added to the message so a failure
  // shows which request differed.
  EXPECT_EQ(check.status, 0) << check.out << check.err;
}

TEST(UserAccountServiceWireTest, UploadedBytesReachThePortalUnchanged) {
  TPortalEmulator portal;
  auto service = Connect(portal.ServiceURLText());
  UpdateUserAccountServiceData r;
  r.login = Login();
  r.userData = std::make_unique<UserDataType>();
  r.userData->binaryData = std::make_unique<base64BinaryData>();
  ByteArray document = AllByteValues();
  // The first 256 bytes keep their values and the remaining 69744 become 0x5A.
  document.resize(70000, 0x5A);  // past any line length a base64 writer might wrap at
  r.userData->binaryData->Value.Set(document);
  r.procType.Set(UserAccountSignProcType::NEWGENERATIONOKCCANCEL);
  service->UpdateUserAccountServiceData(r);
  EXPECT_EQ(portal.Upload(0), document);
  // The quotes are part of the search, so a longer name that merely contains this one would not
  // match.
  EXPECT_NE(portal.UploadsJson().find("\"NEWGENERATIONOKCCANCEL\""), std::string::npos);
}

// ---- responses

class UserAccountServiceResponseTest : public ::testing::Test {
 protected:
  // One emulator serves the whole suite, which saves starting it for each test. Tests share it, so
  // each sets its own script through Service and does not rely on an earlier one.
  static void SetUpTestSuite() { portal = std::make_unique<TPortalEmulator>(); }
  static void TearDownTestSuite() { portal.reset(); }
  // The script belongs to the shared portal and not to the returned service. A second call changes
  // the answers for services handed out earlier too, so finish with one before asking for the
  // next.
  std::unique_ptr<IUserAccountService> Service(const std::string& script, int receiveTimeoutMs = 60000) {
    portal->SetScript(script);
    return Connect(portal->ServiceURLText(), receiveTimeoutMs);
  }
  static std::unique_ptr<GetUserAccountServicesListResponse> List(IUserAccountService& service) {
    GetUserAccountServicesList r;
    r.login = Login();
    return service.GetUserAccountServicesList(r);
  }
  // The tests using this look at the answer alone, which comes from the script, so the tax number
  // and title are arbitrary.
  static std::unique_ptr<UserTitleValidationResponse> Title(IUserAccountService& service) {
    UserTitleValidation r;
    r.login = Login();
    r.vknTckn.Set(u"1");
    r.title.Set(u"t");
    return service.UserTitleValidation(r);
  }
  static std::unique_ptr<TPortalEmulator> portal;
};
// Null until SetUpTestSuite runs, and null again after TearDownTestSuite.
std::unique_ptr<TPortalEmulator> UserAccountServiceResponseTest::portal;

TEST_F(UserAccountServiceResponseTest, ServiceListKeepsOrderKindsAndDescriptions) {
  auto service = Service(
      R"({"services": [["EBOOKPROCESS", "e-Defter Şİğüöç"], ["NONE", ""], ["NEWGENERATIONOKCCANCEL", "a & b"]]})");
  const auto response = List(*service);
  ASSERT_TRUE(response->procTypesList.Assigned());
  const auto& items = response->procTypesList.Get();
  // A fatal assertion, because the checks below index three entries and would read past the end of
  // a shorter list.
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].Key, UserAccountSignProcType::EBOOKPROCESS);
  EXPECT_EQ(items[0].Value, u"e-Defter Şİğüöç");
  EXPECT_EQ(items[1].Key, UserAccountSignProcType::NONE);
  EXPECT_EQ(items[1].Value, u"");
  EXPECT_EQ(items[2].Key, UserAccountSignProcType::NEWGENERATIONOKCCANCEL);
  EXPECT_EQ(items[2].Value, u"a & b");
}

TEST_F(UserAccountServiceResponseTest, EmptyMissingAndNilListsYieldNoEntries) {
  struct Case {
    const char* script;
    bool assigned;
  };
  // An empty list in the answer counts as assigned with zero entries, while null and nil leave the
  // member unassigned. Get has to return an empty list in all three cases, so callers can loop
  // without testing Assigned first.
  for (const Case& c : {Case{R"({"services": []})", true}, Case{R"({"services": null})", false},
                        Case{R"({"services": "nil"})", false}}) {
    // The temporary service is gone after this statement, so the response must not depend on it.
    const auto response = List(*Service(c.script));
    EXPECT_EQ(response->procTypesList.Assigned(), c.assigned) << c.script;
    EXPECT_TRUE(response->procTypesList.Get().empty()) << c.script;
  }
}

TEST_F(UserAccountServiceResponseTest, UnknownElementsAreIgnoredAndNilMembersStayUnassigned) {
  auto service = Service(R"({"operations": {
      "GetUserAccountServicesList": {"raw": "<before>x</before><procTypesList><b:Unknown/>
          <b:KeyValueOfUserAccountSignProcTypestringH5FFhnRs><b:Extra>q</b:Extra><b:Key>CANCEL</b:Key>
          <b:Value i:nil=\"true\"/></b:KeyValueOfUserAccountSignProcTypestringH5FFhnRs>
          <a:KeyValueOfUserAccountSignProcTypestringH5FFhnRs><b:Key>PROCESS</b:Key>
          </a:KeyValueOfUserAccountSignProcTypestringH5FFhnRs></procTypesList><after/>"},
      "UserTitleValidation": {"raw": "<UserTitleValidationResult><a:outputList><b:string>x</b:string>
          <b:string i:nil=\"true\"/><a:string>wrong namespace</a:string></a:outputList>
          <a:futureField>1</a:futureField><a:resultCode i:nil=\"true\"/><a:resultMsg>m</a:resultMsg>
          <resultCode>5</resultCode></UserTitleValidationResult>"}}})");
  const auto list = List(*service);
  // The script holds two entries, but the PROCESS one uses the a prefix instead of b and is
  // skipped. The CANCEL entry is kept despite its unknown Extra child.
  ASSERT_EQ(list->procTypesList.Get().size(), 1u);
  EXPECT_EQ(list->procTypesList.Get()[0].Key, UserAccountSignProcType::CANCEL);
  EXPECT_EQ(list->procTypesList.Get()[0].Value, u"");

  const auto title = Title(*service);
  ASSERT_TRUE(title->UserTitleValidationResult);
  const auto& result = *title->UserTitleValidationResult;
  EXPECT_FALSE(result.resultCode.Assigned()) << "nil, and the service-namespace resultCode is not the member";
  EXPECT_EQ(result.resultMsg.Get(), u"m");
  // Of the three strings the one in the wrong namespace is dropped, while the nil one stays as an
  // empty text, so it still holds its place in the list.
  EXPECT_EQ(result.outputList.Get(), (std::vector<UString>{u"x", u""}));
}

TEST_F(UserAccountServiceResponseTest, TitleResults) {
  struct Case {
    const char* script;
    bool present;
    bool codeAssigned;
    // When codeAssigned is false this is the value Get returns for an unassigned code, which is 0.
    int32_t code;
    const char16_t* message;
  };
  // The first cases differ in which members are present, then null and nil both mean no result
  // object. The last puts blanks around -2147483648, the lowest 32-bit value, so trimming and the
  // range limit are checked together.
  const Case cases[] = {
      {R"({"titleValidation": {"resultCode": -1, "resultMsg": "Ünvan farklı. Güncellensin mi?"}})", true, true, -1,
       u"Ünvan farklı. Güncellensin mi?"},
      {R"({"titleValidation": {"resultCode": 1, "resultMsg": "ok"}})", true, true, 1, u"ok"},
      {R"({"titleValidation": {"resultMsg": "kod yok"}})", true, false, 0, u"kod yok"},
      {R"({"titleValidation": null})", false, false, 0, u""},
      {R"({"operations": {"UserTitleValidation": {"raw": "<UserTitleValidationResult i:nil=\"true\"/>"}}})", false,
       false, 0, u""},
      {R"({"operations": {"UserTitleValidation": {"raw":
          "<UserTitleValidationResult><a:resultCode> -2147483648 </a:resultCode></UserTitleValidationResult>"}}})",
       true, true, INT32_MIN, u""},
  };
  for (const Case& c : cases) {
    const auto response = Title(*Service(c.script));
    ASSERT_EQ(response->UserTitleValidationResult != nullptr, c.present) << c.script;
    // With no result object there is nothing to dereference below.
    if (!c.present) continue;
    const auto& result = *response->UserTitleValidationResult;
    EXPECT_EQ(result.resultCode.Assigned(), c.codeAssigned) << c.script;
    EXPECT_EQ(result.resultCode.Get(), c.code) << c.script;
    EXPECT_EQ(result.resultMsg.Get(), c.message) << c.script;
  }

  UpdateUserTitle update;
  update.login = Login();
  const auto updated = Service(R"({"titleUpdate": {"resultCode": 3, "resultMsg": "Güncellendi"}})")->UpdateUserTitle(update);
  ASSERT_TRUE(updated->UpdateUserTitleResult);
  EXPECT_EQ(updated->UpdateUserTitleResult->resultCode.Get(), 3);
  EXPECT_EQ(updated->UpdateUserTitleResult->resultMsg.Get(), u"Güncellendi");
}

TEST_F(UserAccountServiceResponseTest, DocumentBytesAreDecoded) {
  // Documents are keyed by kind name. The first holds every byte value, the second is present but
  // empty.
  auto service = Service(R"({"documents": {"EARCHIVEPROCESS": ")" + Base64(AllByteValues()) + R"(", "PROCESS": ""}})");
  GetUserAccountServiceData request;
  request.login = Login();
  request.procType.Set(UserAccountSignProcType::EARCHIVEPROCESS);
  const auto response = service->GetUserAccountServiceData(request);
  ASSERT_TRUE(response->userData && response->userData->binaryData);
  EXPECT_EQ(response->userData->binaryData->Value.Get(), AllByteValues());
  // The script gives only the bytes, so the other members have to stay unassigned and not turn
  // into empty texts.
  EXPECT_FALSE(response->userData->binaryData->contentType.Assigned());
  EXPECT_FALSE(response->userData->hash.Assigned());

  // The request is reused: setting the kind again replaces the first one, and the login is still
  // owned by the request.
  request.procType.Set(UserAccountSignProcType::PROCESS);
  const auto empty = service->GetUserAccountServiceData(request);
  ASSERT_TRUE(empty->userData && empty->userData->binaryData);
  // An empty document is distinct from a missing one: the value is assigned and has zero bytes.
  EXPECT_TRUE(empty->userData->binaryData->Value.Assigned());
  EXPECT_TRUE(empty->userData->binaryData->Value.Get().empty());
}

TEST_F(UserAccountServiceResponseTest, UnreadableValuesAreErrors) {
  // Covers a code that is no number, 2147483648, which is one above the 32-bit maximum, an unknown
  // kind name, an entry without a key, characters outside the base64 alphabet, and valid base64
  // followed by a non-ASCII letter. Each has to raise an error instead of yielding a default or
  // partial value.
  const char* cases[] = {
      R"({"operations": {"UserTitleValidation": {"raw":
          "<UserTitleValidationResult><a:resultCode>abc</a:resultCode></UserTitleValidationResult>"}}})",
      R"({"operations": {"UserTitleValidation": {"raw":
          "<UserTitleValidationResult><a:resultCode>2147483648</a:resultCode></UserTitleValidationResult>"}}})",
      R"({"operations": {"GetUserAccountServicesList": {"raw": "<procTypesList>
          <b:KeyValueOfUserAccountSignProcTypestringH5FFhnRs><b:Key>FUTUREKIND</b:Key><b:Value>x</b:Value>
          </b:KeyValueOfUserAccountSignProcTypestringH5FFhnRs></procTypesList>"}}})",
      R"({"operations": {"GetUserAccountServicesList": {"raw": "<procTypesList>
          <b:KeyValueOfUserAccountSignProcTypestringH5FFhnRs><b:Value>x</b:Value>
          </b:KeyValueOfUserAccountSignProcTypestringH5FFhnRs></procTypesList>"}}})",
      R"({"operations": {"GetUserAccountServiceData": {"raw":
          "<userData><a:binaryData><a:Value>@@@@</a:Value></a:binaryData></userData>"}}})",
      R"({"operations": {"GetUserAccountServiceData": {"raw":
          "<userData><a:binaryData><a:Value>YWJj\u011f</a:Value></a:binaryData></userData>"}}})",
  };
  // The operation to call is found by searching the script for its name, so a new script has to
  // name the operation it answers; one naming neither of the first two falls through to the
  // download.
  for (const char* script : cases) {
    auto service = Service(script);
    GetUserAccountServiceData download;
    download.login = Login();
    EXPECT_THROW(
        {
          if (std::string(script).find("UserTitleValidation") != std::string::npos) {
            Title(*service);
          } else if (std::string(script).find("GetUserAccountServicesList") != std::string::npos) {
            List(*service);
          } else {
            service->GetUserAccountServiceData(download);
          }
        },
        ESOAPError)
        << script;
  }
}

TEST_F(UserAccountServiceResponseTest, FaultsRaiseRemotableExceptionsWithTheFaultString) {
  auto service = Service(R"({"loginFault": "Kullanıcı adı veya şifre hatalı",
                             "uploadFaults": {"EBOOKPROCESS": "Belge reddedildi: imza geçersiz"}})");
  GetUserAccountServicesList list;
  // The wrong password is what makes the portal answer with the scripted login fault.
  list.login = Login(u"user", u"wrong");
  try {
    service->GetUserAccountServicesList(list);
    // Reached only if the call returned normally. FAIL then leaves the test, so a missing
    // exception cannot pass unnoticed.
    FAIL() << "no fault";
  } catch (const ERemotableException& e) {
    EXPECT_EQ(e.FaultString(), u"Kullanıcı adı veya şifre hatalı");
  }
  UpdateUserAccountServiceData upload;
  upload.login = Login();
  // The upload fault is keyed by kind, so this has to be the kind named in the script.
  upload.procType.Set(UserAccountSignProcType::EBOOKPROCESS);
  try {
    service->UpdateUserAccountServiceData(upload);
    FAIL() << "no fault";
  } catch (const ERemotableException& e) {
    // The fault text has to be available through what() as well, in a narrow string and with its
    // Turkish letters intact.
    EXPECT_STREQ(e.what(), "Belge reddedildi: imza geçersiz");
  }
}

TEST_F(UserAccountServiceResponseTest, HTTPErrorsAndTimeoutsRaiseTransportErrors) {
  GetUserAccountServicesList list;
  list.login = Login();
  try {
    Service(R"({"operations": {"GetUserAccountServicesList": {"http": [503, "Service Unavailable"]}}})")
        ->GetUserAccountServicesList(list);
    FAIL() << "no error";
  } catch (const ESOAPHTTPException& e) {
    // The message is built from the status and the reason in the script, 503 and "Service
    // Unavailable".
    EXPECT_STREQ(e.what(), "HTTP 503 Service Unavailable");
  }
  try {
    // The 300 millisecond limit has to run out before the delayed answer arrives; raising it
    // beyond the scripted delay would let the call succeed.
    Service(R"({"operations": {"GetUserAccountServicesList": {"delay": 3}}})", 300)->GetUserAccountServicesList(list);
    FAIL() << "no error";
  } catch (const ESOAPHTTPException& e) {
    // Only the telling part of the message is compared, so the rest of the wording may vary.
    EXPECT_NE(std::string(e.what()).find("time-out"), std::string::npos) << e.what();
  }
}

TEST(UserAccountServiceTransportTest, ConnectionRefusedRaisesATransportError) {
  const int port = selvaro::testing::RefusingLoopbackPort();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/useraccountservice.svc";
  GetUserAccountServicesList list;
  list.login = Login();
  try {
    // Widening character by character is enough because the URL is plain ASCII.
    Connect(UString(url.begin(), url.end()))->GetUserAccountServicesList(list);
    FAIL() << "no error";
  } catch (const ESOAPHTTPException& e) {
    EXPECT_NE(std::string(e.what()).find("Connection refused"), std::string::npos) << e.what();
  }
}

TEST(UserAccountServiceTransportTest, AResponseForAnotherOperationIsRefused) {
  // The HTTP test server echoes the request, so the answer's element is the request's own.
  testing::TServerProcess echo({SELVARO_SOURCE_DIR "/tests/http/http_test_server.py"});
  // The path is appended directly, which relies on the base URL ending in a slash.
  const std::string url = echo.BaseURL() + "echo";
  GetUserAccountServicesList list;
  list.login = Login();
  try {
    Connect(UString(url.begin(), url.end()))->GetUserAccountServicesList(list);
    FAIL() << "no error";
  } catch (const ESOAPError& e) {
    // The HTTP exchange itself succeeds, so the error has to come from checking the answer's
    // element. The expected name is the operation's name followed by "Response".
    EXPECT_NE(std::string(e.what()).find("expected GetUserAccountServicesListResponse"), std::string::npos) << e.what();
  }
}

TEST(UserAccountServiceTypesTest, KindNamesAndActions) {
  EXPECT_EQ(UserAccountSignProcTypeToName(UserAccountSignProcType::EBOOKPROCESS), u"EBOOKPROCESS");
  // Pins the number as well as the name, so inserting a kind ahead of this one is noticed.
  EXPECT_EQ(static_cast<int>(UserAccountSignProcType::EBOOKPROCESS), 7);
  // A number that is no kind gives an empty name and does not throw.
  EXPECT_EQ(UserAccountSignProcTypeToName(static_cast<UserAccountSignProcType>(26)), u"");
  // Name and kind have to convert both ways for every kind, which would fail if two kinds shared a
  // name.
  for (int kind = 0; kind < kUserAccountSignProcTypeCount; ++kind) {
    const auto value = static_cast<UserAccountSignProcType>(kind);
    EXPECT_EQ(UserAccountSignProcTypeFromName(UserAccountSignProcTypeToName(value)), value);
  }
  // Lookup is case-sensitive, and the empty name given for unknown numbers does not convert back
  // to a kind.
  EXPECT_FALSE(UserAccountSignProcTypeFromName(u"ebookprocess").has_value());
  EXPECT_FALSE(UserAccountSignProcTypeFromName(u"").has_value());
  // The action is the namespace, the interface name and the operation name joined by slashes.
  EXPECT_EQ(UserAccountServiceSOAPAction(u"GetUserAccountServicesList"),
            u"http://tempuri.org/IUserAccountService/GetUserAccountServicesList");
  // A missing transport object is rejected when the service is created, not at the first call.
  EXPECT_THROW(GetIUserAccountService(nullptr), std::invalid_argument);
}

}  // namespace
}  // namespace selvaro
