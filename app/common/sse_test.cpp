/*
 * Tests the event-stream line splitter, the reader thread that turns a streamed body into named
 * events on a queue, and the iterator over that queue. FakeResponse plays the body from scripted
 * steps, so a test can place chunk boundaries, inject a failure, set a stop flag mid-read or hold
 * a read open until close(). run_reader starts an SSEReaderThread on a fresh queue, joins it and
 * drains what it put up to the done marker, returning both the events and the result. Most tests
 * are tables whose case names appear in failure messages, and each reader case runs both as one
 * chunk and one byte at a time.
 */
#include "common/sse.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.h"

namespace tessary {

// gtest finds these PrintTo overloads by argument lookup in this namespace and uses them to show
// events and results in failure messages; an event without a name prints as <no name>.
void PrintTo(const SSEEvent& e, std::ostream* os) {
  *os << "(" << (e.name ? "'" + *e.name + "'" : "<no name>") << ", '" << e.data << "')";
}

void PrintTo(const SSEReaderResult& r, std::ostream* os) {
  *os << "{ok=" << r.ok << ", error=" << r.error.value_or("<none>") << "}";
}

namespace {

using namespace std::chrono_literals;

// A body served in scripted steps. A step runs its hook, then hands out its
// bytes, raises, or (with no bytes) ends the body. After the last step the
// body ends, or with block_at_end the read waits until close() is called
// from another thread.
class FakeResponse : public StreamingResponse {
 public:
  // One scripted read. fail takes precedence over bytes, and empty bytes with fail unset end the
  // body, so a step can never hand out an empty chunk.
  struct Step {
    std::string bytes;
    std::function<void()> before;  // runs when the step is read
    bool fail = false;
  };

  explicit FakeResponse(std::vector<Step> steps, bool block_at_end = false)
      : steps_(std::move(steps)), block_at_end_(block_at_end) {}

  // Builds a response that hands out each chunk in turn and then ends; an empty string among the
  // chunks ends the body at that point, which is how an empty body is played.
  static std::shared_ptr<FakeResponse> of_chunks(const std::vector<std::string>& chunks) {
    std::vector<Step> steps;
    for (const auto& c : chunks) steps.push_back({c, nullptr, false});
    return std::make_shared<FakeResponse>(std::move(steps));
  }

  // A read after close() throws at once. Otherwise the step is copied and the index advanced under
  // the lock. The lock is released before the hook runs and before any throw, so close() from
  // another thread is not held up, and a hook that calls back into this response does not deadlock
  // on the non-recursive mutex.
  std::optional<std::string> read_chunk() override {
    std::unique_lock lock(mutex_);
    if (closed_) throw NetworkError("response closed");
    if (next_ < steps_.size()) {
      Step step = steps_[next_++];
      lock.unlock();
      if (step.before) step.before();
      if (step.fail) throw NetworkError("connection reset by peer");
      if (step.bytes.empty()) return std::nullopt;
      return step.bytes;
    }
    // Past the last step, a response without block_at_end simply ends. With block_at_end, waiting_
    // is raised and announced so wait_until_blocked can return, and the read then sleeps until
    // close() sets closed_ and fails the way a closed response does.
    if (!block_at_end_) return std::nullopt;
    waiting_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return closed_; });
    throw NetworkError("response closed");
  }

  // The flag is set under the lock and waiters are woken after the lock is released; a blocked
  // read and every later read then throw.
  void close() override {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    changed_.notify_all();
  }

  // True once the reader is blocked waiting for more bytes.
  bool wait_until_blocked(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return waiting_; });
  }

 private:
  std::vector<Step> steps_;
  bool block_at_end_;
  std::size_t next_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool closed_ = false;
  bool waiting_ = false;
};

// Everything the reader put, up to and including the done marker.
std::vector<SSEEvent> drain(SSEQueue& q, const SSEEvent& done = SSE_DONE_MARKER) {
  std::vector<SSEEvent> out;
  // get_for gives nothing after 5s of silence, which ends the loop instead of hanging a test whose
  // reader never puts the marker; the marker itself is kept as the last element.
  while (auto e = q.get_for(5s)) {
    out.push_back(*e);
    if (*e == done) break;
  }
  return out;
}

struct ReaderRun {
  std::vector<SSEEvent> events;
  std::optional<SSEReaderResult> result;
};

