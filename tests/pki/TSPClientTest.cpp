// The time-stamp client's request and reply handling, with openssl ts -reply as the TSA (the
// fixtures' test TSA) and openssl ts -query -text reading the requests.
#include <gtest/gtest.h>

#include <functional>

#include "ValidationTestUtil.h"
#include "security/base/SBConstants.h"
#include "security/crypto/SBHashFunction.h"
#include "security/pki/SBTSPClient.h"
#include "security/pki/SBTSPInfo.h"

namespace selvaro {
namespace {

// A TSA run by openssl over the fixture keys; it stamps SHA-1 and SHA-256 only.
class OpensslTSA {
 public:
  // Writes the configuration that each Reply uses. The digests line leaves out SHA-512, and the
  // refused-algorithm case below depends on that.
  OpensslTSA() {
    // openssl takes the next serial from this file in hex and writes the increased one back, so
    // successive replies of one object carry different serials.
    FDir.Write("serial", std::string("01\n"));
    FDir.Write("tsa.cnf", "[tsa]\ndefault_tsa = t\n[t]\nserial = " + FDir.File("serial") +
                              "\ncrypto_device = builtin\nsigner_cert = " + ValidationFixture("tsa.pem") +
                              "\nsigner_key = " + ValidationFixture("tsa.key.pem") +
                              "\nsigner_digest = sha256\ndefault_policy = 1.3.6.1.4.1.99999.7.1\n"
                              "digests = sha1, sha256\ness_cert_id_alg = sha256\n");
  }
  // The file names are the same on each call, so a new exchange overwrites the last one. A refusal
  // by the TSA still comes back as a reply, as the SHA-512 case shows; the exception is for
  // openssl itself failing.
  ByteArray Reply(const ByteArray& request) const {
    const std::string query = FDir.Write("q.tsq", request), reply = FDir.File("r.tsr");
    const ToolResult r = RunTool({"openssl", "ts", "-reply", "-config", FDir.File("tsa.cnf"), "-queryfile", query,
                                  "-out", reply});
    if (r.status != 0) throw std::runtime_error("openssl ts -reply: " + r.err);
    return ReadFileBytes(reply);
  }
  std::string RequestText(const ByteArray& request) const {
    return ShellOutput("openssl ts -query -text -in " + ShellQuote(FDir.Write("shown.tsq", request)));
  }

 private:
  // The configuration names the serial file by its path in this directory, so the directory has to
  // live as long as replies are asked for.
  TempDir FDir;
};

// A client whose transport is a function of the request, so that a test can change the answer.
class TestClient : public TElCustomTSPClient {
 public:
  // Must be set before Timestamp is called, since calling an empty std::function throws
  // std::bad_function_call.
  std::function<ByteArray(const ByteArray&)> Transport;
  // Kept so that a test can let openssl read what was sent.
  ByteArray LastRequest;

