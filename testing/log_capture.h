#pragma once
// Captures what the code under test logs through the default logger, so a test
// can assert on the exact messages. While a capture lives, the default logger
// logs at every level into it (and nowhere else).
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

namespace zelko::testing {

struct LogLine {
    spdlog::level::level_enum level;
    std::string text;
};

class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogLine> lines() const;
    // True when some line at `level` (any level when omitted) equals `text`.
    bool has(std::string_view text) const;
    bool has(spdlog::level::level_enum level, std::string_view text) const;
    // True when some line contains `fragment`.
    bool contains(std::string_view fragment) const;
    // Every captured line, one per row, for failure messages.
    std::string dump() const;
    void clear();

    class Sink;

  private:
    std::shared_ptr<Sink> sink_;
    std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace zelko::testing
