/*
 * Raises a failed Result's whole message chain as one std::runtime_error.
 */
#include "base/error_chain.hpp"

#include <stdexcept>

namespace halvex::base {

void throw_exception_from_error(const ErrorChain& error, const boost::source_location&) {
  throw std::runtime_error(error.full());
}

}  // namespace halvex::base