  // Runs one exchange in memory and returns ProcessReply's code, 0 for success. CreateRequest has
  // to come first: ProcessReply is not handed the request, so the nonce it expects back must be
  // the one the client holds from making it.
  int32_t Timestamp(const ByteArray& hashedData, int32_t& serverResult, int32_t& failureInfo,
                    ByteArray& replyCMS) override {
    LastRequest = CreateRequest(hashedData);
    return ProcessReply(Transport(LastRequest), hashedData, serverResult, failureInfo, replyCMS);
  }
};

ByteArray Digest(int32_t algorithm, const std::string& text) {
  return TElHashFunction::Hash(algorithm, text.data(), static_cast<int32_t>(text.size()));
}

TEST(TSPClient, RequestAsOpensslReadsIt) {
  OpensslTSA tsa;
  TestClient client;
  // The lambda holds tsa by reference, so tsa is declared before the client and outlives it.
  client.Transport = [&](const ByteArray& request) { return tsa.Reply(request); };
  const ByteArray hash = Digest(SB_ALGORITHM_DGST_SHA256, "request");
  // The -1 values make the zeros checked below prove that the call wrote both results.
  int32_t result = -1, failure = -1;
  ByteArray token;
  ASSERT_EQ(client.Timestamp(hash, result, failure, token), 0);
  const std::string text = tsa.RequestText(client.LastRequest);
  EXPECT_EQ(Capture(text, "Hash Algorithm: (.*)\n"), "sha256");
  EXPECT_EQ(Capture(text, "Certificate required: (.*)\n"), "yes");
  // Only the presence of a nonce is checked; the replay case further down relies on it.
  EXPECT_NE(Capture(text, "Nonce: 0x([0-9A-F]+)\n"), "");
  EXPECT_EQ(result, 0);
  EXPECT_EQ(failure, 0);

  // The token stamps the hash, and openssl verifies it against the TSA's CA.
  auto info = TElClientTSPInfo::Decode(token);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->GetHashedMessage(), hash);
  TempDir dir;
  // -token_in tells openssl that the file is a bare token and not a whole reply. The digest is
  // given in place of the data, and the TSA's certificate is only an untrusted link that must
  // chain to ca.pem.
  EXPECT_EQ(ShellStatus("openssl ts -verify -token_in -in " + ShellQuote(dir.Write("t.tst", token)) + " -digest " +
                        ToLowerHex(hash) + " -CAfile " + ShellQuote(ValidationFixture("ca.pem")) + " -untrusted " +
                        ShellQuote(ValidationFixture("tsa.pem")) + " >/dev/null 2>&1"),
            0);

