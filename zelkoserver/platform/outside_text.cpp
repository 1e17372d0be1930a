#include "zelkoserver/platform/outside_text.h"

#include <algorithm>

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>

namespace {

bool is_control(unsigned char c) {
    return c < 0x20 || c == 0x7f;
}

// The escape of one control character.
std::string escape_of(unsigned char c) {
    switch (c) {
        case '\n':
            return "\\n";
        case '\r':
            return "\\r";
        case '\t':
            return "\\t";
        default: {
            constexpr char kHex[] = "0123456789abcdef";
            return {'\\', 'x', kHex[c >> 4], kHex[c & 0xf]};
        }
    }
}

// The bytes of the UTF-8 sequence that starts with `lead`; 1 for anything
// else, so that stray bytes are kept one by one.
size_t sequence_length(unsigned char lead) {
    if (lead >= 0xf0 && lead < 0xf8) {
        return 4;
    }
    if (lead >= 0xe0) {
        return lead < 0xf0 ? 3 : 1;
    }
    if (lead >= 0xc0) {
        return 2;
    }
    return 1;
}

class BoundedLogFormatter final : public spdlog::formatter {
  public:
    explicit BoundedLogFormatter(std::unique_ptr<spdlog::formatter> inner)
        : inner_(std::move(inner)) {}

    void format(const spdlog::details::log_msg& message, spdlog::memory_buf_t& dest) override {
        std::string_view text(message.payload.data(), message.payload.size());
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
            text.remove_suffix(1);
        }
        if (text.size() == message.payload.size() && !needs_bounding(text, kLogTextLimit)) {
            inner_->format(message, dest);
            return;
        }
        const std::string bounded = bounded_text(text, kLogTextLimit);
        spdlog::details::log_msg safe = message;
        safe.payload = spdlog::string_view_t(bounded.data(), bounded.size());
        inner_->format(safe, dest);
    }

    std::unique_ptr<spdlog::formatter> clone() const override {
        return std::make_unique<BoundedLogFormatter>(inner_->clone());
    }

  private:
    std::unique_ptr<spdlog::formatter> inner_;
};

}  // namespace

bool needs_bounding(std::string_view text, size_t limit) {
    if (text.size() > limit) {
        return true;
    }
    for (const char c : text) {
        if (is_control(static_cast<unsigned char>(c))) {
            return true;
        }
    }
    return false;
}

std::string bounded_text(std::string_view text, size_t limit) {
    if (!needs_bounding(text, limit)) {
        return std::string(text);
    }
    std::string out;
    out.reserve(std::min(text.size(), limit) + 32);
    size_t at = 0;
    while (at < text.size()) {
        const auto c = static_cast<unsigned char>(text[at]);
        if (is_control(c)) {
            const std::string escape = escape_of(c);
            if (out.size() + escape.size() > limit) {
                break;
            }
            out += escape;
            ++at;
            continue;
        }
        const size_t length = std::min(sequence_length(c), text.size() - at);
        if (out.size() + length > limit) {
            break;
        }
        out.append(text.substr(at, length));
        at += length;
    }
    if (at < text.size()) {
        out += "...[cut from " + std::to_string(text.size()) + " bytes]";
    }
    return out;
}

std::unique_ptr<spdlog::formatter> make_bounded_log_formatter(
    std::unique_ptr<spdlog::formatter> inner) {
    if (!inner) {
        inner = std::make_unique<spdlog::pattern_formatter>();
    }
    return std::make_unique<BoundedLogFormatter>(std::move(inner));
}
