#include <gtest/gtest.h>
#include "bolt/packstream.h"
TEST(PackStream, Smoke) { EXPECT_TRUE(true); }
