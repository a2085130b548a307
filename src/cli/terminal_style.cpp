/*
 * Wraps text in SGR escape sequences, or returns it as it is when styling is off or the style is
 * plain. The environment is read once, when from_env builds the Painter, and paint then relies on
 * the stored flag.
 */
#include "cli/terminal_style.hpp"

#include "host/env_settings.hpp"

#include <fmt/format.h>

namespace halvex::cli {
namespace {

// The SGR code of a foreground colour; 0 for none.
int colour_code(Colour colour) {
  switch (colour) {
    case Colour::None:
      return 0;
    case Colour::Black:
      return 30;
    case Colour::Red:
      return 31;
    case Colour::Green:
      return 32;
    case Colour::Yellow:
      return 33;
    case Colour::Blue:
      return 34;
    case Colour::Magenta:
      return 35;
    case Colour::Cyan:
      return 36;
    case Colour::White:
      return 37;
    case Colour::BrightBlack:
      return 90;
    case Colour::BrightRed:
      return 91;
    case Colour::BrightGreen:
      return 92;
    case Colour::BrightYellow:
      return 93;
    case Colour::BrightBlue:
      return 94;
    case Colour::BrightMagenta:
      return 95;
    case Colour::BrightCyan:
      return 96;
    case Colour::BrightWhite:
      return 97;
  }
  // Reached only by a value outside the enumeration, which is then treated as no colour.
  return 0;
}

}  // namespace

Painter Painter::from_env() {
  const auto no_color = host::env_text("NO_COLOR");
  // An empty NO_COLOR counts as unset, so styling stays on.
  return Painter(!no_color || no_color->empty());
}

std::string Painter::paint(std::string_view text, TextStyle style) const {
  std::string codes;
  // Joins the codes with semicolons: bold and red give "1;31".
  auto add = [&codes](int code) {
    if (!codes.empty()) codes.push_back(';');
    codes.append(std::to_string(code));
  };
  if (style.bold) add(1);
  if (style.underline) add(4);
  if (const int code = colour_code(style.colour); code != 0) add(code);
  if (!enabled_ || codes.empty()) return std::string(text);
  // The closing 0 resets all attributes, so painted text nested inside another painted text ends
  // the outer style too.
  return fmt::format("\x1b[{}m{}\x1b[0m", codes, text);
}

}  // namespace halvex::cli
