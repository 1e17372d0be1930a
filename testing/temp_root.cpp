#include "testing/temp_root.h"

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "sim/common/root.h"

namespace zelko::testing {

TempRoot::TempRoot() {
    std::string templ = (std::filesystem::temp_directory_path() / "zelko-test-XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr) {
        throw std::runtime_error("cannot create a temporary root folder");
    }
    path_ = templ;
    sim::set_root_dir(path_);
}

TempRoot::~TempRoot() {
    sim::reset_root_dir();
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace zelko::testing
