#include "base/json/read.hpp"

#include "base/unicode_text.hpp"

#include <boost/json/parse.hpp>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value_stack.hpp>

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <utility>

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

// An open container: where its elements start on the stack, and the key under which it goes
// into its parent (empty in an array), kept in the key text.
struct Frame {
  bool object;
  std::size_t first_item;
  std::size_t key_start;
  std::size_t key_size;
};
// A finished element of an open container, with its key in the key text (empty in an array).
struct Item {
  std::size_t key_start;
  std::size_t key_size;
  boost::json::value value;
};

// What a read works on while it builds. Nothing a read does suspends or reads another text, so
// each thread keeps one set and reuses its room from one read to the next instead of allocating
// it for every text; a read leaves it empty, and gives back room that a very large text took.
struct BuildStacks {
  std::vector<Frame> frames;
  std::vector<Item> items;
  std::string keys;  // the keys of the open objects' members, one after another
  std::string text;  // a string that arrived in parts, so far

  static constexpr std::size_t kKeptItems = 256;
  static constexpr std::size_t kKeptBytes = 16 * 1024;

  void clear() {
    frames.clear();
    items.clear();
    keys.clear();
    text.clear();
    if (items.capacity() > kKeptItems) std::vector<Item>().swap(items);
    if (frames.capacity() > kKeptItems) std::vector<Frame>().swap(frames);
    if (keys.capacity() > kKeptBytes) std::string().swap(keys);
    if (text.capacity() > kKeptBytes) std::string().swap(text);
  }
};

// The texts of one member's numbers, in the objects that are the message (the top-level one, or
// each element of a top-level array), followed as the parser reports the text: nothing but the
// depth, the element and whether the last key named the member is kept, so that a read that
// asks for none pays a test per event.
class NumberTexts {
 public:
  explicit NumberTexts(std::string_view member) : member_(member) {}

  // A container's or a scalar's value starts at the current depth.
  void value_begins(bool object) {
    if (member_.empty()) return;
    if (depth_ == 0) {
      top_array_ = !object;
      if (object) texts_.resize(1);
    } else if (depth_ == 1 && top_array_) {
      texts_.emplace_back();
    }
    take_value_as_none();
    ++depth_;
  }
  void value_begins_scalar() {
    if (member_.empty()) return;
    if (depth_ == 1 && top_array_) texts_.emplace_back();
    take_value_as_none();
  }
  void container_ends() {
    if (member_.empty()) return;
    --depth_;
  }
  void key_part(std::string_view part) {
    if (member_.empty() || !at_request_level()) return;
    key_.append(part);
  }
  void key(std::string_view last) {
    if (member_.empty() || !at_request_level()) return;
    if (key_.empty()) {
      named_ = last == member_;
    } else {
      key_.append(last);
      named_ = key_ == member_;
      key_.clear();
    }
  }
  void number(std::string_view text) {
    if (member_.empty()) return;
    if (depth_ == 1 && top_array_) texts_.emplace_back();
    if (!named_) return;
    named_ = false;
    if (!texts_.empty()) texts_.back() = std::string(text);
  }

  std::vector<std::optional<std::string>> take() { return std::move(texts_); }

 private:
  // Keys directly inside a request object: the top-level object, or an element of a top-level
  // array.
  bool at_request_level() const { return top_array_ ? depth_ == 2 : depth_ == 1; }
  // The value that follows the member's key is no number: a later appearance whose value is no
  // number leaves none, since the value holds the last.
  void take_value_as_none() {
    if (!named_) return;
    named_ = false;
    if (!texts_.empty()) texts_.back().reset();
  }

  std::string_view member_;
  std::size_t depth_ = 0;
  bool top_array_ = false;
  bool named_ = false;
  std::string key_;
  std::vector<std::optional<std::string>> texts_;
};