// Expects the reader to finish within 5s, then returns everything it put together with its result;
// the default stop flag is never set.
ReaderRun run_reader(std::shared_ptr<StreamingResponse> resp,
                     std::shared_ptr<StopFlag> stop = std::make_shared<StopFlag>()) {
  auto q = std::make_shared<SSEQueue>();
  SSEReaderThread reader(std::move(resp), q, std::move(stop));
  reader.start();
  EXPECT_TRUE(reader.join(5s));
  return {drain(*q), reader.result()};
}

SSEEvent ev(const std::string& name, const std::string& data) {
  return SSEEvent{name, data};
}

// Feeds the chunks in order, collecting each completed line, then adds the unterminated last line
// that finish() returns, if there is one.
std::vector<std::string> split_lines_of(const std::vector<std::string>& chunks) {
  SSELineSplitter splitter;
  std::vector<std::string> lines;
  for (const auto& c : chunks) {
    for (auto& l : splitter.feed(c)) lines.push_back(l);
  }
  if (auto last = splitter.finish()) lines.push_back(*last);
  return lines;
}

TEST(SSELineSplitter, SplitsChunkedBodiesIntoDecodedLines) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
  };
  // Chunk boundaries are placed to catch state carried across feed() calls, such as a CR that
  // still awaits a possible LF or the first half of a multi-byte character.
  const Case cases[] = {
      {"LF ends lines", {"a\nb\n"}, {"a", "b"}},
      {"CR ends lines", {"a\rb\r"}, {"a", "b"}},
      {"CR LF is one line end", {"a\r\nb\r\n"}, {"a", "b"}},
      {"CR at a chunk end and LF at the next start is one line end",
       {"a\r", "\nb\r", "\n"},
       {"a", "b"}},
      {"CR at a chunk end followed by text starts a new line", {"a\r", "b"}, {"a", "b"}},
      {"an empty chunk between CR and LF keeps them one line end", {"a\r", "", "\nb"}, {"a", "b"}},
      {"two CRs make an empty line", {"a\r\rb"}, {"a", "", "b"}},
      {"LF CR makes two line ends", {"a\n\rb"}, {"a", "", "b"}},
      {"a line split mid-way is joined", {"ev", "ent: he", "ad\n"}, {"event: head"}},
      {"a character split across chunks is kept", {"\xc3", "\xb6\n"}, {"\xc3\xb6"}},
      {"an invalid byte becomes U+FFFD",
       {"a\xff"
        "b\n"},
       {"a\xef\xbf\xbd"
        "b"}},
      {"a truncated sequence before a line end becomes U+FFFD", {"\xe2\x82\n"}, {"\xef\xbf\xbd"}},
      {"a last line without ending is delivered at the end", {"a\nlast"}, {"a", "last"}},
      {"a body ending in a line end adds no empty line", {"a\n"}, {"a"}},
      {"empty lines are lines", {"\n\n"}, {"", ""}},
      {"an empty body has no lines", {}, {}},
      {"a byte-order mark is kept",
       {"\xef\xbb\xbf"
        "event: x\n"},
       {"\xef\xbb\xbf"
        "event: x"}},
      {"U+2028 does not end a line",
       {"a\xe2\x80\xa8"
        "b\n"},
       {"a\xe2\x80\xa8"
        "b"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_lines_of(c.chunks), c.lines) << c.name;
  }
}

TEST(SSELineSplitter, HandsOutALineAsSoonAsItsEndArrives) {
  SSELineSplitter splitter;
  EXPECT_EQ(splitter.feed("event: head\ndata: {"), std::vector<std::string>{"event: head"});
  // The CR is enough: the line must not wait for a possible LF.
  EXPECT_EQ(splitter.feed("}\r"), std::vector<std::string>{"data: {}"});
  // The LF that completes the earlier CR LF yields no second, empty line, and it leaves nothing
  // over for finish().
  EXPECT_EQ(splitter.feed("\n"), std::vector<std::string>{});
  EXPECT_EQ(splitter.finish(), std::nullopt);
}

