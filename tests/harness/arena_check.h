// Test fixture: the arena holds nothing a test allocated once it ends.
#pragma once
#include <gtest/gtest.h>

#include <cstddef>

#include "core/alloc.h"

namespace tessary::test {

class ArenaTest : public ::testing::Test {
 protected:
  void SetUp() override { free_before_ = heap_free_total(); }
  void TearDown() override {
    EXPECT_EQ(heap_free_total(), free_before_) << "the test left memory allocated in the arena";
  }

 private:
  std::size_t free_before_ = 0;
};

}  // namespace tessary::test
