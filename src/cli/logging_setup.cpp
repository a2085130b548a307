#include "cli/logging_setup.hpp"

#include "base/ascii_case.hpp"
#include "base/logging.hpp"
#include "host/env_settings.hpp"

#include <spdlog/details/log_msg.h>
#include <spdlog/logger.h>
#include <spdlog/spdlog.h>

#include <fmt/format.h>

#include <linux/membarrier.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace halvex::cli {
namespace {

constexpr std::string_view kLevelExpectation =
    "expected one of \"off\", \"error\", \"warn\", \"info\", \"debug\", \"trace\", or a number "
    "0-5";

std::optional<spdlog::level::level_enum> parse_level(std::string_view text) {
  struct Name {
    std::string_view word;
    std::string_view digit;
    spdlog::level::level_enum level;
  };
  static constexpr Name kNames[] = {
      {"off", "0", spdlog::level::off},     {"error", "1", spdlog::level::err},
      {"warn", "2", spdlog::level::warn},   {"info", "3", spdlog::level::info},
      {"debug", "4", spdlog::level::debug}, {"trace", "5", spdlog::level::trace},
  };
  for (const auto& name : kNames) {
    if (text == name.digit || base::equals_ignoring_ascii_case(text, name.word)) return name.level;
  }
  return std::nullopt;
}

// Module paths are words joined by "::"; hyphens and bytes beyond ASCII (other scripts) may occur.
bool is_target_char(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == ':' || c == '-' || byte >= 0x80;
}

bool is_target(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (!is_target_char(c)) return false;
  }
  return true;
}

// A span selector: an optional span name, then optionally field values in one pair of braces.
bool is_span_selector(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && text[i] != '{') {
    if (!is_target_char(text[i]) || text[i] == ':') return false;
    ++i;
  }
  if (i == text.size()) return true;
  const std::string_view fields = text.substr(i);
  return fields.size() >= 2 && fields.back() == '}' &&
         fields.substr(1, fields.size() - 2).find_first_of("{}[]") == std::string_view::npos;
}

// A directive's target selects that module and the modules beneath it: "core::ipc" selects
// "core::ipc::listener" but not "core::ipc_log".
bool within_module(std::string_view name, std::string_view module) {
  if (name.substr(0, module.size()) != module) return false;
  if (name.size() == module.size() || module.ends_with("::")) return true;
  return name.substr(module.size(), 2) == "::";
}

std::vector<std::string_view> split_pieces(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t comma = text.find(',', start);
    const std::size_t end = comma == std::string_view::npos ? text.size() : comma;
    if (end > start) pieces.push_back(text.substr(start, end - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return pieces;
}

std::string_view level_label(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return "TRACE";
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::info:
      return " INFO";
    case spdlog::level::warn:
      return " WARN";
    default:
      return "ERROR";
  }
}

std::string_view level_colour(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return "\x1b[35m";  // purple
    case spdlog::level::debug:
      return "\x1b[34m";  // blue
    case spdlog::level::info:
      return "\x1b[32m";  // green
    case spdlog::level::warn:
      return "\x1b[33m";  // yellow
    default:
      return "\x1b[31m";  // red
  }
}

using DirectiveResult = boost::system::result<FilterDirective, std::string>;

DirectiveResult invalid_directive() {
  return DirectiveResult(boost::system::in_place_error, "invalid filter directive");
}

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

// Appends one log line, as format_log_line makes it, to `line`.
void append_log_line(std::string& line, std::chrono::system_clock::time_point time,
                     spdlog::level::level_enum level, std::string_view message, bool colour,
                     base::LineBreaks line_breaks) {
  const auto since_epoch = time.time_since_epoch();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch - seconds);
  const std::time_t whole = static_cast<std::time_t>(seconds.count());
  // Most lines fall in the same second as the line before them on their thread: the date and
  // time up to the second are worked out once per second and thread.
  thread_local std::time_t cached_second = -1;
  thread_local std::string cached_prefix;
  if (whole != cached_second) {
    std::tm parts{};
    cached_prefix.clear();
    if (::gmtime_r(&whole, &parts) != nullptr) {
      cached_prefix =
          fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.", parts.tm_year + 1900,
                      parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    }
    cached_second = cached_prefix.empty() ? -1 : whole;
  }
  // The line's head (stamp, level and their colours) is put together here and appended in one
  // piece: the stamp is the cached prefix and the microseconds, or a word for a time gmtime_r
  // cannot show.
  char fraction[7] = {'0', '0', '0', '0', '0', '0', 'Z'};
  auto value = static_cast<unsigned>(micros.count());
  for (int digit = 5; digit >= 0; --digit) {
    fraction[digit] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  constexpr std::string_view kUnknownTime = "<unknown time>";
  char head[128];
  std::size_t used = 0;
  const auto put = [&](std::string_view piece) {
    std::memcpy(head + used, piece.data(), piece.size());
    used += piece.size();
  };
  const auto put_stamp = [&] {
    if (cached_prefix.empty()) {
      put(kUnknownTime);
    } else {
      put(cached_prefix);
      put(std::string_view(fraction, sizeof fraction));
    }
  };
  if (colour) {
    put(kDim);
    put_stamp();
    put(kReset);
    put(" ");
    put(level_colour(level));
    put(level_label(level));
    put(kReset);
    put(" ");
  } else {
    put_stamp();
    put(" ");
    put(level_label(level));
    put(" ");
  }
  line.reserve(line.size() + used + message.size() + 1);
  line.append(head, used);
  // The one place every line is made: no message, whatever a client put into it, starts a line.
  base::append_log_text(line, message, line_breaks);
  line.push_back('\n');
}

