/*
 * Drives THTTPClient.Post against a Python test server whose URL path selects how it behaves: an
 * echo, a chosen status, a delay, a stalled body or a body of a given size. One server is shared
 * by the fixture's tests, while each test builds its own client so that timeouts and limits do not
 * carry over. HTTP error statuses come back as ordinary responses; transport failures raise
 * ESOAPHTTPException, which ErrorOf turns into text; malformed arguments raise
 * std::invalid_argument.
 */
#include "platform/http/HTTPClient.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "tests/portal/ServerProcess.h"
#include "tests/support/TestHex.h"

namespace selvaro {
namespace {

using testing::TServerProcess;

class HTTPClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server = std::make_unique<TServerProcess>(
        std::vector<std::string>{SELVARO_SOURCE_DIR "/tests/http/http_test_server.py"});
  }
  static void TearDownTestSuite() { server.reset(); }
  static std::string Url(const std::string& path) { return server->BaseURL() + path; }

  static std::unique_ptr<TServerProcess> server;
};
std::unique_ptr<TServerProcess> HTTPClientTest::server;

// Catches ESOAPHTTPException alone, so an argument error from Post passes through and fails the
// calling test.
std::string ErrorOf(const THTTPClient& client, const std::string& url, ByteSpan body = {}) {
  try {
    client.Post(url, {}, body);
  } catch (const ESOAPHTTPException& e) {
    return e.what();
  }
  // Holds none of the phrases the tests search for, so an unexpected success fails them.
  return "(no error)";
}

TEST_F(HTTPClientTest, PostsBodyAndHeadersAndReturnsTheAnswer) {
  THTTPClient client;
  const ByteArray body = testsupport::BytesOf("<x>\xc3\xa7</x>");
  const THTTPResponse response = client.Post(
      Url("echo"), {{"Content-Type", "text/xml; charset=utf-8"}, {"SOAPAction", "\"urn:a/b\""}}, body);
  EXPECT_EQ(response.StatusCode, 200);
  EXPECT_EQ(response.Body, body);
  EXPECT_EQ(response.ContentType, "text/plain");
}

TEST_F(HTTPClientTest, EmptyBodyIsSentAsAnEmptyPost) {
  THTTPClient client;
  const THTTPResponse response = client.Post(Url("echo"), {}, {});
  EXPECT_EQ(response.StatusCode, 200);
  EXPECT_TRUE(response.Body.empty());
}

TEST_F(HTTPClientTest, ErrorStatusIsReturnedWithItsReasonPhrase) {
  struct Case {
    int code;
    const char* text;
  };
  // SOAP faults travel with status 500, so the body must survive an error status instead of being
  // lost to an exception.
  for (const Case& c : {Case{500, "HTTP 500 Internal Server Error"}, Case{503, "HTTP 503 Service Unavailable"},
                        Case{404, "HTTP 404 Not Found"}}) {
    THTTPClient client;
    const THTTPResponse response = client.Post(Url("status/" + std::to_string(c.code)), {}, {});
    EXPECT_EQ(response.StatusCode, c.code);
    EXPECT_EQ(HTTPStatusText(response), c.text);
    EXPECT_EQ(response.Body, testsupport::BytesOf("error body"));
  }
}

TEST_F(HTTPClientTest, ReceiveTimeoutWhenTheServerDoesNotAnswer) {
  THTTPClient client;
  client.SetReceiveTimeout(300);
  EXPECT_NE(ErrorOf(client, Url("delay/5000")).find("time-out"), std::string::npos);
}

// The receive limit must also cover a body that breaks off after the answer has begun, not just
// the wait for its start.
TEST_F(HTTPClientTest, ReceiveTimeoutWhenTheBodyStops) {
  THTTPClient client;
  client.SetReceiveTimeout(300);
  EXPECT_NE(ErrorOf(client, Url("stall")).find("time-out"), std::string::npos);
}

TEST_F(HTTPClientTest, SlowAnswerWithinTheTimeoutArrives) {
  THTTPClient client;
  client.SetReceiveTimeout(3000);
  const THTTPResponse response = client.Post(Url("delay/200"), {}, {});
  EXPECT_EQ(response.Body, testsupport::BytesOf("late"));
}

