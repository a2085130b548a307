#include "base/unique_fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <utility>

namespace halvex::base {
namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, EachDescriptorIsClosedOnceByItsLastOwner) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const int read_end = ends[0];
  const int write_end = ends[1];
  {
    UniqueFd first(read_end);
    UniqueFd second(write_end);
    UniqueFd moved(std::move(first));
    EXPECT_FALSE(first.valid());
    EXPECT_EQ(moved.get(), read_end);

    // Taking another descriptor closes the one held before.
    moved = std::move(second);
    EXPECT_FALSE(is_open(read_end));
    EXPECT_EQ(moved.get(), write_end);

    // A released descriptor stays open after its owner goes.
    const int handed = moved.release();
    EXPECT_FALSE(moved.valid());
    EXPECT_EQ(handed, write_end);
  }
  EXPECT_TRUE(is_open(write_end));
  UniqueFd last(write_end);
  last.reset();
  EXPECT_FALSE(is_open(write_end));
  EXPECT_EQ(last.get(), -1);
}

}  // namespace
}  // namespace halvex::base