// Writes `text` (whole lines) and flushes it. Logging never stops the program: lines that could
// not be written are only noted, one note for each.
void write_lines(std::FILE* out, std::string_view text, std::size_t lines) {
  if (std::fwrite(text.data(), 1, text.size(), out) == text.size() && std::fflush(out) == 0) {
    return;
  }
  const int error = errno;
  for (std::size_t i = 0; i < lines; ++i) {
    std::fprintf(stderr, "halvex: a log line could not be written: %s\n", std::strerror(error));
  }
  std::clearerr(out);
}

// The signals whose default action ends the process after the queued lines are written.
constexpr int kDrainingSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGABRT};

// Tells the processor that this is a wait loop, so that it spends less while it waits.
void pause_while_waiting() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// True on the writer thread of a sink, which must never wait for its own writing.
thread_local bool on_writer_thread = false;

// Whether this process may ask the kernel for a memory barrier on every one of its running
// threads at once (membarrier's private expedited command), registering for it on the first
// question. The answer never changes once given.
bool can_fence_every_thread() {
  static const bool registered = [] {
    const long commands = ::syscall(SYS_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
    return commands >= 0 && (commands & MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0 &&
           ::syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
  }();
  return registered;
}

// Makes every running thread of the process pass a full memory barrier; false when it could not.
bool fence_every_thread() {
  return ::syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) == 0;
}

// Filters each message by its logger's name on the logging thread and queues what its line is
// made of (time, level, text); one writer thread makes the lines and writes them in batches, one
// write for many lines, so that logging costs the logging thread neither the making of the line
// nor a system call. Lines are written whole and in the order they were queued, so lines from
// different threads never interleave.
//
// The queue is a ring of slots that a logging thread hands its line over through without taking
// a lock: the line draws the next ticket from one counter, fills the slot its ticket names and
// marks it filled, and the writer takes the slots in ticket order. A line queued after another
// (on the same thread, or on one that saw the other logged) draws a later ticket and is written
// after it. Every event loop logs every call, and one locked buffer would pass its lock and its
// memory from processor to processor on each line. So a line also reads nothing that the writer
// wrote into its slot: the slot is known free from how far the writer has taken the ring, which
// it says once in a while; and a line marks its slot filled without a barrier of its own, since
// the writer, before it sleeps idle, which it does far more rarely than lines come, has the
// kernel put one on every thread of the process (membarrier) and then looks for a line once more.
// Where the kernel cannot, each line passes its own barrier. Locks are kept for what is rare: a
// thread waiting for room in a full ring, a flush waiting for its lines, and lines written directly
// once the writer has stopped.
//
// The writer is woken only when it sleeps with nothing to do, or, while it waits for more lines
// to join a batch, by a warn or error line (which shortens the wait to the prompt delay), a flush
// or a full queue: under load the logging threads append without waking anyone. Wake-ups go through
// an eventfd because a signal handler may have to wake the writer too (see drain_for_exit).
//
// spdlog's own asynchronous logger (its thread pool, blocking when full) would keep the order and
// lose nothing, but not the rest: its flush returns before the lines are written, its queue is a
// mutex and condition variable that a signal handler must not touch, a line logged after its pool
// is gone is reported as an error instead of written, it hands the sink one line at a time with
// no moment to gather them into one write, and a line that finds its worker idle wakes it through
// the condition variable. Measured through the same line (bench_log), it also costs the logging
// thread about twice as much alone and several times as much with eight threads logging at once.
class QueuedLineSink final : public spdlog::sinks::sink {
 public:
  QueuedLineSink(LogFilter filter, bool colour, std::FILE* out, LogSinkOptions options)
      : filter_(std::move(filter)),
        colour_(colour),
        out_(out),
        capacity_(options.capacity > 0 ? options.capacity : 1),
        batch_delay_(options.batch_delay),
        prompt_delay_(std::min(options.prompt_delay, options.batch_delay)),
        writer_fences_(can_fence_every_thread()),
        slots_(new Slot[capacity_]) {
    start_writer();
  }
  QueuedLineSink(const QueuedLineSink&) = delete;
  QueuedLineSink& operator=(const QueuedLineSink&) = delete;
  ~QueuedLineSink() override {
    stop();
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }

  void log(const spdlog::details::log_msg& msg) override {
    const std::string_view target(msg.logger_name.data(), msg.logger_name.size());
    if (!filter_.enabled(target, msg.level)) return;
    enqueue(msg);
  }

  void flush() override {
    std::unique_lock lock(flush_mutex_);
    // Counted before the lines are, so that the writer, having written them, sees it waiting.
    flush_waiters_.fetch_add(1);
    const std::uint64_t target = queued();
    // Once the writer has stopped, every line it took is written, and so is every line written
    // directly before this flush.
    const auto reached = [&] { return written_.load() >= target || !writer_alive_.load(); };
    if (!reached()) {
      urgent_.store(true);
      if (claim_wake(Need::Now)) wake_writer();
      drained_.wait(lock, reached);
    }
    flush_waiters_.fetch_sub(1);
  }

  // Lines have one fixed shape; patterns set on loggers do not apply to them.
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

  // Writes what is queued and ends the writer thread; later lines are written directly.
  void stop() {
    const std::lock_guard stopping(stop_mutex_);
    if (!writer_.joinable()) return;
    stopping_.store(true);
    wake_writer();
    writer_.join();
  }

  // Waits, up to `limit`, until the lines queued so far are written, for a process about to end
  // from a signal handler or std::terminate. It takes no lock and calls only what a signal
  // handler may call, so it cannot hang on a lock held by the thread it interrupted. A line that
  // the interrupted thread had begun to hand over holds back the lines queued after it, and the
  // wait then ends at `limit` with those lines lost.
  void drain_for_exit(std::chrono::milliseconds limit) {
    if (on_writer_thread || !writer_alive_.load()) return;
    const std::uint64_t target = queued();
    if (written_.load() >= target) return;
    urgent_.store(true);
    wake_writer();
    const timespec pause{0, 1'000'000};
    for (auto waited = std::chrono::milliseconds(0); waited < limit;
         waited += std::chrono::milliseconds(1)) {
      if (written_.load() >= target || !writer_alive_.load()) return;
      ::nanosleep(&pause, nullptr);
    }
  }

 private:
  // What the writer is doing, so that a logging thread knows whether to wake it.
  enum class WriterState : std::uint8_t { Busy, Idle, Gathering, GatheringPrompt };
  // How soon a caller needs its lines written: within the batch delay, within the prompt delay,
  // or at once.
  enum class Need { Later, Soon, Now };

  // Set in the ticket counter when the writer stops taking lines: a ticket drawn with it names
  // no slot, and its line is written directly.
  static constexpr std::uint64_t kClosed = std::uint64_t{1} << 63;
  static constexpr std::size_t kSlotBytes = 256;
  // How many times a thread that finds the ring full looks again, pausing, before it sleeps.
  static constexpr int kRoomTries = 256;
  // How many slots the writer frees, while it takes a batch, before it wakes one thread asleep
  // for room.
  static constexpr std::size_t kRoomGiven = 64;
  // How many slots ahead the writer asks for, while it takes a batch.
  static constexpr std::uint64_t kPrefetched = 8;
  // A slot's long text grown beyond this by one long message is given back once its line is
  // made, so that a few long lines do not keep their memory for the rest of the run.
  static constexpr std::size_t kKeptLongText = 64 * 1024;

  // What the writer needs of a message to make its line, besides its text: the head of a slot,
  // and of a record as the writer keeps it between taking it from its slot and making its line
  // (the head, then the message's text).
  struct RecordHead {
    std::chrono::system_clock::rep time = 0;
    std::uint32_t size = 0;
    spdlog::level::level_enum level = spdlog::level::info;
    base::LineBreaks line_breaks = base::LineBreaks::kEscaped;
  };

  // One place in the ring. Its sequence is filled(t) once the line of ticket t is in it. The text
  // follows the head at once, so that a short line touches one or two of the slot's cache lines.
  // A text longer than the slot holds goes into the slot's own string, which keeps its memory
  // from one line to the next.
  struct alignas(64) Slot {
    std::atomic<std::uint64_t> sequence{0};
    RecordHead head;
    char text[kSlotBytes - sizeof(std::atomic<std::uint64_t>) - sizeof(RecordHead) -
              sizeof(std::string)];
    std::string long_text;

    std::string_view message() const {
      return head.size <= sizeof text ? std::string_view(text, head.size)
                                      : std::string_view(long_text);
    }
  };
  static_assert(sizeof(Slot) == kSlotBytes);

  static void append_record(std::string& records, const Slot& slot) {
    records.append(reinterpret_cast<const char*>(&slot.head), sizeof slot.head)
        .append(slot.message());
  }

  // Makes the line of each record in `records`, in their order, at the end of `text`.
  void lines_of(std::string_view records, std::string& text) const {
    while (records.size() >= sizeof(RecordHead)) {
      RecordHead head;
      std::memcpy(&head, records.data(), sizeof head);
      records.remove_prefix(sizeof head);
      const std::chrono::system_clock::time_point time{
          std::chrono::system_clock::duration(head.time)};
      append_log_line(text, time, head.level, records.substr(0, head.size), colour_,
                      head.line_breaks);
      records.remove_prefix(head.size);
    }
  }

  static constexpr std::uint64_t filled(std::uint64_t ticket) { return ticket + 1; }

  Slot& slot_of(std::uint64_t ticket) const { return slots_[ticket % capacity_]; }
  bool is_filled(std::uint64_t ticket) const {
    return slot_of(ticket).sequence.load(std::memory_order_acquire) == filled(ticket);
  }
  // Whether the slot of `ticket` is free: the writer has taken the line it held before, the one
  // a whole ring earlier.
  bool has_room(std::uint64_t ticket) const {
    return ticket - head_.load(std::memory_order_acquire) < capacity_;
  }
  // Lines queued since the start: the tickets drawn, whether or not the ring took their lines.
  std::uint64_t queued() const { return tickets_.load() & ~kClosed; }

  void start_writer() {
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) {
      // No writer: lines are written directly.
      tickets_.store(kClosed);
      return;
    }
    // The writer takes none of the signals that end the process by way of a drain: a handler
    // that waits for it to write the queue must not run on it.
    sigset_t ending;
    sigset_t previous;
    ::sigemptyset(&ending);
    for (const int signal : kDrainingSignals) ::sigaddset(&ending, signal);
    ::pthread_sigmask(SIG_BLOCK, &ending, &previous);
    try {
      writer_alive_.store(true, std::memory_order_release);
      writer_ = std::thread([this] { run_writer(); });
    } catch (const std::system_error&) {
      tickets_.store(kClosed);
      writer_alive_.store(false, std::memory_order_release);
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }

  void enqueue(const spdlog::details::log_msg& msg) {
    // Masked here, on the logging thread: a hold may be gone by the time the writer makes the
    // line.
    const std::optional<std::string> masked =
        base::masked_log_message(std::string_view(msg.payload.data(), msg.payload.size()));
    const std::string_view payload = masked
                                         ? std::string_view(*masked)
                                         : std::string_view(msg.payload.data(), msg.payload.size());
    const bool prompt = msg.level >= spdlog::level::warn;
    const std::uint64_t ticket = tickets_.fetch_add(1);
    if ((ticket & kClosed) != 0) {
      write_directly(msg, payload);
      return;
    }
    Slot& slot = slot_of(ticket);
    if (!has_room(ticket)) wait_for_room(ticket);
    slot.head =
        RecordHead{msg.time.time_since_epoch().count(), static_cast<std::uint32_t>(payload.size()),
                   msg.level, base::line_breaks_of(msg)};
    if (payload.size() > sizeof slot.text) {
      slot.long_text.assign(payload);
    } else if (!payload.empty()) {
      std::memcpy(slot.text, payload.data(), payload.size());
    }
    // Filled before the writer's state is read: a writer about to sleep either sees the line or
    // is seen about to sleep, and is woken. The barrier between them is the writer's to give,
    // where the kernel lets it.
    slot.sequence.store(filled(ticket), std::memory_order_release);
    if (writer_fences_) {
      std::atomic_signal_fence(std::memory_order_seq_cst);
    } else {
      std::atomic_thread_fence(std::memory_order_seq_cst);
    }
    if (prompt && !prompt_.load()) prompt_.store(true);
    const bool full = !has_room(ticket + 1);
    if (claim_wake(full ? Need::Now : prompt ? Need::Soon : Need::Later)) wake_writer();
  }

  // The writer has stopped (or never started): the line is made and written here, under the
  // lock, once the writer has written every line it took, so that it follows every line queued
  // before it.
  void write_directly(const spdlog::details::log_msg& msg, std::string_view payload) {
    std::unique_lock lock(direct_mutex_);
    writer_gone_.wait(lock, [&] { return !writer_alive_.load(); });
    const std::string line =
        format_log_line(msg.time, msg.level, payload, colour_, base::line_breaks_of(msg));
    write_lines(out_, line, 1);
    written_.fetch_add(1);
  }

  // Waits until the writer has taken the line that the slot of `ticket` held before. A full
  // queue is written at once, whatever the writer was waiting for.
  void wait_for_room(std::uint64_t ticket) {
    if (claim_wake(Need::Now)) wake_writer();
    // The writer frees slots one after another while it takes a batch: a thread that finds the
    // ring full usually gets its slot within a moment, sooner than it would sleep and be woken.
    // One thread at a time: many threads looking at slots the writer is freeing would slow it.
    if (!room_spinner_.exchange(true, std::memory_order_acquire)) {
      bool free = false;
      for (int attempt = 0; attempt < kRoomTries && !free; ++attempt) {
        free = has_room(ticket);
        if (!free) pause_while_waiting();
      }
      room_spinner_.store(false, std::memory_order_release);
      if (free) return;
    }
    std::unique_lock lock(room_mutex_);
    // Counted before the slot is looked at again, so that the writer, having freed it, sees the
    // waiter.
    room_waiters_.fetch_add(1);
    while (!has_room(ticket)) {
      if (claim_wake(Need::Now)) wake_writer();
      room_.wait(lock);
    }
    room_waiters_.fetch_sub(1);
  }

  // Whether the caller is to wake the writer: always when it sleeps idle, and while it gathers a
  // batch only when the caller needs its lines sooner than the gathering ends. The one who wakes
  // it marks it busy, so that the lines that follow before it runs wake it no more.
  bool claim_wake(Need need) {
    WriterState state = state_.load();
    for (;;) {
      const bool wake = state == WriterState::Idle ||
                        (state == WriterState::Gathering && need != Need::Later) ||
                        (state == WriterState::GatheringPrompt && need == Need::Now);
      if (!wake) return false;
      if (state_.compare_exchange_weak(state, WriterState::Busy)) return true;
    }
  }

  void wake_writer() const {
    const std::uint64_t one = 1;
    // The count only ever needs to be non-zero; a full counter (EAGAIN) already is.
    [[maybe_unused]] const auto ignored = ::write(wake_fd_, &one, sizeof one);
  }

  // Sleeps until woken, or for at most `timeout` when one is given; clears the wake-up count.
  void wait_for_wake(std::optional<std::chrono::milliseconds> timeout) const {
    pollfd wait{wake_fd_, POLLIN, 0};
    ::poll(&wait, 1, timeout ? static_cast<int>(timeout->count()) : -1);
    std::uint64_t count = 0;
    [[maybe_unused]] const auto ignored = ::read(wake_fd_, &count, sizeof count);
  }

  // Wakes the threads waiting for room, if there are any, once slots have been freed.
  // Wakes the threads asleep for room, if there are any, once slots have been freed: all of
  // them, or only one while the batch is still being taken.
  void let_waiters_in(bool all = true) {
    // The slots are free before the waiters are counted, so that a waiter either finds its slot
    // free or is counted and woken.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (room_waiters_.load() == 0) return;
    { const std::lock_guard lock(room_mutex_); }
    if (all) {
      room_.notify_all();
    } else {
      room_.notify_one();
    }
  }

  // The barrier between saying the writer is idle and looking at the ring once more, which the
  // lines' own stores are ordered against: on every thread, where the kernel lets it. False when
  // that barrier failed.
  bool fence_before_sleep() const {
    if (writer_fences_) return fence_every_thread();
    std::atomic_thread_fence(std::memory_order_seq_cst);
    return true;
  }

  // Whether the lines from `head` on are to be written without gathering more.
  bool write_now(std::uint64_t head) const {
    return stopping_.load() || queued() - head >= capacity_ || room_waiters_.load() > 0 ||
           urgent_.load();
  }

  void run_writer() {
    on_writer_thread = true;
    std::string batch;       // the records taken from the ring
    std::string text;        // their lines
    std::uint64_t head = 0;  // the ticket of the next line to write
    // Once the ring is closed, the first ticket it did not take.
    std::optional<std::uint64_t> end;
    for (;;) {
      if (!end && stopping_.load()) end = tickets_.fetch_or(kClosed) & ~kClosed;
      if (!is_filled(head)) {
        if (end && head == *end) break;
        state_.store(WriterState::Idle);
        // Looked at again after saying so and a barrier: a line filled meanwhile is either seen
        // here or sees the writer idle and wakes it. Should the barrier on every thread fail, the
        // writer looks again every millisecond instead of missing a line.
        const bool fenced = fence_before_sleep();
        if (!is_filled(head) && (end || !stopping_.load())) {
          wait_for_wake(fenced ? std::nullopt : std::optional(std::chrono::milliseconds(1)));
        }
        state_.store(WriterState::Busy);
        continue;
      }
      // Lines that may wait are given a moment to gather, so that one write carries many; a warn
      // or error line shortens the moment to the prompt delay.
      auto deadline = std::chrono::steady_clock::now() + batch_delay_;
      bool prompt = false;
      while (!write_now(head)) {
        if (!prompt && prompt_.load()) {
          prompt = true;
          deadline = std::min(deadline, std::chrono::steady_clock::now() + prompt_delay_);
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        state_.store(prompt ? WriterState::GatheringPrompt : WriterState::Gathering);
        // Looked at again after saying so, for the same reason.
        if (!write_now(head) && (prompt || !prompt_.load())) wait_for_wake(left);
        state_.store(WriterState::Busy);
      }
      const bool urgent = urgent_.exchange(false);
      prompt_.exchange(false);
      // The lines queued by now, up to the first that is not filled yet. Their records are
      // copied out, so that their slots are free again before their lines are made.
      const std::uint64_t until = queued();
      std::size_t count = 0;
      for (; head < until && is_filled(head); ++head, ++count) {
        Slot& slot = slot_of(head);
        // The slots were filled on other processors: asking for the next few early overlaps
        // their transfers.
        const char* ahead = reinterpret_cast<const char*>(&slot_of(head + kPrefetched));
        __builtin_prefetch(ahead);
        __builtin_prefetch(ahead + 64);
        __builtin_prefetch(ahead + 128);
        append_record(batch, slot);
        if (slot.long_text.capacity() > kKeptLongText) std::string().swap(slot.long_text);
        // A thread asleep for room goes on once some is free, not once the whole batch is.
        if ((count + 1) % kRoomGiven == 0) {
          head_.store(head + 1, std::memory_order_release);
          let_waiters_in(false);
        }
      }
      head_.store(head, std::memory_order_release);
      // A flush or drain waits for lines still being filled: they are written without gathering.
      if (urgent && head < until) urgent_.store(true);
      let_waiters_in();
      lines_of(batch, text);
      batch.clear();
      write_lines(out_, text, count);
      text.clear();
      written_.fetch_add(count);
      if (flush_waiters_.load() > 0) {
        { const std::lock_guard lock(flush_mutex_); }
        drained_.notify_all();
      }
    }
    // Every line the ring took is written: from now on lines are written directly.
    {
      const std::lock_guard lock(direct_mutex_);
      writer_alive_.store(false);
    }
    writer_gone_.notify_all();
    { const std::lock_guard lock(flush_mutex_); }
    drained_.notify_all();
  }

  const LogFilter filter_;
  const bool colour_;
  std::FILE* const out_;
  const std::size_t capacity_;
  const std::chrono::milliseconds batch_delay_;
  const std::chrono::milliseconds prompt_delay_;
  // Whether the writer puts a barrier on every thread before it sleeps idle, so that a line
  // needs none of its own.
  const bool writer_fences_;
  const std::unique_ptr<Slot[]> slots_;

  // Drawn from by every logging thread: the one place they all write on every line, alone on
  // its cache line.
  alignas(64) std::atomic<std::uint64_t> tickets_{0};
  // Written by the writer, read by logging threads on every line.
  alignas(64) std::atomic<std::uint64_t> head_{0};  // the first ticket not yet taken
  std::atomic<WriterState> state_{WriterState::Busy};
  // Lines written since the start.
  std::atomic<std::uint64_t> written_{0};
  // Set by logging threads and flushes, cleared by the writer when it takes a batch.
  alignas(64) std::atomic<bool> prompt_{false};  // a warn or error line is queued
  // Set by a flush or a drain: the writer writes without gathering.
  std::atomic<bool> urgent_{false};
  alignas(64) std::atomic<bool> stopping_{false};
  std::atomic<bool> writer_alive_{false};
  std::atomic<std::size_t> room_waiters_{0};
  std::atomic<std::size_t> flush_waiters_{0};
  std::atomic<bool> room_spinner_{false};  // a thread looks for room before it sleeps

  // Logging threads waiting for room in a full ring.
  std::mutex room_mutex_;
  std::condition_variable room_;
  // Flushes waiting for the writer to reach their line.
  std::mutex flush_mutex_;
  std::condition_variable drained_;
  // Lines written directly, once the writer is gone.
  std::mutex direct_mutex_;
  std::condition_variable writer_gone_;

  int wake_fd_ = -1;
  std::mutex stop_mutex_;
  std::thread writer_;
};

// The sink drained when the process ends; kept alive from then on, since a signal may come at
// any time.
std::atomic<QueuedLineSink*> sink_drained_at_end{nullptr};

// How long an ending process waits for its queued lines to be written.
constexpr std::chrono::milliseconds kEndDrainLimit{2000};

void drain_for_exit() {
  if (auto* sink = sink_drained_at_end.load(std::memory_order_acquire)) {
    sink->drain_for_exit(kEndDrainLimit);
  }
}

void stop_at_exit() {
  if (auto* sink = sink_drained_at_end.load(std::memory_order_acquire)) sink->stop();
}

std::terminate_handler terminate_before_draining = nullptr;

[[noreturn]] void drain_then_terminate() {
  drain_for_exit();
  if (terminate_before_draining != nullptr) terminate_before_draining();
  std::abort();
}

void drain_then_end_by_signal(int signal) {
  const int saved_errno = errno;
  drain_for_exit();
  // SA_RESETHAND put the default action back; the signal, blocked while this handler runs, is
  // delivered again when it returns and ends the process as it would have without the handler.
  ::raise(signal);
  errno = saved_errno;
}

// A server that handles SIGINT and SIGTERM itself (an Asio signal_set) replaces these handlers
// while it runs; it stops the server, and the end of the program writes the queue. Asio puts the
// default action back when its set goes, so a signal after that ends the process undrained.
void install_end_of_process_drains() {
  std::atexit(stop_at_exit);
  std::at_quick_exit(drain_for_exit);
  terminate_before_draining = std::set_terminate(drain_then_terminate);
  for (const int signal : kDrainingSignals) {
    struct sigaction current {};
    // A signal the process was started ignoring, or one somebody handles, is left alone.
    if (::sigaction(signal, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) continue;
    struct sigaction drain {};
    drain.sa_handler = drain_then_end_by_signal;
    drain.sa_flags = SA_RESETHAND | SA_RESTART;
    ::sigemptyset(&drain.sa_mask);
    ::sigaction(signal, &drain, nullptr);
  }
}

}  // namespace

boost::system::result<FilterDirective, std::string> parse_directive(std::string_view piece) {
  if (const auto level = parse_level(piece)) {
    return FilterDirective{std::nullopt, std::nullopt, *level};
  }
  // The span selector may hold "=" itself, so the level is looked for after it.
  std::string_view selector = piece;
  std::optional<std::string_view> level_text;
  const std::size_t open = piece.find('[');
  if (open != std::string_view::npos) {
    const std::size_t close = piece.find(']', open);
    if (close == std::string_view::npos) return invalid_directive();
    selector = piece.substr(0, close + 1);
    const std::string_view rest = piece.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != '=') return invalid_directive();
      level_text = rest.substr(1);
    }
  } else if (const std::size_t eq = piece.find('='); eq != std::string_view::npos) {
    selector = piece.substr(0, eq);
    level_text = piece.substr(eq + 1);
  }

  FilterDirective directive;
  std::string_view target = selector;
  if (const std::size_t bracket = selector.find('['); bracket != std::string_view::npos) {
    const std::string_view span = selector.substr(bracket + 1, selector.size() - bracket - 2);
    if (!is_span_selector(span)) return invalid_directive();
    directive.span = std::string(span);
    target = selector.substr(0, bracket);
  }
  if (target == "*") {
    // Every module, as SPDLOG_LEVEL spells a global level.
  } else if (!target.empty()) {
    if (!is_target(target)) return invalid_directive();
    directive.target = std::string(target);
  } else if (!directive.span) {
    return invalid_directive();
  }
  if (level_text) {
    const auto level = parse_level(*level_text);
    if (!level) {
      return DirectiveResult(boost::system::in_place_error,
                             fmt::format("invalid level `{}`: {}", *level_text, kLevelExpectation));
    }
    directive.level = *level;
  }
  return directive;
}