TEST_F(HTTPClientTest, SendTimeoutWhenTheServerStopsReading) {
  THTTPClient client;
  client.SetSendTimeout(300);
  // Set far above the send limit, so the failure can be put down to sending.
  client.SetReceiveTimeout(60000);
  // Large enough to fill the socket buffers of both ends.
  const ByteArray body(64u << 20, 'a');
  EXPECT_NE(ErrorOf(client, Url("noread"), body).find("could not be sent"), std::string::npos);
}

TEST_F(HTTPClientTest, ResponseSizeIsCapped) {
  THTTPClient client;
  // The cap is inclusive: a body of 1000 bytes passes and one of 1001 raises an error.
  client.SetMaxResponseSize(1000);
  EXPECT_EQ(client.Post(Url("big/1000"), {}, {}).Body.size(), 1000u);
  EXPECT_NE(ErrorOf(client, Url("big/1001")).find("larger than 1000 bytes"), std::string::npos);
}

TEST_F(HTTPClientTest, ConnectionRefusedIsReported) {
  THTTPClient client;
  const int port = selvaro::testing::RefusingLoopbackPort();
  const std::string error = ErrorOf(client, "http://127.0.0.1:" + std::to_string(port) + "/");
  EXPECT_NE(error.find("Connection refused"), std::string::npos) << error;
}

TEST_F(HTTPClientTest, ConnectTimeoutWhenTheServerNeverAccepts) {
  // A listener whose backlog is full drops further connection attempts, so connect hangs.
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  // The port stays 0 from the empty initialiser, so bind picks a free one; getsockname must read
  // it back before the fillers and the URL use the address.
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  socklen_t length = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  std::vector<int> fillers;
  // Non-blocking sockets let connect return at once, so the loop can fill the queue without
  // hanging on it; the results are ignored because some attempts are meant to stay pending.
  for (int i = 0; i < 4; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    fillers.push_back(fd);
  }
  THTTPClient client;
  client.SetConnectTimeout(300);
  const std::string error = ErrorOf(client, "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/");
  // Closed after the attempt, since closing earlier would free the queue.
  for (int fd : fillers) close(fd);
  close(listener);
  // The transport words it "timed out" or "timeout" depending on the phase the connect was in.
  EXPECT_TRUE(error.find("timed out") != std::string::npos || error.find("timeout") != std::string::npos) << error;
}

TEST_F(HTTPClientTest, UnsupportedSchemesAreRefused) {
  THTTPClient client;
  for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/", "gopher://127.0.0.1/"}) {
    EXPECT_NE(ErrorOf(client, url), "(no error)") << url;
  }
}

TEST_F(HTTPClientTest, HeaderInjectionAndBadTimeoutsAreRefused) {
  THTTPClient client;
  // A CR LF in a value or in the URL would start a new header line, and a colon in a name would
  // end the name early.
  EXPECT_THROW(client.Post(Url("echo"), {{"SOAPAction", "a\r\nX-Evil: 1"}}, {}), std::invalid_argument);
  EXPECT_THROW(client.Post(Url("echo"), {{"Bad:Name", "v"}}, {}), std::invalid_argument);
  EXPECT_THROW(client.Post(Url("echo\r\nX: y"), {}, {}), std::invalid_argument);
  EXPECT_THROW(client.SetConnectTimeout(0), std::invalid_argument);
  EXPECT_THROW(client.SetSendTimeout(-1), std::invalid_argument);
  EXPECT_THROW(client.SetReceiveTimeout(0), std::invalid_argument);
  // The rejected values 0 and -1 leave the former setting, here the default of 60000, in place.
  EXPECT_EQ(client.ConnectTimeout(), 60000);
  EXPECT_EQ(client.SendTimeout(), 60000);
  EXPECT_EQ(client.ReceiveTimeout(), 60000);
}

// Needs its own server in TLS mode, hence no fixture; the client gets no setting that would make
// it accept the certificate.
TEST(HTTPClientTLSTest, UntrustedCertificateIsRefused) {
  TServerProcess tlsServer({SELVARO_SOURCE_DIR "/tests/http/http_test_server.py", "--tls"});
  THTTPClient client;
  client.SetConnectTimeout(10000);
  const std::string error = ErrorOf(client, tlsServer.BaseURL("https") + "echo");
  EXPECT_NE(error.find("certificate"), std::string::npos) << error;
}

}  // namespace
}  // namespace selvaro
