/*
 * Turns a streamed HTTP body into server-sent events on a background thread. SSELineSplitter cuts
 * arbitrary chunks into decoded lines ending at CR, LF or CRLF. read_events passes each line to an
 * OpenBlock that collects an event name and data lines until a blank line, then puts the event on
 * an SSEQueue. SSEReaderThread must be started once before join; it reports a failure as an
 * SSE_READER_ERROR_EVENT and ends by putting the done sentinel, which iter_sse_queue treats as the
 * end.
 */
#include "common/sse.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

#include "common/errors.h"
#include "common/forms.h"
#include "common/text.h"

namespace tessary {

void SSELineSplitter::append(std::string_view piece) {
  // Written as a subtraction so it cannot overflow, since partial_ never exceeds the limit. With a
  // limit of 10 and 8 bytes pending, a 3-byte piece raises. The partial line is dropped and its
  // memory released before the raise.
  if (piece.size() > max_line_bytes_ - partial_.size()) {
    partial_.clear();
    partial_.shrink_to_fit();
    throw ValueError("event stream line longer than " + std::to_string(max_line_bytes_) + " bytes");
  }
  partial_.append(piece);
}

std::vector<std::string> SSELineSplitter::feed(std::string_view chunk) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  // A chunk that starts with LF right after a CR that ended the previous chunk is the rest of a
  // CRLF, so that LF is skipped; an empty chunk leaves the flag set.
  if (after_cr_ && !chunk.empty()) {
    if (chunk.front() == '\n') pos = 1;
    after_cr_ = false;
  }
  // Each kind of line end is searched with memchr and its next position kept
  // until passed: find_first_of tests every byte against the set, which costs
  // many times more on long lines.
  std::size_t next_lf = chunk.find('\n', pos);
  std::size_t next_cr = chunk.find('\r', pos);
  while (pos < chunk.size()) {
    // npos is the largest value, so a missing line end is never searched again.
    if (next_lf < pos) next_lf = chunk.find('\n', pos);
    if (next_cr < pos) next_cr = chunk.find('\r', pos);
    std::size_t end = std::min(next_lf, next_cr);
    if (end == std::string_view::npos) {
      append(chunk.substr(pos));
      break;
    }
    // Decoding whole lines keeps a character split across chunks intact;
    // CR and LF never occur inside a UTF-8 sequence.
    append(chunk.substr(pos, end - pos));
    lines.push_back(decode_utf8_replace(partial_));
    partial_.clear();
    pos = end + 1;
    // For "a\r\nb", end is 1 and pos becomes 2. chunk[2] is LF, so pos moves to 3 and "b" stays
    // pending.
    if (chunk[end] == '\r') {
      if (pos == chunk.size())
        after_cr_ = true;
      else if (chunk[pos] == '\n')
        ++pos;
    }
  }
  return lines;
}

std::optional<std::string> SSELineSplitter::finish() {
  after_cr_ = false;
  // A line that just ended leaves partial_ empty, so a body ending in a line end yields no extra
  // empty line here.
  if (partial_.empty()) return std::nullopt;
  std::string last = decode_utf8_replace(partial_);
  partial_.clear();
  return last;
}

void SSEQueue::put(SSEEvent event) {
  {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(event));
  }
  // Notifying after the lock is released lets the woken reader take the mutex at once.
  ready_.notify_one();
}

SSEEvent SSEQueue::get() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [this] { return !items_.empty(); });
  SSEEvent event = std::move(items_.front());
  items_.pop_front();
  return event;
}

std::optional<SSEEvent> SSEQueue::get_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // wait_for with a predicate returns false only when the time ran out with the queue still empty.
  if (!ready_.wait_for(lock, timeout, [this] { return !items_.empty(); })) return std::nullopt;
  SSEEvent event = std::move(items_.front());
  items_.pop_front();
  return event;
}