LogFilter::LogFilter(std::vector<FilterDirective> directives)
    : directives_(std::move(directives)) {}

spdlog::level::level_enum LogFilter::level_for(std::string_view target) const {
  // The longest matching target is the most specific; among equals the later one wins, and a
  // directive for every module is less specific than any target.
  const FilterDirective* best = nullptr;
  std::size_t best_length = 0;
  for (const auto& directive : directives_) {
    if (directive.span) continue;
    std::size_t length = 0;
    if (directive.target) {
      if (!within_module(target, *directive.target)) continue;
      length = directive.target->size() + 1;
    }
    if (best == nullptr || length >= best_length) {
      best = &directive;
      best_length = length;
    }
  }
  return best ? best->level : spdlog::level::off;
}

bool LogFilter::enabled(std::string_view target, spdlog::level::level_enum level) const {
  const auto shown = level_for(target);
  return shown != spdlog::level::off && level != spdlog::level::off && level >= shown;
}

spdlog::level::level_enum LogFilter::max_level() const {
  auto most = spdlog::level::off;
  for (const auto& directive : directives_) {
    if (!directive.span && directive.level < most) most = directive.level;
  }
  return most;
}

std::optional<LogFilter> parse_filter_strict(std::string_view text) {
  std::vector<FilterDirective> directives;
  for (const auto piece : split_pieces(text)) {
    auto directive = parse_directive(piece);
    if (!directive) return std::nullopt;
    directives.push_back(std::move(*directive));
  }
  return LogFilter(std::move(directives));
}

