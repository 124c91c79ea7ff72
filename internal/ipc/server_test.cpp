/*
 * Exercises the control-socket Server end to end over real Unix-domain sockets. Each ServerTest
 * builds a FakeHost, a Layout under a short temporary root and a Server over a FakeHandler through
 * StartAs, then speaks raw JSON lines through RawConn or calls through Client, and checks the
 * answers, the file modes and the order of the handler calls that the FakeHandler records.
 * HostileTest cases, which need root, and a few others run clients or a whole daemon in processes
 * made by ForkedChild, so that they can take another user's ids or a lowered resource limit. Those
 * children are forked before any server thread exists in the parent and are paced through their
 * report and control sockets.
 */
#include "internal/ipc/server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/ipc/client.h"
#include "internal/ipc/ipc_testing.h"
#include "internal/sys/fd.h"
#include "internal/sys/fs.h"
#include "internal/sys/socket.h"
#include "internal/testkit/fake_handler.h"
#include "internal/testkit/wait.h"

#ifdef __linux__
#include <linux/sockios.h>
#endif

namespace qovi::ipc {
namespace {

using testing::Exists;
using testing::HostOf;
using testkit::FakeHandler;
using testkit::FakeHost;
using testing::kPatience;
using testing::ModeOf;
using testing::RawConn;
using testing::ShortTempDir;
using testkit::WaitUntil;

// Binary mode keeps the bytes exactly as written, so the token file compares exactly with
// admin_token(), and a trailing newline would show up as a wrong length.
std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Server, Layout and FakeHost are optionals so that each test can choose the effective uid and the
// options before anything is built. Members are destroyed in reverse order, so server_ goes first,
// while the handler it holds by reference, the layout and the temporary root still exist.
class ServerTest : public ::testing::Test {
 protected:
  // euid 0 plays the root daemon under the temporary root; any other the
  // agent of an ordinary user whose home lies in it.
  void StartAs(uid_t euid, ServerOptions options = {}) {
    // The home lies at "h" under the temporary root. Euid 0 selects the system directory and
    // socket, and any other uid selects the per-user ones, as the two listening tests below check.
    host_.emplace(HostOf(euid, root_.Join("h")));
    layout_.emplace(*host_, root_.path());
    // Server keeps its own const Layout, so passing *layout_ hands it a copy; layout_ stays with
    // the test for looking up paths.
    server_.emplace(handler_, *layout_, std::move(options));
    Status st = server_->Start(stop_.get_token());
    ASSERT_TRUE(st.ok()) << st.error().message();
  }
  // Requesting the stop first closes the listener and removes the socket file. Destroying the
  // server then stops the connection threads and joins every thread, before the fixture's other
  // members go.
  void TearDown() override {
    stop_.request_stop();
    server_.reset();
  }

  std::string Token() const { return server_->admin_token(); }
  std::string PathOfSocket() const { return server_->socket_path(); }