// Shared through a shared_ptr by the object and the thread's lambda, so either may outlive the
// other. The mutex guards started, ended and result.
struct SSEReaderThread::State {
  std::shared_ptr<StreamingResponse> resp;
  std::shared_ptr<SSEQueue> out_q;
  std::shared_ptr<StopFlag> stop_event;
  SSEEvent done_sentinel;
  SSELimits limits;

  mutable std::mutex mutex;
  std::condition_variable ended_cv;
  bool started = false;
  bool ended = false;
  std::optional<SSEReaderResult> result;
};

namespace {

// The event block being collected.
struct OpenBlock {
  std::optional<std::string> name;
  std::vector<std::string> data;
  std::size_t data_bytes = 0;  // the data lines joined with line feeds
  std::size_t max_data_bytes = MAX_SSE_EVENT_BYTES;

  void add_data(std::string line) {
    // Each line after the first adds one byte for its joining line feed: "ab" then "c" gives 2 + 2
    // = 4, the size of "ab\nc". The subtraction form cannot overflow because data_bytes never
    // exceeds the limit.
    std::size_t more = line.size() + (data.empty() ? 0 : 1);
    if (more > max_data_bytes - data_bytes)
      throw ValueError("event stream event larger than " + std::to_string(max_data_bytes) +
                       " bytes");
    data_bytes += more;
    data.push_back(std::move(line));
  }

  void put_if_complete(SSEQueue& q) const {
    // A block is emitted only with both a name and at least one data line; data without an event:
    // line is dropped.
    if (!name || data.empty()) return;
    std::string joined = data.front();
    for (std::size_t i = 1; i < data.size(); ++i) {
      joined += '\n';
      joined += data[i];
    }
    q.put(SSEEvent{*name, std::move(joined)});
  }
  void clear() {
    name.reset();
    data.clear();
    data_bytes = 0;
  }
};

// Handles one line; false when the stop flag says to read no further.
bool take_line(const std::string& line, OpenBlock& block, SSEQueue& q, const StopFlag& stop) {
  // Checked before each line, so after a stop no further line is handled and a pending block is
  // not put.
  if (stop.is_set()) return false;
  std::string_view text = line;
  if (text.empty()) {
    block.put_if_complete(q);
    block.clear();
  } else if (starts_with(text, "event:")) {
    // A later event: line replaces the name. Data keeps trailing spaces because only the left side
    // is trimmed. Lines with other prefixes are ignored.
    block.name = trim(text.substr(6));
  } else if (starts_with(text, "data:")) {
    block.add_data(trim_left(text.substr(5)));
  }
  return true;
}

SSEReaderResult read_events(StreamingResponse& resp, SSEQueue& q, const StopFlag& stop,
                            const SSELimits& limits) {
  SSELineSplitter splitter(limits.line_bytes);
  OpenBlock block;
  block.max_data_bytes = limits.event_bytes;
  while (auto chunk = resp.read_chunk()) {
    for (const std::string& line : splitter.feed(*chunk)) {
      if (!take_line(line, block, q, stop)) return SSEReaderResult{};
    }
  }
  if (auto last = splitter.finish()) {
    if (!take_line(*last, block, q, stop)) return SSEReaderResult{};
  }
  // Unlike a browser, a block left open by the end of the body still counts.
  if (!stop.is_set()) block.put_if_complete(q);
  return SSEReaderResult{};
}

}  // namespace

void SSEReaderThread::record(State& st, SSEReaderResult result) {
  std::lock_guard lock(st.mutex);
  st.result = std::move(result);
}

