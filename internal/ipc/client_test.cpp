/*
 * Tests Client in three settings: against socket files that accept no connection, against a
 * ScriptedPeer that records one request line and replies with fixed bytes, and end to end against
 * a real Server backed by a FakeHandler. Each case builds a Layout for a chosen effective user
 * under a fresh temporary root, so the socket and token paths differ between cases. Between them
 * the cases check the dial order, which admin token is sent to which socket, the exact request
 * line of each method, and how every shape of answer, from good to malformed, becomes a Response
 * and a Status.
 */
#include "internal/ipc/client.h"

#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <list>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/ipc/ipc_testing.h"
#include "internal/ipc/server.h"
#include "internal/sys/fs.h"
#include "internal/testkit/fake_handler.h"

namespace qovi::ipc {
namespace {

using testing::HostOf;
using testkit::FakeHost;
using testing::ScriptedPeer;
using testing::ShortTempDir;

// The smallest final answer: ok and done are both true and there is no data, so Call returns an OK
// status and a Response equal to OkResponse().
constexpr char kDone[] = "{\"ok\":true,\"done\":true}\n";

class ClientTest : public ::testing::Test {
 protected:
  // The calling process: euid 0 is a root caller, anything else an ordinary
  // user; both have their home in the temporary root.
  config::Layout Caller(uid_t euid) {
    // A std::list never moves its earlier elements when another is added, so every host made by
    // this fixture keeps one address for the whole test.
    hosts_.push_back(HostOf(euid, root_.Join("h")));
    return config::Layout(hosts_.back(), root_.path());
  }
  void PrepareDirs(const config::Layout& layout) {
    // Creates the system data directory and the caller's own directory, which hold the socket and
    // token files; without them, binding a peer or writing a token fails.
    ASSERT_TRUE(sys::MkdirAll(layout.SystemPath("/Library/Application Support/Qovi"), 0755).ok());
    ASSERT_TRUE(sys::MkdirAll(layout.UserDir(), 0700).ok());
  }
  void WriteFile(const std::string& path, const std::string& content) {
    // Writes the bytes exactly as given, with no newline added; any whitespace around a token is
    // left for the client's TrimSpace to remove.
    std::ofstream(path, std::ios::binary) << content;
  }

