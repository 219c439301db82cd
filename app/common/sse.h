// Server-sent event stream reader: a background thread turns the body of a
// streaming response into (event name, data text) pairs on a queue, and the
// consumer drains the queue on its own thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tessary {

// An event name (absent only in the done marker) and its raw data text.
struct SSEEvent {
  std::optional<std::string> name;
  std::string data;

  bool operator==(const SSEEvent&) const = default;
};

// The default done marker: no name, empty data.
inline const SSEEvent SSE_DONE_MARKER{};

// The longest line, and the most data in one event, that the reader accepts
// from a backend; beyond them the reading fails, so that a stream without
// line ends cannot exhaust the memory.
inline constexpr std::size_t MAX_SSE_LINE_BYTES = std::size_t{64} << 20;
inline constexpr std::size_t MAX_SSE_EVENT_BYTES = std::size_t{64} << 20;

struct SSELimits {
  std::size_t line_bytes = MAX_SSE_LINE_BYTES;    // one line, before decoding
  std::size_t event_bytes = MAX_SSE_EVENT_BYTES;  // the data lines of one event, joined
};

// Name of the event that reports a failure of the reader.
inline constexpr std::string_view SSE_READER_ERROR_EVENT = "_reader_error";

struct SSEReaderResult {
  bool ok = true;
  std::optional<std::string> error;  // described error when not ok

  bool operator==(const SSEReaderResult&) const = default;
};

// The body of a streaming response, as raw bytes in the order they arrive.
// An implementation over a network transfer (for example a libcurl multi
// handle polled in read_chunk and woken by curl_multi_wakeup in close) must
// hand out bytes as soon as they arrive, without waiting for more.
class StreamingResponse {
 public:
  virtual ~StreamingResponse() = default;
  // Blocks until body bytes have arrived and returns them (never empty), or
  // nullopt once the body has ended. Raises on failure: the network, the read
  // time-out, or the response being closed before or during the read.
  virtual std::optional<std::string> read_chunk() = 0;
  // Ends the response. Callable from any thread, also while another thread is
  // blocked in read_chunk, which must then return or raise promptly; a second
  // call does nothing.
  virtual void close() = 0;
};

// Splits body bytes into lines at LF, CR and CR LF, each decoded as UTF-8
// with invalid sequences replaced by U+FFFD. A line is handed out as soon as
// its ending has arrived; an LF right after a CR that ended the previous
// chunk is taken as part of that line end. A line longer than max_line_bytes
// (before decoding) raises ValueError.
class SSELineSplitter {
 public:
  explicit SSELineSplitter(std::size_t max_line_bytes = MAX_SSE_LINE_BYTES)
      : max_line_bytes_(max_line_bytes) {}
  // The lines that this chunk completes, in order.
  std::vector<std::string> feed(std::string_view chunk);
  // The last line when the body ended without a line end.
  std::optional<std::string> finish();

 private:
  void append(std::string_view piece);

  std::size_t max_line_bytes_;
  std::string partial_;
  bool after_cr_ = false;
};

// First-in first-out queue of event pairs without a size limit, safe between
// threads; put never blocks.
class SSEQueue {
 public:
  void put(SSEEvent event);
  // Waits until an element is there and takes it.
  SSEEvent get();
  // As get, but gives up after the timeout.
  std::optional<SSEEvent> get_for(std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<SSEEvent> items_;
};

// Flag set once by one thread and read by another; never cleared.
class StopFlag {
 public:
  void set() noexcept { set_.store(true, std::memory_order_release); }
  bool is_set() const noexcept { return set_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> set_{false};
};

// Background reader of one response. Everything it shares with the consumer
// is held through shared_ptr, so the consumer may give up on it after a
// bounded wait and drop this object while the thread is still blocked in a
// read: the thread then finishes on its own without keeping the process
// alive.
class SSEReaderThread {
 public:
  SSEReaderThread(std::shared_ptr<StreamingResponse> resp, std::shared_ptr<SSEQueue> out_q,
                  std::shared_ptr<StopFlag> stop_event, SSEEvent done_sentinel = SSE_DONE_MARKER,
                  SSELimits limits = {});
  // Leaves a reader that is still running behind (detached).
  ~SSEReaderThread();
  SSEReaderThread(const SSEReaderThread&) = delete;
  SSEReaderThread& operator=(const SSEReaderThread&) = delete;

  // Runs the reading on a new thread; only once.
  void start();
  // Waits at most timeout for the thread to end; true when it has ended.
  bool join(std::chrono::milliseconds timeout);
  bool is_alive() const;
  // Absent until the reading has ended.
  std::optional<SSEReaderResult> result() const;

 private:
  struct State;
  // The thread's body: never raises, always ends with the done marker.
  static void run(State& st);
  static void record(State& st, SSEReaderResult result);

  std::shared_ptr<State> state_;
  std::thread thread_;
};

// A lazy sequence of event pairs, taken one at a time; usable in range-for.
// Once it has ended it never asks its source again.
class SSEEventSequence {
 public:
  // Yields the next pair, or nullopt at the end.
  using Source = std::function<std::optional<SSEEvent>()>;

  explicit SSEEventSequence(Source source) : source_(std::move(source)) {}
  // A sequence over a fixed list of pairs.
  static SSEEventSequence of(std::vector<SSEEvent> events);

  std::optional<SSEEvent> next();

  class iterator {
   public:
    using value_type = SSEEvent;
    using difference_type = std::ptrdiff_t;

    iterator() = default;
    explicit iterator(SSEEventSequence* seq) : seq_(seq) { ++*this; }
    const SSEEvent& operator*() const { return *current_; }
    const SSEEvent* operator->() const { return &*current_; }
    iterator& operator++() {
      current_ = seq_->next();
      return *this;
    }
    void operator++(int) { ++*this; }
    bool operator==(std::default_sentinel_t) const { return !current_.has_value(); }

   private:
    SSEEventSequence* seq_ = nullptr;
    std::optional<SSEEvent> current_;
  };

  iterator begin() { return iterator(this); }
  std::default_sentinel_t end() { return {}; }

 private:
  Source source_;
  bool ended_ = false;
};

// Takes pairs from in_q, waiting without a time-out, until the pair equal to
// done_sentinel, which ends the sequence and is not delivered.
SSEEventSequence iter_sse_queue(std::shared_ptr<SSEQueue> in_q,
                                SSEEvent done_sentinel = SSE_DONE_MARKER);

}  // namespace tessary
