#include "base/json/read.hpp"

#include <boost/json/parse.hpp>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/string.hpp>

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <stdexcept>

namespace halvex::json {

void append_json_pointer_token(std::string& out, std::string_view token) {
  out.push_back('/');
  for (char c : token) {
    if (c == '~') {
      out.append("~0");
    } else if (c == '/') {
      out.append("~1");
    } else {
      out.push_back(c);
    }
  }
}
namespace {

// Builds the value directly, so that a repeated member is seen the moment it is inserted.
class Builder {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  explicit Builder(Duplicates duplicates) : record_duplicates_(duplicates == Duplicates::kRecord) {}

  boost::json::value take_result() { return std::move(result_); }
  std::vector<DuplicateMember> take_duplicates() { return std::move(duplicates_); }
  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }

  bool on_array_begin(boost::system::error_code&) {
    frames_.push_back(Frame{boost::json::value(boost::json::array_kind), pending_key_});
    pending_key_.clear();
    return true;
  }
  bool on_array_end(std::size_t, boost::system::error_code&) { return close_frame(); }

  bool on_object_begin(boost::system::error_code&) {
    frames_.push_back(Frame{boost::json::value(boost::json::object_kind), pending_key_});
    pending_key_.clear();
    return true;
  }
  bool on_object_end(std::size_t, boost::system::error_code&) { return close_frame(); }

  bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    text_.append(s.data(), s.size());
    boost::json::value v = boost::json::string(text_);
    text_.clear();
    return add(std::move(v));
  }
  bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    pending_key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    pending_key_.append(s.data(), s.size());
    return true;
  }
  bool on_number_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_int64(std::int64_t i, boost::json::string_view s, boost::system::error_code&) {
    // "-0" is a signed zero, which no integer holds: it is the double -0.0, as a reader that
    // keeps every number's sign takes it (and a reader of unsigned values then refuses it).
    if (i == 0 && !s.empty() && s.front() == '-') return add(boost::json::value(-0.0));
    return add(boost::json::value(i));
  }
  bool on_uint64(std::uint64_t u, boost::json::string_view, boost::system::error_code&) {
    return add(boost::json::value(u));
  }
  bool on_double(double d, boost::json::string_view s, boost::system::error_code& error) {
    // The whole text arrives in one piece, so `s` is the number's full text; from_chars gives
    // the correctly rounded value where the parser's fast path may be one unit off.
    double exact = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), exact);
    if (ec == std::errc() && end == s.data() + s.size()) d = exact;
    // A number too large for a double would be held as an infinity, which no JSON text can
    // carry: it would be written out as null, silently changing the value passed on.
    if (!std::isfinite(d)) {
      error = boost::json::error::exponent_overflow;
      return false;
    }
    return add(boost::json::value(d));
  }
  bool on_bool(bool b, boost::system::error_code&) { return add(boost::json::value(b)); }
  bool on_null(boost::system::error_code&) { return add(boost::json::value(nullptr)); }
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

 private:
  struct Frame {
    boost::json::value container;
    std::string parent_key;  // the key under which this container goes into its parent
  };

  bool close_frame() {
    Frame frame = std::move(frames_.back());
    frames_.pop_back();
    pending_key_ = std::move(frame.parent_key);
    return add(std::move(frame.container));
  }

  bool add(boost::json::value v) {
    if (frames_.empty()) {
      result_ = std::move(v);
      return true;
    }
    Frame& top = frames_.back();
    if (top.container.is_array()) {
      top.container.get_array().push_back(std::move(v));
      return true;
    }
    auto& object = top.container.get_object();
    auto [it, inserted] = object.emplace(pending_key_, nullptr);
    if (!inserted && record_duplicates_) {
      duplicates_.push_back(DuplicateMember{pointer(), pending_key_});
    }
    it->value() = std::move(v);
    pending_key_.clear();
    return true;
  }

  // The JSON Pointer of the innermost open container.
  std::string pointer() const {
    std::string out;
    for (std::size_t i = 1; i < frames_.size(); ++i) {
      const Frame& parent = frames_[i - 1];
      if (parent.container.is_array()) {
        out.push_back('/');
        out.append(std::to_string(parent.container.get_array().size()));
      } else {
        append_json_pointer_token(out, frames_[i].parent_key);
      }
    }
    return out;
  }

  bool record_duplicates_;
  std::vector<Frame> frames_;
  std::string pending_key_;
  std::string text_;
  boost::json::value result_;
  std::vector<DuplicateMember> duplicates_;
};

