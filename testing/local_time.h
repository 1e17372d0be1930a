#pragma once
// Local time in tests: a fixed time zone for a test's lifetime, so that local
// times (file names, check schedules) do not depend on the machine running
// the test, and conversions between local calendar text and seconds since
// 1970 in the zone in force.
#include <cstdlib>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

namespace zelko::testing {

// Puts the process in `zone` (a TZ value) until destroyed; the zone before
// it is put back.
class FixedZone {
  public:
    explicit FixedZone(const char* zone) {
        if (const char* tz = std::getenv("TZ")) {
            saved_ = tz;
            had_ = true;
        }
        setenv("TZ", zone, 1);
        tzset();
    }
    ~FixedZone() {
        if (had_) {
            setenv("TZ", saved_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    FixedZone(const FixedZone&) = delete;
    FixedZone& operator=(const FixedZone&) = delete;

  private:
    std::string saved_;
    bool had_ = false;
};

// Local time as "YYYY-MM-DD HH:MM:SS".
inline std::string local_text(int64_t seconds) {
    const auto t = static_cast<std::time_t>(seconds);
    std::tm fields{};
    localtime_r(&t, &fields);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &fields);
    return text;
}

// Seconds since 1970 of a local time given as "YYYY-MM-DD HH:MM:SS".
inline int64_t local_seconds(const std::string& text) {
    std::tm fields{};
    EXPECT_NE(strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &fields), nullptr) << text;
    fields.tm_isdst = -1;
    return static_cast<int64_t>(std::mktime(&fields));
}

}  // namespace zelko::testing
