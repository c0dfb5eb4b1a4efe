#include "testing/loopback.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

namespace korvalin::fixtures {
namespace {

// Ports handed to one process are never handed to another while it lives,
// and each is one nothing listens on, outside the kernel's ephemeral range.
TEST(FreeLoopbackPortTest, PortsStayWithTheProcessThatTookThem) {
  std::set<int> mine;
  for (int i = 0; i < 20; ++i) {
    const int port = FreeLoopbackPort();
    ASSERT_NE(port, 0);
    EXPECT_LT(port, 32768);
    EXPECT_TRUE(mine.insert(port).second) << "port " << port << " handed out twice";
    EXPECT_EQ(DialLoopback(port), -1) << "something listens on " << port;
  }

  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    for (int i = 0; i < 40; ++i) {
      const int port = FreeLoopbackPort();
      if (::write(pipe_fds[1], &port, sizeof port) != sizeof port) ::_exit(1);
    }
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  int port = 0, seen = 0;
  while (::read(pipe_fds[0], &port, sizeof port) == sizeof port) {
    ++seen;
    EXPECT_NE(port, 0);
    EXPECT_FALSE(mine.contains(port)) << "port " << port << " given to both processes";
  }
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(seen, 40);
}

}  // namespace
}  // namespace korvalin::fixtures