std::string describe(const boost::system::error_code& ec) {
  using boost::json::error;
  if (ec == error::too_deep) return "recursion limit exceeded";
  if (ec == error::incomplete) return "EOF while parsing a value";
  if (ec == error::extra_data) return "trailing characters";
  if (ec == error::exponent_overflow) return "number out of range";
  return ec.message();
}

}  // namespace

const DuplicateMember* Document::duplicate_at(std::string_view pointer) const {
  for (const auto& duplicate : duplicates) {
    if (duplicate.pointer == pointer) return &duplicate;
  }
  return nullptr;
}

namespace {

// A walk through a JSON text that has been read without error, beside the value read from it,
// noting where the value looked for ends.
struct TextWalk {
  std::string_view text;
  const boost::json::value* target;
  std::size_t at = 0;
  std::optional<std::size_t> found;

  void blanks() {
    while (at < text.size() &&
           (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) {
      ++at;
    }
  }
  // The string that starts at `at`, as it reads.
  std::string string_text() {
    const std::size_t start = at++;
    while (at < text.size() && text[at] != '"') at += text[at] == '\\' ? 2 : 1;
    ++at;
    boost::system::error_code ec;
    const boost::json::value key = boost::json::parse(text.substr(start, at - start), ec);
    return !ec && key.is_string() ? std::string(key.get_string()) : std::string();
  }
  // Whether the container that `at` stands in goes on after an element.
  bool next_element() {
    blanks();
    const bool more = at < text.size() && text[at] == ',';
    ++at;
    return more;
  }
  // The value that starts at `at`, which `value` holds (nullptr when it is none of the tree's).
  void walk(const boost::json::value* value) {
    blanks();
    if (at >= text.size()) return;
    const char first = text[at];
    if (first == '{') {
      ++at;
      blanks();
      if (at < text.size() && text[at] == '}') {
        ++at;
      } else {
        const boost::json::object* object = value != nullptr ? value->if_object() : nullptr;
        do {
          blanks();
          const std::string key = string_text();
          blanks();
          ++at;  // the colon
          walk(object != nullptr ? object->if_contains(key) : nullptr);
        } while (next_element() && at < text.size());
      }
    } else if (first == '[') {
      ++at;
      blanks();
      if (at < text.size() && text[at] == ']') {
        ++at;
      } else {
        const boost::json::array* array = value != nullptr ? value->if_array() : nullptr;
        std::size_t index = 0;
        do {
          walk(array != nullptr && index < array->size() ? &(*array)[index] : nullptr);
          ++index;
        } while (next_element() && at < text.size());
      }
    } else if (first == '"') {
      string_text();
    } else {
      while (at < text.size() &&
             std::string_view(",]} \t\n\r").find(text[at]) == std::string_view::npos) {
        ++at;
      }
    }
    if (value != nullptr && value == target) found = at - 1;
  }
};

}  // namespace

std::optional<std::size_t> value_end_in_text(std::string_view text, const boost::json::value& root,
                                             const boost::json::value* at) {
  if (at == nullptr) return std::nullopt;
  TextWalk walk{text, at, 0, std::nullopt};
  walk.walk(&root);
  return walk.found;
}

std::string position_suffix(std::string_view text, std::size_t offset) {
  std::size_t line = 1;
  std::size_t column = 1;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return fmt::format(" at line {} column {}", line, column);
}

boost::system::result<Document, ReadError> read_document(std::string_view text,
                                                         ReadOptions options) {
  if (text.size() > options.max_bytes) {
    return ReadError::because(fmt::format("JSON text of {} bytes exceeds the limit of {} bytes",
                                          text.size(), options.max_bytes));
  }
  boost::json::parse_options parse_options;
  parse_options.max_depth = kMaxNesting - 1;
  boost::json::basic_parser<Builder> parser(parse_options, options.duplicates);

  boost::system::error_code ec;
  const std::size_t consumed = parser.write_some(false, text.data(), text.size(), ec);
  if (!ec && consumed < text.size()) ec = boost::json::error::extra_data;
  if (ec) {
    return ReadError::because(describe(ec) + position_suffix(text, consumed));
  }
  Document document{parser.handler().take_result(), parser.handler().take_duplicates()};
  return document;
}

boost::system::result<boost::json::value, ReadError> read(std::string_view text,
                                                          std::size_t max_bytes) {
  auto document = read_document(text, ReadOptions{max_bytes, Duplicates::kKeepLast});
  if (!document) return document.error();
  return std::move(document->value);
}

void throw_exception_from_error(const ReadError& error, const boost::source_location&) {
  throw std::runtime_error(error.message);
}

}  // namespace halvex::json
