#include "base/logging.hpp"

#include "base/byte_words.hpp"
#include "base/counted_apart.hpp"
#include "base/guarded.hpp"
#include "base/unicode_text.hpp"

#include <spdlog/spdlog.h>

#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace halvex::base {
namespace {

// Counts the changes made to the registry through this module; a thread's remembered loggers
// are valid while the count they were taken at is the current one.
std::atomic<std::uint64_t> registry_changes{0};

struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const noexcept {
    return std::hash<std::string_view>{}(name);
  }
};

struct RememberedLoggers {
  std::uint64_t changes = 0;
  // Keyed by the name's text, found by a string_view without building a string.
  std::unordered_map<std::string, std::shared_ptr<spdlog::logger>, NameHash, std::equal_to<>>
      loggers;
  // The loggers asked for lately, found by where the name's text lies: call sites pass the same
  // constant each time, and comparing its text is far cheaper than hashing it. A slot is a
  // guess, never trusted without the comparison. The place picks the first slot to look in, and
  // the next few are looked in too: names lie wherever the linker put them, and two that a call
  // asks for in turn would otherwise often share one slot and push each other out on every call.
  struct Recent {
    std::string name;
    const char* at = nullptr;
    std::shared_ptr<spdlog::logger> logger;
  };
  static constexpr std::size_t kRecentSlots = 64;
  static constexpr std::size_t kLookedIn = 4;
  std::array<Recent, kRecentSlots> recent;

  static std::size_t slot_of(const char* at) {
    // The top bits of a multiplicative hash of the place: every bit of it counts.
    constexpr std::uint64_t kSpread = 0x9E3779B97F4A7C15ULL;
    return static_cast<std::size_t>((reinterpret_cast<std::uintptr_t>(at) * kSpread) >> 58);
  }
  // The remembered slot of `name`, or else where to remember it: a free slot of those it is
  // looked for in, else the first of them. One walk serves both.
  struct Probe {
    Recent* found = nullptr;
    Recent* free = nullptr;
  };
  Probe probe(std::string_view name) {
    const std::size_t first = slot_of(name.data());
    Probe result;
    for (std::size_t i = 0; i < kLookedIn; ++i) {
      Recent& slot = recent[(first + i) % kRecentSlots];
      if (!slot.logger) {
        if (result.free == nullptr) result.free = &slot;
      } else if (slot.at == name.data() && slot.name == name) {
        result.found = &slot;
        return result;
      }
    }
    if (result.free == nullptr) result.free = &recent[first];
    return result;
  }
  void clear() {
    loggers.clear();
    for (auto& slot : recent) slot = Recent{};
  }
};

std::shared_ptr<spdlog::logger> registered_logger(const std::string& key) {
  if (auto existing = spdlog::get(key)) return existing;
  auto fallback = spdlog::default_logger();
  auto created = fallback ? fallback->clone(key) : std::make_shared<spdlog::logger>(key);
  try {
    spdlog::initialize_logger(created);
  } catch (const spdlog::spdlog_ex&) {
    // Another thread registered it first; use that one.
    if (auto existing = spdlog::get(key)) return existing;
  }
  return created;
}

// The logger shared through a count of this thread's own: every call site copies its logger for
// each line it writes (counted_apart.hpp).
std::shared_ptr<spdlog::logger> counted_on_this_thread(std::shared_ptr<spdlog::logger> logger) {
  return counted_apart(std::move(logger));
}

// The values live holds mask, each with the number of holds that mask it, and the mask they make
// together (every form of every value). Nearly always there is none: a line then costs the sink one
// atomic load.
struct HeldMasks {
  std::map<std::string, std::size_t, std::less<>> held;
  std::shared_ptr<const TextMask> mask;
};

Guarded<HeldMasks>& held_masks() {
  static Guarded<HeldMasks> masks;
  return masks;
}

std::atomic<bool> any_mask_held{false};

void change_held_masks(const TextMask& mask, bool hold) {
  held_masks().write([&](HeldMasks& masks) {
    for (const std::string& text : mask.values()) {
      if (hold) {
        ++masks.held[text];
        continue;
      }
      const auto found = masks.held.find(text);
      if (found != masks.held.end() && --found->second == 0) masks.held.erase(found);
    }
    std::vector<std::string> texts;
    texts.reserve(masks.held.size());
    for (const auto& [text, holds] : masks.held) texts.push_back(text);
    masks.mask = texts.empty() ? nullptr : std::make_shared<const TextMask>(std::move(texts));
    any_mask_held.store(masks.mask != nullptr, std::memory_order_release);
  });
}

}  // namespace

LogMaskHold::LogMaskHold(TextMask mask) : mask_(std::move(mask)) {
  if (!mask_.empty()) change_held_masks(mask_, true);
}

