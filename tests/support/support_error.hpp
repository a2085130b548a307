#pragma once

#include <boost/assert/source_location.hpp>

#include <string>

namespace halvex::test_support {

// Why a test-support step failed, in words a failing test can print. Built only through
// `because`, so that a result holding a path or a text never mistakes its value for an error.
class SupportError {
 public:
  SupportError() = default;
  static SupportError because(std::string message) {
    SupportError error;
    error.message = std::move(message);
    return error;
  }
  std::string message;
};

// Lets result<T, SupportError>::value() report the message when a test insists on a value
// (found by argument-dependent lookup).
[[noreturn]] void throw_exception_from_error(const SupportError& error,
                                             const boost::source_location& location);

}  // namespace halvex::test_support
