#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/fs/descriptor_table.hpp"
#include "support/temp_dir.hpp"

namespace host::fs {
namespace {

TEST(DescriptorTable, AThreadsOwnTableKeepsWhatItIsGivenAndHoldsNothingElseOpen) {
  test::TempDir dir;
  test::write_all(dir / "kept", "kept");
  const int kept = ::open((dir / "kept").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(kept, 0);
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);

  std::promise<void> owned, closed;
  std::promise<int> opened;
  std::jthread worker([&] {
    EXPECT_TRUE(own_descriptor_table({kept, -1}));
    owned.set_value();
    char c = 0;
    EXPECT_EQ(::pread(kept, &c, 1, 0), 1);
    EXPECT_EQ(c, 'k');
    EXPECT_EQ(::fcntl(pipe_fds[1], F_GETFD), -1);  // its copy is gone
    opened.set_value(::open((dir / "kept").c_str(), O_RDONLY | O_CLOEXEC));
    closed.get_future().wait();
  });
  owned.get_future().wait();

  // The writing end closed here is closed for good while the worker still runs: the reader
  // sees the end at once.
  ::close(pipe_fds[1]);
  pollfd p{pipe_fds[0], POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  char c;
  EXPECT_EQ(::read(pipe_fds[0], &c, 1), 0);

  // What the worker opened is not in this thread's table.
  const int theirs = opened.get_future().get();
  ASSERT_GE(theirs, 0);
  struct stat mine_st {}, kept_st {};
  ASSERT_EQ(::fstat(kept, &kept_st), 0);
  EXPECT_TRUE(::fstat(theirs, &mine_st) != 0 || mine_st.st_ino != kept_st.st_ino);
  closed.set_value();
  worker.join();
  EXPECT_EQ(::fcntl(kept, F_GETFD), FD_CLOEXEC);  // still open here
  ::close(kept);
  ::close(pipe_fds[0]);
}

}  // namespace
}  // namespace host::fs