  ShortTempDir root_;
  FakeHandler handler_;
  std::stop_source stop_;
  std::optional<FakeHost> host_;
  std::optional<config::Layout> layout_;
  std::optional<Server> server_;
};

// The root daemon's socket must accept connections from any user, hence 0666. The token that
// unlocks pause and disconnect stays readable by root alone.
TEST_F(ServerTest, RootDaemonListensOnTheSystemSocket) {
  StartAs(0);
  EXPECT_EQ(PathOfSocket(), layout_->SocketPath());
  mode_t sock = ModeOf(PathOfSocket());
  EXPECT_TRUE(S_ISSOCK(sock));
  // The mask keeps the permission bits and drops the file-type bits, so S_IFSOCK does not enter
  // the comparison.
  EXPECT_EQ(sock & 07777, 0666u);
  EXPECT_EQ(ModeOf(layout_->Dir()) & 07777, 0755u);

  std::string token_path = layout_->AdminTokenPath();
  EXPECT_EQ(ModeOf(token_path) & 07777, 0600u);
  std::string token = ReadWhole(token_path);
  EXPECT_EQ(token, Token());
  // The file holds exactly 64 lowercase hexadecimal characters with no newline, the same text that
  // admin_token() returns.
  ASSERT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
}

TEST_F(ServerTest, UserAgentListensOnItsOwnSocket) {
  // Uid 501 stands for an ordinary user: its socket, directory and token are private to it, and
  // the system socket is never created.
  StartAs(501);
  EXPECT_EQ(PathOfSocket(), layout_->LegacySocketPath());
  mode_t sock = ModeOf(PathOfSocket());
  EXPECT_TRUE(S_ISSOCK(sock));
  EXPECT_EQ(sock & 07777, 0600u);
  EXPECT_EQ(ModeOf(layout_->UserDir()) & 07777, 0700u);
  EXPECT_EQ(ReadWhole(layout_->AdminTokenPath()), Token());
  EXPECT_EQ(ModeOf(layout_->AdminTokenPath()) & 07777, 0600u);
  EXPECT_FALSE(Exists(layout_->SocketPath()));
}

// Binding to a path that already exists fails with EADDRINUSE, so a start after a killed agent
// works only if the stale socket is removed first. The old token file is made 0644 to show that
// Start writes the token anew and sets its mode again, rather than keeping the old file's mode.
TEST_F(ServerTest, EveryStartMakesANewTokenAndReplacesAStaleSocket) {
  // What a killed agent leaves behind: a bound socket nobody listens on, and
  // its token file.
  FakeHost host = HostOf(0, root_.Join("h"));
  config::Layout layout(host, root_.path());
  ASSERT_TRUE(layout.PrepareSystemDir().ok());
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr = testing::UnixAddr(layout.SocketPath());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  { std::ofstream(layout.AdminTokenPath()) << "old-token"; }
  ::chmod(layout.AdminTokenPath().c_str(), 0644);

  StartAs(0);
  EXPECT_EQ(ReadWhole(layout.AdminTokenPath()), Token());
  EXPECT_EQ(ModeOf(layout.AdminTokenPath()) & 07777, 0600u);
  RawConn conn(PathOfSocket());
  ASSERT_TRUE(conn.connected());
  // rfind with position 0 only looks at the start of the string, so comparing its result to 0 is a
  // prefix test.
  EXPECT_EQ(conn.Exchange(R"({"method":"about"})").rfind(R"({"ok":true,"data":)", 0), 0u);

  // A second server over the same files: a different token.
  std::string first = Token();
  // The first server is destroyed without a stop request, and its destructor stops it. StartAs
  // then builds a new host, layout and server over the same directory.
  server_.reset();
  StartAs(0);
  EXPECT_NE(Token(), first);
  EXPECT_EQ(ReadWhole(layout.AdminTokenPath()), Token());
}

// The handler's records are encoded as they are. An Instant of 1700000000 seconds becomes
// "2023-11-14T22:13:20Z", an unset one becomes "0001-01-01T00:00:00Z", and StatusResponse fields
// left at their defaults appear as false or 0.
TEST_F(ServerTest, AboutAndStatusAnswerTheHandlersRecords) {
  AboutResponse about{"org-1", "Acme", "dev-1", "mac-1", "2.6.1", "macOS (amd64)", "darwin",
                      base::Instant::FromUnix(1700000000)};
  handler_.set_about(about);
  StatusResponse status;
  status.registered = true;
  status.org_id = "org-1";
  status.os = "macOS (amd64)";
  status.platform = "darwin";
  status.version = "2.6.1";
  status.collectors = {"metrics", "inventory", "events"};
  status.spool_bytes = 42;
  handler_.set_status(status);
  StartAs(501);

  RawConn conn(PathOfSocket());
  EXPECT_EQ(conn.Exchange(R"({"method":"about"})"),
            R"({"ok":true,"data":{"org_id":"org-1","org_name":"Acme","device_id":"dev-1",)"
            R"j("device_name":"mac-1","version":"2.6.1","os":"macOS (amd64)","platform":"darwin",)j"
            R"("registered_at":"2023-11-14T22:13:20Z"},"done":true})");
  // Parameters given to status are ignored rather than refused.
  EXPECT_EQ(conn.Exchange(R"({"method":"status","params":{"ignored":true}})"),
            R"({"ok":true,"data":{"registered":true,"connected":false,"paused":false,)"
            R"j("org_id":"org-1","os":"macOS (amd64)","platform":"darwin","version":"2.6.1",)j"
            R"("collectors":["metrics","inventory","events"],"events_today":0,)"
            R"("last_sync":"0001-01-01T00:00:00Z","registered_at":"0001-01-01T00:00:00Z",)"
            R"("spool_bytes":42,"dropped":0,"last_delivered":"0001-01-01T00:00:00Z"},"done":true})");
  EXPECT_EQ(handler_.calls(), (std::vector<std::string>{"About", "Status"}));
}

// A line that is not a JSON object with a string "method", or whose admin_token is not a string,
// gets "invalid request". An object, or null, with no method decodes to an empty method name and
// is refused as an unknown method instead. '<' and '>' are escaped in the error text, and no case
// reaches the handler.
TEST_F(ServerTest, LinesThatAreNotRequestsOrNameNoMethod) {
  StartAs(501);
  const std::string invalid = R"({"ok":false,"error":"invalid request","done":true})";
  struct Case {
    std::string line, answer;
  } cases[] = {
      {"", invalid},
      {"not json", invalid},
      {"[1]", invalid},
      {R"("status")", invalid},
      {R"({"method":5})", invalid},
      {R"({"method":"status","admin_token":[]})", invalid},
      {R"({"method":"reboot"})", R"({"ok":false,"error":"unknown method: reboot","done":true})"},
      {R"({"method":"STATUS"})", R"({"ok":false,"error":"unknown method: STATUS","done":true})"},
      {R"({"method":""})", R"({"ok":false,"error":"unknown method: ","done":true})"},
      {R"({})", R"({"ok":false,"error":"unknown method: ","done":true})"},
      {"null", R"({"ok":false,"error":"unknown method: ","done":true})"},
      {R"({"method":"a<b>"})",
       R"({"ok":false,"error":"unknown method: a\u003cb\u003e","done":true})"},
  };
  RawConn conn(PathOfSocket());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(conn.Exchange(c.line), c.answer);
  }
  EXPECT_TRUE(handler_.calls().empty());
}

// "METHOD" matches "method", and the "\r" before "\n" is dropped, so a request sent with CRLF is
// answered like any other.
TEST_F(ServerTest, MemberNamesOfRequestsIgnoreCaseAndCrLfIsAccepted) {
  StartAs(501);
  RawConn conn(PathOfSocket());
  conn.Send("{\"METHOD\":\"about\"}\r\n");
  EXPECT_EQ(conn.ReadLine().value_or("").rfind(R"({"ok":true,"data":)", 0), 0u);
  EXPECT_EQ(handler_.calls(), (std::vector<std::string>{"About"}));
}

// All four lines go out in one write. The answers come back in the order of the lines, the blank
// line gets "invalid request", and only status and about reach the handler.
TEST_F(ServerTest, SeveralRequestsOnOneConnectionAreAnsweredInTurn) {
  StartAs(501);
  RawConn conn(PathOfSocket());
  conn.Send("{\"method\":\"status\"}\n{\"method\":\"nope\"}\n\n{\"method\":\"about\"}");
  ::shutdown(conn.fd(), SHUT_WR);  // the last line has no "\n": the end of the stream ends it
  auto first = conn.ReadLine();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->rfind(R"({"ok":true,"data":{"registered":false)", 0), 0u) << *first;
  EXPECT_EQ(conn.ReadLine(), R"({"ok":false,"error":"unknown method: nope","done":true})");
  EXPECT_EQ(conn.ReadLine(), R"({"ok":false,"error":"invalid request","done":true})");
  auto last = conn.ReadLine();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->rfind(R"({"ok":true,"data":{"org_id":"")", 0), 0u) << *last;
  EXPECT_EQ(conn.ReadLine(), std::nullopt);  // then the server hangs up
  EXPECT_EQ(handler_.calls(), (std::vector<std::string>{"Status", "About"}));
}

// kMaxLineBytes bounds a request line together with its "\n". Padding with spaces keeps the JSON
// valid. With the limit at 1048576, "fits" is 1048575 bytes plus one "\n", while too_long is
// 1048576 bytes before its "\n", one byte over.
TEST_F(ServerTest, ALineOverOneMebibyteClosesTheConnectionUnanswered) {
  StartAs(501);
  // The longest line that fits: 1048575 bytes and its "\n".
  std::string fits = R"({"method":"about"})";
  fits.resize(kMaxLineBytes - 1, ' ');
  RawConn ok_conn(PathOfSocket());
  EXPECT_EQ(ok_conn.Exchange(fits).rfind(R"({"ok":true,"data":)", 0), 0u);

  std::string too_long = R"({"method":"about"})";
  too_long.resize(kMaxLineBytes, ' ');
  RawConn conn(PathOfSocket());
  // The status line ahead of the long one is answered first. This shows that the whole connection
  // is dropped at the oversized line, and nothing before it is lost.
  conn.Send(R"({"method":"status"})" "\n" + too_long + "\n");
  auto answered = conn.ReadLine();
  ASSERT_TRUE(answered.has_value());
  EXPECT_EQ(answered->rfind(R"({"ok":true,"data":{"registered")", 0), 0u);
  EXPECT_EQ(conn.ReadLine(), std::nullopt);
  EXPECT_EQ(handler_.calls(), (std::vector<std::string>{"About", "Status"}));

  // The server goes on serving.
  RawConn next(PathOfSocket());
  EXPECT_EQ(next.Exchange(R"({"method":"nope"})"),
            R"({"ok":false,"error":"unknown method: nope","done":true})");
}