TEST(SSELineSplitter, RefusesALineLongerThanItsLimit) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    bool refused;
  };
  // With a limit of 8 bytes the line end is not counted, so 8 bytes followed by CR LF pass. Nine
  // bytes fail whether they arrive in one chunk or spread over several, and also when no line end
  // ever comes.
  const Case cases[] = {
      {"a line of exactly the limit passes", {"12345678\n"}, false},
      {"a line of the limit split over chunks passes", {"1234", "5678\n"}, false},
      {"the line end does not count", {"12345678\r\n"}, false},
      {"one byte more in one chunk is refused", {"123456789\n"}, true},
      {"one byte more across chunks is refused", {"12345", "6789"}, true},
      {"many chunks without a line end are refused", {"123", "456", "789", "\n"}, true},
  };
  for (const auto& c : cases) {
    SSELineSplitter splitter(8);
    std::string error;
    try {
      for (const auto& chunk : c.chunks) splitter.feed(chunk);
      splitter.finish();
    } catch (const ValueError& e) {
      error = e.message();
    }
    // A case that throws nothing leaves error empty, so passing cases are compared against the
    // empty string.
    EXPECT_EQ(error, c.refused ? "event stream line longer than 8 bytes" : "") << c.name;
  }
}

TEST(SSEReader, GroupsLinesIntoEvents) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<SSEEvent> events;  // before the done marker
  };
  // Expected events exclude the done marker, which the loop appends. In the byte-order-mark case
  // the mark stays at the start of the first line, so that line is read as an unknown field; the
  // block then has data but no name and is dropped.
  const Case cases[] = {
      {"a last block without an empty line is still put",
       "event: head\ndata: {\"a\": 1}\n\nevent: final\ndata: {\"b\": 2}\n",
       {ev("head", "{\"a\": 1}"), ev("final", "{\"b\": 2}")}},
      {"two data lines are joined by LF",
       "event: delta\ndata: one\ndata: two\n\n",
       {ev("delta", "one\ntwo")}},
      {"a bare data line gives empty data", "event: delta\ndata:\n\n", {ev("delta", "")}},
      {"a bare event line gives the empty name", "event:\ndata: x\n\n", {ev("", "x")}},
      {"a block without data is dropped", "event: head\n\nevent: b\ndata: 1\n\n", {ev("b", "1")}},
      {"a block without a name is dropped", "data: 1\n\nevent: b\ndata: 2\n\n", {ev("b", "2")}},
      {"data keeps trailing but loses all leading blanks",
       "event: d\ndata:   x  \n\n",
       {ev("d", "x  ")}},
      {"the name is trimmed at both ends", "event:  head \ndata: 1\n\n", {ev("head", "1")}},
      {"a later event line replaces the name", "event: a\nevent: b\ndata: 1\n\n", {ev("b", "1")}},
      {"a comment line changes nothing",
       "event: head\n:keep-alive\ndata: 1\n\n",
       {ev("head", "1")}},
      {"id, retry and unknown fields are ignored",
       "event: a\nid: 7\nretry: 10\nfoo: x\ndata: 1\n\n",
       {ev("a", "1")}},
      {"a field with a blank before it is ignored",
       "event: a\n data: no\ndata: yes\n\n",
       {ev("a", "yes")}},
      {"a field in another letter case is ignored",
       "event: a\nDATA: no\nEvent: b\ndata: 1\n\n",
       {ev("a", "1")}},
      {"a field without a colon is ignored", "event: a\ndata\ndata: 1\n\n", {ev("a", "1")}},
      {"an empty line resets the name", "event: a\n\ndata: 1\n\n", {}},
      {"a server event named _reader_error is put like any other",
       "event: _reader_error\ndata: x\n\n",
       {ev("_reader_error", "x")}},
      {"a byte-order mark hides the first line",
       "\xef\xbb\xbf"
       "event: a\ndata: 1\n\n",
       {}},
      {"CR line ends work",
       "event: a\rdata: 1\r\revent: b\rdata: 2\r",
       {ev("a", "1"), ev("b", "2")}},
      {"invalid UTF-8 in data is replaced", "event: a\ndata: \xff\n\n", {ev("a", "\xef\xbf\xbd")}},
      {"an empty body gives only the done marker", "", {}},
  };
  for (const auto& c : cases) {
    std::vector<SSEEvent> expected = c.events;
    expected.push_back(SSE_DONE_MARKER);
    // The same body whole and one byte at a time must read the same.
    std::vector<std::string> bytes;
    for (char ch : c.body) bytes.emplace_back(1, ch);
    for (const auto& chunks : {std::vector<std::string>{c.body}, bytes}) {
      ReaderRun run = run_reader(FakeResponse::of_chunks(chunks));
      EXPECT_EQ(run.events, expected) << c.name << " (" << chunks.size() << " chunks)";
      // Every case here ends normally, so the result must equal a default SSEReaderResult.
      EXPECT_EQ(run.result, SSEReaderResult{}) << c.name;
    }
  }
}