// The reader's rules for what the parser reports, once for both ways of building the value:
// `Out` receives the containers, strings and scalars in the order of the text.
template <class Out>
class Handler {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  template <class... Args>
  explicit Handler(std::string_view number_texts_of, Args&&... args)
      : out(std::forward<Args>(args)...), texts_(number_texts_of) {}

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }

  bool on_array_begin(boost::system::error_code&) {
    texts_.value_begins(false);
    return out.open(false);
  }
  bool on_array_end(std::size_t n, boost::system::error_code&) {
    texts_.container_ends();
    return out.close_array(n);
  }

  bool on_object_begin(boost::system::error_code&) {
    texts_.value_begins(true);
    return out.open(true);
  }
  bool on_object_end(std::size_t n, boost::system::error_code&) {
    texts_.container_ends();
    return out.close_object(n);
  }

  bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    if (!in_string_) texts_.value_begins_scalar();
    in_string_ = true;
    return out.string_part(s);
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    if (!in_string_) texts_.value_begins_scalar();
    in_string_ = false;
    return out.string(s);
  }
  bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    texts_.key_part(s);
    return out.key_part(s);
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    texts_.key(s);
    return out.key(s);
  }
  bool on_number_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_int64(std::int64_t i, boost::json::string_view s, boost::system::error_code&) {
    texts_.number(s);
    // "-0" is a signed zero, which no integer holds: it is the double -0.0, as a reader that
    // keeps every number's sign takes it (and a reader of unsigned values then refuses it).
    if (i == 0 && !s.empty() && s.front() == '-') return out.scalar(-0.0);
    return out.scalar(i);
  }
  bool on_uint64(std::uint64_t u, boost::json::string_view s, boost::system::error_code&) {
    texts_.number(s);
    return out.scalar(u);
  }
  bool on_double(double d, boost::json::string_view s, boost::system::error_code& error) {
    texts_.number(s);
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
    return out.scalar(d);
  }
  bool on_bool(bool b, boost::system::error_code&) {
    texts_.value_begins_scalar();
    return out.scalar(b);
  }
  bool on_null(boost::system::error_code&) {
    texts_.value_begins_scalar();
    return out.scalar(nullptr);
  }
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

  std::vector<std::optional<std::string>> take_number_texts() { return texts_.take(); }

  Out out;

 private:
  NumberTexts texts_;
  bool in_string_ = false;
};

// Builds the value from a stack of finished elements, and lists every repeated member with its
// place: a container is made when it ends, with room for all its elements at once, and a
// repeated member is seen when its object is made, in the order of the members.
class RecordingBuilder {
 public:
  RecordingBuilder(BuildStacks& stacks)
      : frames_(stacks.frames), items_(stacks.items), keys_(stacks.keys), text_(stacks.text) {}

  boost::json::value take_result() { return std::move(result_); }
  std::vector<DuplicateMember> take_duplicates() { return std::move(duplicates_); }

  bool open(bool object) {
    frames_.push_back(Frame{object, items_.size(), pending_key_start_, pending_key_size()});
    pending_key_start_ = keys_.size();
    return true;
  }
  bool close_array(std::size_t) {
    const Frame frame = frames_.back();
    boost::json::value made(boost::json::array_kind);
    auto& array = made.get_array();
    array.reserve(items_.size() - frame.first_item);
    for (std::size_t i = frame.first_item; i < items_.size(); ++i) {
      array.push_back(std::move(items_[i].value));
    }
    return finish_frame(frame, std::move(made));
  }
  bool close_object(std::size_t) {
    const Frame frame = frames_.back();
    boost::json::value made(boost::json::object_kind);
    auto& object = made.get_object();
    object.reserve(items_.size() - frame.first_item);
    for (std::size_t i = frame.first_item; i < items_.size(); ++i) {
      Item& item = items_[i];
      const std::string_view key(keys_.data() + item.key_start, item.key_size);
      // A member is moved in once; a repeated name (its value is left alone by emplace) replaces
      // what the earlier one stored.
      auto [it, inserted] = object.emplace(key, std::move(item.value));
      if (inserted) continue;
      duplicates_.push_back(DuplicateMember{pointer(), std::string(key)});
      it->value() = std::move(item.value);
    }
    return finish_frame(frame, std::move(made));
  }

