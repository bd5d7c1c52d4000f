/*
 * Runs the SOAP client THTTPRIO over real HTTP against a Python server on the loopback interface.
 * The suite starts one server process, and each test points a fresh client at a path that selects
 * the server's behaviour. Invoke sends a request tree and returns the answer's tree; failures at
 * HTTP level are expected as ESOAPHTTPException.
 */
#include "platform/soap/SOAPHTTPClient.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/portal/ServerProcess.h"

namespace selvaro {
namespace {

using testing::TServerProcess;

// Widens byte by byte, which is right for ASCII only; the URLs built here qualify.
UString Text(const std::string& s) { return UString(s.begin(), s.end()); }

// The HTTP test server echoes a request's body: an envelope that comes back as itself.
class SOAPHTTPClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server = std::make_unique<TServerProcess>(
        std::vector<std::string>{SELVARO_SOURCE_DIR "/tests/http/http_test_server.py"});
  }
  // Resetting the pointer destroys the TServerProcess, which stops the child and waits for it.
  static void TearDownTestSuite() { server.reset(); }
  static THTTPRIO Client(const std::string& path) {
    THTTPRIO rio;
    // BaseURL() already ends in a slash, so path is given without a leading one.
    rio.SetURL(Text(server->BaseURL() + path));
    return rio;
  }
  static std::unique_ptr<TServerProcess> server;
};
std::unique_ptr<TServerProcess> SOAPHTTPClientTest::server;

TEST_F(SOAPHTTPClientTest, RequestTravelsAndComesBackThroughHTTP) {
  TSoapElement request(u"urn:svc", u"Op");
  request.Add(u"urn:c", u"name", u"Çağrı");
  const TSoapElement answer = Client("echo").Invoke(u"urn:svc/Op", request);
  EXPECT_EQ(answer.LocalName, u"Op");
  ASSERT_EQ(answer.Children.size(), 1u);
  EXPECT_EQ(answer.Children[0].Text, u"Çağrı");
}

TEST_F(SOAPHTTPClientTest, HTTPErrorWithoutFaultIsReportedWithItsStatus) {
  try {
    Client("status/503").Invoke(u"a", TSoapElement(u"urn:svc", u"Op"));
    FAIL() << "no exception";
  } catch (const ESOAPHTTPException& e) {
    EXPECT_STREQ(e.what(), "HTTP 503 Service Unavailable");
    EXPECT_EQ(e.StatusCode(), 503);
  }
}

TEST_F(SOAPHTTPClientTest, SuccessfulStatusWithoutSOAPIsAnError) {
  EXPECT_THROW(Client("big/10").Invoke(u"a", TSoapElement(u"urn:svc", u"Op")), ESOAPError);
}

TEST_F(SOAPHTTPClientTest, TimeoutsAreForwardedAndDefaultToSixtySeconds) {
  THTTPRIO rio = Client("delay/3000");
  EXPECT_EQ(rio.ConnectTimeout(), 60000);
  EXPECT_EQ(rio.SendTimeout(), 60000);
  EXPECT_EQ(rio.ReceiveTimeout(), 60000);
  // The unit is milliseconds, as the 60000 for sixty seconds shows. Only the receive limit drops
  // to 300; connecting and sending keep their defaults, so the time-out comes from waiting for the
  // answer.
  rio.SetReceiveTimeout(300);
  try {
    rio.Invoke(u"a", TSoapElement(u"urn:svc", u"Op"));
    FAIL() << "no exception";
  } catch (const ESOAPHTTPException& e) {
    EXPECT_NE(std::string(e.what()).find("time-out"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace selvaro