// The token is checked before anything else in the request, so even a pause with a malformed
// "paused" is refused, and the handler is never called.
TEST_F(ServerTest, PrivilegedMethodsRequireTheToken) {
  StartAs(0);
  const std::string refused = R"({"ok":false,"error":")" + std::string(kAdminRequiredText) +
                              R"(","done":true})";
  std::string wrong_last = Token();
  // Changing only the last character gives a wrong token of the right length: a final 'a' becomes
  // 'b', and anything else becomes 'a'. Together with the token plus one character and the token
  // minus its first, these cases show that the whole token is compared, not just a prefix.
  wrong_last.back() = wrong_last.back() == 'a' ? 'b' : 'a';
  struct Case {
    std::string line;
  } cases[] = {
      {R"({"method":"pause","params":{"paused":true}})"},
      {R"({"method":"pause","params":{"paused":true},"admin_token":""})"},
      {R"({"method":"pause","params":{"paused":true},"admin_token":")" + wrong_last + R"("})"},
      {R"({"method":"pause","params":{"paused":true},"admin_token":")" + Token() + R"(0"})"},
      {R"({"method":"pause","params":{"paused":true},"admin_token":")" + Token().substr(1) + R"("})"},
      // The token is tested before the parameters are looked at.
      {R"({"method":"pause","params":{"paused":"yes"}})"},
      {R"({"method":"disconnect"})"},
      {R"({"method":"disconnect","admin_token":")" + wrong_last + R"("})"},
  };
  RawConn conn(PathOfSocket());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(conn.Exchange(c.line), refused);
  }
  EXPECT_TRUE(handler_.calls().empty());
}

// With the token, pause passes the parsed "paused" to SetPaused. Params that are missing, or that
// do not parse as that record, become SetPaused false. Disconnect takes no params.
TEST_F(ServerTest, PrivilegedMethodsWorkWithTheToken) {
  StartAs(0);
  const std::string tok = R"(,"admin_token":")" + Token() + R"("})";
  struct Case {
    std::string line, call;
  } cases[] = {
      {R"({"method":"pause","params":{"paused":true})" + tok, "SetPaused true"},
      {R"({"method":"pause","params":{"paused":false})" + tok, "SetPaused false"},
      // No record, or one that does not parse, resumes.
      {R"({"method":"pause")" + tok, "SetPaused false"},
      {R"({"method":"pause","params":{"paused":"yes"})" + tok, "SetPaused false"},
      {R"({"method":"pause","params":[true])" + tok, "SetPaused false"},
      {R"({"method":"pause","params":{"Paused":true,"paused":"x"})" + tok, "SetPaused false"},
      {R"({"method":"disconnect")" + tok, "Disconnect"},
  };
  RawConn conn(PathOfSocket());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(conn.Exchange(c.line), R"({"ok":true,"done":true})");
    ASSERT_FALSE(handler_.calls().empty());
    EXPECT_EQ(handler_.calls().back(), c.call);
  }
}

// The handler's error text becomes the answer's "error" unchanged. This holds for both privileged
// methods and for register and import_legacy, which are called here without a token.
TEST_F(ServerTest, HandlerFailuresArriveAsTheirText) {
  StartAs(0);
  handler_.set_result(Error("not registered"));
  const std::string tok = R"(,"admin_token":")" + Token() + R"("})";
  const std::string failed = R"({"ok":false,"error":"not registered","done":true})";
  RawConn conn(PathOfSocket());
  EXPECT_EQ(conn.Exchange(R"({"method":"pause","params":{"paused":true})" + tok), failed);
  EXPECT_EQ(conn.Exchange(R"({"method":"disconnect")" + tok), failed);
  EXPECT_EQ(conn.Exchange(R"({"method":"register","params":{"org_id":"a","pin":"1"}})"), failed);
  EXPECT_EQ(conn.Exchange(
                R"({"method":"import_legacy","params":{"org_id":"a","device_id":"d","access_token":"t"}})"),
            failed);
}

// Register needs org_id and pin as non-empty strings, so missing, empty, numeric or non-object
// params all get the same answer. Import_legacy refuses params that are not its record, or whose
// fields have the wrong type or an unparseable time. Both checks run before the handler is called.
TEST_F(ServerTest, RegisterAndImportLegacyCheckTheirParameters) {
  StartAs(501);
  const std::string required = R"({"ok":false,"error":"org_id and pin are required","done":true})";
  const std::string invalid = R"({"ok":false,"error":"invalid legacy config","done":true})";
  struct Case {
    std::string line, answer;
  } cases[] = {
      {R"({"method":"register"})", required},
      {R"({"method":"register","params":{"org_id":"acme"}})", required},
      {R"({"method":"register","params":{"org_id":"acme","pin":""}})", required},
      {R"({"method":"register","params":{"org_id":"","pin":"1234"}})", required},
      {R"({"method":"register","params":{"org_id":"acme","pin":1234}})", required},
      {R"({"method":"register","params":"acme"})", required},
      {R"({"method":"register","params":null})", required},
      {R"({"method":"import_legacy"})", invalid},
      {R"({"method":"import_legacy","params":[]})", invalid},
      {R"({"method":"import_legacy","params":{"registered_at":"never"}})", invalid},
      {R"({"method":"import_legacy","params":{"device_id":7}})", invalid},
  };
  RawConn conn(PathOfSocket());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(conn.Exchange(c.line), c.answer);
  }
  EXPECT_TRUE(handler_.calls().empty());
}

