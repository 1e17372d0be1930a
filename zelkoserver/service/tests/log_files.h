#pragma once
// The service's log files below a test's root, read back as text.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace zelko::service_tests {

inline std::string read_text(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::filesystem::path logs_folder(const std::filesystem::path& root) {
    return root / "c/Program Files/OrvexRAID/logs";
}

// How often `fragment` stands in `text`.
inline size_t count_of(const std::string& text, const std::string& fragment) {
    size_t count = 0;
    for (size_t at = text.find(fragment); at != std::string::npos;
         at = text.find(fragment, at + 1)) {
        ++count;
    }
    return count;
}

}  // namespace zelko::service_tests