  bool string_part(std::string_view s) {
    text_.append(s);
    return true;
  }
  bool string(std::string_view s) {
    if (text_.empty()) return add(boost::json::string(s));
    text_.append(s);
    boost::json::value v = boost::json::string(text_);
    text_.clear();
    return add(std::move(v));
  }
  bool key_part(std::string_view s) {
    keys_.append(s);
    return true;
  }
  bool key(std::string_view s) {
    keys_.append(s);
    return true;
  }
  template <class Scalar>
  bool scalar(Scalar scalar) {
    return add(boost::json::value(scalar));
  }

 private:
  // The key read last, which names the next element: from where it starts to the end of the
  // key text (empty in an array, where no key is read).
  std::size_t pending_key_size() const { return keys_.size() - pending_key_start_; }

  // Drops the container's elements and their keys, and adds the container to its parent under
  // the key it was opened with, which is now the last of the key text.
  bool finish_frame(const Frame& frame, boost::json::value made) {
    items_.resize(frame.first_item);
    frames_.pop_back();
    keys_.resize(frame.key_start + frame.key_size);
    pending_key_start_ = frame.key_start;
    return add(std::move(made));
  }

  bool add(boost::json::value v) {
    if (frames_.empty()) {
      result_ = std::move(v);
      return true;
    }
    items_.push_back(Item{pending_key_start_, pending_key_size(), std::move(v)});
    pending_key_start_ = keys_.size();
    return true;
  }

  // The JSON Pointer of the innermost open container.
  std::string pointer() const {
    std::string out;
    for (std::size_t i = 1; i < frames_.size(); ++i) {
      const Frame& parent = frames_[i - 1];
      if (!parent.object) {
        out.push_back('/');
        out.append(std::to_string(frames_[i].first_item - parent.first_item));
      } else {
        append_json_pointer_token(
            out, std::string_view(keys_.data() + frames_[i].key_start, frames_[i].key_size));
      }
    }
    return out;
  }

  std::vector<Frame>& frames_;
  std::vector<Item>& items_;
  std::string& keys_;
  std::string& text_;
  std::size_t pending_key_start_ = 0;
  boost::json::value result_;
  std::vector<DuplicateMember> duplicates_;
};

// Builds the value on Boost.JSON's own stack of elements, which makes an object from all its
// members in one step: a repeated member keeps the place of the first and the value of the
// last, as the recording builder leaves it, and is not listed.
class StackBuilder {
 public:
  explicit StackBuilder(boost::json::value_stack& stack) : stack_(stack) {}

  bool open(bool) { return true; }
  bool close_array(std::size_t n) {
    stack_.push_array(n);
    return true;
  }
  bool close_object(std::size_t n) {
    stack_.push_object(n);
    return true;
  }
  bool string_part(std::string_view s) {
    stack_.push_chars(s);
    return true;
  }
  bool string(std::string_view s) {
    stack_.push_string(s);
    return true;
  }
  bool key_part(std::string_view s) {
    stack_.push_chars(s);
    return true;
  }
  bool key(std::string_view s) {
    stack_.push_key(s);
    return true;
  }
  bool scalar(std::int64_t i) {
    stack_.push_int64(i);
    return true;
  }
  bool scalar(std::uint64_t u) {
    stack_.push_uint64(u);
    return true;
  }
  bool scalar(double d) {
    stack_.push_double(d);
    return true;
  }
  bool scalar(bool b) {
    stack_.push_bool(b);
    return true;
  }
  bool scalar(std::nullptr_t) {
    stack_.push_null();
    return true;
  }