  // Without the certificate request, the token carries no certificate.
  client.SetIncludeCertificate(false);
  ASSERT_EQ(client.Timestamp(hash, result, failure, token), 0);
  EXPECT_EQ(Capture(tsa.RequestText(client.LastRequest), "Certificate required: (.*)\n"), "no");
  EXPECT_EQ(TElClientTSPInfo::Decode(token)->GetCertificateCount(), 0);
}

// An authority that answers in BER (the reply re-encoded by the fixtures' to_ber.py): the token
// is taken as it came, and openssl verifies it over the hash.
TEST(TSPClient, AnswerInBER) {
  OpensslTSA tsa;
  TempDir dir;
  TestClient client;
  client.Transport = [&](const ByteArray& request) {
    const std::string der = dir.Write("reply.tsr", tsa.Reply(request)), ber = dir.File("reply_ber.tsr");
    // The script reads DER on stdin and writes BER on stdout. Its failure throws, so it cannot
    // pass for a reply that the client refused.
    if (ShellStatus(ShellQuote(ValidationFixture("to_ber.py")) + " < " + ShellQuote(der) + " > " + ShellQuote(ber)) != 0)
      throw std::runtime_error("to_ber.py failed");
    return ReadFileBytes(ber);
  };
  const ByteArray hash = Digest(SB_ALGORITHM_DGST_SHA256, "answered in BER");
  int32_t result = -1, failure = -1;
  ByteArray token;
  ASSERT_EQ(client.Timestamp(hash, result, failure, token), 0);
  // Guards the index on the next line.
  ASSERT_GE(token.size(), 2u);
  // The second octet 0x80 marks an indefinite length, which DER forbids, so the client has handed
  // the token on without re-encoding it.
  EXPECT_EQ(token[1], 0x80);
  EXPECT_EQ(TElClientTSPInfo::Decode(token)->GetHashedMessage(), hash);
  EXPECT_EQ(ShellStatus("openssl ts -verify -token_in -in " + ShellQuote(dir.Write("t.tst", token)) + " -digest " +
                        ToLowerHex(hash) + " -CAfile " + ShellQuote(ValidationFixture("ca.pem")) + " -untrusted " +
                        ShellQuote(ValidationFixture("tsa.pem")) + " >/dev/null 2>&1"),
            0);
}

TEST(TSPClient, AnswersThatDoNotFitTheRequest) {
  OpensslTSA tsa;
  const ByteArray hash = Digest(SB_ALGORITHM_DGST_SHA256, "asked"), other = Digest(SB_ALGORITHM_DGST_SHA256, "other");
  // Replies to earlier requests, kept to be replayed.
  TestClient earlier;
  ByteArray replyToSame, replyToOther;
  // The assignment both keeps the reply and returns it, so the earlier client finishes a normal
  // exchange while the test gains a copy.
  earlier.Transport = [&](const ByteArray& request) { return replyToSame = tsa.Reply(request); };
  int32_t result = 0, failure = 0;
  ByteArray token;
  // Both earlier exchanges must succeed, so that the stored replies are sound in themselves and
  // can only be wrong for a later request.
  ASSERT_EQ(earlier.Timestamp(hash, result, failure, token), 0);
  earlier.Transport = [&](const ByteArray& request) { return replyToOther = tsa.Reply(request); };
  ASSERT_EQ(earlier.Timestamp(other, result, failure, token), 0);

  // expected is Timestamp's return value; the other two are what the TSA reported. For SHA-512
  // that is status 2, rejection, and failure 1, because badAlg is bit 0 and 1 << 0 is 1. The reply
  // over another hash also carries an old nonce, yet the imprint error is the one returned, so the
  // imprint is compared before the nonce.
  struct Case {
    const char* name;
    int32_t algorithm;
    std::function<ByteArray(const ByteArray&)> transport;
    int32_t expected, serverResult, failureInfo;
  } cases[] = {
      {"replayed reply", SB_ALGORITHM_DGST_SHA256, [&](const ByteArray&) { return replyToSame; },
       SB_TSP_ERROR_WRONG_NONCE, 0, 0},
      {"reply over another hash", SB_ALGORITHM_DGST_SHA256, [&](const ByteArray&) { return replyToOther; },
       SB_TSP_ERROR_WRONG_IMPRINT, 0, 0},
      // The TSA stamps no SHA-512: a rejection with the badAlg bit.
      {"refused algorithm", SB_ALGORITHM_DGST_SHA512, [&](const ByteArray& r) { return tsa.Reply(r); },
       SB_TSP_ERROR_REQUEST_REJECTED, 2, 1},
      {"no TimeStampResp", SB_ALGORITHM_DGST_SHA256, [&](const ByteArray&) { return FromHex("30 00"); },
       SB_TSP_ERROR_WRONG_DATA, 0, 0},
      {"the token alone", SB_ALGORITHM_DGST_SHA256,
       [&](const ByteArray&) { return ReadValidationFixture("tsp_sha256.tst"); }, SB_TSP_ERROR_WRONG_DATA, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestClient client;
    client.SetHashAlgorithm(c.algorithm);
    client.Transport = c.transport;
    // SHA-512 needs a digest of its own kind. The other cases reuse hash, which gives the replayed
    // reply a matching imprint and leaves the nonce as the only difference.
    const ByteArray digest = c.algorithm == SB_ALGORITHM_DGST_SHA512 ? Digest(c.algorithm, "asked") : hash;
    // Filled beforehand so that the empty token checked below shows the failed call cleared it.
    token = {1};
    EXPECT_EQ(client.Timestamp(digest, result, failure, token), c.expected);
    // result and failure are shared between the cases: the SHA-512 case leaves 2 and 1, and the
    // next one expects 0 and 0, so each call has to reset them.
    EXPECT_EQ(result, c.serverResult);
    EXPECT_EQ(failure, c.failureInfo);
    EXPECT_TRUE(token.empty());
  }
}

TEST(TSPClient, UnknownHashAlgorithmIsRefused) {
  TestClient client;
  client.SetHashAlgorithm(SB_ALGORITHM_UNKNOWN);
  client.Transport = [](const ByteArray&) { return ByteArray(); };
  int32_t result = 0, failure = 0;
  ByteArray token;
  // An algorithm the client cannot name is a caller's error and throws, unlike a bad answer, which
  // comes back as a return code.
  ExpectError<EElTSPError>([&] { client.Timestamp(ByteArray(32), result, failure, token); }, 0,
                           SUnsupportedTSPHashAlgorithm);
}

}  // namespace
}  // namespace selvaro