TEST(SSEReader, ConnectionFailureMidBodyReportsTheDescribedError) {
  // Three reads: a complete head event plus the opening line of a delta block, that block's data
  // line, then a connection reset.
  auto resp = std::make_shared<FakeResponse>(std::vector<FakeResponse::Step>{
      {"event: head\ndata: 1\n\nevent: delta\n", nullptr, false},
      {"data: open block\n", nullptr, false},
      {"", nullptr, true},
  });
  ReaderRun run = run_reader(resp);
  // The error is described as the exception type followed by its message in quotes; the same text
  // becomes the data of the _reader_error event and the error in the result.
  const std::string described = "NetworkError('connection reset by peer')";
  // The open delta block is not put: only completed blocks count on failure.
  EXPECT_EQ(run.events, (std::vector<SSEEvent>{ev("head", "1"), ev("_reader_error", described),
                                               SSE_DONE_MARKER}));
  EXPECT_EQ(run.result, (SSEReaderResult{false, described}));
}

TEST(SSEReader, AnEndlessLineOrEventFailsTheReading) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::string described;
  };
  // The limits below are {20, 20}: the first bounds a line, the second an event's data. In case
  // one, the line data: 1234567890 continued by 12345 reaches 21 bytes with no line end. In case
  // two each line is short, but the data grows to 10 + 1 + 8 = 19 bytes, then to 21 with the LF
  // and x. In both, the head event already put survives.
  const Case cases[] = {
      {"a line without end beyond the limit",
       {"event: head\ndata: 1\n\n", "data: 1234567890", "12345"},
       "ValueError('event stream line longer than 20 bytes')"},
      {"an event of short data lines beyond the limit",
       {"event: head\ndata: 1\n\nevent: final\n", "data: 1234567890\n", "data: 12345678\n",
        "data: x\n"},
       "ValueError('event stream event larger than 20 bytes')"},
  };
  for (const auto& c : cases) {
    auto q = std::make_shared<SSEQueue>();
    SSEReaderThread reader(FakeResponse::of_chunks(c.chunks), q, std::make_shared<StopFlag>(),
                           SSE_DONE_MARKER, SSELimits{20, 20});
    reader.start();
    EXPECT_TRUE(reader.join(5s));
    EXPECT_EQ(drain(*q), (std::vector<SSEEvent>{ev("head", "1"), ev("_reader_error", c.described),
                                                SSE_DONE_MARKER}))
        << c.name;
    EXPECT_EQ(reader.result(), (SSEReaderResult{false, c.described})) << c.name;
  }
}

TEST(SSEReader, AnEventOfExactlyTheLimitsIsPut) {
  auto q = std::make_shared<SSEQueue>();
  // 20 data bytes: 10 + LF + 9; the longest line is 16 bytes.
  SSEReaderThread reader(
      FakeResponse::of_chunks({"event: final\ndata: 1234567890\ndata: 123456789\n\n"}), q,
      std::make_shared<StopFlag>(), SSE_DONE_MARKER, SSELimits{16, 20});
  reader.start();
  EXPECT_TRUE(reader.join(5s));
  // Reaching both limits exactly is allowed; only going past one fails.
  EXPECT_EQ(drain(*q),
            (std::vector<SSEEvent>{ev("final", "1234567890\n123456789"), SSE_DONE_MARKER}));
}

TEST(SSEReader, StopFlagDropsTheOpenBlock) {
  // The flag is set while a block is open; it is seen at the next line, or
  // at the end of the body when no line comes.
  for (const char* next_bytes : {"\n", ""}) {
    auto stop = std::make_shared<StopFlag>();
    std::vector<FakeResponse::Step> steps = {
        {"event: a\ndata: 1\n\nevent: b\ndata: 2\n", nullptr, false}};
    // The hook sets the flag as the second read starts, after block b has its name and data but
    // before the empty line that would close it.
    steps.push_back({next_bytes, [stop] { stop->set(); }, false});
    ReaderRun run = run_reader(std::make_shared<FakeResponse>(std::move(steps)), stop);
    // Event a was completed before the flag and is kept. Stopping is not an error, so the result
    // stays default.
    EXPECT_EQ(run.events, (std::vector<SSEEvent>{ev("a", "1"), SSE_DONE_MARKER}))
        << "next bytes: '" << next_bytes << "'";
    EXPECT_EQ(run.result, SSEReaderResult{});
  }
}