LenientFilter parse_filter_lenient(std::string_view text) {
  LenientFilter out;
  std::vector<FilterDirective> directives;
  for (const auto piece : split_pieces(text)) {
    auto directive = parse_directive(piece);
    if (directive) {
      directives.push_back(std::move(*directive));
    } else {
      out.ignored.push_back(fmt::format("ignoring `{}`: {}", piece, directive.error()));
    }
  }
  if (directives.empty()) {
    directives.push_back(FilterDirective{std::nullopt, std::nullopt, spdlog::level::err});
  }
  out.filter = LogFilter(std::move(directives));
  return out;
}

LenientFilter choose_filter(const std::optional<std::string>& env_filter,
                            std::string_view log_level, bool verbose) {
  if (env_filter) {
    // A variable with any bad piece is dropped as a whole, without a word.
    if (auto filter = parse_filter_strict(*env_filter))
      return LenientFilter{std::move(*filter), {}};
  }
  return parse_filter_lenient(verbose ? std::string_view("debug") : log_level);
}

bool colour_from_env() {
  const auto no_color = host::env_text("NO_COLOR");
  return !no_color || no_color->empty();
}

std::string format_log_line(std::chrono::system_clock::time_point time,
                            spdlog::level::level_enum level, std::string_view message, bool colour,
                            base::LineBreaks line_breaks) {
  std::string line;
  append_log_line(line, time, level, message, colour, line_breaks);
  return line;
}

