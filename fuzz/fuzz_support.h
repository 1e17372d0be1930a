#pragma once
// What every fuzz target shares: the entry point libFuzzer calls, the seed
// inputs each target builds the way the system writes them, a reader that
// splits one input into the values a target needs, and the one-time set-up of
// a process that runs a target (a private root folder, a log that formats
// every message and keeps none).
//
// A target is one source file. It is linked twice: with libFuzzer in the
// clang fuzz build, and with replay_test.cpp into an ordinary GoogleTest case
// that replays the seed corpus and a fixed-seed mutation loop.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace zelko::fuzz {

struct Seed {
    std::string name;   // file name in the corpus folder
    std::string bytes;  // the input
};

// The target's seed inputs: valid files, records and requests as the
// system's own builders make them, one of each kind the target reads.
std::vector<Seed> seeds();

// Points the simulated root at a fresh temporary folder for the whole process
// and replaces the default logger by one that formats every message at every
// level and writes nothing. Answers the root folder.
std::filesystem::path prepare_process();

// A file in `folder` of the installation on the simulated root, its folder
// made; prepares the process first.
std::filesystem::path installation_file(std::string_view folder, std::string_view name);

// Writes one input over `file`, whole.
void write_input(const std::filesystem::path& file, const uint8_t* data, size_t size);

// Reads values from the front of an input; past its end every value is zero
// and every byte string empty, so a short input is a valid one.
class InputReader {
  public:
    InputReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool empty() const { return at_ >= size_; }
    size_t remaining() const { return at_ < size_ ? size_ - at_ : 0; }

    uint8_t u8() {
        return at_ < size_ ? data_[at_++] : 0;
    }
    uint16_t u16() { return static_cast<uint16_t>(u8() | (u8() << 8)); }
    uint32_t u32() { return static_cast<uint32_t>(u16()) | static_cast<uint32_t>(u16()) << 16; }
    uint64_t u64() { return static_cast<uint64_t>(u32()) | static_cast<uint64_t>(u32()) << 32; }

    std::string bytes(size_t count) {
        const size_t n = std::min(count, remaining());
        std::string out(reinterpret_cast<const char*>(data_ + at_), n);
        at_ += n;
        return out;
    }
    // A string whose length is the next 16-bit value, cut at the input's end.
    std::string chunk() { return bytes(u16()); }
    std::string rest() { return bytes(remaining()); }

  private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

// Builds inputs for an InputReader.
class InputWriter {
  public:
    InputWriter& u8(uint8_t v) {
        out_.push_back(static_cast<char>(v));
        return *this;
    }
    InputWriter& u16(uint16_t v) { return u8(static_cast<uint8_t>(v)).u8(static_cast<uint8_t>(v >> 8)); }
    InputWriter& u32(uint32_t v) { return u16(static_cast<uint16_t>(v)).u16(static_cast<uint16_t>(v >> 16)); }
    InputWriter& u64(uint64_t v) { return u32(static_cast<uint32_t>(v)).u32(static_cast<uint32_t>(v >> 32)); }
    InputWriter& bytes(std::string_view b) {
        out_.append(b);
        return *this;
    }
    InputWriter& chunk(std::string_view b) { return u16(static_cast<uint16_t>(b.size())).bytes(b); }
    const std::string& str() const { return out_; }

  private:
    std::string out_;
};

inline int run(const std::string& input) {
    return LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
}

}  // namespace zelko::fuzz
