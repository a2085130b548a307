/*
 * Gives a SporeError its readable forms: the display text, the wrapped cause and the debug form,
 * each found by visiting the stored variant. The visitors for the text and the debug form name
 * every alternative, so a new one does not compile until both handle it. The cause visitor has a
 * catch-all instead and silently answers none for an alternative it does not list. Alternatives
 * holding an IoFailure leave the wording to it, and it chooses between its own text and that of
 * the error code.
 */
#include "packaging/spore/spore_error.hpp"

#include "base/unicode_text.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace halvex::spore {
namespace {

// A path is raw bytes on POSIX and need not be UTF-8, so the display text may not spell it
// exactly. The debug form is given the path itself.
std::string path_text(const std::filesystem::path& path) { return base::utf8_lossy(path.native()); }

// The wrapped error of the variants that have one, as a chain whose root keeps its kind.
struct CauseOf {
  // The kind travels beside the message, so the chain keeps the error code even when the failure
  // has a text of its own.
  std::optional<base::ErrorChain> operator()(const SporeError::Io& e) const {
    return base::ErrorChain::from_io(e.error.kind, e.error.message());
  }
  // Starts from the bare reader's message, without the "Serialization error: " that message() puts
  // before it.
  std::optional<base::ErrorChain> operator()(const SporeError::Serialization& e) const {
    return base::ErrorChain::from_json(e.error.message);
  }
  std::optional<base::ErrorChain> operator()(const SporeError::TomlDe& e) const {
    return base::ErrorChain::because(e.description);
  }
  std::optional<base::ErrorChain> operator()(const SporeError::TomlSer& e) const {
    return base::ErrorChain::because(e.description);
  }
  // The chain begins with the same message that message() returns for General, so printing the
  // display text and then the whole cause shows that line twice.
  std::optional<base::ErrorChain> operator()(const SporeError::General& e) const { return e.error; }
  // Overload resolution prefers the exact non-template overloads above, so only the remaining
  // alternatives land here. IoError is one of them, although it holds an IoFailure just as Io
  // does. A new alternative that wraps an error needs its own overload.
  template <class Other>
  std::optional<base::ErrorChain> operator()(const Other&) const {
    return std::nullopt;
  }
};

}  // namespace

std::string IoFailure::message() const {
  if (!text.empty()) return text;
  // On POSIX both categories carry errno values, so the number is shown for either. Elsewhere it
  // would mislead: Asio's end-of-file error has value 2 in a category of its own, and "os error 2"
  // would read as a missing file.
  if (kind.category() == boost::system::system_category() ||
      kind.category() == boost::system::generic_category()) {
    return fmt::format("{} (os error {})", kind.message(), kind.value());
  }
  return kind.message();
}

// Without a text the form is the bare kind; with one it is a "Custom" form holding both, so the
// kind stays visible behind the text.
base::DebugForm IoFailure::debug_form() const {
  if (text.empty()) return base::debug_value(kind);
  return base::DebugForm::named("Custom", {{"kind", kind}, {"error", text}});
}

std::string SporeError::message() const {
  struct Visitor {
    std::string operator()(const Io& e) const { return "I/O error: " + e.error.message(); }
    std::string operator()(const SeedFileNotFound& e) const {
      return "Seed file not found: " + path_text(e.path);
    }
    std::string operator()(const InvalidSeedLength& e) const {
      return fmt::format("Invalid seed length: expected {}, found {}", e.expected, e.found);
    }
    // The payload is empty, so the text cannot say which path was meant.
    std::string operator()(const InvalidPath&) const {
      return "Invalid path: cannot convert to UTF-8";
    }
    std::string operator()(const BinaryNotFound& e) const {
      return "Genetic material not found: " + e.text;
    }
    std::string operator()(const InvalidConfig& e) const {
      return "Invalid configuration: " + e.text;
    }
    std::string operator()(const DeviceNotFound& e) const {
      return "USB device not found: " + path_text(e.path);
    }
    std::string operator()(const InsufficientSpace& e) const {
      return fmt::format("Insufficient space on device: required {} bytes, available {} bytes",
                         e.required, e.available);
    }
    std::string operator()(const MountError& e) const {
      return "Failed to mount device: " + e.text;
    }
    std::string operator()(const VerificationFailed& e) const {
      return "Spore verification failed: " + e.text;
    }
    // Reads the same as SerializationError when the texts match; the two can be told apart by
    // detail(), cause() or the debug form, not by this text.
    std::string operator()(const Serialization& e) const {
      return "Serialization error: " + e.error.message;
    }
    std::string operator()(const TomlDe& e) const {
      return "TOML deserialization error: " + e.description;
    }
    std::string operator()(const TomlSer& e) const {
      return "TOML serialization error: " + e.description;
    }
    // No prefix here: the wrapped error's message stands alone, and nothing in it shows that it
    // came through a SporeError.
    std::string operator()(const General& e) const { return e.error.message(); }
    std::string operator()(const ValidationFailed& e) const {
      return "Validation failed: " + e.text;
    }
    std::string operator()(const SerializationError& e) const {
      return "Serialization error: " + e.text;
    }
    std::string operator()(const DeserializationError& e) const {
      return "Deserialization error: " + e.text;
    }
    // The payload may bring a prefix of its own: a clock 5ns before 1970 reads "System error:
    // System time error: the clock reads 5ns before 1970-01-01T00:00:00Z".
    std::string operator()(const SystemError& e) const { return "System error: " + e.text; }
    std::string operator()(const CapabilityCall& e) const {
      return "capability call failed: " + e.text;
    }
    std::string operator()(const IoError& e) const { return "I/O error: " + e.error.message(); }
  };
  return std::visit(Visitor{}, detail_);
}

