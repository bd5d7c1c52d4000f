/*
 * Talks to the portal's account service for the wizard and keeps the working files that signing
 * needs. A successful login in GetServiceList leaves behind the client and the credentials that
 * the later title, download and upload requests reuse, so it has to come first. SignServiceData
 * then carries one document from the portal to a file, through the counter-signer to a second
 * file, and back through SendSignedData. Blocking steps pass through RunCall, and exceptions end
 * in each request method as a message with a false or a result code. The file functions at the end
 * raise EInOutError instead.
 */
#include "app/ServiceHelper.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/CertificateChoice.h"
#include "app/WizardUI.h"
#include "platform/soap/SOAPMessage.h"
#include "security/base/SBStrUtils.h"

namespace selvaro {

namespace {

// The pointer form of the cast yields null on a mismatch instead of throwing. The answer decides
// between kServiceRefused with the portal's text and kServiceLocalFailure with a general one.
bool IsRemoteFault(const std::exception& e) { return dynamic_cast<const ERemotableException*>(&e) != nullptr; }

// A fault string arrives with the server's own line breaks and indentation around it; the text
// inside stays as sent.
UString MessageOf(const std::exception& e) {
  UString text = FromUTF8(e.what());
  return IsRemoteFault(e) ? StringTrim(text) : text;
}

// Reads errno, so it must be called directly after the failed system call, before another call can
// overwrite it.
[[noreturn]] void RaiseIOError(const std::string& what, const std::string& fileName) {
  throw EInOutError(what + " " + fileName + ": " + std::strerror(errno));
}

// Closes a descriptor on every path.
class TFileHandle {
 public:
  // Takes ownership of the descriptor. A negative one from a failed open is accepted, so callers
  // construct first and test Get() afterwards; the destructor skips it.
  explicit TFileHandle(int fd) : FFd(fd) {}
  ~TFileHandle() {
    if (FFd >= 0) ::close(FFd);
  }
  // A copy would close the same descriptor twice.
  TFileHandle(const TFileHandle&) = delete;
  TFileHandle& operator=(const TFileHandle&) = delete;
  int Get() const { return FFd; }