TEST_F(ServerTest, ImportLegacyHandsOverTheRecord) {
  StartAs(501);
  RawConn conn(PathOfSocket());
  // Member names match regardless of case ("ORG_NAME"), and unknown members such as "x" are
  // ignored.
  EXPECT_EQ(conn.Exchange(R"({"method":"import_legacy","params":{"org_id":"o","ORG_NAME":"Acme",)"
                          R"("device_id":"d","access_token":"t",)"
                          R"("registered_at":"2023-11-15T00:13:20.123+02:00","x":1}})"),
            R"({"ok":true,"done":true})");
  // The time with an offset is converted to an instant. 00:13:20.123 at +02:00 is 22:13:20.123 UTC
  // on the day before, which is 1700000000 seconds and 123000000 nanoseconds, the same second the
  // about test renders.
  EXPECT_EQ(handler_.imported(),
            (LegacyConfig{"o", "Acme", "d", "t", base::Instant::FromUnix(1700000000, 123000000)}));
}

TEST_F(ServerTest, RegisterStreamsProgressThenTheResult) {
  std::vector<RegisterProgress> steps = {
      {0, 4, "Reached Harlox", "in_progress", ""},
      {1, 4, "Logged in", "pending", ""},
      {1, 4, "Logged in", "in_progress", ""},
      {2, 4, "Registered", "pending", ""},
      {2, 4, "Registered", "in_progress", ""},
      {3, 4, "Collectors", "pending", "syslog, auth, perf, inventory"},
      {3, 4, "Collectors", "in_progress", "syslog, auth, perf, inventory"},
      {3, 4, "Collectors", "complete", "syslog, auth, perf, inventory"},
  };
  handler_.set_register({"org-7", "Acme & Co", "dev-3"}, steps);
  StartAs(501);

  RawConn conn(PathOfSocket());
  conn.Send(R"({"method":"register","params":{"org_id":"acme","pin":"1234"}})" "\n");
  for (const auto& p : steps) {
    SCOPED_TRACE(p.status);
    EXPECT_EQ(conn.ReadLine(), R"({"ok":false,"progress":)" + ToJson(p) + R"(,"done":false})");
  }
  EXPECT_EQ(conn.ReadLine(),
            R"({"ok":true,"data":{"org_id":"org-7","org_name":"Acme \u0026 Co",)"
            R"("device_id":"dev-3"},"done":true})");
  EXPECT_EQ(handler_.calls(), (std::vector<std::string>{"Register acme 1234", "Register done"}));

  // The client hands each progress record on, in order, before the result.
  std::vector<RegisterProgress> seen;
  // Client reads the same stream: it passes each progress line to the callback in order, then
  // returns the final response, whose data decodes to a RegisterResult.
  CallResult r = Client(*layout_).Call("register", RegisterRequest{"acme", "1234"},
                                       [&](const RegisterProgress& p) { seen.push_back(p); });
  ASSERT_TRUE(r.status.ok()) << r.status.error().message();
  EXPECT_EQ(seen, steps);
  RegisterResult result;
  ASSERT_TRUE(r.response.Decode(&result).ok());
  EXPECT_EQ(result, (RegisterResult{"org-7", "Acme & Co", "dev-3"}));
}

#ifdef __linux__
// Waits until the peer has read everything sent on fd.
bool WaitDrained(int fd) {
  // SIOCOUTQ reports the bytes sent on fd that the peer has not yet consumed, so zero means the
  // server has read the whole request. The loop spins with yield until then, and gives false on an
  // ioctl error or once kPatience has passed.
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    int pending = 0;
    if (::ioctl(fd, SIOCOUTQ, &pending) != 0) return false;
    if (pending == 0) return true;
    std::this_thread::yield();
  }
  return false;
}
#endif

// Register and pause run their handler calls under the server lock, and status does not. With
// register held inside the handler, status must still be answered, and pause must stay blocked
// until register finishes. The calls then run one after another, in the recorded order.
TEST_F(ServerTest, StatusIsAnsweredDuringARegistrationAndPauseWaitsForIt) {
  handler_.set_register({"o", "Org", "d"}, {{0, 4, "Reached Harlox", "in_progress", ""}});
  handler_.HoldRegister();
  StartAs(0);

  RawConn reg(PathOfSocket());
  reg.Send(R"({"method":"register","params":{"org_id":"acme","pin":"1234"}})" "\n");
  ASSERT_TRUE(handler_.WaitRegistering());

  RawConn status(PathOfSocket());
  EXPECT_EQ(status.Exchange(R"({"method":"status"})").rfind(R"({"ok":true,"data":)", 0), 0u);

  RawConn pause(PathOfSocket());
  pause.Send(R"({"method":"pause","params":{"paused":true},"admin_token":")" + Token() +
             R"("})" "\n");
#ifdef __linux__
  // Without this wait, the pause request might still sit unread in the socket, and the checks
  // below would pass without the server ever having tried to run it.
  ASSERT_TRUE(WaitDrained(pause.fd()));
#endif
  // More round trips give a pause that did not wait every chance to show.
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(status.Exchange(R"({"method":"nope"})"),
              R"({"ok":false,"error":"unknown method: nope","done":true})");
  }
  // SetPaused is still missing because the pause is waiting for the server lock, which the held
  // registration occupies.
  EXPECT_EQ(handler_.calls(), (std::vector<std::string>{"Register acme 1234", "Status"}));

  handler_.ReleaseRegister();
  EXPECT_EQ(reg.ReadLine().value_or("").rfind(R"({"ok":false,"progress":)", 0), 0u);
  EXPECT_EQ(reg.ReadLine(),
            R"({"ok":true,"data":{"org_id":"o","org_name":"Org","device_id":"d"},"done":true})");
  // The pause is answered only after the registration's result. The fake handler also reports that
  // no two of its calls overlapped.
  EXPECT_EQ(pause.ReadLine(), R"({"ok":true,"done":true})");
  EXPECT_FALSE(handler_.overlapped());
  EXPECT_EQ(handler_.calls(), (std::vector<std::string>{"Register acme 1234", "Status",
                                                        "Register done", "SetPaused true"}));
}

// After the stop, the socket path is gone and a new connection fails. A connection accepted before
// the stop is still served until the server is destroyed.
TEST_F(ServerTest, StopClosesTheListenerAndRemovesTheSocket) {
  StartAs(501);
  std::string path = PathOfSocket();
  RawConn early(path);
  ASSERT_TRUE(early.connected());
  EXPECT_EQ(early.Exchange(R"({"method":"nope"})"),
            R"({"ok":false,"error":"unknown method: nope","done":true})");

  stop_.request_stop();
  ASSERT_TRUE(server_->WaitListenerClosed(kPatience));
  EXPECT_FALSE(Exists(path));
  RawConn late(path);
  EXPECT_FALSE(late.connected());

  // A connection accepted before the stop is still served.
  EXPECT_EQ(early.Exchange(R"({"method":"about"})").rfind(R"({"ok":true,"data":)", 0), 0u);
  // The token file stays for the next start.
  EXPECT_TRUE(Exists(layout_->AdminTokenPath()));
  // Tearing down wakes the idle connection and joins everything.
  server_.reset();
  // The destructor closes the idle connection, so the client sees the end of the stream and no
  // answer.
  EXPECT_EQ(early.ReadLine(), std::nullopt);
}

