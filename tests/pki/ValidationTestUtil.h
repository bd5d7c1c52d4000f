// The validation fixtures (test PKI, CRLs, OCSP answers, time-stamp tokens) and the text forms in
// which openssl prints what the readers give, so that each value is compared with openssl's.
#pragma once

#include <cstdio>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "PkiTestUtil.h"
#include "security/asn1/SBRDN.h"
#include "security/base/SBStrUtils.h"
#include "security/base/SBTimeUtils.h"

namespace selvaro {

inline std::string ValidationFixture(const std::string& name) {
  return std::string(SELVARO_FIXTURES_DIR) + "/validation/" + name;
}
inline ByteArray ReadValidationFixture(const std::string& name) { return ReadFileBytes(ValidationFixture(name)); }

// openssl's time text: "Mar  1 00:00:00 2025 GMT", with the fraction of a second after the
// seconds as the GeneralizedTime holds it (milliseconds, trailing zeros left out).
inline std::string OpensslTime(TElDateTime value) {
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const TElDateTimeParts p = DecodeDateTime(value);
  char seconds[16];
  std::snprintf(seconds, sizeof seconds, "%02d.%03d", p.Second, p.Millisecond);
  std::string secondsText = seconds;
  while (secondsText.back() == '0' && secondsText.find('.') + 1 < secondsText.size()) secondsText.pop_back();
  if (secondsText.back() == '.') secondsText.pop_back();
  char text[64];
  std::snprintf(text, sizeof text, "%s %2d %02d:%02d:%s %d GMT", kMonths[p.Month - 1], p.Day, p.Hour, p.Minute,
                secondsText.c_str(), p.Year);
  return text;
}

// openssl's "oneline" name text ("C = TR, O = Selvaro Test, CN = Validation CA") for the
// attribute types the fixtures use.
inline std::string OpensslName(const TElRelativeDistinguishedName& name) {
  static const std::map<std::string, std::string> kShort = {{"2.5.4.6", "C"}, {"2.5.4.10", "O"}, {"2.5.4.3", "CN"}};
  std::string out;
  for (int32_t i = 0; i < name.GetCount(); ++i) {
    const std::string oid = TextOf(WideStrToUTF8(OIDToStr(name.GetOIDs(i))));
    const auto it = kShort.find(oid);
    if (!out.empty()) out += ", ";
    out += (it == kShort.end() ? oid : it->second) + " = " + TextOf(WideStrToUTF8(GetRDNStringValue(name, i)));
  }
  return out;
}

inline std::string OidText(const ByteArray& oid) { return TextOf(WideStrToUTF8(OIDToStr(oid))); }

// The first capture of `pattern` in `text` at or after `from`; empty when it does not match.
inline std::string Capture(const std::string& text, const std::string& pattern, size_t from = 0) {
  std::smatch m;
  const std::string rest = text.substr(std::min(from, text.size()));
  return std::regex_search(rest, m, std::regex(pattern)) ? m[1].str() : std::string();
}

// Every first capture of `pattern` in `text`, in order.
inline std::vector<std::string> CaptureAll(const std::string& text, const std::string& pattern) {
  std::vector<std::string> out;
  const std::regex re(pattern);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
    out.push_back((*it)[1].str());
  return out;
}

// Upper-case hex of an INTEGER's content as openssl prints serials: without leading zero octets.
inline std::string SerialHex(const ByteArray& content) {
  size_t i = 0;
  while (i + 1 < content.size() && content[i] == 0) ++i;
  return ToHex(ByteSpan(content).subspan(i));
}

}  // namespace selvaro
