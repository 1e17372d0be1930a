#include <gtest/gtest.h>
TEST(VirtportBuild, Links) {}
