// The account service's response reader on arbitrary bytes. The envelope reader raises
// ERemotableException for a fault, ESOAPError for anything else it refuses, or gives the body's
// element; that element, written back as an envelope, reads again as the same tree (a nil element
// as the writer sends it: without content). Every operation of the client then reads the same
// values from the input and from the rewritten envelope, or refuses both alike. No other error
// may leave the reader, not even one of the layers below.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "FuzzDriver.h"
#include "app/UserAccountService.h"
#include "platform/soap/SOAPEnvelope.h"
#include "platform/soap/SOAPHTTPClient.h"

using namespace selvaro;

namespace {

// Answers every call with the same response bytes, in the network's place.
class TCannedRIO final : public THTTPRIO {
 public:
  explicit TCannedRIO(ByteSpan response) : FResponse(response) {}
  TSoapElement Invoke(UStringView, const TSoapElement&) const override { return ReadSOAPEnvelope(FResponse); }

 private:
  ByteSpan FResponse;
};

TSoapElement AsWritten(TSoapElement element) {
  if (element.Nil) {
    element.Text.clear();
    element.Children.clear();
  }
  for (TSoapElement& child : element.Children) child = AsWritten(std::move(child));
  return element;
}

bool SameTree(const TSoapElement& a, const TSoapElement& b) {
  if (a.NamespaceURI != b.NamespaceURI || a.LocalName != b.LocalName || a.Text != b.Text || a.Nil != b.Nil ||
      a.Children.size() != b.Children.size())
    return false;
  for (size_t i = 0; i < a.Children.size(); ++i) {
    if (!SameTree(a.Children[i], b.Children[i])) return false;
  }
  return true;
}

// The values an operation read, each with its length so that no two readings print alike.
struct TValues {
  UString Text;

  void Put(UStringView name, UStringView value) {
    Text.append(name);
    const std::string size = std::to_string(value.size());
    Text.append(u"[").append(size.begin(), size.end()).append(u"]=").append(value);
  }
  void Put(UStringView name, const TSoapMember<UString>& member) {
    if (member.Assigned()) Put(name, member.Get());
  }
  void Put(UStringView name, const TSoapMember<int32_t>& member) {
    if (!member.Assigned()) return;
    const std::string text = std::to_string(member.Get());
    Put(name, UString(text.begin(), text.end()));
  }
  void Put(UStringView name, const TSoapMember<UserAccountSignProcType>& member) {
    if (member.Assigned()) Put(name, UserAccountSignProcTypeToName(member.Get()));
  }
  void Put(const std::unique_ptr<UserDataType>& userData) {
    if (!userData) return;
    Text.append(u"userData;");
    if (const auto& binary = userData->binaryData) {
      Text.append(u"binaryData;");
      if (binary->Value.Assigned()) Put(u"Value", UString(binary->Value.Get().begin(), binary->Value.Get().end()));
      Put(u"contentType", binary->contentType);
    }
    Put(u"hash", userData->hash);
  }
  void Put(const std::unique_ptr<vOrudovUzeReziriz_ResultType>& result) {
    if (!result) return;
    Text.append(u"result;");
    if (result->outputList.Assigned()) {
      Text.append(u"outputList;");
      for (const UString& item : result->outputList.Get()) Put(u"string", item);
    }
    Put(u"resultCode", result->resultCode);
    Put(u"resultMsg", result->resultMsg);
  }
};

using TOperation = void (*)(IUserAccountService&, TValues&);

const TOperation kOperations[] = {
    [](IUserAccountService& s, TValues& v) {
      const auto r = s.GetUserAccountDataEx(selvaro::GetUserAccountDataEx());
      v.Put(r->userData);
      v.Put(u"signProcType", r->signProcType);
    },
    [](IUserAccountService& s, TValues&) { s.UpdateUserAccountDataEx(selvaro::UpdateUserAccountDataEx()); },
    [](IUserAccountService& s, TValues& v) {
      const auto r = s.GetUserAccountServicesList(selvaro::GetUserAccountServicesList());
      if (!r->procTypesList.Assigned()) return;
      v.Text.append(u"procTypesList;");
      for (const auto& entry : r->procTypesList.Get()) {
        v.Put(u"Key", UserAccountSignProcTypeToName(entry.Key));
        v.Put(u"Value", entry.Value);
      }
    },
    [](IUserAccountService& s, TValues& v) {
      v.Put(s.GetUserAccountServiceData(selvaro::GetUserAccountServiceData())->userData);
    },
    [](IUserAccountService& s, TValues&) {
      s.UpdateUserAccountServiceData(selvaro::UpdateUserAccountServiceData());
    },
    [](IUserAccountService& s, TValues& v) {
      v.Put(s.UserTitleValidation(selvaro::UserTitleValidation())->UserTitleValidationResult);
    },
    [](IUserAccountService& s, TValues& v) {
      v.Put(s.UpdateUserTitle(selvaro::UpdateUserTitle())->UpdateUserTitleResult);
    },
};

// What one operation makes of the response: its values, or the text of its refusal.
UString Outcome(TOperation operation, ByteSpan response) {
  const auto service = GetIUserAccountService(std::make_shared<TCannedRIO>(response));
  TValues values;
  try {
    operation(*service, values);
  } catch (const ESOAPError& e) {
    const std::string text = e.what();
    return u"refused: " + UString(text.begin(), text.end());
  }
  return u"read: " + values.Text;
}

void Check(ByteSpan input) {
  TSoapElement read;
  try {
    read = ReadSOAPEnvelope(input);
  } catch (const ERemotableException&) {
    return;
  } catch (const ESOAPError&) {
    return;
  }
  ByteArray rewritten;
  try {
    rewritten = WriteSOAPEnvelope(read);
  } catch (const ESOAPError&) {
    fuzz::Fail("a response element does not write back");
  }
  TSoapElement again;
  try {
    again = ReadSOAPEnvelope(rewritten);
  } catch (const std::runtime_error&) {
    fuzz::Fail("a rewritten response does not read again");
  }
  if (!SameTree(AsWritten(read), again)) fuzz::Fail("a rewritten response reads as another tree");
  for (const TOperation operation : kOperations) {
    if (Outcome(operation, input) != Outcome(operation, rewritten))
      fuzz::Fail("an operation reads the rewritten response otherwise");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Guarded([&] {
    try {
      Check(ByteSpan(data, size));
    } catch (const ERadadeRadizavoError& e) {
      std::fprintf(stderr, "error: %s\n", e.what());
      fuzz::Fail("an error of a lower layer leaves the SOAP reader");
    }
  });
  return 0;
}