 private:
  boost::json::value_stack& stack_;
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

RepeatedMembers::RepeatedMembers(const Document& document) {
  repeats_.reserve(document.duplicates.size());
  for (const auto& duplicate : document.duplicates) {
    // A pointer that leads nowhere in the value went through a member whose later value
    // replaced the one that held the repetition.
    boost::system::error_code ec;
    const boost::json::value* at = document.value.find_pointer(duplicate.pointer, ec);
    if (at == nullptr || !at->is_object()) continue;
    repeats_.push_back(Repeat{&at->get_object(), duplicate.key});
  }
}

std::vector<std::string_view> RepeatedMembers::in(const boost::json::object& object) const {
  std::vector<std::string_view> keys;
  for (const auto& repeat : repeats_) {
    if (repeat.object == &object) keys.push_back(repeat.key);
  }
  return keys;
}

namespace {

// A place in a JSON text that has been read without error, and the steps over its pieces that
// the walks below share.
struct TextCursor {
  std::string_view text;
  std::size_t at = 0;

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
  // Past the number, literal or string that starts at `at`.
  void scalar() {
    if (text[at] == '"') {
      string_text();
      return;
    }
    while (at < text.size() &&
           std::string_view(",]} \t\n\r").find(text[at]) == std::string_view::npos) {
      ++at;
    }
  }
};

// Walks the value that starts at the cursor in the JSON text of a value already read. `look`
// gives the place of each member's and element's value from the place of their container, is told
// each member's key as it is read (where the key's closing quotation mark is) and where each value
// ends, and says when it has found what it looks for, which ends the walk.
template <class Look>
void walk_text(TextCursor& cursor, Look& look, const typename Look::Place& place) {
  const std::string_view text = cursor.text;
  std::size_t& at = cursor.at;
  cursor.blanks();
  if (at >= text.size()) return;
  const char first = text[at];
  if (first == '{' || first == '[') {
    ++at;
    cursor.blanks();
    if (at < text.size() && text[at] == (first == '{' ? '}' : ']')) {
      ++at;
    } else if (first == '{') {
      typename Look::Members members = look.members(place);
      do {
        cursor.blanks();
        const std::string key = cursor.string_text();
        if (look.key_read(members, key, at - 1)) return;
        cursor.blanks();
        ++at;  // the colon
        walk_text(cursor, look, look.member(place, key));
        if (look.done()) return;
      } while (cursor.next_element() && at < text.size());
    } else {
      std::size_t index = 0;
      do {
        walk_text(cursor, look, look.element(place, index++));
        if (look.done()) return;
      } while (cursor.next_element() && at < text.size());
    }
  } else {
    cursor.scalar();
  }
  look.ended(place, at - 1);
}

// Beside the value read from the text, where the value looked for ends. A place is the value of
// the tree there (nullptr when the text holds what the tree does not).
struct ValueEnd {
  using Place = const boost::json::value*;
  struct Members {};
  const boost::json::value* target;
  std::optional<std::size_t> found;

  Members members(Place) const { return {}; }
  bool key_read(Members&, const std::string&, std::size_t) const { return false; }
  Place member(Place object, const std::string& key) const {
    const boost::json::object* members = object != nullptr ? object->if_object() : nullptr;
    return members != nullptr ? members->if_contains(key) : nullptr;
  }
  Place element(Place array, std::size_t index) const {
    const boost::json::array* elements = array != nullptr ? array->if_array() : nullptr;
    return elements != nullptr && index < elements->size() ? &(*elements)[index] : nullptr;
  }
  void ended(Place value, std::size_t end) {
    if (value != nullptr && value == target) found = end;
  }
  bool done() const { return found.has_value(); }
};

// By the JSON Pointer of each place, where the key of a repeated member appears for the second
// time in an object at the repetition's pointer.
struct RepeatedKeyEnd {
  using Place = std::string;
  struct Members {
    bool here = false;
    std::size_t appearances = 0;
  };
  const DuplicateMember& repeated;
  std::optional<std::size_t> found;