  ShortTempDir root_;
  std::list<FakeHost> hosts_;
};

TEST_F(ClientTest, NothingListeningIsServiceNotRunning) {
  config::Layout layout = Caller(501);
  // No directories and no sockets exist yet, so both dials fail and Call returns the error
  // together with an empty Response.
  CallResult r = Client(layout).Call("status");
  ASSERT_FALSE(r.status.ok());
  EXPECT_TRUE(r.status.error().Is(kErrServiceNotRunning));
  EXPECT_EQ(r.status.error().message(), "the Qovi service is not running");
  EXPECT_EQ(r.response, Response{});

  // Socket files that nobody listens on (left by killed agents).
  PrepareDirs(layout);
  // Binding without listening leaves a socket file that refuses connections, so Dial still reports
  // ErrServiceNotRunning and not the text of a connect failure.
  for (const std::string& path : {layout.SocketPath(), layout.LegacySocketPath()}) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr = testing::UnixAddr(path);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  auto conn = Client(layout).Dial();
  ASSERT_FALSE(conn.ok());
  EXPECT_TRUE(conn.error().Is(kErrServiceNotRunning));
  // The overload that takes a parameter record dials first as well, so it fails the same way.
  EXPECT_TRUE(Client(layout).Call("pause", PauseRequest{true}).status.error().Is(
      kErrServiceNotRunning));
}

// Each case sets the caller's euid and which peers listen; the request line the reached peer
// receives shows whether admin_token was sent. A root caller that falls back to a per-user socket
// sends no token at all, because Call reads the token only when the caller is unprivileged or the
// connection is the system socket.
TEST_F(ClientTest, TheTokenGoesOnlyWhereItBelongs) {
  struct Case {
    const char* name;
    uid_t caller;
    bool system_peer;
    bool user_peer;
    const char* expect_request;
  } cases[] = {
      {"root caller reaches the daemon with its token", 0, true, false,
       R"({"method":"pause","params":{"paused":true},"admin_token":"SYS-TOKEN"})"},
      {"root caller prefers the daemon over a per-user socket", 0, true, true,
       R"({"method":"pause","params":{"paused":true},"admin_token":"SYS-TOKEN"})"},
      {"root caller falling back to a per-user socket keeps the token", 0, false, true,
       R"({"method":"pause","params":{"paused":true}})"},
      {"user caller authorises itself to its own agent", 501, false, true,
       R"({"method":"pause","params":{"paused":true},"admin_token":"USER-TOKEN"})"},
      {"user caller's token reaches the daemon, which refuses it", 501, true, false,
       R"({"method":"pause","params":{"paused":true},"admin_token":"USER-TOKEN"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShortTempDir root;
    FakeHost host = HostOf(c.caller, root.Join("h"));
    config::Layout layout(host, root.path());
    ASSERT_TRUE(sys::MkdirAll(layout.SystemPath("/Library/Application Support/Qovi"), 0755).ok());
    ASSERT_TRUE(sys::MkdirAll(layout.UserDir(), 0700).ok());
    // The two token files; the caller reads the one of its own data directory.
    FakeHost root_host = HostOf(0, root.Join("h"));
    FakeHost user_host = HostOf(501, root.Join("h"));
    WriteFile(config::Layout(root_host, root.path()).AdminTokenPath(), "SYS-TOKEN\n");
    // The spaces and newline around the user's token are removed by TrimSpace, so the request
    // carries "USER-TOKEN".
    WriteFile(config::Layout(user_host, root.path()).AdminTokenPath(), " USER-TOKEN \n");

    std::optional<ScriptedPeer> system_peer, user_peer;
    // The system peer takes SocketPath, which Dial tries first and marks as the system socket; the
    // user peer takes LegacySocketPath.
    if (c.system_peer) system_peer.emplace(layout.SocketPath(), kDone);
    if (c.user_peer) user_peer.emplace(layout.LegacySocketPath(), kDone);

    CallResult r = Client(layout).Call("pause", PauseRequest{true});
    ASSERT_TRUE(r.status.ok()) << r.status.error().message();
    ScriptedPeer& reached = c.system_peer ? *system_peer : *user_peer;
    EXPECT_EQ(reached.request(), c.expect_request);
    // Dial stops at the first connection that succeeds, so when both peers listen the per-user
    // peer must never accept.
    if (c.system_peer && c.user_peer) {
      EXPECT_FALSE(user_peer->accepted());
    }
  }
}

TEST_F(ClientTest, RequestLinesOfTheMethods) {
  config::Layout layout = Caller(501);
  PrepareDirs(layout);
  struct Case {
    std::function<CallResult(const Client&)> call;
    const char* line;
  } cases[] = {
      {[](const Client& c) { return c.Call("status"); }, R"({"method":"status"})"},
      {[](const Client& c) { return c.Call("disconnect"); }, R"({"method":"disconnect"})"},
      {[](const Client& c) { return c.Call("pause", PauseRequest{false}); },
       R"({"method":"pause","params":{"paused":false}})"},
      {[](const Client& c) { return c.Call("register", RegisterRequest{"acme", "12<34"}); },
       R"({"method":"register","params":{"org_id":"acme","pin":"12\u003c34"}})"},
      {[](const Client& c) {
         return c.Call("import_legacy", LegacyConfig{"o", "", "d", "t", base::Instant()});
       },
       R"({"method":"import_legacy","params":{"org_id":"o","org_name":"","device_id":"d",)"
       R"("access_token":"t","registered_at":"0001-01-01T00:00:00Z"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // ScriptedPeer unlinks the path before binding, so each case can reuse SocketPath after the
    // previous peer has gone.
    ScriptedPeer peer(layout.SocketPath(), kDone);
    CallResult r = c.call(Client(layout));
    EXPECT_TRUE(r.status.ok());
    EXPECT_EQ(peer.request(), c.line);
  }
}

TEST_F(ClientTest, AnswersBecomeAResponseAndAnError) {
  config::Layout layout = Caller(501);
  PrepareDirs(layout);
  RegisterProgress p1{0, 4, "Reached Harlox", "in_progress", ""};
  RegisterProgress p2{1, 4, "Logged in", "pending", ""};
  const std::string line1 = ToJson(ProgressResponse(p1)) + "\n";
  const std::string line2 = ToJson(ProgressResponse(p2)) + "\n";
  // kMaxLineBytes bytes with no newline: LineReader's buffered count reaches the limit before any
  // "\n" is found, so it fails with "line too long".
  std::string too_long(kMaxLineBytes, 'x');

  // An empty error means success is expected. An answer with ok false but no error text still
  // gives an OK status, because Call builds an error only from non-empty text. Lines without done
  // are skipped, and a line that is not JSON ends the call even when a good answer follows.
  struct Case {
    const char* name;
    std::string answer;
    std::string error;  // empty: none
    Response response;
    std::vector<RegisterProgress> progress;
  } cases[] = {
      {"success with data", "{\"ok\":true,\"data\":{\"a\":1},\"done\":true}\n", "",
       OkResponse(R"({"a":1})"), {}},
      {"failure with its text", "{\"ok\":false,\"error\":\"not registered\",\"done\":true}\n",
       "not registered", FailResponse("not registered"), {}},
      {"failure without text", "{\"ok\":false,\"done\":true}\n", "", FailResponse(""), {}},
      {"progress, then the result", line1 + line2 + kDone, "", OkResponse(), {p1, p2}},
      {"a final line without its newline", "{\"ok\":true,\"done\":true}", "", OkResponse(), {}},
      {"lines until done", "{\"ok\":true}\n{\"ok\":true,\"done\":true}\n", "", OkResponse(), {}},
      {"closed after progress", line1, "connection closed without a response", Response{}, {p1}},
      {"closed at once", "", "connection closed without a response", Response{}, {}},
      {"not JSON, even before a good answer", "oops\n" + std::string(kDone),
       "invalid response: ", Response{}, {}},
      {"a wrong member type", "{\"ok\":1,\"done\":true}\n",
       "invalid response: cannot unmarshal number into Response.ok of type bool", Response{}, {}},
      {"an empty line", "\n", "invalid response: unexpected end of JSON input", Response{}, {}},
      {"a line over the limit", too_long, "line too long", Response{}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer(layout.SocketPath(), c.answer);
    std::vector<RegisterProgress> seen;
    CallResult r = Client(layout).Call("register", RegisterRequest{"a", "1"},
                                       [&](const RegisterProgress& p) { seen.push_back(p); });
    if (c.error.empty()) {
      EXPECT_TRUE(r.status.ok()) << r.status.error().message();
    } else {
      ASSERT_FALSE(r.status.ok());
      // The parser's wording after the prefix is not fixed, so only the start of the message is
      // checked.
      if (c.error == "invalid response: ") {
        EXPECT_EQ(r.status.error().message().rfind("invalid response: parse error", 0), 0u)
            << r.status.error().message();
      } else {
        EXPECT_EQ(r.status.error().message(), c.error);
      }
      // The error is rebuilt from text alone, so it carries no ErrorCode.
      EXPECT_EQ(r.status.error().code(), nullptr);  // plain text, no identity
    }
    EXPECT_EQ(r.response, c.response);
    // Progress reaches the callback in order, and it is kept even when the call later fails, as in
    // "closed after progress".
    EXPECT_EQ(seen, c.progress);
  }
}

// Without a callback, progress lines are read and dropped, and Call still waits for the final
// line.
TEST_F(ClientTest, ProgressWithoutACallbackIsSkipped) {
  config::Layout layout = Caller(501);
  PrepareDirs(layout);
  ScriptedPeer peer(layout.SocketPath(),
                    ToJson(ProgressResponse({0, 4, "s", "pending", ""})) + "\n" + kDone);
  CallResult r = Client(layout).Call("register", RegisterRequest{"a", "1"});
  EXPECT_TRUE(r.status.ok());
  EXPECT_EQ(r.response, OkResponse());
}

// The agent side for the end-to-end cases: registered and paused.
StatusResponse PausedStatus() {
  StatusResponse s;
  s.registered = true;
  s.paused = true;
  s.version = "2.6.1";
  s.collectors = {"metrics", "inventory", "events"};
  s.health = {"auth: denied"};
  return s;
}

TEST_F(ClientTest, AUsersOwnAgentAcceptsThatUser) {
  testkit::FakeHandler handler;
  handler.set_status(PausedStatus());
  config::Layout agent_layout = Caller(501);
  // A real server for user 501; it runs until the stop source is requested or the server is
  // destroyed.
  Server server(handler, agent_layout);
  std::stop_source stop;
  ASSERT_TRUE(server.Start(stop.get_token()).ok());

  Client user(Caller(501));
  CallResult status = user.Call("status");
  ASSERT_TRUE(status.status.ok()) << status.status.error().message();
  StatusResponse decoded;
  ASSERT_TRUE(status.response.Decode(&decoded).ok());
  // The status makes a full round trip: the handler's record is encoded into "data" and decoded
  // back here.
  EXPECT_EQ(decoded, handler.Status());

  CallResult pause = user.Call("pause", PauseRequest{true});
  EXPECT_TRUE(pause.status.ok()) << pause.status.error().message();
  EXPECT_TRUE(pause.response.ok);

  // Root, with the same home (sudo keeps HOME), finds that agent too but
  // does not hand it the system token; the agent refuses.
  config::Layout root_layout = Caller(0);
  ASSERT_TRUE(sys::MkdirAll(root_layout.SystemPath("/Library/Application Support/Qovi"), 0755).ok());
  // Root holds the very token the server accepts, yet the connection is not the system socket, so
  // Call does not send it and the server answers "disconnect" with kAdminRequiredText.
  WriteFile(root_layout.AdminTokenPath(), server.admin_token());
  CallResult refused = Client(root_layout).Call("disconnect");
  ASSERT_FALSE(refused.status.ok());
  EXPECT_EQ(refused.status.error().message(), kAdminRequiredText);
  // The refusal's text appears in both places: as the Response's error and, because it is
  // non-empty, as the Status.
  EXPECT_EQ(refused.response, FailResponse(std::string(kAdminRequiredText)));
}

}  // namespace
}  // namespace qovi::ipc
