#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace halvex::base {

// A 128-bit universally unique identifier.
struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // A random (version 4, RFC 4122 variant) UUID drawn from the system's CSPRNG. Throws
  // std::runtime_error when the generator cannot deliver, which only a broken host does.
  static Uuid random_v4();

  // The version number held in the UUID (4 for random ones).
  int version() const { return bytes[6] >> 4; }
  // The hyphenated lower-case form, as 0f8fad5b-d9cb-469f-a165-70867728950e.
  std::string to_string() const;

  friend bool operator==(const Uuid&, const Uuid&) = default;
};

}  // namespace halvex::base
