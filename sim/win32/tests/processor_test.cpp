// The identification instruction answers the simulated machine's processor.
#include <intrin.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "sim/win32/processor.h"

namespace {

std::string brand_from_leaves() {
    int regs[4] = {};
    __cpuid(regs, static_cast<int>(0x80000000u));
    if (static_cast<unsigned>(regs[0]) < 0x80000004u) {
        return "no brand leaves";
    }
    char text[49] = {};
    for (int leaf = 0; leaf < 3; ++leaf) {
        __cpuid(regs, static_cast<int>(0x80000002u) + leaf);
        std::memcpy(text + 16 * leaf, regs, 16);
    }
    return text;
}

class ProcessorBrand : public ::testing::Test {
  protected:
    void TearDown() override { sim::win32::set_processor_brand(sim::win32::kDefaultProcessorBrand); }
};

TEST_F(ProcessorBrand, TheLeavesSpellTheMachinesBrand) {
    EXPECT_EQ(brand_from_leaves(), sim::win32::kDefaultProcessorBrand);
    EXPECT_EQ(std::string(sim::win32::kDefaultProcessorBrand).find("Xeon(R)"), std::string::npos);
    const std::string exact(47, 'x');  // fills the 48 bytes with its zero
    const struct {
        std::string set;
        std::string read;
    } cases[] = {
        {"Intel(R) Xeon(R) Gold 6338 CPU @ 2.00GHz", "Intel(R) Xeon(R) Gold 6338 CPU @ 2.00GHz"},
        {"", ""},
        {"sixteen bytes!!!", "sixteen bytes!!!"},
        {exact, exact},
        {exact + "yz", exact},
    };
    for (const auto& c : cases) {
        sim::win32::set_processor_brand(c.set);
        EXPECT_EQ(brand_from_leaves(), c.read) << c.set;
    }
}

TEST_F(ProcessorBrand, OtherLeavesAnswerZero) {
    for (unsigned leaf : {0u, 1u, 0x80000001u, 0x80000005u}) {
        int regs[4] = {1, 2, 3, 4};
        __cpuid(regs, static_cast<int>(leaf));
        EXPECT_EQ(regs[0] | regs[1] | regs[2] | regs[3], 0) << std::hex << leaf;
    }
}

}  // namespace
