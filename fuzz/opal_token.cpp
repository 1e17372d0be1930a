// The token stream of a self-encrypting drive's answer, read as each value
// class reads it: a list, a named value, a status list and a whole method
// call. Whatever was read is written back and copied, so the writer and the
// copy see every shape the reader can build.
#include <vector>

#include "fuzz/fuzz_support.h"
#include "zelkoserver/storage/opal/opal_packet.h"
#include "zelkoserver/storage/opal/opal_token.h"

namespace {

std::string payload_of(COpalCommand& command) {
    std::vector<uint8_t> buffer(4096, 0);
    command.BuildComPacket(buffer.data(), buffer.size());
    const size_t length = command.PayloadSize();
    return std::string(reinterpret_cast<const char*>(buffer.data()) + 56, length);
}

void write_back(const COpalData& value) {
    std::vector<uint8_t> out(value.SerializedSize());
    value.Serialize(out.data(), out.size());
    if (auto copy = Clone(value)) {
        std::vector<uint8_t> again(copy->SerializedSize());
        copy->Serialize(again.data(), again.size());
    }
}

// Reads one value of class T from the input; what was read is written back.
template <class T>
void read_and_write_back(const std::vector<uint8_t>& bytes) {
    T value;
    if (value.Parse(bytes.data(), bytes.size()) != 0) {
        write_back(value);
    }
}

}  // namespace

namespace zelko::fuzz {

std::vector<Seed> seeds() {
    std::vector<Seed> out;
    CCmdStartSession start(0x1000);
    start.Prepare(257, OPAL_LOCKINGSP, OPAL_ADMIN1, true, "");
    out.push_back({"start_session_call", payload_of(start)});
    CLockGlobalRange set(257, 1, 0x1000);
    set.Prepare(false, false);
    out.push_back({"set_call", payload_of(set)});
    out.push_back({"status_list", std::string("\xF0\x00\x00\x00\xF1", 5)});
    out.push_back({"named_value", std::string("\xF2\x07\x00\xF3", 4)});
    return out;
}

}  // namespace zelko::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An input of exactly its own size: a read past it is the sanitizer's.
    const std::vector<uint8_t> bytes(data, data + size);
    read_and_write_back<COpalList>(bytes);
    read_and_write_back<COpalNamePair>(bytes);
    read_and_write_back<COpalMethodStatus>(bytes);
    read_and_write_back<COpalCmdPayload>(bytes);
    read_and_write_back<COpalDataAtom>(bytes);
    return 0;
}