 private:
  int FFd;
};

constexpr char kUnsignedFileName[] = "UnsignedData.XML";
constexpr char kSignedFileName[] = "SignedData.XML";

}  // namespace

// The cut comes before the conversion, so the limit counts characters, not bytes: 255 times "ş"
// becomes 510 bytes of UTF-8.
std::string ServiceDescriptionFromWire(const UString& value) {
  return ToUTF8(FirstCharacters(value, kMaxServiceDescription));
}

TServiceHelper::TServiceHelper(TWizardUI& ui, TUserAccountServiceFactory factory, ICounterSigner* signer)
    : FUI(ui), FFactory(std::move(factory)), FSigner(signer) {}

TServiceHelper::~TServiceHelper() = default;

// Lower-casing the whole address first makes the search independent of case. "Portal/Api" becomes
// "portal/api/useraccountservice.svc", while an address that already names the service gets
// nothing appended.
UString TServiceHelper::GetServiceAddress(const UString& baseURL) {
  UString address = StringToLower(baseURL);
  if (address.find(u"useraccountservice.svc") != UString::npos) return address;
  if (address.empty() || address.back() != u'/') address += u'/';
  return address + u"useraccountservice.svc";
}

// The lambdas passed in write to their caller's locals by reference, and the caller reads these
// right afterwards. A runner that returned before the call ended would leave dangling references.
void TServiceHelper::RunCall(const std::function<void()>& call, TCallKind kind) const {
  if (FRunner)
    FRunner(call, kind);
  else
    call();
}

// Each request owns its login element, so a new one is built every time from the credentials of
// the last successful login.
std::unique_ptr<LoginType> TServiceHelper::NewLogin() const {
  auto login = std::make_unique<LoginType>();
  login->userName.Set(FUserName);
  login->passWord.Set(FPassword);
  return login;
}

bool TServiceHelper::GetServiceList(const UString& serviceURL, const UString& userName,
                                    const UString& password, TServiceList& list) {
  list.clear();
  try {
    if (!FFactory) throw std::runtime_error("No account-service client is available");
    FSvc.reset();  // the client of an earlier attempt goes before the new one is built
    FSvc = FFactory(GetServiceAddress(serviceURL));
    GetUserAccountServicesList request;
    // NewLogin() can't serve here: the members still hold the previous login's credentials until
    // this one succeeds.
    request.login = std::make_unique<LoginType>();
    request.login->userName.Set(userName);
    request.login->passWord.Set(password);
    std::unique_ptr<GetUserAccountServicesListResponse> response;
    RunCall([&] { response = FSvc->GetUserAccountServicesList(request); }, TCallKind::Portal);
    // Collected aside so that an exception halfway through leaves the caller's list empty rather
    // than partly filled.
    TServiceList entries;
    if (response)
      for (const auto& item : response->procTypesList.Get())
        entries.push_back(TServiceEntry{item.Key, ServiceDescriptionFromWire(item.Value)});
    list = std::move(entries);
    FUserName = userName;
    FPassword = password;
    return true;
  } catch (const std::exception& e) {
    FUI.ShowMessage(MessageOf(e));
    return false;
  }
}

int TServiceHelper::ValidateUserTitle(const UString& title, const UString& vknTckn, UString& msg) {
  msg.clear();
  try {
    // Caught below like a failed call: the caller gets kServiceLocalFailure and the general text,
    // not this one.
    if (!FSvc) throw std::logic_error("not logged in");
    UserTitleValidation request;
    request.login = NewLogin();
    request.title.Set(title);
    request.vknTckn.Set(vknTckn);
    std::unique_ptr<UserTitleValidationResponse> response;
    RunCall([&] { response = FSvc->UserTitleValidation(request); }, TCallKind::Portal);
    if (!response || !response->UserTitleValidationResult) throw std::runtime_error("no result");
    const auto& result = *response->UserTitleValidationResult;
    // msg stays empty for a valid title; with another code it carries the portal's explanation.
    if (result.resultCode.Get() == kTitleValid) return kTitleValid;
    msg = result.resultMsg.Get();
    return result.resultCode.Get();
  } catch (const std::exception& e) {
    if (IsRemoteFault(e)) {
      msg = u"Sertifika bilgileri doğrulanamadı (" + MessageOf(e) + u")";
      return kServiceRefused;
    }
    msg = u"Sertifika bilgileri doğrulanamadı";
    return kServiceLocalFailure;
  }
}

int TServiceHelper::UpdateUserTitle(const UString& title, const UString& vknTckn, UString& msg) {
  msg.clear();
  try {
    if (!FSvc) throw std::logic_error("not logged in");
    ::selvaro::UpdateUserTitle request;
    request.login = NewLogin();
    request.title.Set(title);
    request.vknTckn.Set(vknTckn);
    std::unique_ptr<UpdateUserTitleResponse> response;
    RunCall([&] { response = FSvc->UpdateUserTitle(request); }, TCallKind::Portal);
    if (!response || !response->UpdateUserTitleResult) throw std::runtime_error("no result");
    // Unlike in the title check, the portal's text is passed on with every code, success included.
    msg = response->UpdateUserTitleResult->resultMsg.Get();
    return response->UpdateUserTitleResult->resultCode.Get();
  } catch (const std::exception& e) {
    if (IsRemoteFault(e)) {
      msg = u"Sertifika bilgileri güncellenemdi (" + MessageOf(e) + u")";
      return kServiceRefused;
    }
    msg = u"Sertifika bilgileri güncellenemdi";
    return kServiceLocalFailure;
  }
}

int TServiceHelper::SignServiceData(UserAccountSignProcType procType, const TWizardCertificate& cert,
                                    UString& msg) {
  msg.clear();
  try {
    if (!FSvc) throw std::logic_error("not logged in");
    GetUserAccountServiceData request;
    request.login = NewLogin();
    request.procType.Set(procType);
    std::unique_ptr<GetUserAccountServiceDataResponse> response;
    RunCall([&] { response = FSvc->GetUserAccountServiceData(request); }, TCallKind::Portal);

    const std::string folder = GetTempDirectory();
    const std::string unsignedFile = folder + kUnsignedFileName;
    const std::string signedFile = folder + kSignedFileName;
    if (!response || !response->userData || !response->userData->binaryData)
      throw std::runtime_error("the service document is missing");
    RunCall([&] { ByteArrayToFile(response->userData->binaryData->Value.Get(), unsignedFile); },
            TCallKind::WorkingFile);

    // Without a builder nothing can be signed; the service fails like a refused signature.
    int signResult = -1;
    if (FSigner)
      RunCall([&] { signResult = FSigner->AppendCounterSignature(unsignedFile, signedFile, cert); },
              TCallKind::CounterSignature);
    // A refusal arrives as a negative result, not as an exception. Nothing is uploaded then.
    if (signResult < 0) {
      msg = u"İmzalama başarısız";
      return kServiceLocalFailure;
    }
    UString uploadMsg;
    // SendSignedData catches its own errors, so a signed file that can't be read also ends as
    // kServiceRefused, with the reason in uploadMsg.
    if (SendSignedData(procType, signedFile, uploadMsg)) {
      msg = u"Başarılı";
      return kServiceSigned;
    }
    msg = u"İmza verisi gönderilemedi. (" + uploadMsg + u")";
    return kServiceRefused;
  } catch (const std::exception& e) {
    if (IsRemoteFault(e)) {
      msg = u"İmza verisi indirilemedi (" + MessageOf(e) + u")";
      return kServiceRefused;
    }
    msg = u"İmza verisi indirilemedi";
    return kServiceLocalFailure;
  }
}

bool TServiceHelper::SendSignedData(UserAccountSignProcType procType, const std::string& fileName,
                                    UString& msg) {
  msg.clear();
  try {
    if (!FSvc) throw std::logic_error("not logged in");
    UpdateUserAccountServiceData request;
    request.login = NewLogin();
    request.userData = std::make_unique<UserDataType>();
    request.userData->binaryData = std::make_unique<base64BinaryData>();
    ByteArray data;
    RunCall([&] { data = FileToByteArray(fileName); }, TCallKind::WorkingFile);
    request.userData->binaryData->Value.Set(std::move(data));
    request.procType.Set(procType);
    // Success means that the call raised nothing; its return value is not looked at.
    RunCall([&] { FSvc->UpdateUserAccountServiceData(request); }, TCallKind::Portal);
    return true;
  } catch (const std::exception& e) {
    msg = MessageOf(e);
    return false;
  }
}

void EnsurePrivateFolder(const std::string& folder) {
  // An existing entry is no error yet; the checks below decide whether it is acceptable.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) RaiseIOError("Cannot create folder", folder);
  // Owner and mode are checked and changed through this descriptor, not the path, so they concern
  // the same folder even if the path is replaced meanwhile.
  const TFileHandle dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.Get() < 0) {
    if (errno == ELOOP || errno == ENOTDIR)
      throw EInOutError("Refusing working folder " + folder + ": it is not a folder of its own");
    RaiseIOError("Cannot open folder", folder);
  }
  struct stat st {};
  if (::fstat(dir.Get(), &st) != 0) RaiseIOError("Cannot inspect folder", folder);
  if (st.st_uid != ::geteuid())
    throw EInOutError("Refusing working folder " + folder + ": it belongs to another user");
  // The mask includes the set-id and sticky bits, so 0755 and 02700 are both reset to 0700. This
  // also corrects a new folder whose mode the umask reduced.
  if ((st.st_mode & 07777) != 0700 && ::fchmod(dir.Get(), 0700) != 0)
    RaiseIOError("Cannot protect folder", folder);
}