LogMaskHold::~LogMaskHold() {
  if (!mask_.empty()) change_held_masks(mask_, false);
}

std::optional<std::string> masked_log_message(std::string_view message) {
  if (!any_mask_held.load(std::memory_order_acquire)) return std::nullopt;
  const auto mask = held_masks().read([](const HeldMasks& masks) { return masks.mask; });
  if (!mask) return std::nullopt;
  std::string masked = mask->applied(std::string(message), "***");
  if (masked == message) return std::nullopt;
  return masked;
}

std::shared_ptr<spdlog::logger> module_logger(std::string_view name) {
  thread_local RememberedLoggers remembered;
  const std::uint64_t changes = registry_changes.load(std::memory_order_acquire);
  if (remembered.changes != changes) {
    remembered.clear();
    remembered.changes = changes;
  }
  const RememberedLoggers::Probe probed = remembered.probe(name);
  if (probed.found != nullptr) return probed.found->logger;
  std::shared_ptr<spdlog::logger> logger;
  if (const auto found = remembered.loggers.find(name); found != remembered.loggers.end()) {
    logger = found->second;
  } else {
    std::string key(name);
    logger = counted_on_this_thread(registered_logger(key));
    remembered.loggers.emplace(std::move(key), logger);
  }
  auto& slot = *probed.free;
  slot.name.assign(name);
  slot.at = name.data();
  slot.logger = logger;
  return logger;
}

void replace_module_logger(std::shared_ptr<spdlog::logger> logger) {
  spdlog::drop(logger->name());
  spdlog::register_logger(std::move(logger));
  registry_changes.fetch_add(1, std::memory_order_acq_rel);
}

void drop_module_logger(std::string_view name) {
  spdlog::drop(std::string(name));
  registry_changes.fetch_add(1, std::memory_order_acq_rel);
}

namespace {

// The first byte of `text` from `pos` on that is not printable ASCII (a control character, DEL or
// a byte of a longer UTF-8 character), or text.size(). The writer thread scans every message of
// every line this way: sixteen bytes at once where the processor has SSE2, eight elsewhere.
std::size_t printable_ascii_end(std::string_view text, std::size_t pos) {
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i del = _mm_set1_epi8(0x7F);
  for (; pos + 16 <= text.size(); pos += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + pos));
    // Compared as signed bytes, every byte from 0x80 on is below the space too.
    const int marked =
        _mm_movemask_epi8(_mm_or_si128(_mm_cmplt_epi8(bytes, space), _mm_cmpeq_epi8(bytes, del)));
    if (marked != 0)
      return pos + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(marked)));
  }
#endif
  return byte_words::find_first(text, pos, [](std::uint64_t word) {
    return byte_words::any_below(word, 0x20) | byte_words::any_del_or_above(word);
  });
}

}  // namespace

void append_log_text(std::string& out, std::string_view text, LineBreaks line_breaks) {
  constexpr char kHex[] = "0123456789ABCDEF";
  std::size_t copied = 0;  // the text before this is in `out`
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Printable text, most of every message, is copied a run at a time: a well-formed character
    // beyond the C1 controls (an emoji, an arrow) is kept in the run, so that a line is copied
    // in one piece or a few.
    pos = printable_ascii_end(text, pos);
    if (pos == text.size()) break;
    const Utf8Char c = decode_utf8_at(text, pos);
    if (c.valid && c.code_point > 0x9F) {
      pos += c.length;
      continue;
    }
    out.append(text.substr(copied, pos - copied));
    if (!c.valid) {
      for (std::size_t i = pos; i < pos + c.length; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        out.append("\\x").push_back(kHex[byte >> 4]);
        out.push_back(kHex[byte & 0xF]);
      }
    } else if (c.code_point == '\n') {
      out.append(line_breaks == LineBreaks::kKept ? "\n" : "\\n");
    } else if (c.code_point == '\r') {
      out.append("\\r");
    } else if (c.code_point == '\t') {
      out.append("\\t");
    } else if (c.code_point == 0) {
      out.append("\\0");
    } else {
      // The other C0 controls, DEL and the C1 controls.
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}",
                     static_cast<std::uint32_t>(c.code_point));
    }
    pos += c.length;
    copied = pos;
  }
  out.append(text.substr(copied));
}

const char* kept_line_breaks_mark() {
  // Told apart by its address, never by its text; a writable object, which no linker folds
  // into another.
  static char mark = '\0';
  return &mark;
}

LineBreaks line_breaks_of(const spdlog::details::log_msg& message) {
  return message.source.filename == kept_line_breaks_mark() ? LineBreaks::kKept
                                                            : LineBreaks::kEscaped;
}

void flush_log_lines() {
  if (auto* logger = spdlog::default_logger_raw()) logger->flush();
}

}  // namespace halvex::base
