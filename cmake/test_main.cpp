// The main of every GoogleTest executable. It runs the tests as GoogleTest's own main does, but a
// run in which a test skipped (GTEST_SKIP: no root, no namespaces, no such CPU feature) and none
// failed ends with status 77, which CTest reports as skipped (SKIP_RETURN_CODE in wd_test)
// instead of passed. A failure still fails the run, whatever else skipped.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  ::testing::InitGoogleMock(&argc, argv);
  const int status = RUN_ALL_TESTS();
  if (status == 0 && ::testing::UnitTest::GetInstance()->skipped_test_count() > 0) return 77;
  return status;
}
