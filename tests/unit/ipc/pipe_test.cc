// The socket transport: exclusive creation, access, closing.
#include "platform/pipe.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "support/sync.h"
#include "unit/ipc/as_nobody.h"
#include "unit/ipc/raw_socket.h"
#include "unit/ipc/temp_dir.h"

using namespace orv;
using namespace std::chrono_literals;

namespace {

TEST(Pipe, CreatesFolderAndRestrictsTheSocket) {
  test::TempDir dir;
  // Neither "run" nor "run/orvanta" exists yet, so ListenPipe has to create both levels.
  std::string path = dir / "run/orvanta/control.sock";
  auto l = platform::ListenPipe(path);
  ASSERT_TRUE(l.ok()) << l.error().message();
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  // Counts the folder's entries; the socket must be the only one.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "run/orvanta"),
                          std::filesystem::directory_iterator()), 1)
      << "no staging name left behind";
}

TEST(Pipe, CreationIsExclusiveAndReplacesStaleSockets) {
  test::TempDir dir;
  std::string path = dir / "control.sock";
  auto first = platform::ListenPipe(path);
  ASSERT_TRUE(first.ok());
  auto second = platform::ListenPipe(path);
  ASSERT_FALSE(second.ok()) << "a live server holds the path";
  EXPECT_EQ(second.error().code(), EADDRINUSE);

  // A leftover socket file nobody listens on is replaced.
  (*first).reset();
  // bindUnix returns -2 when the path is taken, so -1 proves two things: the destroyed listener
  // removed its file, and a dead socket file now lies there.
  ASSERT_EQ(test::bindUnix(path, -1), -1);
  auto third = platform::ListenPipe(path);
  ASSERT_TRUE(third.ok()) << third.error().message();
  EXPECT_TRUE(platform::DialPipe(path).ok());
}

TEST(Pipe, CloseEndsPendingAcceptAndRemovesThePath) {
  test::TempDir dir;
  std::string path = dir / "control.sock";
  auto l = platform::ListenPipe(path);
  ASSERT_TRUE(l.ok());
  // Written by the thread and read only after the join, so it needs no lock; `acceptor` is polled
  // while the thread runs and is therefore atomic.
  Error acceptErr;
  std::atomic<pid_t> acceptor{0};
  std::thread t([&] {
    acceptor = test::ThreadId();
    acceptErr = (*l)->Accept().error();
  });
  // Close only once the Accept is pending, so it is a pending one that ends.
  bool pending = test::Eventually([&] { return acceptor != 0; }) && test::WaitUntilBlocked(acceptor);
  (*l)->Close();
  // Joined before any check, because destroying a joinable std::thread ends the process.
  t.join();
  EXPECT_TRUE(pending) << "the Accept never blocked";
  EXPECT_TRUE(acceptErr.Is(platform::ErrListenerClosed)) << acceptErr.message();
  EXPECT_TRUE((*l)->Accept().error().Is(platform::ErrListenerClosed));
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(platform::DialPipe(path).error().Is(platform::ErrPipeNotFound));
}

TEST(Pipe, PeersOutsideTheGroupAreClosedUnread) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  test::TempDir dir;
  // mkdtemp makes the folder 0700, which would stop nobody at the folder, before the socket is
  // reached.
  std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
  std::string path = dir / "control.sock";
  auto l = platform::ListenPipe(path);
  ASSERT_TRUE(l.ok());
  // Open the file itself, so the peer check is what stops the stranger.
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  // Accept must pass over a refused peer by itself: an error would end this loop, and the group
  // member below would get no answer.
  std::thread server([&] {
    for (;;) {
      auto c = (*l)->Accept();
      if (!c) return;
      (void)(*c)->Write("y");
    }
  });
  // Access goes to the group "orvanta" where the machine has one, otherwise to the group of this
  // process.
  gid_t allowed = ::getegid();
  if (group* g = ::getgrnam("orvanta")) allowed = g->gr_gid;

  EXPECT_EQ(test::connectAsNobody(path, {}), 3) << "a stranger is closed before any answer";
  EXPECT_EQ(test::connectAsNobody(path, {allowed}), 0) << "a member of the group is served";
  (*l)->Close();
  server.join();
}

}  // namespace