// Start is given a token that has already been stopped, so the listener is closed and the socket
// removed right after starting, with no further request.
TEST_F(ServerTest, AStopRequestedBeforeStartEndsServingAtOnce) {
  stop_.request_stop();
  StartAs(501);
  ASSERT_TRUE(server_->WaitListenerClosed(kPatience));
  EXPECT_FALSE(Exists(PathOfSocket()));
}

// The handler call is still held when the server is destroyed. The test ends only because the stop
// reaches that call and the destructor can then join its thread; afterwards the per-user socket
// file is gone.
TEST_F(ServerTest, DestroyingTheServerEndsAHeldRegistration) {
  handler_.HoldRegister();
  StartAs(501);
  RawConn reg(PathOfSocket());
  reg.Send(R"({"method":"register","params":{"org_id":"acme","pin":"1234"}})" "\n");
  ASSERT_TRUE(handler_.WaitRegistering());
  server_.reset();  // asks the handler call to stop and joins its thread
  EXPECT_FALSE(Exists(layout_->LegacySocketPath()));
}

TEST_F(ServerTest, AConnectionWhoseTaskCannotStartIsClosedAndServingGoesOn) {
  std::atomic<int> spawned{0};
  ServerOptions options;
  options.spawn = [&](std::function<void(std::stop_token)> body) {
    // fetch_add returns the previous count, so only the first connection's spawn throws; every
    // later one starts a plain jthread.
    if (spawned.fetch_add(1) == 0) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                              "no thread");
    }
    return std::jthread(std::move(body));
  };
  StartAs(501, std::move(options));

  // The refused client sees its connection end without an answer; how it
  // sees that depends on whether its request was still unread at the close.
  CallResult first = Client(*layout_).Call("status");
  ASSERT_FALSE(first.status.ok());
  EXPECT_THAT(first.status.error().message(),
              ::testing::AnyOf("connection closed without a response",
                               "read: connection reset by peer",
                               "sending request: write: broken pipe"));
  EXPECT_EQ(first.response, Response{});

  CallResult second = Client(*layout_).Call("status");
  EXPECT_TRUE(second.status.ok()) << second.status.error().message();
  EXPECT_TRUE(second.response.ok);
  // Two spawns show that the failed connection cost a single attempt and that the next connection
  // got a thread of its own.
  EXPECT_EQ(spawned.load(), 2);
}

// Sixteen threads each make five calls, each over a new connection, alternating about and status,
// so 80 answers are expected. Each thread holds one connection at a time, so the test's side never
// has more than 16 open, the default per-user bound.
TEST_F(ServerTest, ManyClientsAtOnce) {
  StartAs(501);
  constexpr int kClients = 16;
  std::atomic<int> answered{0};
  {
    // The jthreads join when the vector leaves scope at the end of the block, so answered is final
    // when it is checked.
    std::vector<std::jthread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&] {
        for (int j = 0; j < 5; ++j) {
          CallResult r = Client(*layout_).Call(j % 2 ? "status" : "about");
          if (r.status.ok() && r.response.ok) answered.fetch_add(1);
        }
      });
    }
  }
  EXPECT_EQ(answered.load(), kClients * 5);
}

// ---------------------------------------------------------------------------
// Hostile neighbours: clients that hold connections, send half a line or
// never read; a daemon short of descriptors; a disk that fills while the
// token is written. Some run the server or the clients in a child process,
// for a lowered limit or another user.

// A forked child running body(report, control): it reports numbers through
// `report` and ends when body returns; the parent sends it a byte through
// `control` to let it go on (Go) and to let it finish (Finish). (Its end of
// stream is no signal: later children hold copies of the parent's end.)
class ForkedChild {
 public:
  using Body = std::function<int(int report, int control)>;

