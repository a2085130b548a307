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
#include <functional>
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

// Beyond this size, a text is read on a stack of its own rather than on the room each thread
// keeps from one read to the next, so that one very large text does not hold memory afterwards.
constexpr std::size_t kKeptBytes = 16 * 1024;

// An open container as the repetition tracker follows it: whether it is an object, where its
// keys start, and how many elements it has finished (an array's next element's index).
struct OpenContainer {
  bool object;
  std::uint32_t first_key;
  std::size_t first_byte;
  std::size_t finished;
};
// A key of an open object, where it starts: in the text read when the parser gives it from there,
// in the key text otherwise. `tag` holds its size and its first and last bytes, so that most
// pairs of different keys are told apart by one comparison.
struct KeptKey {
  std::size_t start;
  std::size_t size;
  std::uint32_t tag;
  bool in_text;
};

// What the tracker works on. Nothing a read does suspends or reads another text, so each thread
// keeps one set and reuses its room from one read to the next instead of allocating it for every
// text; a read leaves it empty, and gives back room that a very large text took.
struct TrackStacks {
  std::vector<OpenContainer> open;
  std::vector<KeptKey> keys;
  std::string key_text;              // the keys of the open objects the text does not hold as read
  std::vector<std::uint32_t> slots;  // a many-membered object's hash table: key index + 1

  static constexpr std::size_t kKeptItems = 256;

  void clear() {
    open.clear();
    keys.clear();
    key_text.clear();
    slots.clear();
    if (open.capacity() > kKeptItems) std::vector<OpenContainer>().swap(open);
    if (keys.capacity() > kKeptItems) std::vector<KeptKey>().swap(keys);
    if (slots.capacity() > 4 * kKeptItems) std::vector<std::uint32_t>().swap(slots);
    if (key_text.capacity() > kKeptBytes) std::string().swap(key_text);
  }
};

// Follows the keys of each open object as the parser passes them and, when an object ends, finds
// the members it repeated, so that the value is built the same way whether repetitions are listed
// or not. An object of a few members compares its keys pairwise; a larger one goes through a hash
// table. A JSON Pointer is made only for a repetition found. The list comes in the order the
// objects end and, inside one, in the order of the text: a key given three times is listed twice.
class RepeatTracker {
 public:
  RepeatTracker(TrackStacks& stacks, std::string_view text) : s_(stacks), text_(text) {
    // The bottom entry stands for the place of the top-level value, so that the container a value
    // ends in is always there to count it.
    s_.open.push_back(OpenContainer{false, 0, 0, 0});
  }

  void open(bool object) {
    s_.open.push_back(
        OpenContainer{object, static_cast<std::uint32_t>(s_.keys.size()), s_.key_text.size(), 0});
  }
  void close_array() {
    s_.open.pop_back();
    value_ends();
  }
  void close_object() {
    const OpenContainer& object = s_.open.back();
    const std::size_t count = s_.keys.size() - object.first_key;
    if (count > 1) {
      if (count <= kPairwiseMembers) {
        find_pairwise(object.first_key);
      } else {
        find_hashed(object.first_key);
      }
    }
    s_.keys.resize(object.first_key);
    s_.key_text.resize(object.first_byte);
    s_.open.pop_back();
    value_ends();
  }
  void value_ends() { ++s_.open.back().finished; }
  void key_part(std::string_view part) {
    if (!key_in_parts_) key_start_ = s_.key_text.size();
    key_in_parts_ = true;
    s_.key_text.append(part);
  }
  void key(std::string_view last) {
    // A key read as it stands in the text is seen there: most keys are never copied.
    const std::less_equal<const char*> not_after;
    if (!key_in_parts_ && not_after(text_.data(), last.data()) &&
        not_after(last.data() + last.size(), text_.data() + text_.size())) {
      const auto start = static_cast<std::size_t>(last.data() - text_.data());
      s_.keys.push_back(KeptKey{start, last.size(), tag_of(last), true});
      return;
    }
    if (!key_in_parts_) key_start_ = s_.key_text.size();
    key_in_parts_ = false;
    s_.key_text.append(last);
    const std::string_view key(s_.key_text.data() + key_start_, s_.key_text.size() - key_start_);
    s_.keys.push_back(KeptKey{key_start_, key.size(), tag_of(key), false});
  }

  std::vector<DuplicateMember> take() { return std::move(found_); }

 private:
  static constexpr std::size_t kPairwiseMembers = 8;

