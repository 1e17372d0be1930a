#include <gtest/gtest.h>

#include "sim/kernel/kernel.h"

TEST(KernelBuild, Links) { sim::kernel::reset(); }
