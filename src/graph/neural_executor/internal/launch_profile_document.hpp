#pragma once

// The launch-profile document and its reader, apart from LaunchProfileSet::load so that the
// reader can be given other documents than the built-in one.

#include "graph/neural_executor/launch_profiles.hpp"

#include <boost/system/result.hpp>

#include <string>
#include <string_view>

namespace halvex::neural_executor::internal {

// The built-in launch-profile document (TOML).
std::string_view built_in_launch_profiles();

// Why a launch-profile document was refused, in the reader's words.
struct LaunchProfileError {
  std::string message;
};

// `document` read as a launch-profile set; the error is the reader's text. Unknown keys are
// skipped; a missing [default], a duplicate key or a value of the wrong type is refused.
boost::system::result<LaunchProfileSet, LaunchProfileError> read_launch_profiles(
    std::string_view document);

// read_launch_profiles, with a refused document logged as a warning and replaced by
// LaunchProfileSet::fallback().
LaunchProfileSet load_launch_profiles(std::string_view document);

}  // namespace halvex::neural_executor::internal