void SSEReaderThread::run(State& st) {
  std::optional<std::string> failure;
  try {
    // A result is recorded only when read_events returns; a thrown error is recorded below
    // instead.
    record(st, read_events(*st.resp, *st.out_q, *st.stop_event, st.limits));
  } catch (const std::exception& e) {
    failure = describe_exception(e);
  } catch (...) {
    failure = described_error("RuntimeError", "unknown failure while reading the event stream");
  }
  if (failure) {
    try {
      // Each step is guarded on its own so that a failing put cannot stop the result from being
      // recorded, nor the done sentinel from being put. The error event goes out before the
      // sentinel, so a consumer sees it before the end.
      st.out_q->put(SSEEvent{std::string(SSE_READER_ERROR_EVENT), *failure});
    } catch (...) {
    }
    try {
      record(st, SSEReaderResult{false, failure});
    } catch (...) {
    }
  }
  try {
    st.out_q->put(st.done_sentinel);
  } catch (...) {
  }
}

SSEReaderThread::SSEReaderThread(std::shared_ptr<StreamingResponse> resp,
                                 std::shared_ptr<SSEQueue> out_q,
                                 std::shared_ptr<StopFlag> stop_event, SSEEvent done_sentinel,
                                 SSELimits limits)
    : state_(std::make_shared<State>()) {
  if (!resp || !out_q || !stop_event)
    throw std::invalid_argument("SSEReaderThread needs a response, a queue and a stop flag");
  state_->resp = std::move(resp);
  state_->out_q = std::move(out_q);
  state_->stop_event = std::move(stop_event);
  state_->done_sentinel = std::move(done_sentinel);
  state_->limits = limits;
}

SSEReaderThread::~SSEReaderThread() {
  // The thread owns its share of the state, so leaving it behind is safe.
  if (thread_.joinable()) thread_.detach();
}

void SSEReaderThread::start() {
  {
    std::lock_guard lock(state_->mutex);
    // started is set before the thread exists. If creating the thread throws, it is reset, so
    // start may be called again.
    if (state_->started) throw std::logic_error("SSEReaderThread already started");
    state_->started = true;
  }
  try {
    thread_ = std::thread([st = state_] {
      run(*st);
      {
        std::lock_guard lock(st->mutex);
        st->ended = true;
      }
      st->ended_cv.notify_all();
    });
  } catch (...) {
    std::lock_guard lock(state_->mutex);
    state_->started = false;
    throw;
  }
}

bool SSEReaderThread::join(std::chrono::milliseconds timeout) {
  {
    std::unique_lock lock(state_->mutex);
    if (!state_->started) throw std::logic_error("SSEReaderThread not started");
    // Waiting on ended under the mutex allows a timeout, which std::thread::join cannot give; the
    // join then happens only after the thread has finished its work.
    if (!state_->ended_cv.wait_for(lock, timeout, [this] { return state_->ended; })) return false;
  }
  if (thread_.joinable()) thread_.join();
  return true;
}

bool SSEReaderThread::is_alive() const {
  std::lock_guard lock(state_->mutex);
  return state_->started && !state_->ended;
}

std::optional<SSEReaderResult> SSEReaderThread::result() const {
  std::lock_guard lock(state_->mutex);
  return state_->result;
}

SSEEventSequence SSEEventSequence::of(std::vector<SSEEvent> events) {
  return SSEEventSequence(
      [events = std::move(events), i = std::size_t{0}]() mutable -> std::optional<SSEEvent> {
        if (i >= events.size()) return std::nullopt;
        return events[i++];
      });
}

std::optional<SSEEvent> SSEEventSequence::next() {
  if (ended_) return std::nullopt;
  std::optional<SSEEvent> event = source_();
  // Once the source reports the end, ended_ latches and the source is never called again; for a
  // queue source a further call would block in get.
  if (!event) ended_ = true;
  return event;
}

SSEEventSequence iter_sse_queue(std::shared_ptr<SSEQueue> in_q, SSEEvent done_sentinel) {
  return SSEEventSequence(
      [q = std::move(in_q), done = std::move(done_sentinel)]() -> std::optional<SSEEvent> {
        SSEEvent event = q->get();
        // Any event equal to the sentinel ends the sequence and is not returned.
        if (event == done) return std::nullopt;
        return event;
      });
}

}  // namespace tessary
