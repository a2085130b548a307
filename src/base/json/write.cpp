/*
 * Turns a JSON value into text by walking it recursively: the value's kind picks a writer, and
 * containers come back to the same switch for their children with the depth one higher. The
 * writers append to one string handed down through the calls, so text already in it stays in
 * front. Objects go out in their own order or in byte order of their keys, as the options ask.
 * Floating-point numbers get their shortest round-trip digits, laid out as plain decimals or with
 * an exponent depending on size. Sorting can also be done on the value itself, giving a copy whose
 * objects are already in key order.
 */
#include "base/json/write.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace halvex::json {
namespace {

void write_newline_indent(std::string& out, int depth) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

void write_value(std::string& out, const boost::json::value& value, const WriteOptions& options,
                 int depth);

void write_object(std::string& out, const boost::json::object& object, const WriteOptions& options,
                  int depth) {
  // Returning before the layout code keeps an empty object as {} in pretty form too, with no line
  // break between the braces.
  if (object.empty()) {
    out.append("{}");
    return;
  }
  // Both orders below go through this one step, so they differ only in sequence. Members are
  // indented one level deeper than the braces: at depth 0 the pretty form puts two spaces before
  // each key and none before the closing brace.
  auto write_member = [&](const boost::json::key_value_pair& member, bool first) {
    if (!first) out.push_back(',');
    if (options.pretty) write_newline_indent(out, depth + 1);
    write_string(out, member.key());
    out.push_back(':');
    if (options.pretty) out.push_back(' ');
    write_value(out, member.value(), options, depth + 1);
  };
  out.push_back('{');
  if (options.sorted_keys && object.size() > 1) {
    // Most objects are small: their order is worked out on the stack, with no allocation.
    constexpr std::size_t kOnStack = 16;
    // Left uninitialised on purpose: only the first count entries are filled and read. An object
    // of exactly 16 members still fits here, and one of 17 goes to the vector.
    std::array<const boost::json::key_value_pair*, kOnStack> few;
    std::vector<const boost::json::key_value_pair*> many;
    const boost::json::key_value_pair** members = few.data();
    if (object.size() > kOnStack) {
      many.resize(object.size());
      members = many.data();
    }
    std::size_t count = 0;
    for (const auto& member : object) members[count++] = &member;
    std::sort(members, members + count, [](const auto* a, const auto* b) {
      // Compares bytes as unsigned values, the order the text-to-text copy in relay.cpp also uses;
      // the two must agree for both routes to give the same text. Keys are unique within an
      // object, so the unstable sort still has one possible result.
      return std::string_view(a->key()) < std::string_view(b->key());
    });
    for (std::size_t i = 0; i < count; ++i) write_member(*members[i], i == 0);
  } else {
    bool first = true;
    for (const auto& member : object) {
      write_member(member, first);
      first = false;
    }
  }
  if (options.pretty) write_newline_indent(out, depth);
  out.push_back('}');
}

void write_array(std::string& out, const boost::json::array& array, const WriteOptions& options,
                 int depth) {
  if (array.empty()) {
    out.append("[]");
    return;
  }
  out.push_back('[');
  bool first = true;
  for (const auto& element : array) {
    if (!first) out.push_back(',');
    first = false;
    if (options.pretty) write_newline_indent(out, depth + 1);
    write_value(out, element, options, depth + 1);
  }
  if (options.pretty) write_newline_indent(out, depth);
  out.push_back(']');
}

void write_value(std::string& out, const boost::json::value& value, const WriteOptions& options,
                 int depth) {
  switch (value.kind()) {
    case boost::json::kind::null:
      out.append("null");
      break;
    case boost::json::kind::bool_:
      out.append(value.get_bool() ? "true" : "false");
      break;
    case boost::json::kind::int64:
      write_int(out, value.get_int64());
      break;
    case boost::json::kind::uint64:
      write_uint(out, value.get_uint64());
      break;
    case boost::json::kind::double_:
      write_double(out, value.get_double());
      break;
    case boost::json::kind::string:
      write_string(out, value.get_string());
      break;
    case boost::json::kind::array:
      write_array(out, value.get_array(), options, depth);
      break;
    case boost::json::kind::object:
      write_object(out, value.get_object(), options, depth);
      break;
  }
}

}  // namespace

void write(std::string& out, const boost::json::value& value, WriteOptions options) {
  write_value(out, value, options, 0);
}

std::string to_text(const boost::json::value& value, WriteOptions options) {
  std::string out;
  // Only a starting capacity, which spares short texts repeated growth; longer ones grow as usual.
  out.reserve(128);
  write(out, value, options);
  return out;
}

std::string to_sorted_text(const boost::json::value& value) {
  return to_text(value, WriteOptions{.pretty = false, .sorted_keys = true});
}

std::string to_pretty_text(const boost::json::value& value, bool sorted_keys) {
  return to_text(value, WriteOptions{.pretty = true, .sorted_keys = sorted_keys});
}