// The working files have fixed names, so they live in a folder only this user can reach:
// <$TMPDIR or /tmp>/selvaro-<uid>, mode 0700, created when missing.
std::string TServiceHelper::GetTempDirectory() {
  std::string base = "/tmp";
  // A relative TMPDIR is ignored, since it would depend on the current directory.
  if (const char* tmp = std::getenv("TMPDIR"); tmp && tmp[0] == '/') base = tmp;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  // "/var/tmp//" gives "/var/tmp/selvaro-1000" for user 1000. A base of "/" is dropped to avoid a
  // double slash at the start.
  const std::string folder = (base == "/" ? "" : base) + "/selvaro-" + std::to_string(::geteuid());
  EnsurePrivateFolder(folder);
  return folder + "/";
}

void TServiceHelper::ByteArrayToFile(const ByteArray& data, const std::string& fileName) {
  // Mode 0600 applies only when the file is created; an existing one is emptied and keeps its
  // mode. A symlink under this name makes the open fail.
  const TFileHandle file(::open(fileName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (file.Get() < 0) RaiseIOError("Cannot create file", fileName);
  size_t written = 0;
  while (written < data.size()) {
    // write may take fewer bytes than offered: if it takes 4096 of 5000, the next round offers the
    // remaining 904.
    const ssize_t n = ::write(file.Get(), data.data() + written, data.size() - written);
    if (n < 0) {
      // A signal interrupted the call before anything was written, so the same bytes are offered
      // again.
      if (errno == EINTR) continue;
      RaiseIOError("Cannot write file", fileName);
    }
    written += static_cast<size_t>(n);
  }
}

ByteArray TServiceHelper::FileToByteArray(const std::string& fileName) {
  const TFileHandle file(::open(fileName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (file.Get() < 0) RaiseIOError("Cannot open file", fileName);
  ByteArray result;
  uint8_t block[1024];
  for (;;) {
    const ssize_t n = ::read(file.Get(), block, sizeof block);
    if (n < 0) {
      if (errno == EINTR) continue;
      RaiseIOError("Cannot read file", fileName);
    }
    // Only zero marks the end. A short block does not: 2500 bytes may arrive as 1024, 1024 and
    // 452, followed by the zero.
    if (n == 0) break;
    result.insert(result.end(), block, block + n);
  }
  return result;
}

}  // namespace selvaro
