// The main of every Google Test suite: the time zone is pinned before any test or thread starts.
#include <gtest/gtest.h>

#include "test_environment.h"

int main(int argc, char** argv) {
  corvane_test::PinTimeZone();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
