#include <gtest/gtest.h>
TEST(ZelkodriverBuild, Links) {}
