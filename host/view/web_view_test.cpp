// The web view over loopback: the page, the state, the event stream, and bad requests.
#include "host/view/web_view.h"
#include "host/base/result_testing.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "host/view/view_test_util.h"

namespace zemra::view {
namespace {

using namespace zemra::view::testing;

// A loopback connection whose every read gives up after a few seconds, so a broken server
// fails the test instead of hanging it.
class Connection {
 public:
  // A constructor cannot use ASSERT_*, which returns from a void function, so a failed connect is
  // only kept in connected_ for the test to check.
  explicit Connection(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Five seconds and no microseconds; once they pass without data, recv returns -1, which the
    // read methods report as false.
    timeval bound{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    // INADDR_LOOPBACK is in host byte order, so it needs htonl just as the port needs htons.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Connection() { ::close(fd_); }
  bool connected() const { return connected_; }

  // Expects the kernel to take the whole request in one call, which suits requests of a few
  // kilobytes. MSG_NOSIGNAL turns a write to a closed peer into a failed assertion instead of a
  // SIGPIPE that ends the test program. A failure here returns from Send only, not from the
  // calling test.
  void Send(const std::string& bytes) {
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // Reads until text holds needle; false on close or when the bound runs out.
  bool ReadUntil(const std::string& needle) {
    // The search covers all that was read so far, and nothing is consumed: a needle that came with
    // an earlier read is found without touching the socket.
    while (text.find(needle) == std::string::npos) {
      if (!ReadSome()) return false;
    }
    return true;
  }
  // Reads until the server closes; false when the bound runs out first.
  bool ReadToClose() {
    char buffer[4096];
    for (;;) {
      const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
      // Zero is the peer's orderly close; a negative result covers both the time bound and a
      // broken connection.
      if (got == 0) return true;
      if (got < 0) return false;
      text.append(buffer, static_cast<size_t>(got));
    }
  }
  // What was received so far, head and body together; both read methods append to it.
  std::string text;

 private:
  bool ReadSome() { return ReceiveSome(fd_, text); }
  int fd_ = -1;
  bool connected_ = false;
};

// Returns the whole response, or a short phrase that no check for an HTTP status line matches. The
// end of the response is taken from the server's close, not from Content-Length, so this does not
// suit /events while the run goes on.
std::string Get(uint16_t port, const std::string& path) {
  Connection c(port);
  if (!c.connected()) return "no connection";
  c.Send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  if (!c.ReadToClose()) return "no close";
  return c.text;
}

// Skips the four characters of the blank line that ends the head; a response without one gives an
// empty body, so a search for a JSON part in it fails.
std::string Body(const std::string& response) {
  const size_t end = response.find("\r\n\r\n");
  return end == std::string::npos ? "" : response.substr(end + 4);
}

// Gives each test a started view of its own on a free port, so tests do not share events or
// collide on a port number. The view's destructor finishes the run if the test has not.
class WebViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so the tests can rely on a
    // listening server.
    ASSERT_TRUE(IsOk(view.Start(0)));
    ASSERT_NE(view.port(), 0);
  }
  // The history of 4 is small on purpose for the checks: six LED changes are enough to push some
  // into the baseline.
  WebView view{HeadLocators(), 4};
};

TEST_F(WebViewTest, ServesASelfContainedPageOnLoopback) {
  const std::string response = Get(view.port(), "/");
  // rfind with position 0 can match only at the very start, so this is a prefix test.
  EXPECT_EQ(response.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << response.substr(0, 200);
  EXPECT_NE(response.find("Content-Type: text/html"), std::string::npos);
  const std::string body = Body(response);
  // Content-Length must equal the bytes that really came after the head.
  EXPECT_NE(response.find("Content-Length: " + std::to_string(body.size()) + "\r\n"),
            std::string::npos);
  EXPECT_NE(body.find("<svg"), std::string::npos);
  EXPECT_NE(body.find("new EventSource(\"/events\")"), std::string::npos);
  // Nothing is fetched from elsewhere.
  for (const char* outside : {"http://", "https://", "src=", "<link"}) {
    const size_t at = body.find(outside);
    // The SVG namespace is an identifier for createElementNS and is not fetched; 26 is its length
    // in characters.
    const bool onlyTheSvgNamespace =
        at == std::string::npos || body.substr(at, 26) == "http://www.w3.org/2000/svg";
    EXPECT_TRUE(onlyTheSvgNamespace) << outside;
  }
  EXPECT_EQ(view.Url(), "http://127.0.0.1:" + std::to_string(view.port()) + "/");
}

// No wait is needed between the events and the request: the handler for /state drains the queue
// itself before it takes the snapshot.
TEST_F(WebViewTest, StateShowsEventsQueuedBeforeTheRequest) {
  view.OnEvent(Power(0, true));
  view.OnEvent(Led(512, 0, 1));
  // A value of 9 shows as 1 in both leds and changes below: an LED is only on or off there.
  view.OnEvent(Led(512, 2, 9));
  view.OnEvent(Played(600, 3));
  view.OnEvent(Console(700, "lamp\"Pulser", "say <b>\x1b[1m"));
  const std::string body = Body(Get(view.port(), "/state"));
  const char* parts[] = {
      "\"timeNs\":700000000",
      "\"vectors\":3",
      "\"power\":\"on\"",
      "\"names\":[\"PRM:/r1/c1/c2/c3/l1-LED2:l1\",",
      "\"leds\":[1,0,1,0,0,0]",
      "\"baseline\":[0,0,0,0,0,0]",
      "\"changes\":[[512000000,0,1],[512000000,2,1]]",
      "\"console\":[{\"object\":\"lamp\\\"Pulser\",\"text\":\"say \\u003cb>?[1m\"}]",
  };
  for (const char* part : parts)
    EXPECT_NE(body.find(part), std::string::npos) << part << "\n" << body;
}

TEST_F(WebViewTest, StateCarriesTheProblemsSoFarAndTheStatusSaysSo) {
  view.OnEvent(Status(0, RunStatus::Kind::Started, "started"));
  // The closing comma in the needle pins the count to exactly 0.
  EXPECT_NE(Body(Get(view.port(), "/state")).find("\"status\":\"started\",\"problems\":0,"),
            std::string::npos);
  view.OnEvent(Status(100, RunStatus::Kind::Problem, "zemra: \"lampPulser\" crashed"));
  // The second problem raises the count in the status to 2, while both lines stay in problemLines
  // in the order they came.
  view.OnEvent(Status(200, RunStatus::Kind::Problem, "second \x1b[1m"));
  const std::string body = Body(Get(view.port(), "/state"));
  for (const char* part : {
           "\"status\":\"problem (2)\",\"problems\":2,",
           "\"problemLines\":[\"zemra: \\\"lampPulser\\\" crashed\",\"second ?[1m\"]",
       }) {
    EXPECT_NE(body.find(part), std::string::npos) << part << "\n" << body;
  }
}

TEST_F(WebViewTest, EventStreamSendsEachProblemAsItComesAndThePageShowsIt) {
  Connection stream(view.port());
  ASSERT_TRUE(stream.connected());
  stream.Send("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n");
  // stats is the snapshot's last field and is null here, so this text marks its end. The stream
  // was registered under the same lock that took the snapshot, so an event queued from now on
  // arrives as a live event.
  ASSERT_TRUE(stream.ReadUntil("\"stats\":null}\n\n")) << stream.text;
  view.OnEvent(Status(1500, RunStatus::Kind::Problem, "zemra: \"o\" crashed"));
  // No event has told the power or the vectors yet, hence "?" and 0; 1500 ms becomes 1500000000
  // ns.
  EXPECT_TRUE(
      stream.ReadUntil("event: problem\ndata: {\"timeNs\":1500000000,\"vectors\":0,"
                       "\"power\":\"?\",\"status\":\"problem (1)\",\"problems\":1,"
                       "\"paused\":false,\"text\":\"zemra: \\\"o\\\" crashed\"}\n\n"))
      << stream.text;

  // The other half: the page must have a place for the problems, listen for the live event, and
  // replay the lines from a snapshot.
  const std::string page = Body(Get(view.port(), "/"));
  for (const char* part : {"<div id=\"problems\">", "addEventListener(\"problem\"",
                           "s.problemLines.forEach(problemLine)"}) {
    EXPECT_NE(page.find(part), std::string::npos) << part;
  }
}

TEST_F(WebViewTest, HistoryKeepsTheLastChangesOverABaseline) {
  // A history of four: the first two changes fall out into the baseline.
  for (int led = 0; led < 6; ++led) view.OnEvent(Led(10 + static_cast<uint64_t>(led), led, 1));
  const std::string body = Body(Get(view.port(), "/state"));
  // LEDs 0 and 1 changed first, at 10 and 11 ms; dropped from the history, they leave their value
  // 1 in the baseline, and the changes at 12 to 15 ms remain.
  EXPECT_NE(body.find("\"baseline\":[1,1,0,0,0,0]"), std::string::npos) << body;
  EXPECT_NE(body.find("\"changes\":[[12000000,2,1],[13000000,3,1],[14000000,4,1],[15000000,5,1]]"),
            std::string::npos)
      << body;
}

TEST_F(WebViewTest, EventStreamSendsSnapshotThenLiveEventsThenEnd) {
  Connection stream(view.port());
  ASSERT_TRUE(stream.connected());
  stream.Send("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n");
  ASSERT_TRUE(stream.ReadUntil("event: snapshot\ndata: {")) << stream.text;
  EXPECT_NE(stream.text.find("Content-Type: text/event-stream"), std::string::npos);
  // Waits for the blank line that ends the snapshot, so that the LED event below cannot be part of
  // it.
  ASSERT_TRUE(stream.ReadUntil("}\n\n"));

  view.OnEvent(Led(1024, 4, 1));
  ASSERT_TRUE(
      stream.ReadUntil("event: led\ndata: {\"timeNs\":1024000000,\"index\":4,\"value\":1}\n\n"))
      << stream.text;
  view.OnEvent(Led(1024, 4, 1));  // no change: nothing sent
  // Sent after the repeated LED value as a marker: events keep their order, so once this one is
  // read, an LED event for the repeat would already be in the text.
  view.OnEvent(Console(1100, "o", "hi"));
  ASSERT_TRUE(stream.ReadUntil(
      "event: console\ndata: {\"timeNs\":1100000000,\"object\":\"o\",\"text\":\"hi\"}\n\n"))
      << stream.text;
  // Searches from just past the first LED event's index, so only a second event could match.
  EXPECT_EQ(stream.text.find("event: led", stream.text.find("\"index\":4") + 1), std::string::npos);
  view.OnEvent(Power(1200, false));
  ASSERT_TRUE(
      stream.ReadUntil("event: info\ndata: {\"timeNs\":1200000000,\"vectors\":0,\"power\":\"off\""))
      << stream.text;

  // Returns once the view's thread has ended and the streams have written the end or used up their
  // grace, so the client can then read up to the close. The fixture's destructor calls Finish
  // again, when there is no thread left to join.
  view.Finish(2000000000);
  EXPECT_TRUE(stream.ReadToClose());
  EXPECT_NE(stream.text.find("event: end\ndata: {\"timeNs\":2000000000}\n\n"), std::string::npos)
      << stream.text;
}

TEST_F(WebViewTest, EventStreamCarriesObjectStatesConnectionFiguresAndMessages) {
  Connection stream(view.port());
  ASSERT_TRUE(stream.connected());
  stream.Send("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(stream.ReadUntil("\"stats\":null}\n\n")) << stream.text;
  // The helper's time is in milliseconds, so 5 becomes 5000000 ns, while the two calls below pass
  // nanoseconds, seen as 6 and 7 in the events.
  view.OnEvent(Object(5, "lampPulser", ObjectState::Kind::Started));
  view.OnConnections(6, {{"lampPulser", "OVirtualRobot", "c", true, 1, 1, 280}});
  view.OnMessageSeen({7, 1, "lampPulser", "OVirtualRobot", "MsgNotify", 4, 256, false});
  for (const char* part : {
           "event: object\ndata: "
           "{\"timeNs\":5000000,\"name\":\"lampPulser\",\"state\":\"started\"}",
           "event: connections\ndata: {\"timeNs\":6,\"connections\":[{\"subject\":\"lampPulser\"",
           "event: messages\ndata: {\"count\":1,\"messages\":[{\"timeNs\":7,\"seq\":1,",
       }) {
    // The order of the parts does not matter, since ReadUntil looks through all the text kept so
    // far.
    EXPECT_TRUE(stream.ReadUntil(part)) << part << "\n" << stream.text;
  }
  // An object's state must also reach a client that asks later, not only the open stream.
  const std::string state = Body(Get(view.port(), "/state"));
  EXPECT_NE(state.find("\"objects\":[{\"name\":\"lampPulser\",\"state\":\"started\"}]"),
            std::string::npos)
      << state;
}

TEST_F(WebViewTest, AnswersBadRequestsWithClearStatuses) {
  // The unfinished request line of 9000 characters is over the 8 KiB limit, so it is answered
  // without waiting for an end that never comes. POST to "/" gets 405 because the path is checked
  // before the host, and the query after /state is not part of the path compared.
  const struct {
    std::string request;
    const char* status;
  } cases[] = {
      {"GET /nowhere HTTP/1.1\r\n\r\n", "HTTP/1.1 404 "},
      {"POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 405 "},
      // civetweb answers what it cannot read as HTTP/1.0, a head over the limit included.
      {"garbage\r\n\r\n", "HTTP/1.0 400 "},
      {"GET /" + std::string(9000, 'a'), "HTTP/1.0 400 "},
      {"GET / HTTP/1.1\r\nX: " + std::string(9000, 'a') + "\r\n\r\n", "HTTP/1.0 400 "},
      {"GET /state?x=1 HTTP/1.1\r\n\r\n", "HTTP/1.1 200 "},
  };
  for (const auto& c : cases) {
    // A fresh connection for each case, since the server closes it after the answer.
    Connection connection(view.port());
    ASSERT_TRUE(connection.connected());
    connection.Send(c.request);
    EXPECT_TRUE(connection.ReadToClose()) << c.status;
    EXPECT_EQ(connection.text.rfind(c.status, 0), 0u) << connection.text.substr(0, 80);
  }
  // The server still serves after all of them.
  EXPECT_EQ(Get(view.port(), "/state").rfind("HTTP/1.1 200 OK", 0), 0u);
}

// More idle connections than the server has workers: they are closed after the idle timeout,
// and a request that came after them is answered then at the latest.
TEST_F(WebViewTest, IdleConnectionsTimeOutAndCannotLockOthersOut) {
  // Held by pointer, so a growing vector moves the pointers and not the connections, whose
  // destructor closes the descriptor.
  std::vector<std::unique_ptr<Connection>> idle;
  for (int i = 0; i < 300; ++i) {
    idle.push_back(std::make_unique<Connection>(view.port()));
    ASSERT_TRUE(idle.back()->connected());
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // 4 * 5000 / 1000 gives 20 seconds. This request may have to wait out the idle timeout before a
  // worker is free, longer than the 5 seconds that Connection allows, so it uses a socket of its
  // own.
  timeval bound{4 * WebView::kIdleTimeoutMs / 1000, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(view.port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // This can succeed while no worker is free, because the kernel completes the handshake for a
  // listening socket by itself.
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string request = "GET /state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  std::string answer;
  char buffer[4096];
  ssize_t got;
  // Stops at the close or at the time bound; if the bound passed without an answer, the text is
  // empty and the prefix check fails.
  while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
    answer.append(buffer, static_cast<size_t>(got));
  ::close(fd);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK", 0), 0u) << answer.substr(0, 80);
  // The first idle one was closed by the server, not by its own read bound.
  EXPECT_TRUE(idle.front()->ReadToClose());
}

// The first IPv4 address of this machine that is not a loopback one, if it has any.
std::optional<in_addr> OtherLocalAddress() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<in_addr> found;
  for (ifaddrs* entry = list; entry != nullptr && !found; entry = entry->ifa_next) {
    // An interface may have no address at all, and other families such as IPv6 have entries in the
    // same list.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    sockaddr_in address;
    // Copied rather than read through a cast pointer, which keeps clear of alignment and aliasing
    // rules.
    std::memcpy(&address, entry->ifa_addr, sizeof address);
    if ((ntohl(address.sin_addr.s_addr) >> 24) != 127) found = address.sin_addr;
  }
  ::freeifaddrs(list);
  // The address was copied out of the list, so it outlives the call that frees the list.
  return found;
}

TEST(WebView, IsNotReachableOnOtherAddressesOfTheMachine) {
  WebView view(HeadLocators());
  ASSERT_TRUE(IsOk(view.Start(0)));
  const std::optional<in_addr> other = OtherLocalAddress();
  // GTEST_SKIP returns from the test, so the address is there when it is read below.
  if (!other) GTEST_SKIP() << "no address besides loopback";
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(view.port());
  address.sin_addr = *other;
  // The port is the view's own, only the address differs, so a connect that succeeds would mean
  // something listens beyond loopback.
  EXPECT_NE(::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(probe);
}

TEST(WebView, ReportsAPortInUseAndASecondStart) {
  WebView first(HeadLocators());
  ASSERT_TRUE(IsOk(first.Start(0)));
  WebView second(HeadLocators());
  // Qualified because Status alone is, in these tests, the helper that makes a run status event.
  zemra::Status inUse = second.Start(first.port());
  ASSERT_FALSE(inUse.ok());
  // Only the start of the message is compared; the reason after the colon is left open.
  const std::string prefix = "cannot listen on 127.0.0.1:" + std::to_string(first.port()) + ": ";
  EXPECT_EQ(inUse.error().message.rfind(prefix, 0), 0u) << inUse.error().message;
  // Port 0 could not collide with anything, so the error must come from the check for an earlier
  // start, not from listening.
  zemra::Status again = first.Start(0);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message, "the web view is already started");
}

}  // namespace
}  // namespace zemra::view

namespace zemra::view {
namespace {

// Another site's page that a browser opens may post to 127.0.0.1 too: only the dashboard's own
// requests (its host, its origin or none) reach the run.
TEST(WebViewCommands, ComeOnlyFromTheDashboardItself) {
  std::vector<RunCommand> given;
  // The callback runs on a server worker while the test's own thread reads and clears the list.
  std::mutex mutex;
  WebView view(HeadLocators());
  // Set before Start, as SetCommands requires, so no worker reads the function while it is being
  // stored.
  view.SetCommands([&](RunCommand c) {
    std::lock_guard<std::mutex> lock(mutex);
    given.push_back(c);
  });
  ASSERT_TRUE(IsOk(view.Start(0)));
  const std::string port = std::to_string(view.port());
  // Accepted rows have the view's own host and port, with a matching origin or none. Refused ones
  // change one thing at a time: another site's origin, the origin "null", another port, a foreign
  // host that agrees with its origin, and no host at all. The unknown path gives 405 even with a
  // good host, as the path is checked first.
  const struct {
    std::string path, host, origin;
    const char* status;
    std::optional<RunCommand> command;
  } cases[] = {
      {"/pause", "127.0.0.1:" + port, "http://127.0.0.1:" + port, "204", RunCommand::Pause},
      {"/step", "localhost:" + port, "http://localhost:" + port, "204", RunCommand::Step},
      {"/resume", "127.0.0.1:" + port, "", "204", RunCommand::Resume},
      {"/pause", "127.0.0.1:" + port, "http://evil.example", "403", std::nullopt},
      {"/pause", "127.0.0.1:" + port, "null", "403", std::nullopt},
      {"/pause", "127.0.0.1:" + port, "http://127.0.0.1:1", "403", std::nullopt},
      {"/pause", "evil.example:" + port, "http://evil.example:" + port, "403", std::nullopt},
      {"/pause", "", "", "403", std::nullopt},
      {"/nothing", "127.0.0.1:" + port, "", "405", std::nullopt},
  };
  for (const auto& c : cases) {
    Connection connection(view.port());
    ASSERT_TRUE(connection.connected());
    std::string request = "POST " + c.path + " HTTP/1.1\r\nContent-Length: 0\r\n";
    // An empty field leaves the header out, which the server sees as absent rather than as an
    // empty value.
    if (!c.host.empty()) request += "Host: " + c.host + "\r\n";
    if (!c.origin.empty()) request += "Origin: " + c.origin + "\r\n";
    connection.Send(request + "\r\n");
    EXPECT_TRUE(connection.ReadToClose());
    EXPECT_EQ(connection.text.rfind(std::string("HTTP/1.1 ") + c.status + " ", 0), 0u)
        << c.path << " " << c.host << " " << c.origin << ": " << connection.text.substr(0, 80);
    std::lock_guard<std::mutex> lock(mutex);
    // The server calls the command before it sends its 204, so once the response has been read to
    // its close the command is already in the list. An empty list stands for a refused request.
    EXPECT_EQ(given.empty() ? std::nullopt : std::optional(given.back()), c.command)
        << c.path << " " << c.host << " " << c.origin;
    // Without this, a refused request would find the command of the case before it.
    given.clear();
  }
}

TEST(WebViewCommands, ARunWithoutCommandsRefusesThem) {
  WebView view(HeadLocators());
  ASSERT_TRUE(IsOk(view.Start(0)));
  Connection connection(view.port());
  // The host must be the view's own with its port: the origin check comes before the one for
  // commands, and a bad host would give 403 instead of 409.
  connection.Send("POST /pause HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(view.port()) +
                  "\r\nContent-Length: 0\r\n\r\n");
  EXPECT_TRUE(connection.ReadToClose());
  EXPECT_EQ(connection.text.rfind("HTTP/1.1 409 ", 0), 0u) << connection.text;
}

}  // namespace
}  // namespace zemra::view
