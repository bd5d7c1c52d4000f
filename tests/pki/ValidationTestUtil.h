// The validation fixtures (test PKI, CRLs, OCSP answers, time-stamp tokens) and the text forms in
// which openssl prints what the readers give, so that each value is compared with openssl's.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "PkiTestUtil.h"
#include "security/asn1/SBDERReader.h"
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
// attribute types the fixtures use (and those one flipped bit makes of them); a value of no
// string type as "#" and its DER in hex.
inline std::string OpensslName(const TElRelativeDistinguishedName& name) {
  static const std::map<std::string, std::string> kShort = {
      {"2.5.4.6", "C"}, {"2.5.4.10", "O"}, {"2.5.4.3", "CN"}, {"2.5.4.7", "L"}, {"2.5.4.11", "OU"}};
  static const uint8_t kStringTags[] = {0x0C, 0x12, 0x13, 0x14, 0x16, 0x1A, 0x1C, 0x1E};
  std::string out;
  for (int32_t i = 0; i < name.GetCount(); ++i) {
    const std::string oid = TextOf(WideStrToUTF8(OIDToStr(name.GetOIDs(i))));
    const auto it = kShort.find(oid);
    const uint8_t tag = name.GetTags(i);
    const ByteArray& value = name.GetValues(i);
    const bool text = std::find(std::begin(kStringTags), std::end(kStringTags), tag) != std::end(kStringTags);
    if (!out.empty()) out += ", ";
    out += (it == kShort.end() ? oid : it->second) + " = " +
           (text ? TextOf(WideStrToUTF8(GetRDNStringValue(name, i)))
                 : std::string("#").append(ToHex(ByteArray{tag, static_cast<uint8_t>(value.size())})).append(ToHex(value)));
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

// The octets where a reader's work lies in the DER `encoded` (a part of `whole`): every
// identifier and length octet, the first and last content octets of each primitive, and the same
// within constructed elements and within OCTET STRINGs that hold DER.
inline void StructuralOctets(const ByteArray& whole, ByteSpan encoded, std::vector<size_t>& out) {
  std::vector<der::Element> elements;
  if (!der::Children(encoded, elements)) return;
  for (const der::Element& e : elements) {
    const size_t at = static_cast<size_t>(e.encoded.data() - whole.data());
    const size_t header = e.encoded.size() - e.content.size();
    for (size_t i = 0; i < header; ++i) out.push_back(at + i);
    std::vector<der::Element> inner;
    if ((e.tag & 0x20) != 0 || (e.tag == 0x04 && !e.content.empty() && der::Children(e.content, inner))) {
      StructuralOctets(whole, e.content, out);
    } else if (!e.content.empty()) {
      out.push_back(at + header);
      if (e.content.size() > 1) out.push_back(at + e.encoded.size() - 1);
    }
  }
}

// What openssl makes of copies of `original`, each with bit 0 of one of the octets flipped:
// `command` runs on each copy (its path in place of {}), three at a time; answers in that order.
struct OpensslAnswer {
  bool read;  // openssl's status was 0
  std::string text;
};
inline std::vector<OpensslAnswer> OpensslOnFlippedOctets(const ByteArray& original, const std::vector<size_t>& octets,
                                                         const std::string& command) {
  TempDir dir;
  for (size_t n = 0; n < octets.size(); ++n) {
    ByteArray copy = original;
    copy[octets[n]] ^= 0x01;
    dir.Write(std::string("m").append(std::to_string(n)).append(".der"), copy);
  }
  std::string run = command;
  run.replace(run.find("{}"), 2, "m$0.der");
  ShellOutput("cd " + ShellQuote(dir.Path().string()) + " && seq 0 " + std::to_string(octets.size() - 1) +
              " | xargs -P 3 -n 1 sh -c " + ShellQuote(run + " >o$0.txt 2>&1; echo $? >s$0.txt"));
  std::vector<OpensslAnswer> answers;
  for (size_t n = 0; n < octets.size(); ++n)
    answers.push_back({ReadFileText(dir.File(std::string("s").append(std::to_string(n)).append(".txt"))) == "0\n",
                       ReadFileText(dir.File(std::string("o").append(std::to_string(n)).append(".txt")))});
  return answers;
}

// Copies of original with each structural octet of part (a part of original) flipped in turn,
// read by ours (its view of what it read, or nothing when it refuses) and by openssl's command
// (opensslView of what it prints): what ours takes, openssl takes too and reads the same; what
// openssl refuses, ours refuses.
inline void ExpectFlippedOctetsAgreeWithOpenssl(const ByteArray& original, ByteSpan part, const std::string& command,
                                                const std::function<std::optional<std::string>(const ByteArray&)>& ours,
                                                const std::function<std::string(const std::string&)>& opensslView) {
  std::vector<size_t> octets;
  StructuralOctets(original, part, octets);
  const std::vector<OpensslAnswer> answers = OpensslOnFlippedOctets(original, octets, command);
  size_t read = 0;
  for (size_t n = 0; n < octets.size(); ++n) {
    SCOPED_TRACE("octet " + std::to_string(octets[n]));
    ByteArray copy = original;
    copy[octets[n]] ^= 0x01;
    const std::optional<std::string> view = ours(copy);
    if (!answers[n].read) {
      EXPECT_FALSE(view.has_value()) << answers[n].text;
    } else if (view) {
      ++read;
      EXPECT_EQ(*view, opensslView(answers[n].text));
    }
  }
  // Flips in names, times and numbers read as other values.
  EXPECT_GT(read, 0u);
}

}  // namespace selvaro