  Members members(const Place& pointer) const { return {pointer == repeated.pointer, 0}; }
  bool key_read(Members& object, const std::string& key, std::size_t end) {
    if (!object.here || key != repeated.key || ++object.appearances != 2) return false;
    found = end;
    return true;
  }
  Place member(const Place& pointer, const std::string& key) const {
    std::string inner = pointer;
    append_json_pointer_token(inner, key);
    return inner;
  }
  Place element(const Place& pointer, std::size_t index) const {
    return pointer + "/" + std::to_string(index);
  }
  void ended(const Place&, std::size_t) const {}
  bool done() const { return found.has_value(); }
};

}  // namespace

std::optional<std::size_t> value_end_in_text(std::string_view text, const boost::json::value& root,
                                             const boost::json::value* at) {
  if (at == nullptr) return std::nullopt;
  TextCursor cursor{text};
  ValueEnd look{at, std::nullopt};
  walk_text(cursor, look, &root);
  return look.found;
}

std::optional<std::size_t> repeated_key_end_in_text(std::string_view text,
                                                    const DuplicateMember& repeated) {
  TextCursor cursor{text};
  RepeatedKeyEnd look{repeated, std::nullopt};
  walk_text(cursor, look, std::string());
  return look.found;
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

namespace {
thread_local std::size_t bytes_read = 0;
}  // namespace

std::size_t bytes_read_on_this_thread() { return bytes_read; }

boost::system::result<Document, ReadError> read_document(std::string_view text,
                                                         ReadOptions options) {
  bytes_read += text.size();
  if (text.size() > options.max_bytes) {
    return ReadError::because(fmt::format("JSON text of {} bytes exceeds the limit of {} bytes",
                                          text.size(), options.max_bytes));
  }
  boost::json::parse_options parse_options;
  parse_options.max_depth = kMaxNesting - 1;
  // Text known to be UTF-8 is not checked again byte by byte inside the parser, whose check costs
  // several times as much; text that is not is read with the parser's check, which finds the same
  // fault at the same place as before.
  parse_options.allow_invalid_utf8 = base::is_valid_utf8(text);
  // The whole text is one piece: what the parser took of it, and why it stopped.
  const auto parse_whole = [&](auto& parser) -> std::optional<ReadError> {
    boost::system::error_code ec;
    const std::size_t consumed = parser.write_some(false, text.data(), text.size(), ec);
    if (!ec && consumed < text.size()) ec = boost::json::error::extra_data;
    if (!ec) return std::nullopt;
    return ReadError::because(describe(ec) + position_suffix(text, consumed));
  };

  if (options.duplicates == Duplicates::kRecord) {
    thread_local BuildStacks stacks;
    struct Cleared {
      BuildStacks& stacks;
      ~Cleared() { stacks.clear(); }
    } cleared{stacks};
    boost::json::basic_parser<Handler<RecordingBuilder>> parser(parse_options,
                                                                options.number_texts_of, stacks);
    if (auto failed = parse_whole(parser)) return std::move(*failed);
    return Document{parser.handler().out.take_result(), parser.handler().out.take_duplicates(),
                    parser.handler().take_number_texts()};
  }

  // Each thread reuses one stack's room from one read to the next, as it does the build stacks;
  // a very large text gets a stack of its own, given back when the read ends.
  thread_local boost::json::value_stack kept_stack;
  std::optional<boost::json::value_stack> own_stack;
  boost::json::value_stack& stack =
      text.size() > BuildStacks::kKeptBytes ? own_stack.emplace() : kept_stack;
  stack.reset();
  boost::json::basic_parser<Handler<StackBuilder>> parser(parse_options, options.number_texts_of,
                                                          stack);
  if (auto failed = parse_whole(parser)) {
    stack.reset();  // what was built so far goes now, not at the next read
    return std::move(*failed);
  }
  return Document{stack.release(), {}, parser.handler().take_number_texts()};
}

boost::system::result<boost::json::value, ReadError> read(std::string_view text,
                                                          std::size_t max_bytes) {
  auto document = read_document(text, ReadOptions{max_bytes, Duplicates::kKeepLast, {}});
  if (!document) return document.error();
  return std::move(document->value);
}

void throw_exception_from_error(const ReadError& error, const boost::source_location&) {
  throw std::runtime_error(error.message);
}

}  // namespace halvex::json
