// The spore error's display texts, causes and debug forms.

#include "packaging/spore/spore_error.hpp"

#include <gtest/gtest.h>

#include <boost/system/errc.hpp>

#include <string>
#include <vector>

namespace halvex::spore {
namespace {

using E = SporeError;

// Gives the I/O cases one real system error to wrap. It is built straight from ENOENT, so no file
// has to be missing, and the expected "No such file or directory (os error 2)" depends on the
// platform's own text and number for that code.
boost::system::error_code no_such_file() {
  return boost::system::error_code(ENOENT, boost::system::system_category());
}

// The rows are compared as whole texts, so prefixes, units and punctuation count. The loop knows
// just the rows listed here: a new variant goes unchecked until it gets a row.
TEST(SporeError, DisplayTextOfEveryVariant) {
  const struct {
    SporeError error;
    std::string text;
  } cases[] = {
      {E::Io{IoFailure::from(no_such_file())}, "I/O error: No such file or directory (os error 2)"},
      {E::SeedFileNotFound{"/media/usb1/.family.seed"},
       "Seed file not found: /media/usb1/.family.seed"},
      // Path bytes that are not UTF-8 show as U+FFFD.
      {E::SeedFileNotFound{std::string("/media/\xff"
                                       "x")},
       "Seed file not found: /media/\xEF\xBF\xBDx"},
      {E::InvalidSeedLength{32, 16}, "Invalid seed length: expected 32, found 16"},
      {E::InvalidPath{}, "Invalid path: cannot convert to UTF-8"},
      {E::BinaryNotFound{"ferrox"}, "Genetic material not found: ferrox"},
      {E::InvalidConfig{"no family"}, "Invalid configuration: no family"},
      {E::DeviceNotFound{"/media/usb9"}, "USB device not found: /media/usb9"},
      {E::InsufficientSpace{512, 0},
       "Insufficient space on device: required 512 bytes, available 0 bytes"},
      {E::MountError{"busy"}, "Failed to mount device: busy"},
      {E::VerificationFailed{"bad hash"}, "Spore verification failed: bad hash"},
      {E::Serialization{json::ReadError::because("expected value at line 1 column 2")},
       "Serialization error: expected value at line 1 column 2"},
      {E::TomlDe{"bad key at line 3 column 1"},
       "TOML deserialization error: bad key at line 3 column 1"},
      {E::TomlSer{"unsupported value"}, "TOML serialization error: unsupported value"},
      // Only the outermost message of a general error, none of its chain.
      {E::General{base::ErrorChain::because("disk gone").context("Failed to save")},
       "Failed to save"},
      {E::ValidationFailed{"x"}, "Validation failed: x"},
      {E::SerializationError{"x"}, "Serialization error: x"},
      {E::DeserializationError{"Invalid JSON: x"}, "Deserialization error: Invalid JSON: x"},
      {E::SystemError{"Missing 'key' in derivation result"},
       "System error: Missing 'key' in derivation result"},
      {E::CapabilityCall{""}, "capability call failed: "},
      {E::IoError{IoFailure::with_text(no_such_file(), "Failed to read family seed: gone")},
       "I/O error: Failed to read family seed: gone"},
  };
  // The debug form is printed on failure because display texts do not identify a variant: Io and
  // IoError both start with "I/O error: ", and Serialization and SerializationError both with
  // "Serialization error: ".
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text) << c.error.debug();
}

TEST(SporeError, OnlyWrappingVariantsReportACause) {
  const IoFailure failure = IoFailure::from(no_such_file());
  const SporeError io = E::Io{failure};
  const SporeError io_error = E::IoError{failure};
  // The same failure gives both variants the same text, so a caller that needs to tell them apart
  // has to look at the cause.
  EXPECT_EQ(io.message(), io_error.message());
  ASSERT_TRUE(io.cause());
  EXPECT_EQ(io.cause()->message(), "No such file or directory (os error 2)");
  // The cause hands back the error code itself, so it can be compared as a code and not just as
  // text.
  EXPECT_EQ(io.cause()->io_error(), no_such_file());
  EXPECT_FALSE(io_error.cause());

  const SporeError general =
      E::General{base::ErrorChain::because("disk gone").context("Failed to save")};
  ASSERT_TRUE(general.cause());
  // The full text joins the context and the root cause with ": ", while the table above shows the
  // error's own message stopping at "Failed to save".
  EXPECT_EQ(general.cause()->full(), "Failed to save: disk gone");

  const SporeError serialization = E::Serialization{json::ReadError::because("eof")};
  ASSERT_TRUE(serialization.cause());
  EXPECT_EQ(serialization.cause()->json_error(), "eof");
  // Both TOML variants are made from a plain text and still report a cause. Its presence is
  // checked here, not its content.
  EXPECT_TRUE(SporeError(E::TomlDe{"t"}).cause());
  EXPECT_TRUE(SporeError(E::TomlSer{"t"}).cause());

  // SerializationError stands here as the counterpart of Serialization above: nearly the same name
  // and text, but no cause.
  for (const SporeError& plain :
       std::vector<SporeError>{E::SerializationError{"x"}, E::CapabilityCall{"x"}, E::InvalidPath{},
                               E::DeviceNotFound{"/m"}}) {
    EXPECT_FALSE(plain.cause()) << plain.debug();
  }
}

// Three shapes are pinned: a bare name without data, a quoted text in parentheses, and named
// members in braces where there are two numbers.
TEST(SporeError, DebugFormNamesTheVariantAndRecordMembers) {
  EXPECT_EQ(SporeError(E::InvalidPath{}).debug(), "InvalidPath");
  EXPECT_EQ(SporeError(E::MountError{"busy"}).debug(), "MountError(\"busy\")");
  EXPECT_EQ(SporeError(E::InvalidSeedLength{32, 16}).debug(),
            "InvalidSeedLength { expected: 32, found: 16 }");
  EXPECT_EQ(SporeError(E::InsufficientSpace{512, 0}).debug(),
            "InsufficientSpace { required: 512, available: 0 }");
  EXPECT_EQ(SporeError(E::DeviceNotFound{"/media/usb9"}).debug(),
            "DeviceNotFound(\"/media/usb9\")");
}

}  // namespace
}  // namespace halvex::spore