  static std::uint32_t tag_of(std::string_view key) {
    std::uint32_t tag = static_cast<std::uint32_t>(key.size()) << 16;
    if (key.empty()) return tag;
    tag |= static_cast<std::uint32_t>(static_cast<unsigned char>(key.front())) << 8;
    return tag | static_cast<unsigned char>(key.back());
  }
  std::string_view text_of(const KeptKey& key) const {
    return std::string_view((key.in_text ? text_.data() : s_.key_text.data()) + key.start,
                            key.size);
  }
  bool same(const KeptKey& a, const KeptKey& b) const {
    return a.tag == b.tag && text_of(a) == text_of(b);
  }
  void find_pairwise(std::size_t first) {
    const std::size_t end = s_.keys.size();
    for (std::size_t i = first + 1; i < end; ++i) {
      for (std::size_t j = first; j < i; ++j) {
        if (!same(s_.keys[i], s_.keys[j])) continue;
        repeated(s_.keys[i]);
        break;
      }
    }
  }
  void find_hashed(std::size_t first) {
    const std::size_t end = s_.keys.size();
    std::size_t size = 16;
    while (size < 2 * (end - first)) size *= 2;
    s_.slots.assign(size, 0);
    const std::hash<std::string_view> hash;
    for (std::size_t i = first; i < end; ++i) {
      const KeptKey& key = s_.keys[i];
      for (std::size_t slot = hash(text_of(key)) & (size - 1);; slot = (slot + 1) & (size - 1)) {
        const std::uint32_t held = s_.slots[slot];
        if (held == 0) {
          s_.slots[slot] = static_cast<std::uint32_t>(i + 1);
          break;
        }
        if (same(s_.keys[held - 1], key)) {
          repeated(key);
          break;
        }
      }
    }
  }
  void repeated(const KeptKey& key) {
    found_.push_back(DuplicateMember{pointer(), std::string(text_of(key))});
  }
  // The JSON Pointer of the innermost open container: an array's element by the count of the
  // elements it finished before it, an object's member by the last key read in it.
  std::string pointer() const {
    std::string out;
    for (std::size_t i = 2; i < s_.open.size(); ++i) {
      const OpenContainer& parent = s_.open[i - 1];
      if (parent.object) {
        append_json_pointer_token(out, text_of(s_.keys[s_.open[i].first_key - 1]));
      } else {
        out.push_back('/');
        out.append(std::to_string(parent.finished));
      }
    }
    return out;
  }

  TrackStacks& s_;
  std::string_view text_;
  std::size_t key_start_ = 0;
  bool key_in_parts_ = false;
  std::vector<DuplicateMember> found_;
};

// A read that lists no repetitions follows nothing.
struct NoTracker {
  std::vector<DuplicateMember> take() { return {}; }
  void open(bool) {}
  void close_array() {}
  void close_object() {}
  void value_ends() {}
  void key_part(std::string_view) {}
  void key(std::string_view) {}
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

// The reader's rules for what the parser reports: `Out` receives the containers, strings and
// scalars in the order of the text, and `Tracker` follows the keys for the repetitions.
template <class Out, class Tracker>
class Handler {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  template <class... Args>
  Handler(std::string_view number_texts_of, Tracker tracker, Args&&... args)
      : out(std::forward<Args>(args)...), tracker(std::move(tracker)), texts_(number_texts_of) {}

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }

  bool on_array_begin(boost::system::error_code&) {
    texts_.value_begins(false);
    tracker.open(false);
    return out.open(false);
  }
  bool on_array_end(std::size_t n, boost::system::error_code&) {
    texts_.container_ends();
    tracker.close_array();
    return out.close_array(n);
  }

  bool on_object_begin(boost::system::error_code&) {
    texts_.value_begins(true);
    tracker.open(true);
    return out.open(true);
  }
  bool on_object_end(std::size_t n, boost::system::error_code&) {
    texts_.container_ends();
    tracker.close_object();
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
    tracker.value_ends();
    return out.string(s);
  }
  bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    texts_.key_part(s);
    tracker.key_part(s);
    return out.key_part(s);
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    texts_.key(s);
    tracker.key(s);
    return out.key(s);
  }
  bool on_number_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_int64(std::int64_t i, boost::json::string_view s, boost::system::error_code&) {
    texts_.number(s);
    tracker.value_ends();
    // "-0" is a signed zero, which no integer holds: it is the double -0.0, as a reader that
    // keeps every number's sign takes it (and a reader of unsigned values then refuses it).
    if (i == 0 && !s.empty() && s.front() == '-') return out.scalar(-0.0);
    return out.scalar(i);
  }
  bool on_uint64(std::uint64_t u, boost::json::string_view s, boost::system::error_code&) {
    texts_.number(s);
    tracker.value_ends();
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
    tracker.value_ends();
    return out.scalar(d);
  }
  bool on_bool(bool b, boost::system::error_code&) {
    texts_.value_begins_scalar();
    tracker.value_ends();
    return out.scalar(b);
  }
  bool on_null(boost::system::error_code&) {
    texts_.value_begins_scalar();
    tracker.value_ends();
    return out.scalar(nullptr);
  }
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

  std::vector<std::optional<std::string>> take_number_texts() { return texts_.take(); }

  Out out;
  Tracker tracker;

 private:
  NumberTexts texts_;
  bool in_string_ = false;
};

// Builds the value on Boost.JSON's own stack of elements, which makes an object from all its
// members in one step: a repeated member keeps the place of the first and the value of the
// last.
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

  // Each thread reuses one stack's room from one read to the next, as it does the tracker's;
  // a very large text gets a stack of its own, given back when the read ends.
  thread_local boost::json::value_stack kept_stack;
  std::optional<boost::json::value_stack> own_stack;
  boost::json::value_stack& stack = text.size() > kKeptBytes ? own_stack.emplace() : kept_stack;
  stack.reset();
  // What was built so far goes when a read fails, not at the next read.
  const auto parse = [&](auto tracker) -> boost::system::result<Document, ReadError> {
    boost::json::basic_parser<Handler<StackBuilder, decltype(tracker)>> parser(
        parse_options, options.number_texts_of, std::move(tracker), stack);
    if (auto failed = parse_whole(parser)) {
      stack.reset();
      return std::move(*failed);
    }
    return Document{stack.release(), parser.handler().tracker.take(),
                    parser.handler().take_number_texts()};
  };
  if (options.duplicates == Duplicates::kRecord) {
    thread_local TrackStacks stacks;
    struct Cleared {
      TrackStacks& stacks;
      ~Cleared() { stacks.clear(); }
    } cleared{stacks};
    return parse(RepeatTracker(stacks, text));
  }
  return parse(NoTracker{});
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
