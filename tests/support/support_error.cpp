/*
 * Throws the error's message as a std::runtime_error and leaves the source location unused.
 */
#include "support/support_error.hpp"

#include <stdexcept>

namespace halvex::test_support {

void throw_exception_from_error(const SupportError& error, const boost::source_location&) {
  throw std::runtime_error(error.message);
}

}  // namespace halvex::test_support
