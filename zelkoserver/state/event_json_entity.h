#pragma once
// Stand-in for the API message zkapi::EventJsonEntity until the generated
// classes of the API schema are part of the build; it offers the accessors of
// the generated class that the catalogue uses.
#include <cstdint>
#include <map>
#include <string>

namespace zkapi {

class EventJsonEntity {
public:
    uint64_t code() const { return code_; }
    void set_code(uint64_t code) { code_ = code; }
    const std::string& severity() const { return severity_; }
    void set_severity(const std::string& severity) { severity_ = severity; }
    const std::map<std::string, std::string>& messages() const { return messages_; }
    std::map<std::string, std::string>* mutable_messages() { return &messages_; }

private:
    uint64_t code_ = 0;
    std::string severity_;
    std::map<std::string, std::string> messages_;
};

}  // namespace zkapi