void write_int(std::string& out, std::int64_t number) {
  // The longest 64-bit value, signed or unsigned, takes 20 characters, so to_chars cannot run out
  // of room and its error code is not looked at.
  std::array<char, 24> buffer{};
  const auto end = std::to_chars(buffer.data(), buffer.data() + buffer.size(), number).ptr;
  out.append(buffer.data(), end);
}

void write_uint(std::string& out, std::uint64_t number) {
  std::array<char, 24> buffer{};
  const auto end = std::to_chars(buffer.data(), buffer.data() + buffer.size(), number).ptr;
  out.append(buffer.data(), end);
}

namespace {

// Lays out the shortest round-trip digits of a finite number: plain decimal while the number
// has at most `max_integer_digits` digits before the point, or fewer than `zero_limit` zeros
// after it before its first digit; exponent form otherwise. The bounds differ between 64-bit
// and 32-bit numbers.
template <class Float>
void write_shortest(std::string& out, Float number, int max_integer_digits, int zero_limit) {
  // The shortest round-trip digits come from to_chars in scientific form ("d.ddde±x"); the
  // layout below then places the decimal point the way readers of our texts expect.
  std::array<char, 40> buffer{};
  const auto end = std::to_chars(buffer.data(), buffer.data() + buffer.size(), number,
                                 std::chars_format::scientific)
                       .ptr;
  std::string_view sci(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
  std::size_t pos = 0;
  // The sign goes out first, so the digits below are handled without it; negative zero therefore
  // comes out as -0.0.
  if (sci[pos] == '-') {
    out.push_back('-');
    ++pos;
  }
  const auto e_pos = sci.find('e');
  std::string digits;
  for (std::size_t i = pos; i < e_pos; ++i) {
    if (sci[i] != '.') digits.push_back(sci[i]);
  }
  // The exponent text keeps its sign, as in "+02", which atoi accepts.
  const int sci_exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  const int length = static_cast<int>(digits.size());
  // The value is digits × 10^k, and 10^(kk-1) <= value < 10^kk.
  const int k = sci_exponent - (length - 1);
  // kk is the place of the decimal point counted from the first digit. For 1234.5 the digits are
  // 12345 and the exponent is 3, so k is -1 and kk is 4.
  const int kk = length + k;

  // A whole number: 1e2 has digits 1, k 2 and kk 3, giving 100.0. The ".0" makes it read back as a
  // double and not as an integer.
  if (k >= 0 && kk <= max_integer_digits) {
    out.append(digits);
    out.append(static_cast<std::size_t>(k), '0');
    out.append(".0");
  } else if (kk > 0 && kk <= max_integer_digits) {
    // The point falls inside the digits: with kk 4, 12345 becomes 1234.5.
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (kk > -zero_limit && kk <= 0) {
    // -kk zeros follow the point: 0.00012 has digits 12 and kk -3, giving 0.00012 again.
    out.append("0.");
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(digits);
  } else {
    // One digit stands before the point, so the exponent is kk - 1, written without a plus sign or
    // padding: 1.5e+20 becomes 1.5e20.
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    write_int(out, kk - 1);
  }
}

}  // namespace

void write_double(std::string& out, double number) {
  // JSON has no form for infinity or NaN, so null stands in for them. The test must come first,
  // because the layout code relies on finding an exponent in the digits.
  if (!std::isfinite(number)) {
    out.append("null");
    return;
  }
  write_shortest(out, number, 16, 5);
}

void write_float(std::string& out, float number) {
  if (!std::isfinite(number)) {
    out.append("null");
    return;
  }
  // The number stays a float so that to_chars picks the shortest digits for that type: 0.1f gives
  // 0.1, where widening it to double would give 0.10000000149011612.
  write_shortest(out, number, 13, 6);
}

// The pointers lead into the object itself, so they hold only while it lives and is not changed.
std::vector<const boost::json::key_value_pair*> members_by_key(const boost::json::object& object) {
  std::vector<const boost::json::key_value_pair*> members;
  members.reserve(object.size());
  for (const auto& member : object) members.push_back(&member);
  std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) {
    return std::string_view(a->key()) < std::string_view(b->key());
  });
  return members;
}

// Works because a Boost.JSON object keeps insertion order: members inserted by ascending key are
// later iterated that way, even by a writer not asked to sort. Arrays keep their element order,
// but objects inside them are sorted too.
boost::json::value sorted_copy(const boost::json::value& value) {
  if (value.is_object()) {
    const auto members = members_by_key(value.get_object());
    boost::json::object out;
    out.reserve(members.size());
    for (const auto* member : members) out.emplace(member->key(), sorted_copy(member->value()));
    return out;
  }
  if (value.is_array()) {
    boost::json::array out;
    out.reserve(value.get_array().size());
    for (const auto& element : value.get_array()) out.push_back(sorted_copy(element));
    return out;
  }
  return value;
}

}  // namespace halvex::json