TEST(SSEReader, StopFlagSetBeforeTheFirstLinePutsNothing) {
  auto stop = std::make_shared<StopFlag>();
  stop->set();
  // With the flag already set, even a complete event in the body is not put, yet the queue still
  // gets the done marker.
  ReaderRun run = run_reader(FakeResponse::of_chunks({"event: a\ndata: 1\n\n"}), stop);
  EXPECT_EQ(run.events, std::vector<SSEEvent>{SSE_DONE_MARKER});
}

TEST(SSEReader, ConsumerClosingTheResponseUnblocksTheReader) {
  auto resp = std::make_shared<FakeResponse>(
      std::vector<FakeResponse::Step>{{"event: head\ndata: {}\n\n", nullptr, false}}, true);
  auto q = std::make_shared<SSEQueue>();
  auto stop = std::make_shared<StopFlag>();
  // With a custom done value, the reader puts this value at the end instead of SSE_DONE_MARKER, so
  // drain below must be told to stop at it.
  const SSEEvent done{std::nullopt, "end of stream"};
  SSEReaderThread reader(resp, q, stop, done);
  reader.start();

  EXPECT_EQ(q->get_for(5s), ev("head", "{}"));
  // While blocked in the final read, the reader is alive, cannot be joined within 20ms and has no
  // result yet.
  ASSERT_TRUE(resp->wait_until_blocked(5s));
  EXPECT_TRUE(reader.is_alive());
  EXPECT_FALSE(reader.join(20ms));
  EXPECT_EQ(reader.result(), std::nullopt);

  // Setting the flag alone does not wake the blocked read; close() makes that read throw, and the
  // reader reports the throw as an error even though a stop was requested.
  stop->set();
  resp->close();
  ASSERT_TRUE(reader.join(5s));
  EXPECT_FALSE(reader.is_alive());
  const std::string described = "NetworkError('response closed')";
  EXPECT_EQ(drain(*q, done), (std::vector<SSEEvent>{ev("_reader_error", described), done}));
  EXPECT_EQ(reader.result(), (SSEReaderResult{false, described}));
}

TEST(SSEReader, AbandonedReaderFinishesSafelyAfterItsObjectIsGone) {
  auto resp = std::make_shared<FakeResponse>(std::vector<FakeResponse::Step>{}, true);
  auto q = std::make_shared<SSEQueue>();
  auto stop = std::make_shared<StopFlag>();
  {
    SSEReaderThread reader(resp, q, stop);
    reader.start();
    ASSERT_TRUE(resp->wait_until_blocked(5s));
    stop->set();
    EXPECT_FALSE(reader.join(20ms));
  }
  // The reader object is destroyed while its thread still waits; closing
  // afterwards lets the thread finish on state it shares, not on the object.
  resp->close();
  // The done marker still reaches the queue, which the test keeps alive through its own shared
  // pointer.
  EXPECT_EQ(drain(*q).back(), SSE_DONE_MARKER);
}

TEST(IterSSEQueue, EndsAtTheDoneMarkerAndLeavesLaterPairsUntaken) {
  auto q = std::make_shared<SSEQueue>();
  // The event after the marker is queued before iteration starts, to show that the iterator stops
  // taking at the marker.
  q->put(ev("head", "1"));
  q->put(SSE_DONE_MARKER);
  q->put(ev("late", "2"));
  std::vector<SSEEvent> seen;
  for (const SSEEvent& e : iter_sse_queue(q)) seen.push_back(e);
  EXPECT_EQ(seen, std::vector<SSEEvent>{ev("head", "1")});
  EXPECT_EQ(q->get_for(0ms), ev("late", "2"));
}

TEST(IterSSEQueue, UsesTheGivenDoneSentinel) {
  auto q = std::make_shared<SSEQueue>();
  const SSEEvent done{"stop-here", ""};
  q->put(SSE_DONE_MARKER);  // an unnamed pair is an ordinary pair here
  q->put(done);
  // next() returns each event up to the given done value; the done value is consumed but not
  // returned, and after it next() returns nothing.
  SSEEventSequence seq = iter_sse_queue(q, done);
  EXPECT_EQ(seq.next(), SSE_DONE_MARKER);
  EXPECT_EQ(seq.next(), std::nullopt);
  // An ended sequence does not wait on the queue again.
  EXPECT_EQ(seq.next(), std::nullopt);
}

}  // namespace
}  // namespace tessary
