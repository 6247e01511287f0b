#include <gtest/gtest.h>
TEST(Session, Placeholder) {}
