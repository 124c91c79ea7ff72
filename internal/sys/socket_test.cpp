/*
 * Exercises the Unix-domain socket helpers on real descriptors: a listener, a non-blocking accept
 * with nobody waiting, dial, accept, the peer's user on both ends, a round trip and the end of the
 * stream; the exact error texts that keep their errno; deadlines that end reads and writes; and a
 * self-pipe that wakes a poll. Each fixture test gets its own temporary directory and socket path.
 */
#include "internal/sys/socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "internal/testkit/temp_dir.h"

namespace qovi::sys {
namespace {

using namespace std::chrono_literals;

class SocketTest : public ::testing::Test {
 protected:
  testkit::ShortTempDir dir_;
  // Initialised after dir_ because members are built in declaration order, so dir_ must stay
  // declared first.
  std::string path_ = dir_.Join("s.sock");
};

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  // A zero time-out makes poll a check rather than a wait; 1 means the one descriptor reported an
  // event.
  return ::poll(&p, 1, 0) == 1;
}

TEST_F(SocketTest, ListenAcceptDialAndThePeersUser) {
  auto listener = ListenUnix(path_);
  ASSERT_TRUE(listener.ok()) << listener.error().message();
  struct stat st {};
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));

  // Nobody waiting: the non-blocking listener says so at once.
  auto none = AcceptUnix(listener->get());
  ASSERT_FALSE(none.ok());
  // With no pending connection accept fails with EAGAIN, which leaves the listener usable but is
  // no shortage, so no back-off is due.
  EXPECT_TRUE(TransientAcceptError(none.error().sys_errno()));
  EXPECT_FALSE(ResourceShortage(none.error().sys_errno()));

  auto client = DialUnix(path_, 2s);
  ASSERT_TRUE(client.ok()) << client.error().message();
  auto server = AcceptUnix(listener->get());
  ASSERT_TRUE(server.ok()) << server.error().message();
  // This process made both ends, so each side's peer is its own effective user.
  EXPECT_EQ(PeerUid(server->get()), ::geteuid());
  EXPECT_EQ(PeerUid(client->get()), ::geteuid());

  ASSERT_TRUE(SendAll(client->get(), "ping").ok());
  char buf[16];
  auto n = RecvSome(server->get(), buf, DeadlineAfter(5s));
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(std::string(buf, *n), "ping");

  client->Close();
  // The client is closed, so the read returns 0 at once instead of waiting without a deadline.
  n = RecvSome(server->get(), buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0u);
}

TEST_F(SocketTest, FailuresKeepTheirErrno) {
  auto dial = DialUnix(path_, 100ms);
  ASSERT_FALSE(dial.ok());
  // No listener exists yet, so connect finds no socket file and reports ENOENT.
  EXPECT_EQ(dial.error().message(), "dial unix " + path_ + ": no such file or directory");

  auto listener = ListenUnix(path_);
  ASSERT_TRUE(listener.ok());
  auto again = ListenUnix(path_);
  ASSERT_FALSE(again.ok());
  // The first listener's file still exists, so the second bind fails with EADDRINUSE.
  EXPECT_EQ(again.error().message(), "bind: address already in use");

  // The 120-character name alone is longer than a Unix socket address can hold.
  auto too_long = ListenUnix(dir_.path() + "/" + std::string(120, 'x'));
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().message(), "bind: invalid argument");

  for (int err : {EMFILE, ENFILE, ENOBUFS, ENOMEM}) {
    SCOPED_TRACE(err);
    EXPECT_TRUE(TransientAcceptError(err));
    EXPECT_TRUE(ResourceShortage(err));
  }
  // Errors of the listener itself are final, not transient.
  EXPECT_FALSE(TransientAcceptError(EBADF));
  EXPECT_FALSE(TransientAcceptError(EINVAL));
}

TEST_F(SocketTest, ReadsAndWritesEndAtTheirDeadline) {
  int pair[2];
  // A connected pair needs no file; the two Fd objects below own both ends.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  Fd a(pair[0]), b(pair[1]);

  char buf[8];
  // Nothing is ever sent on b, so the read waits its 20ms and then times out.
  auto n = RecvSome(a.get(), buf, DeadlineAfter(20ms));
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().message(), "read: i/o timeout");

  // A peer that reads nothing: the socket's buffers fill and the write
  // gives up at its deadline, however much it was given.
  const std::string big(8 << 20, 'x');
  Status st = SendAll(a.get(), big, DeadlineAfter(50ms));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "write: i/o timeout");
  // The buffers are still full from the timed-out write, so SendNow reports 0 bytes rather than an
  // error.
  auto now = SendNow(a.get(), big);
  ASSERT_TRUE(now.ok());
  EXPECT_EQ(*now, 0u);

  // A peer that is gone: EPIPE, without the signal that would end us.
  b.Close();
  st = SendAll(a.get(), "x", DeadlineAfter(1s));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "write: broken pipe");
}

TEST(WakePipe, WakesAPollAndDrains) {
  auto pipe = WakePipe::Open();
  ASSERT_TRUE(pipe.ok()) << pipe.error().message();
  EXPECT_FALSE(Readable(pipe->read_fd()));
  // More wake-ups than the pipe holds never block.
  for (int i = 0; i < 100000; ++i) pipe->Wake();
  EXPECT_TRUE(Readable(pipe->read_fd()));
  // Drain empties every pending wake-up, so the next poll finds nothing to read.
  pipe->Drain();
  EXPECT_FALSE(Readable(pipe->read_fd()));
  EXPECT_FALSE(WakePipe().valid());
}

}  // namespace
}  // namespace qovi::sys
