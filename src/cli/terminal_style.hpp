#pragma once

// Styling of the console output of the command-line modes: named foreground colours, their
// bright variants, bold and underline. The texts are the same with styling off; it is off when
// NO_COLOR holds a non-empty value, as for log lines.

#include <string>
#include <string_view>

namespace halvex::cli {

enum class Colour {
  None,
  Black,
  Red,
  Green,
  Yellow,
  Blue,
  Magenta,
  Cyan,
  White,
  BrightBlack,
  BrightRed,
  BrightGreen,
  BrightYellow,
  BrightBlue,
  BrightMagenta,
  BrightCyan,
  BrightWhite,
};

struct TextStyle {
  Colour colour = Colour::None;
  bool bold = false;
  bool underline = false;
};

class Painter {
 public:
  explicit Painter(bool enabled) : enabled_(enabled) {}
  // Styling as the environment asks for it.
  static Painter from_env();

  bool enabled() const { return enabled_; }
  // `text` wrapped in the escape sequences of `style`; unchanged when styling is off or the
  // style is plain.
  std::string paint(std::string_view text, TextStyle style) const;

 private:
  bool enabled_;
};

}  // namespace halvex::cli