  // Both socketpairs are close-on-exec. If either cannot be made, or fork fails, pid_ is -1 and
  // started() is false. The child keeps only its own ends and leaves through _exit with body's
  // result, which skips the atexit handlers and static destructors inherited from the test
  // process.
  explicit ForkedChild(const Body& body) {
    int rep[2], ctl[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, rep) != 0) return;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ctl) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(rep[0]);
      ::close(ctl[1]);
      ::_exit(body(rep[1], ctl[0]));
    }
    ::close(rep[1]);
    ::close(ctl[0]);
    report_ = sys::Fd(rep[0]);
    control_ = sys::Fd(ctl[1]);
  }
  ~ForkedChild() {
    // A child not reaped through Finish is killed and waited for, so that no child outlives its
    // test or stays a zombie.
    if (pid_ > 0 && !reaped_) {
      control_.Close();
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ForkedChild(const ForkedChild&) = delete;
  ForkedChild& operator=(const ForkedChild&) = delete;

  bool started() const { return pid_ > 0; }
  // Lets a child that waits in AwaitGo go on.
  void Go() { (void)sys::SendAll(control_.get(), "g"); }

  // The next number the child reported; nullopt when it ended first or
  // took longer than the patience.
  std::optional<int> Read() {
    // RecvSome may return only part of the four bytes, so the loop runs until the whole int has
    // arrived, under one deadline for all of it. An error, the end of the stream or the deadline
    // gives nullopt.
    int v = 0;
    size_t got = 0;
    const auto deadline = sys::DeadlineAfter(kPatience);
    while (got < sizeof v) {
      auto n = sys::RecvSome(report_.get(),
                             std::span<char>(reinterpret_cast<char*>(&v) + got, sizeof v - got), deadline);
      if (!n.ok() || *n == 0) return std::nullopt;
      got += *n;
    }
    return v;
  }

  // Tells the child to finish and returns its exit status (-1 when it did
  // not exit normally).
  int Finish() {
    (void)sys::SendAll(control_.get(), "f");
    // Any byte ends AwaitGo as well as AwaitParent, so a child still waiting for Go would take
    // this "f" as its go. waitpid then blocks until the child exits, and death by a signal gives
    // -1.
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  sys::Fd report_;
  sys::Fd control_;
};

// The int goes out as its raw bytes in host order. Parent and child run on the same machine, so
// Read rebuilds it unchanged. A failed send is ignored and shows up as a missing number in Read.
void Report(int fd, int v) { (void)sys::SendAll(fd, std::string_view(reinterpret_cast<char*>(&v), sizeof v)); }

// Children are forked before the server starts its threads, and wait for
// their turn here: false when the parent is gone instead.
bool AwaitGo(int control) {
  // read gives 0 at the end of the stream and -1 on error; only a byte from Go or Finish counts as
  // the go.
  char c;
  return ::read(control, &c, 1) == 1;
}

// Blocks until the parent lets the child finish.
void AwaitParent(int control) {
  // The "!" lets the result be discarded even where read is declared warn_unused_result, which a
  // plain (void) cast does not silence in GCC. The end of the stream also returns.
  char c;
  (void)!::read(control, &c, 1);
}

// The group ids are set first, because once the user ids leave root the process may no longer
// change its groups. Setting the real, effective and saved ids means the child cannot return to
// root. The uid doubles as the gid.
bool BecomeUser(uid_t uid) { return ::setresgid(uid, uid, uid) == 0 && ::setresuid(uid, uid, uid) == 0; }

// A child that connects `count` times to path as uid and keeps the
// connections idle; it reports how many of them the server has closed once
// at least `expect_closed` are (or the patience is over), then holds the
// rest until the parent is done.
ForkedChild::Body HoldConnections(uid_t uid, std::string path, int count, int expect_closed) {
  // Exit status 3 means the ids could not be changed, 5 that the parent went away before Go, and 4
  // that a connection failed. The peek returns 0 only at the end of the stream, that is, once the
  // server has closed that connection; an open, idle one gives -1 with EAGAIN. The count is
  // reported even when the wait runs out, so the parent sees the true number: with 200 connections
  // and a bound of 16, that is 184.
  return [=](int report, int control) {
    if (!BecomeUser(uid)) return 3;
    if (!AwaitGo(control)) return 5;
    std::vector<sys::Fd> conns;
    for (int i = 0; i < count; ++i) {
      auto fd = sys::DialUnix(path, std::chrono::seconds(2));
      if (!fd.ok()) return 4;
      conns.push_back(std::move(fd).value());
    }
    auto closed = [&] {
      int n = 0;
      for (const sys::Fd& c : conns) {
        char b;
        if (::recv(c.get(), &b, 1, MSG_PEEK | MSG_DONTWAIT) == 0) ++n;
      }
      return n;
    };
    (void)WaitUntil([&] { return closed() >= expect_closed; });
    Report(report, closed());
    AwaitParent(control);
    return 0;
  };
}

// A child that asks for the status as uid: exit status 0 when answered.
ForkedChild::Body StatusAs(uid_t uid, config::Layout layout) {
  // Exit status 0 needs both the call and the server's answer to succeed; 1 covers either failing,
  // and 3 and 5 mean the same as in HoldConnections.
  return [=](int, int control) {
    if (!BecomeUser(uid)) return 3;
    if (!AwaitGo(control)) return 5;
    CallResult r = Client(layout).Call("status");
    return r.status.ok() && r.response.ok ? 0 : 1;
  };
}

// Two uids other than root, so their connections count in the bounds. setresuid and setresgid set
// them directly, and no account is needed for either.
constexpr uid_t kNobody = 65534;
constexpr uid_t kOtherUser = 65533;

class HostileTest : public ServerTest {
 protected:
  void SetUp() override {
    // Taking another user's ids needs root; GTEST_SKIP in SetUp skips the whole test.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to connect as other users";
    // Other users must reach the socket inside the temporary root.
    ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
  }
};

TEST_F(HostileTest, ConnectionsAreBoundedPerUserWhileOthersAreServed) {
  FakeHost host = HostOf(0, root_.Join("h"));
  config::Layout layout(host, root_.path());
  // Both children are forked before StartAs, so no server thread exists at fork time. The local
  // layout is built from the same host and root that StartAs will use, so it names the same socket
  // path.
  ForkedChild holder(HoldConnections(kNobody, layout.SocketPath(), 200, 184));
  ForkedChild other(StatusAs(kOtherUser, layout));
  ASSERT_TRUE(holder.started() && other.started());
  StartAs(0);

  // 200 idle connections of one user: 16 are kept, the rest closed at once.
  holder.Go();
  EXPECT_EQ(holder.Read(), 184);
  EXPECT_TRUE(WaitUntil([&] { return server_->connections() == 16; }));

  // Another user, and root, are served at once.
  other.Go();
  EXPECT_EQ(other.Finish(), 0);
  RawConn root(PathOfSocket());
  EXPECT_EQ(root.Exchange(R"({"method":"about"})").rfind(R"({"ok":true,"data":)", 0), 0u);
  EXPECT_EQ(holder.Finish(), 0);
}

// With max_per_user 3 and max_total 4, the first user's five connections keep 3 and lose 2. The
// second user's five find 3 of the 4 places taken, so 1 is kept and 4 are closed. Six root
// connections are served on top of these, making 10. When the first child ends, its 3 connections
// go and 7 remain, only 1 of them counted, so a new connection of the first user fits both bounds
// again.
TEST_F(HostileTest, AllUsersTogetherAreBoundedButRootIsAlwaysServed) {
  FakeHost host = HostOf(0, root_.Join("h"));
  config::Layout layout(host, root_.path());
  ForkedChild first(HoldConnections(kNobody, layout.SocketPath(), 5, 2));
  ForkedChild second(HoldConnections(kOtherUser, layout.SocketPath(), 5, 4));
  ForkedChild third(StatusAs(kNobody, layout));
  ServerOptions options;
  options.max_per_user = 3;
  options.max_total = 4;
  StartAs(0, std::move(options));
  first.Go();
  EXPECT_EQ(first.Read(), 2);  // its own bound: 3 kept
  second.Go();
  EXPECT_EQ(second.Read(), 4);  // the bound of all: 1 more kept
  EXPECT_TRUE(WaitUntil([&] { return server_->connections() == 4; }));

  std::vector<std::unique_ptr<RawConn>> roots;
  for (int i = 0; i < 6; ++i) {
    roots.push_back(std::make_unique<RawConn>(PathOfSocket()));
    EXPECT_EQ(roots.back()->Exchange(R"({"method":"nope"})"),
              R"({"ok":false,"error":"unknown method: nope","done":true})");
  }
  EXPECT_EQ(server_->connections(), 10u);

  // A connection that ends frees its place in the bounds.
  EXPECT_EQ(first.Finish(), 0);
  EXPECT_TRUE(WaitUntil([&] { return server_->connections() == 7; }));
  third.Go();
  EXPECT_EQ(third.Finish(), 0);
  EXPECT_EQ(second.Finish(), 0);
}

int CountOpenDescriptors() {
  int n = 0;
  // Counts the entries of /proc/self/fd, which on Linux lists this process's open descriptors.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

TEST_F(ServerTest, TheAcceptLoopOutlivesRunningOutOfDescriptors) {
  // The daemon runs in a child whose descriptor limit leaves room for six
  // connections; its standard error comes back through a socket.
  int err_pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, err_pair), 0);
  sys::Fd err_read(err_pair[0]);
  FakeHost host = HostOf(0, root_.Join("h"));
  config::Layout layout(host, root_.path());
  // The server starts under the normal limit, and only then is the limit lowered to the open
  // descriptors plus six, so the twenty flooding connections run it out during accept. The child's
  // standard error is a socket, and the parent reads the server's message from its other end.
  ForkedChild daemon([&](int report, int control) {
    ::dup2(err_pair[1], 2);
    // All of this runs in the child. The handler, server and stop source are destroyed when the
    // body returns, before _exit, and the server's destructor stops it.
    FakeHandler handler;
    Server server(handler, layout);
    std::stop_source stop;
    if (!server.Start(stop.get_token()).ok()) return 2;
    const rlim_t limit = static_cast<rlim_t>(CountOpenDescriptors() + 6);
    rlimit rl{limit, limit};
    if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) return 3;
    Report(report, 1);
    AwaitParent(control);
    return 0;
  });
  ::close(err_pair[1]);
  // The child reports 1 only after Start and the new limit are both in place, so the flood meets
  // the lowered limit.
  ASSERT_EQ(daemon.Read(), 1);

  {
    std::vector<std::unique_ptr<RawConn>> flood;
    for (int i = 0; i < 20; ++i) flood.push_back(std::make_unique<RawConn>(layout.SocketPath()));
    // The daemon says it ran out, and keeps going.
    std::string err;
    LineReader reader(err_read.get());
    auto line = reader.Next(sys::DeadlineAfter(kPatience));
    ASSERT_TRUE(line.ok() && line->has_value());
    // The daemon's first line names the accept failure with EMFILE and says it will try again.
    EXPECT_EQ(**line, "qovi: control socket: accept: too many open files (accepting again shortly)");
  }
  // Every flooding connection is closed: status, pause with the token and
  // about are answered again.
  std::string token = ReadWhole(layout.AdminTokenPath());
  ASSERT_EQ(token.size(), 64u);
  // The flood's connections were closed at the end of the block, which frees descriptors again, so
  // a new connection gets every method answered.
  RawConn conn(layout.SocketPath());
  EXPECT_EQ(conn.Exchange(R"({"method":"status"})").rfind(R"({"ok":true,"data":)", 0), 0u);
  EXPECT_EQ(conn.Exchange(R"({"method":"pause","params":{"paused":true},"admin_token":")" + token +
                          R"("})"),
            R"({"ok":true,"done":true})");
  EXPECT_EQ(conn.Exchange(R"({"method":"about"})").rfind(R"({"ok":true,"data":)", 0), 0u);
  EXPECT_EQ(daemon.Finish(), 0);
}

