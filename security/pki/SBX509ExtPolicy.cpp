#include "security/pki/SBX509ExtPolicy.h"

#include "security/pki/internal/X509Der.h"

namespace selvaro {

using namespace x509der;

int32_t TElUserNotice::GetNoticeNumbers(int32_t index) const {
  if (index < 0 || index >= GetNoticeNumbersCount()) throw EElCertificateError(0, SListIndexOutOfBounds);
  return FNoticeNumbers[static_cast<size_t>(index)];
}

void TElUserNotice::SetNoticeNumbers(int32_t index, int32_t value) {
  if (index < 0 || index >= GetNoticeNumbersCount()) throw EElCertificateError(0, SListIndexOutOfBounds);
  FNoticeNumbers[static_cast<size_t>(index)] = value;
}

TElSinglePolicyQualifier& TElSinglePolicyInformation::GetPolicyQualifier(int32_t index) const {
  if (index < 0 || index >= GetQualifierCount()) throw EElCertificateError(0, SListIndexOutOfBounds);
  return *FPolicyQualifiers[static_cast<size_t>(index)];
}

void TElSinglePolicyInformation::SetQualifierCount(int32_t value) {
  size_t n = static_cast<size_t>(std::max(value, 0));
  FPolicyQualifiers.resize(std::min(n, FPolicyQualifiers.size()));
  while (FPolicyQualifiers.size() < n) FPolicyQualifiers.push_back(std::make_unique<TElSinglePolicyQualifier>());
}

// --- certificate policies ---

void TElCertificatePoliciesExtension::Clear() {
  TElCustomExtension::Clear();
  FList.Clear();
}

namespace {

bool IsNoticeString(uint8_t tagId) { return tagId == 0x0C || tagId == 0x16 || tagId == 0x1A; }

void ReadUserNotice(const TElASN1ConstrainedTag& notice, TElUserNotice& into) {
  int32_t textIndex = 0;
  if (const auto* ref = Cons(notice.GetField(0), 0x30)) {
    textIndex = 1;
    const TElASN1SimpleTag* org = ref->GetCount() == 2 ? AnyPrim(ref->GetField(0)) : nullptr;
    const TElASN1ConstrainedTag* numbers = ref->GetCount() == 2 ? Cons(ref->GetField(1), 0x30) : nullptr;
    if (org && numbers && IsNoticeString(org->GetTagId())) {
      into.SetOrganization(ASN1ReadString(org->GetContent(), org->GetTagId()));
      for (int32_t i = 0; i < numbers->GetCount(); ++i)
        if (const auto* n = Prim(numbers->GetField(i), 0x02)) {
          into.SetNoticeNumbersCount(into.GetNoticeNumbersCount() + 1);
          into.SetNoticeNumbers(into.GetNoticeNumbersCount() - 1, ASN1ReadInteger(*n));
        }
    }
  }
  if (const auto* text = AnyPrim(notice.GetField(textIndex)))
    into.SetExplicitText(ASN1ReadString(text->GetContent(), text->GetTagId()));
}

}  // namespace

void TElCertificatePoliciesExtension::SetValue(const ByteArray& value) {
  TElCustomExtension::SetValue(value);
  auto tree = ParseSingle(value);
  const TElASN1ConstrainedTag* list = tree ? Cons(Top(*tree), 0x30) : nullptr;
  if (!list) return RaiseInvalidExtensionError();
  for (int32_t i = 0; i < list->GetCount(); ++i) {
    const auto* info = Cons(list->GetField(i), 0x30);
    if (!info) {
      RaiseInvalidExtensionError();
      continue;
    }
    const auto* oid = Prim(info->GetField(0), 0x06);
    if (!oid) continue;
    TElSinglePolicyInformation& policy = FList.Append();
    policy.SetPolicyIdentifier(oid->GetContent());
    const auto* qualifiers = Cons(info->GetField(1), 0x30);
    if (!qualifiers) continue;
    for (int32_t q = 0; q < qualifiers->GetCount(); ++q) {
      const auto* qualifier = Cons(qualifiers->GetField(q), 0x30);
      if (!qualifier || qualifier->GetCount() < 2) continue;
      const auto* qid = Prim(qualifier->GetField(0), 0x06);
      if (!qid) continue;
      ByteArray qoid = qid->GetContent();
      if (SB_OID_QT_CPS == ByteSpan(qoid)) {
        if (const auto* uri = Prim(qualifier->GetField(1), 0x16)) {
          policy.SetQualifierCount(policy.GetQualifierCount() + 1);
          policy.GetPolicyQualifier(policy.GetQualifierCount() - 1).SetCPSURI(OctetsToText(uri->GetContent()));
        }
      } else if (SB_OID_QT_UNOTICE == ByteSpan(qoid)) {
        if (const auto* notice = Cons(qualifier->GetField(1), 0x30)) {
          policy.SetQualifierCount(policy.GetQualifierCount() + 1);
          ReadUserNotice(*notice, policy.GetPolicyQualifier(policy.GetQualifierCount() - 1).GetUserNotice());
        }
      }
    }
  }
}

// --- policy mappings ---

void TElPolicyMappingsExtension::Clear() {
  TElCustomExtension::Clear();
  FList.Clear();
}

void TElPolicyMappingsExtension::SetValue(const ByteArray& value) {
  TElCustomExtension::SetValue(value);
  auto tree = ParseSingle(value);
  const TElASN1ConstrainedTag* list = tree ? Cons(Top(*tree), 0x30) : nullptr;
  if (!list) return RaiseInvalidExtensionError();
  for (int32_t i = 0; i < list->GetCount(); ++i) {
    const auto* pair = Cons(list->GetField(i), 0x30);
    const TElASN1SimpleTag* issuer = pair && pair->GetCount() == 2 ? Prim(pair->GetField(0), 0x06) : nullptr;
    const TElASN1SimpleTag* subject = pair && pair->GetCount() == 2 ? Prim(pair->GetField(1), 0x06) : nullptr;
    if (!issuer || !subject) {
      RaiseInvalidExtensionError();
      continue;
    }
    TElPolicyMapping& mapping = FList.Append();
    mapping.FIssuerDomainPolicy = issuer->GetContent();
    mapping.FSubjectDomainPolicy = subject->GetContent();
  }
}

// --- policy constraints ---

void TElPolicyConstraintsExtension::Clear() {
  TElCustomExtension::Clear();
  FRequireExplicitPolicy = 0;
  FInhibitPolicyMapping = 0;
}

void TElPolicyConstraintsExtension::SetValue(const ByteArray& value) {
  TElCustomExtension::SetValue(value);
  auto tree = ParseSingle(value);
  const TElASN1ConstrainedTag* seq = tree ? Cons(Top(*tree), 0x30) : nullptr;
  if (!seq) return RaiseInvalidExtensionError();
  int32_t i = 0;
  if (const auto* require = Prim(seq->GetField(0), 0x80)) {
    FRequireExplicitPolicy = ASN1ReadInteger(*require);
    i = 1;
  }
  if (const auto* inhibit = Prim(seq->GetField(i), 0x81)) FInhibitPolicyMapping = ASN1ReadInteger(*inhibit);
}

// --- name constraints ---

void TElNameConstraintsExtension::Clear() {
  TElCustomExtension::Clear();
  FPermittedList.Clear();
  FExcludedList.Clear();
}

void TElNameConstraintsExtension::ReadSubtrees(const TElASN1ConstrainedTag& list,
                                               TElExtensionItemList<TElNameConstraint>& into) const {
  for (int32_t i = 0; i < list.GetCount(); ++i) {
    const auto* subtree = Cons(list.GetField(i), 0x30);
    if (!subtree) {
      RaiseInvalidExtensionError();
      continue;
    }
    TElNameConstraint& constraint = into.Append();
    if (subtree->GetCount() == 0) continue;
    constraint.GetBase().LoadFromTag(*subtree->GetField(0));
    int32_t next = 1;
    if (const auto* minimum = Prim(subtree->GetField(1), 0x80)) {
      constraint.SetMinimum(ASN1ReadInteger(*minimum));
      next = 2;
    }
    if (const auto* maximum = Prim(subtree->GetField(next), 0x81)) constraint.SetMaximum(ASN1ReadInteger(*maximum));
  }
}

void TElNameConstraintsExtension::SetValue(const ByteArray& value) {
  TElCustomExtension::SetValue(value);
  auto tree = ParseSingle(value);
  const TElASN1ConstrainedTag* seq = tree ? Cons(Top(*tree), 0x30) : nullptr;
  if (!seq) return RaiseInvalidExtensionError();
  int32_t i = 0;
  if (const auto* permitted = Cons(seq->GetField(0), 0xA0)) {
    ReadSubtrees(*permitted, FPermittedList);
    i = 1;
  }
  if (const auto* excluded = Cons(seq->GetField(i), 0xA1)) ReadSubtrees(*excluded, FExcludedList);
}

// --- CRL distribution points ---

void TElCRLDistributionPointsExtension::Clear() {
  TElCustomExtension::Clear();
  FPoints.Clear();
}

namespace {

// ReasonFlags as RFC 5280 numbers them: bit 0 (0x80 of the first octet) is unused, bit 7
// (0x01) is privilegeWithdrawn and bit 8 (0x80 of the second octet) is aACompromise.
TSBCRLReasonFlags ReadReasons(const ByteArray& content) {
  uint32_t flags = 0;
  if (content.size() >= 2) flags = content[1];
  if (content.size() >= 3) flags |= static_cast<uint32_t>(content[2]) << 8;
  TSBCRLReasonFlags reasons = 0;
  struct Map {
    uint32_t bit;
    TSBCRLReasonFlag flag;
  };
  static constexpr Map kMap[] = {
      {0x40, rfKeyCompromise},       {0x20, rfCACompromise},         {0x10, rfAffiliationChanged},
      {0x08, rfSuperseded},          {0x04, rfCessationOfOperation}, {0x02, rfCertificateHold},
      {0x01, rfPrivilegeWithdrawn},  {0x8000, rfAACompromise},
  };
  for (const Map& m : kMap)
    if (flags & m.bit) reasons |= ReasonBit(m.flag);
  return reasons;
}

}  // namespace

void TElCRLDistributionPointsExtension::SetValue(const ByteArray& value) {
  TElCustomExtension::SetValue(value);
  auto tree = ParseSingle(value);
  const TElASN1ConstrainedTag* list = tree ? Cons(Top(*tree), 0x30) : nullptr;
  if (!list) return RaiseInvalidExtensionError();
  for (int32_t i = 0; i < list->GetCount(); ++i) {
    const auto* point = Cons(list->GetField(i), 0x30);
    if (!point) continue;
    TElDistributionPoint& dp = FPoints.Append();
    int32_t next = 0;
    if (const auto* dpName = Cons(point->GetField(0), 0xA0)) {
      next = 1;
      if (dpName->GetCount() == 1) {
        if (const auto* full = Cons(dpName->GetField(0), 0xA0)) {
          dp.GetName().LoadFromTag(*full, false);
        } else if (const auto* relative = Cons(dpName->GetField(0), 0xA1)) {
          TElGeneralName& name = dp.GetName().GetNames(dp.GetName().Add());
          name.GetDirectoryName().LoadFromTag(*relative, false);
          name.SetNameType(gnDirectoryName);
        }
      }
    }
    if (const auto* reasons = Prim(point->GetField(next), 0x81)) {
      dp.SetReasonFlags(ReadReasons(reasons->GetContent()));
      ++next;
    }
    if (const auto* issuer = Cons(point->GetField(next), 0xA2)) dp.GetCRLIssuer().LoadFromTag(*issuer, false);
  }
}

// --- authority information access ---

void TElAuthorityInformationAccessExtension::Clear() {
  TElCustomExtension::Clear();
  FList.Clear();
}

void TElAuthorityInformationAccessExtension::SetValue(const ByteArray& value) {
  TElCustomExtension::SetValue(value);
  auto tree = ParseSingle(value);
  const TElASN1ConstrainedTag* list = tree ? Cons(Top(*tree), 0x30) : nullptr;
  if (!list) return RaiseInvalidExtensionError();
  for (int32_t i = 0; i < list->GetCount(); ++i) {
    const auto* description = Cons(list->GetField(i), 0x30);
    if (!description) {
      RaiseInvalidExtensionError();
      continue;
    }
    const auto* method = description->GetCount() == 2 ? Prim(description->GetField(0), 0x06) : nullptr;
    if (!method) continue;
    TElAccessDescription& access = FList.Append();
    access.SetAccessMethod(method->GetContent());
    access.GetAccessLocation().LoadFromTag(*description->GetField(1));
  }
}

// --- subject directory attributes ---

void TElSubjectDirectoryAttributesExtension::Clear() {
  TElCustomExtension::Clear();
  FAttributes.SetCount(0);
}

void TElSubjectDirectoryAttributesExtension::SetValue(const ByteArray& value) {
  TElCustomExtension::SetValue(value);
  FAttributes.SetCount(0);
  auto tree = ParseSingle(value);
  const TElASN1ConstrainedTag* list = tree ? Cons(Top(*tree), 0x30) : nullptr;
  if (!list) return;
  for (int32_t i = 0; i < list->GetCount(); ++i) {
    const auto* attribute = Cons(list->GetField(i), 0x30);
    const TElASN1SimpleTag* type = attribute && attribute->GetCount() == 2 ? Prim(attribute->GetField(0), 0x06) : nullptr;
    const TElASN1ConstrainedTag* values = type ? Cons(attribute->GetField(1), 0x31) : nullptr;
    if (!values) continue;
    int32_t index = FAttributes.GetCount();
    FAttributes.SetCount(index + 1);
    FAttributes.SetAttribute(index, type->GetContent());
    TElByteArrayList* list2 = FAttributes.GetValues(index);
    for (int32_t v = 0; v < values->GetCount(); ++v) {
      ByteArray der = ASN1SaveToByteArray(*values->GetField(v));
      list2->Add(der);
    }
  }
}

}  // namespace selvaro
