// asn1 dump FILE: the tag tree's text dump; asn1 resave FILE: load as a tree, save as DER.
#include "Probe.h"

#include "security/base/SBStrUtils.h"
#include "security/asn1/SBASN1Tree.h"

namespace {

using namespace selvaro;

std::unique_ptr<TElASN1ConstrainedTag> LoadTree(const std::string& path) {
  std::string bytes = probe::ReadFile(path);
  auto tree = TElASN1ConstrainedTag::CreateInstance();
  if (!tree->LoadFromBuffer(ByteSpan(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())))
    throw std::runtime_error("malformed DER in " + path);
  return tree;
}

int Asn1(const probe::Args& args) {
  if (args.size() != 2 || (args[0] != "dump" && args[0] != "resave"))
    throw probe::UsageError("usage: asn1 dump|resave FILE");
  auto tree = LoadTree(args[1]);
  if (args[0] == "dump") {
    ByteArray text = WideStrToUTF8(tree->SaveToString());
    probe::WriteStdout(text.data(), text.size());
    return 0;
  }
  // The container is no element of its own: only its children are written.
  tree->SetWriteHeader(false);
  ByteArray der = ASN1SaveToByteArray(*tree);
  probe::WriteStdout(der.data(), der.size());
  return 0;
}

probe::Registrar r("asn1", "asn1 dump|resave FILE", Asn1);

}  // namespace