// The read timeout counts from when the connection is ready for a request. A first request sent at
// once is therefore answered, and the half line sent afterwards is dropped after 100 ms.
TEST_F(ServerTest, AHalfLineIsClosedAfterTheReadTimeOut) {
  ServerOptions options;
  options.read_timeout = std::chrono::milliseconds(100);
  StartAs(501, std::move(options));
  RawConn conn(PathOfSocket());
  // A request in time is answered; then the connection idles, and half a
  // line never completes: the server hangs up unanswered.
  EXPECT_EQ(conn.Exchange(R"({"method":"nope"})"),
            R"({"ok":false,"error":"unknown method: nope","done":true})");
  conn.Send(R"({"method":"sta)");
  LineReader reader(conn.fd());
  // An ok result holding nullopt is the end of the stream with no line, which means the server
  // hung up without answering.
  auto end = reader.Next();
  ASSERT_TRUE(end.ok()) << end.error().message();
  EXPECT_EQ(*end, std::nullopt);
  EXPECT_TRUE(WaitUntil([&] { return server_->connections() == 0; }));
}

// Eight progress lines, together several times what a socket's send buffer
// holds for a client that does not read (and no larger, so that building
// and writing them stays quick under a sanitizer).
std::vector<RegisterProgress> BulkyProgress() {
  // detail is half the reported send buffer, but at least 64 KiB. With a buffer of 200000 bytes,
  // each line carries 100000 'd's and the eight lines hold about 800000 bytes, four times the
  // buffer. The steps pair up as 0,0,1,1,2,2,3,3, each "pending" then "in_progress".
  int sndbuf = 0;
  socklen_t len = sizeof sndbuf;
  sys::Fd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(::getsockopt(probe.get(), SOL_SOCKET, SO_SNDBUF, &sndbuf, &len), 0);
  const size_t detail = std::max<size_t>(static_cast<size_t>(sndbuf) / 2, 64 << 10);
  std::vector<RegisterProgress> steps;
  for (int i = 0; i < 8; ++i) {
    steps.push_back({i / 2, 4, "Step", i % 2 ? "in_progress" : "pending", std::string(detail, 'd')});
  }
  return steps;
}

TEST_F(ServerTest, AClientThatDoesNotReadHoldsUpNoOtherClient) {
  handler_.set_register({"o", "Org", "d"}, BulkyProgress());
  ServerOptions options;
  options.write_timeout = std::chrono::minutes(10);  // only the server lock could hold up the pause
  StartAs(0, std::move(options));

  // The handler finishes the whole registration while most of its output is still waiting for the
  // slow client. The pause is answered only if nothing is written to a peer while the server lock
  // is held.
  RawConn slow(PathOfSocket());
  slow.Send(R"({"method":"register","params":{"org_id":"acme","pin":"1234"}})" "\n");
  ASSERT_TRUE(handler_.WaitRegisterDone());
  RawConn pause(PathOfSocket());
  EXPECT_EQ(pause.Exchange(R"({"method":"pause","params":{"paused":true},"admin_token":")" + Token() +
                           R"("})"),
            R"({"ok":true,"done":true})");

  // The slow client still gets everything, in order, once it reads.
  for (const RegisterProgress& p : BulkyProgress()) {
    auto line = slow.ReadLine();
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(*line, R"({"ok":false,"progress":)" + ToJson(p) + R"(,"done":false})");
  }
  EXPECT_EQ(slow.ReadLine(),
            R"({"ok":true,"data":{"org_id":"o","org_name":"Org","device_id":"d"},"done":true})");
}