std::shared_ptr<spdlog::sinks::sink> make_log_sink(LogFilter filter, bool colour, std::FILE* out,
                                                   LogSinkOptions options) {
  return std::make_shared<QueuedLineSink>(std::move(filter), colour, out, options);
}

void drain_at_process_end(const std::shared_ptr<spdlog::sinks::sink>& sink) {
  auto queued = std::dynamic_pointer_cast<QueuedLineSink>(sink);
  if (!queued) return;
  static std::once_flag installed;
  std::call_once(installed, install_end_of_process_drains);
  // Never released: a signal handler may reach the sink until the very end.
  static auto* kept = new std::vector<std::shared_ptr<QueuedLineSink>>();
  static std::mutex keeping;
  const std::lock_guard lock(keeping);
  kept->push_back(queued);
  sink_drained_at_end.store(queued.get(), std::memory_order_release);
}

void stop_logging() { stop_at_exit(); }

void init_logging(std::string_view log_level, bool verbose) {
  static std::once_flag installed;
  std::call_once(installed, [&] {
    LenientFilter chosen = choose_filter(host::env_text("SPDLOG_LEVEL"), log_level, verbose);
    for (const auto& line : chosen.ignored) std::fprintf(stderr, "%s\n", line.c_str());

    const LogFilter filter = chosen.filter;
    auto sink = make_log_sink(filter, colour_from_env(), stdout);
    drain_at_process_end(sink);
    // Loggers are made per module from the default logger (its sinks) and take the registry's
    // level when they are made. That level is the most verbose the filter can show, so a logger
    // skips formatting what nothing would show; the sink then decides per module.
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("", sink));
    spdlog::set_level(filter.max_level());
    spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& logger) {
      logger->sinks().assign(1, sink);
      logger->set_level(filter.level_for(logger->name()));
    });
  });
}

}  // namespace halvex::cli
