/*
 * Pads text to a column width by counting the UTF-8 bytes that start a character.
 */
#include "cli/text_cells.hpp"

#include <algorithm>

namespace halvex::cli {
namespace {

// UTF-8 continuation bytes do not start a character.
std::size_t characters(std::string_view text) {
  // Counts code points, not screen columns: "é" stored as C3 A9 counts as 1, since A9 & C0 is 80.
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

}  // namespace

std::string cell_left(std::string_view text, std::size_t width) {
  std::string cell(text);
  const std::size_t have = characters(text);
  if (have < width) cell.append(width - have, ' ');
  return cell;
}

std::string cell_right(std::string_view text, std::size_t width) {
  const std::size_t have = characters(text);
  // The comparison keeps the unsigned subtraction from wrapping round.
  std::string cell(have < width ? width - have : 0, ' ');
  cell.append(text);
  return cell;
}

}  // namespace halvex::cli
