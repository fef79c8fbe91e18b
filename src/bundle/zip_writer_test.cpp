/*
 * Checks the order of calls the writer enforces: no Write or EndFile without an open entry, no
 * second entry while one is open, and repeated Close. The test closes and removes the file itself,
 * since the writer leaves the descriptor open.
 */
#include "bundle/zip_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace wd::bundle {
namespace {

TEST(ZipWriter, MisuseIsRefused) {
  char path[] = "/tmp/zipwriter-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  auto zw = ZipWriter::Open(fd);
  ASSERT_TRUE(zw);
  const std::uint8_t byte = 1;
  EXPECT_FALSE((*zw)->Write(std::span(&byte, 1)));  // no open entry
  EXPECT_FALSE((*zw)->EndFile());
  struct stat st {};
  st.st_mode = S_IFREG | 0600;
  ASSERT_TRUE((*zw)->BeginFile("f", st));
  EXPECT_FALSE((*zw)->AddFolder("d/"));  // one entry at a time
  EXPECT_TRUE((*zw)->EndFile());
  EXPECT_TRUE((*zw)->Close());
  EXPECT_TRUE((*zw)->Close());
  ::close(fd);
  ::unlink(path);
}

}  // namespace
}  // namespace wd::bundle