// With a 100 ms write timeout, a client that takes none of the bulky output is disconnected while
// the server is still writing, and its connection is no longer counted.
TEST_F(ServerTest, AClientThatDoesNotTakeItsAnswerInTimeIsDisconnected) {
  handler_.set_register({"o", "Org", "d"}, BulkyProgress());
  ServerOptions options;
  options.write_timeout = std::chrono::milliseconds(100);
  StartAs(501, std::move(options));
  RawConn slow(PathOfSocket());
  slow.Send(R"({"method":"register","params":{"org_id":"acme","pin":"1234"}})" "\n");
  ASSERT_TRUE(handler_.WaitRegisterDone());
  EXPECT_TRUE(WaitUntil([&] { return server_->connections() == 0; }));
  // What it reads now ends before the final answer.
  std::optional<std::string> last;
  while (auto line = slow.ReadLine()) last = line;
  EXPECT_NE(last.value_or(""),
            R"({"ok":true,"data":{"org_id":"o","org_name":"Org","device_id":"d"},"done":true})");
  // The server goes on serving.
  RawConn next(PathOfSocket());
  EXPECT_EQ(next.Exchange(R"({"method":"nope"})"),
            R"({"ok":false,"error":"unknown method: nope","done":true})");
}

TEST_F(ServerTest, AFailedPollLeavesTheListenerAndSocketToTheShutdown) {
  std::atomic<bool> fail{true};
  ServerOptions options;
  // The injected poll fails once with EBADF. The failure does not close the listener: the socket
  // file stays until the stop, as WaitListenerClosed with a zero timeout returning false at once
  // shows.
  options.poll = [&](pollfd* fds, nfds_t n, int ms) {
    if (fail.exchange(false)) {
      errno = EBADF;
      return -1;
    }
    return ::poll(fds, n, ms);
  };
  StartAs(501, std::move(options));
  EXPECT_FALSE(server_->WaitListenerClosed(std::chrono::milliseconds(0)));
  EXPECT_TRUE(Exists(PathOfSocket()));
  stop_.request_stop();
  ASSERT_TRUE(server_->WaitListenerClosed(kPatience));
  EXPECT_FALSE(Exists(PathOfSocket()));
}

TEST_F(ServerTest, ATokenThatCannotBeWrittenWholeLeavesNoTokenFile) {
  // A disk that fills after ten bytes, in a child: writing past the size
  // limit fails as it does on a full disk.
  FakeHost host = HostOf(0, root_.Join("h"));
  config::Layout layout(host, root_.path());
  ASSERT_TRUE(layout.PrepareSystemDir().ok());
  { std::ofstream(layout.AdminTokenPath()) << "the token of the last run"; }
  ForkedChild daemon([&](int report, int) {
    ::signal(SIGXFSZ, SIG_IGN);
    // A 10-byte file-size limit is smaller than the 64-character token, so writing the temporary
    // file fails. SIGXFSZ is ignored so that the write returns EFBIG instead of killing the child.
    // After the failure, neither the old token file nor the temporary file is left.
    rlimit rl{10, 10};
    if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) return 3;
    FakeHandler handler;
    Server server(handler, layout);
    // A default stop_token can never be stopped; this server is only started and then destroyed.
    Status st = server.Start(std::stop_token());
    Report(report, st.ok() ? 0 : 1);
    std::string msg = st.ok() ? "" : st.error().message();
    // The comparison's bool goes back as the int 0 or 1, so the parent expects 1 twice: once for
    // the failure and once for this exact message.
    Report(report, msg == "writing admin token: write " + layout.AdminTokenPath() + ".tmp: file too large");
    return 0;
  });
  EXPECT_EQ(daemon.Read(), 1);
  EXPECT_EQ(daemon.Read(), 1);
  EXPECT_EQ(daemon.Finish(), 0);
  EXPECT_FALSE(Exists(layout.AdminTokenPath()));
  EXPECT_FALSE(Exists(layout.AdminTokenPath() + ".tmp"));
}

// The fixture builds no server. Each block below makes its own host directory, so the failures do
// not share files.
class ServerStartTest : public ::testing::Test {
 protected:
  ShortTempDir root_;
  FakeHandler handler_;
};

TEST_F(ServerStartTest, FailuresNameTheirStep) {
  {
    SCOPED_TRACE("random source");
    FakeHost host = HostOf(501, root_.Join("h1"));
    ServerOptions options;
    // A failure of the random source is wrapped with the step's prefix and nothing else.
    options.random = [](std::span<uint8_t>) -> Status { return Error("entropy exhausted"); };
    Server server(handler_, config::Layout(host, root_.path()), std::move(options));
    Status st = server.Start(std::stop_token());
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "generating admin token: entropy exhausted");
  }
  {
    SCOPED_TRACE("per-user directory");
    { std::ofstream(root_.Join("h2")) << "a file, not a home"; }
    FakeHost host = HostOf(501, root_.Join("h2"));
    config::Layout layout(host, root_.path());
    Server server(handler_, layout);
    Status st = server.Start(std::stop_token());
    ASSERT_FALSE(st.ok());
    const std::string& msg = st.error().message();
    EXPECT_EQ(msg.rfind("creating " + layout.UserDir() + ": ", 0), 0u) << msg;
    EXPECT_NE(msg.find("not a directory"), std::string::npos) << msg;
  }
  {
    SCOPED_TRACE("token file");
    FakeHost host = HostOf(501, root_.Join("h3"));
    config::Layout layout(host, root_.path());
    // A directory stands where the token file goes, so renaming the finished temporary file over
    // it fails with EISDIR, and the message names both paths.
    ASSERT_TRUE(sys::MkdirAll(layout.AdminTokenPath() + "/occupied", 0700).ok());
    Server server(handler_, layout);
    Status st = server.Start(std::stop_token());
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "writing admin token: rename " + layout.AdminTokenPath() + ".tmp " +
                                        layout.AdminTokenPath() + ": is a directory");
  }
  {
    SCOPED_TRACE("socket path too long");
    // A home name of 100 characters makes the socket path longer than a sockaddr_un can hold, so
    // bind fails with EINVAL.
    FakeHost host = HostOf(501, root_.Join(std::string(100, 'h')));
    config::Layout layout(host, root_.path());
    Server server(handler_, layout);
    Status st = server.Start(std::stop_token());
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(),
              "listening on " + layout.LegacySocketPath() + ": bind: invalid argument");
  }
}

}  // namespace
}  // namespace qovi::ipc