std::optional<base::ErrorChain> SporeError::cause() const { return std::visit(CauseOf{}, detail_); }

// The names are string literals, not derived from the types, so renaming an alternative means
// changing its literal here too.
base::DebugForm SporeError::debug_form() const {
  using base::DebugForm;
  struct Visitor {
    DebugForm operator()(const Io& e) const { return DebugForm::tuple("Io", e.error); }
    DebugForm operator()(const SeedFileNotFound& e) const {
      return DebugForm::tuple("SeedFileNotFound", e.path);
    }
    DebugForm operator()(const InvalidSeedLength& e) const {
      return DebugForm::named("InvalidSeedLength", {{"expected", e.expected}, {"found", e.found}});
    }
    DebugForm operator()(const InvalidPath&) const { return DebugForm::unit("InvalidPath"); }
    DebugForm operator()(const BinaryNotFound& e) const {
      return DebugForm::tuple("BinaryNotFound", e.text);
    }
    DebugForm operator()(const InvalidConfig& e) const {
      return DebugForm::tuple("InvalidConfig", e.text);
    }
    DebugForm operator()(const DeviceNotFound& e) const {
      return DebugForm::tuple("DeviceNotFound", e.path);
    }
    DebugForm operator()(const InsufficientSpace& e) const {
      return DebugForm::named("InsufficientSpace",
                              {{"required", e.required}, {"available", e.available}});
    }
    DebugForm operator()(const MountError& e) const {
      return DebugForm::tuple("MountError", e.text);
    }
    DebugForm operator()(const VerificationFailed& e) const {
      return DebugForm::tuple("VerificationFailed", e.text);
    }
    DebugForm operator()(const Serialization& e) const {
      // Only the message of the JSON error is shown, as a plain string; its type does not appear
      // in the form.
      return DebugForm::tuple("Serialization", e.error.message);
    }
    DebugForm operator()(const TomlDe& e) const {
      return DebugForm::tuple("TomlDe", e.description);
    }
    DebugForm operator()(const TomlSer& e) const {
      return DebugForm::tuple("TomlSer", e.description);
    }
    DebugForm operator()(const General& e) const { return DebugForm::tuple("General", e.error); }
    DebugForm operator()(const ValidationFailed& e) const {
      return DebugForm::tuple("ValidationFailed", e.text);
    }
    DebugForm operator()(const SerializationError& e) const {
      return DebugForm::tuple("SerializationError", e.text);
    }
    DebugForm operator()(const DeserializationError& e) const {
      return DebugForm::tuple("DeserializationError", e.text);
    }
    DebugForm operator()(const SystemError& e) const {
      return DebugForm::tuple("SystemError", e.text);
    }
    DebugForm operator()(const CapabilityCall& e) const {
      return DebugForm::tuple("CapabilityCall", e.text);
    }
    DebugForm operator()(const IoError& e) const { return DebugForm::tuple("IoError", e.error); }
  };
  return std::visit(Visitor{}, detail_);
}

// Only the display text survives the throw: the alternative, its cause and the source location are
// dropped. Callers that need to tell failures apart must look at error() before asking for
// value().
void throw_exception_from_error(const SporeError& error, const boost::source_location&) {
  throw std::runtime_error(error.message());
}

}  // namespace halvex::spore
