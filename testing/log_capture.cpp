#include "testing/log_capture.h"

#include <spdlog/sinks/base_sink.h>

namespace zelko::testing {

class LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex> {
  public:
    std::vector<LogLine> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        lines_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}

  private:
    std::vector<LogLine> lines_;
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()), previous_(spdlog::default_logger()) {
    auto logger = std::make_shared<spdlog::logger>("zelko_server", sink_);
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
}

LogCapture::~LogCapture() {
    if (previous_) {
        spdlog::set_default_logger(previous_);
    }
}

std::vector<LogLine> LogCapture::lines() const {
    return sink_->lines();
}

bool LogCapture::has(std::string_view text) const {
    for (const auto& l : sink_->lines()) {
        if (l.text == text) {
            return true;
        }
    }
    return false;
}

bool LogCapture::has(spdlog::level::level_enum level, std::string_view text) const {
    for (const auto& l : sink_->lines()) {
        if (l.level == level && l.text == text) {
            return true;
        }
    }
    return false;
}

bool LogCapture::contains(std::string_view fragment) const {
    for (const auto& l : sink_->lines()) {
        if (l.text.find(fragment) != std::string::npos) {
            return true;
        }
    }
    return false;
}

std::string LogCapture::dump() const {
    std::string out;
    for (const auto& l : sink_->lines()) {
        out += std::string(spdlog::level::to_string_view(l.level).data()) + ": " + l.text + "\n";
    }
    return out;
}

void LogCapture::clear() {
    sink_->clear();
}

}  // namespace zelko::testing
