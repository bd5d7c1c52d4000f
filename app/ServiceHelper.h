// The wizard's client of the portal's account service: login with the list of services awaiting
// signature, the title check and update, and the per-service download, counter-sign and upload
// sequence with its result codes and messages.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/SignHelper.h"
#include "app/UserAccountService.h"
#include "security/base/SBErrors.h"
#include "security/base/SBTypes.h"

namespace selvaro {

class TWizardUI;
class TWizardCertificate;
class ICounterSigner;

// One service awaiting signature, as the login lists it.
struct TServiceEntry {
  UserAccountSignProcType ProcType = UserAccountSignProcType::NONE;
  std::string Description;  // UTF-8, at most kMaxServiceDescription characters
};
using TServiceList = std::vector<TServiceEntry>;

inline constexpr size_t kMaxServiceDescription = 255;

// Service result codes of SignServiceData.
inline constexpr int kServiceSigned = 1;        // signed and uploaded
inline constexpr int kServiceRefused = 2;       // the portal refused or failed
inline constexpr int kServiceLocalFailure = 3;  // not signed here, or another error

// Title check results of ValidateUserTitle: the portal's resultCode, or kServiceRefused or
// kServiceLocalFailure when the call itself failed; the server may answer other codes too.
inline constexpr int kTitleValid = 1;     // the certificate's title is the account's: sign
inline constexpr int kTitleDiffers = -1;  // the portal asks whether to update the account's title
inline constexpr int kTitleRefused = -2;  // the portal refuses the certificate, with its reason

// What a blocking step works with: the portal, a working file, or the counter-signature (which
// signs with the certificate's key, on the card for a token certificate).
enum class TCallKind { Portal, WorkingFile, CounterSignature };

// Runs one blocking step (a portal request, the counter-signature) and returns when it has ended,
// raising what it raised. The wizard runs it off the GUI thread so that its window keeps answering.
using TCallRunner = std::function<void(const std::function<void()>& call, TCallKind kind)>;

// Builds the client for a service address; called anew by every login attempt.
using TUserAccountServiceFactory = std::function<std::unique_ptr<IUserAccountService>(const UString& url)>;

// The client the program uses: SOAP over HTTP(S) with the given time-outs for connecting,
// sending and receiving.
std::unique_ptr<IUserAccountService> MakeUserAccountClient(const UString& url, int timeoutMs = 60000);

// Makes the folder (mode 0700) when missing and makes sure it is this user's own: an entry that is a
// symlink, not a folder, or another user's is refused with EInOutError, never used.
void EnsurePrivateFolder(const std::string& folder);

// Description cut to at most kMaxServiceDescription characters, never inside one, as UTF-8.
std::string ServiceDescriptionFromWire(const UString& value);

class TServiceHelper {
 public:
  // Signer may be null while no counter-signature builder is available: every service then
  // fails with the signing failure.
  TServiceHelper(TWizardUI& ui, TUserAccountServiceFactory factory, ICounterSigner* signer);
  ~TServiceHelper();

  // Every portal request, working-file read or write and counter-signature goes through the
  // runner; none runs them inline.
  void SetCallRunner(TCallRunner runner) { FRunner = std::move(runner); }

  // Logs in by fetching the services awaiting signature. On any error shows the error's own text
  // and returns false; the stored credentials change only on success.
  bool GetServiceList(const UString& serviceURL, const UString& userName, const UString& password,
                      TServiceList& list);
  int ValidateUserTitle(const UString& title, const UString& vknTckn, UString& msg);
  int UpdateUserTitle(const UString& title, const UString& vknTckn, UString& msg);
  // Downloads, counter-signs and uploads one service's document; returns a service result code.
  int SignServiceData(UserAccountSignProcType procType, const TWizardCertificate& cert, UString& msg);
  bool SendSignedData(UserAccountSignProcType procType, const std::string& fileName, UString& msg);

  static UString GetServiceAddress(const UString& baseURL);
  // The user's private working folder, with a trailing slash (see the .cpp for the rules).
  static std::string GetTempDirectory();
  static void ByteArrayToFile(const ByteArray& data, const std::string& fileName);
  static ByteArray FileToByteArray(const std::string& fileName);

 private:
  std::unique_ptr<LoginType> NewLogin() const;
  void RunCall(const std::function<void()>& call, TCallKind kind) const;

  TWizardUI& FUI;
  TUserAccountServiceFactory FFactory;
  ICounterSigner* FSigner;
  TCallRunner FRunner;
  std::unique_ptr<IUserAccountService> FSvc;
  UString FUserName;
  UString FPassword;
};

}  // namespace selvaro
