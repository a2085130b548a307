#pragma once

#include "support/support_error.hpp"

#include <boost/system/result.hpp>

#include <filesystem>
#include <string_view>

namespace halvex::test_support {

// The build tree the tests belong to: HALVEX_BUILD_DIR, which CTest sets for every test.
boost::system::result<std::filesystem::path, SupportError> build_dir();

// An executable of the build tree, for example built_executable("verovorIre/ferrox") or
// built_executable("halvex"); refused when it is missing or not executable.
boost::system::result<std::filesystem::path, SupportError> built_executable(
    std::string_view relative);

}  // namespace halvex::test_support
