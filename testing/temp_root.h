#pragma once
// A fresh temporary folder used as the simulated machine's root for one test;
// removed again when the test ends.
#include <filesystem>

namespace zelko::testing {

class TempRoot {
  public:
    TempRoot();
    ~TempRoot();
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;

    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

}  // namespace zelko::testing
