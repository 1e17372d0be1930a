// The ordinary test build's run of one fuzz target: every file of the
// target's seed corpus, every seed the target builds, then a fixed-seed loop
// of mutated seeds. A defect shows as a sanitizer report or a crash of the
// case; the loop is deterministic, so a failure repeats on the next run.
//
// With ZELKO_FUZZ_WRITE_CORPUS set in the environment, the case that writes
// the corpus puts the built seeds into the corpus folder of the source tree.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fuzz/fuzz_support.h"

namespace zelko::fuzz {

// The target's seed corpus folder and the length of its mutation loop. This
// file is compiled once for every target; the build writes these two values
// into a small source of each target's own.
extern const char* const kReplayCorpusDir;
extern const int kReplayRuns;

namespace {

std::vector<std::string> corpus_files() {
    std::vector<std::string> inputs;
    const std::filesystem::path folder = kReplayCorpusDir;
    if (!std::filesystem::is_directory(folder)) {
        return inputs;
    }
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.is_regular_file()) {
            files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        inputs.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return inputs;
}

// One random change of the kinds a coverage-guided fuzzer makes most often.
void mutate_once(std::string& s, const std::vector<std::string>& pool, std::mt19937_64& gen) {
    auto pick = [&](size_t n) { return n == 0 ? size_t{0} : static_cast<size_t>(gen() % n); };
    static constexpr uint8_t kInteresting[] = {0x00, 0x01, 0x7F, 0x80, 0xFF, 0x20, 0x0A, '{', '"'};
    switch (gen() % 9) {
        case 0:  // flip one bit
            if (!s.empty()) {
                s[pick(s.size())] ^= static_cast<char>(1u << (gen() % 8));
            }
            break;
        case 1:  // a random byte
            if (!s.empty()) {
                s[pick(s.size())] = static_cast<char>(gen());
            }
            break;
        case 2:  // a boundary byte
            if (!s.empty()) {
                s[pick(s.size())] = static_cast<char>(kInteresting[pick(std::size(kInteresting))]);
            }
            break;
        case 3: {  // a boundary 32-bit value
            static constexpr uint32_t kWords[] = {0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 4096, 0xFFFF};
            if (s.size() >= 4) {
                const uint32_t w = kWords[pick(std::size(kWords))];
                std::memcpy(s.data() + pick(s.size() - 3), &w, 4);
            }
            break;
        }
        case 4: {  // insert random bytes
            std::string add(1 + pick(16), '\0');
            for (auto& c : add) {
                c = static_cast<char>(gen());
            }
            s.insert(pick(s.size() + 1), add);
            break;
        }
        case 5:  // erase a range
            if (!s.empty()) {
                const size_t at = pick(s.size());
                s.erase(at, 1 + pick(std::min<size_t>(s.size() - at, 64)));
            }
            break;
        case 6:  // repeat a range
            if (!s.empty() && s.size() < 1 << 16) {
                const size_t at = pick(s.size());
                const size_t n = 1 + pick(std::min<size_t>(s.size() - at, 32));
                s.insert(pick(s.size() + 1), s.substr(at, n));
            }
            break;
        case 7:  // cut the end
            s.resize(pick(s.size() + 1));
            break;
        default: {  // splice with another input
            const std::string& other = pool[pick(pool.size())];
            const size_t at = pick(s.size() + 1);
            s = s.substr(0, at) + other.substr(pick(other.size() + 1));
            break;
        }
    }
}

std::vector<std::string> seed_pool() {
    std::vector<std::string> pool = corpus_files();
    for (const auto& seed : seeds()) {
        pool.push_back(seed.bytes);
    }
    return pool;
}

TEST(FuzzReplay, SeedCorpusAndBuiltSeedsRunClean) {
    const auto pool = seed_pool();
    ASSERT_FALSE(pool.empty());
    for (const auto& input : pool) {
        EXPECT_EQ(run(input), 0);
    }
}

TEST(FuzzReplay, MutatedSeedsRunClean) {
    const auto pool = seed_pool();
    ASSERT_FALSE(pool.empty());
    std::mt19937_64 gen(0x5EED0000 + kReplayRuns);
    for (int i = 0; i < kReplayRuns; ++i) {
        std::string input = pool[gen() % pool.size()];
        const int changes = 1 + static_cast<int>(gen() % 8);
        for (int c = 0; c < changes; ++c) {
            mutate_once(input, pool, gen);
        }
        ASSERT_EQ(run(input), 0) << "mutation " << i;
    }
}

// Every built seed has its file in the corpus folder, so libFuzzer starts
// from them as well. ZELKO_FUZZ_WRITE_CORPUS=1 writes the missing ones.
TEST(FuzzReplay, CorpusHoldsEveryBuiltSeed) {
    const std::filesystem::path folder = kReplayCorpusDir;
    const bool write = std::getenv("ZELKO_FUZZ_WRITE_CORPUS") != nullptr;
    for (const auto& seed : seeds()) {
        const auto file = folder / seed.name;
        if (write) {
            std::filesystem::create_directories(folder);
            std::ofstream(file, std::ios::binary | std::ios::trunc) << seed.bytes;
        }
        std::ifstream in(file, std::ios::binary);
        const std::string stored{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        EXPECT_EQ(stored, seed.bytes) << file << " differs from its builder";
    }
}

}  // namespace
}  // namespace zelko::fuzz
