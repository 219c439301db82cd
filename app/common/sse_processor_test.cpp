/*
 * Tests process_sse_events and its helpers by feeding fixed event lists through
 * SSEEventSequence::of and recording every observer call in a shared log. RecordingRenderer writes
 * one line per call and can throw in one named operation. process and processing_error wrap the
 * call so that a case states either its result or its failure text. Table-driven cases cover head
 * values, error messages, missing or falsy finals, non-object payloads, removed conversion and
 * truthiness. The last test runs a real SSEReaderThread over a BodyResponse and consumes its queue
 * through iter_sse_queue.
 */
#include "common/sse_processor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/json.h"

namespace tessary {
namespace {

using namespace std::chrono_literals;

// Always gives the pair a name. Unnamed pairs are built with SSEEvent directly.
SSEEvent ev(const std::string& name, const std::string& data) {
  return SSEEvent{name, data};
}

// Writes "<tag> <operation> <payload>" to a shared log; can be told to fail
// in one operation.
class RecordingRenderer : public Renderer {
 public:
  // log is held by reference, so it must outlive the renderer. Several renderers may share one
  // log, which shows their call order. An empty fail_in never matches any operation, so the
  // renderer never throws.
  RecordingRenderer(std::vector<std::string>& log, std::string tag, std::string fail_in = "")
      : log_(log), tag_(std::move(tag)), fail_in_(std::move(fail_in)) {}

  void on_head(const Json& p) override { note("head", p); }
  void on_delta(const Json& p) override { note("delta", p); }
  void on_final(const Json& p) override { note("final", p); }
  void on_error(const Json& p) override { note("error", p); }

 private:
  // The line is logged before throwing, so a failing call still shows in the log, as the
  // failing-observer tests expect.
  void note(const std::string& op, const Json& p) {
    log_.push_back(tag_ + " " + op + " " + json_log(p));
    if (op == fail_in_) throw std::runtime_error("renderer broke in " + op);
  }
  std::vector<std::string>& log_;
  std::string tag_;
  std::string fail_in_;
};

// Uses the single-renderer form without observers. A null renderer makes process_sse_events fall
// back to its own NullRenderer.
BackendStreamResult process(std::vector<SSEEvent> events, Renderer* renderer = nullptr) {
  return process_sse_events(SSEEventSequence::of(std::move(events)), renderer);
}

// The message of the SSEProcessingError that processing raises, or a note
// saying what happened instead.
std::string processing_error(std::vector<SSEEvent> events, Renderer* renderer = nullptr) {
  // Catch clauses are tried in order: SSEProcessingError gives its bare message. Any other
  // std::exception is prefixed with <other failure> and described, for example as
  // ValueError('...') or RuntimeError('...').
  try {
    process(std::move(events), renderer);
    return "<no failure>";
  } catch (const SSEProcessingError& e) {
    return e.what();
  } catch (const std::exception& e) {
    return "<other failure> " + describe_exception(e);
  }
}

// A truthy final shared by many cases. It has one item and a usage object but no removed key, so
// removed stays 0.
const SSEEvent FINAL = ev("final", R"({"items": [{"type": "message"}], "usage": {"in": 1}})");

TEST(ProcessSSEEvents, CallsTheRendererInOrderAndReturnsTheAnswer) {
  std::vector<std::string> log;
  RecordingRenderer renderer(log, "r");
  // known_models holds a non-text element, 2, to show that the array is copied whole.
  BackendStreamResult res = process(
      {ev("head",
          R"({"request-id": "req-1", "time-stamp": "2024-03-07", "used_model": "m1",
              "known_models": ["m1", 2], "headline_message": "Disk check"})"),
       ev("delta", R"({"type": "response.output_text", "output_text": "Hi"})"),
       ev("delta", R"({"type": "other"})"),
       ev("final", R"({"items": [{"type": "message"}], "usage": {"in": 1}, "removed": 2})")},
      &renderer);
  // Payloads are logged as parsed JSON, in event order, showing that each observer gets the parsed
  // value unchanged.
  EXPECT_EQ(
      log,
      (std::vector<std::string>{
          R"(r head {"request-id": "req-1", "time-stamp": "2024-03-07", "used_model": "m1", "known_models": ["m1", 2], "headline_message": "Disk check"})",
          R"(r delta {"type": "response.output_text", "output_text": "Hi"})",
          R"(r delta {"type": "other"})",
          R"(r final {"items": [{"type": "message"}], "usage": {"in": 1}, "removed": 2})",
      }));
  EXPECT_EQ(res.request_id, "req-1");
  EXPECT_EQ(res.timestamp, "2024-03-07");
  EXPECT_EQ(res.used_model, "m1");
  EXPECT_EQ(json_log(res.known_models), R"(["m1", 2])");
  EXPECT_EQ(res.headline_message, "Disk check");
  EXPECT_EQ(res.removed, 2);
  ASSERT_EQ(res.items.size(), 1u);
  EXPECT_EQ(json_log(res.items[0]), R"({"type": "message"})");
  EXPECT_EQ(json_log(res.usage), R"({"in": 1})");
  EXPECT_EQ(json_log(res.raw_final),
            R"({"items": [{"type": "message"}], "usage": {"in": 1}, "removed": 2})");
}

TEST(ProcessSSEEvents, HeadValues) {
  struct Case {
    const char* name;
    std::vector<SSEEvent> heads;
    // request_id|timestamp|used_model|headline_message|known_models
    std::string expected;
  };
  // expected joins the five fields with a bar, so empty fields show as adjacent bars. The last two
  // cases show a later head wiping every value, also when its data cannot be parsed.
  const Case cases[] = {
      {"no head leaves every value empty", {}, "||||[]"},
      {"request_id with an underscore is not read",
       {ev("head", R"({"request_id": "r"})")},
       "||||[]"},
      {"a numeric request-id is written in decimal",
       {ev("head", R"({"request-id": 42})")},
       "42||||[]"},
      {"non-text values take their described form",
       {ev("head", R"({"used_model": null, "time-stamp": true, "headline_message": {"a": [1]}})")},
       "|True|None|{'a': [1]}|[]"},
      {"known_models that is not a list is empty",
       {ev("head", R"({"known_models": "m1"})")},
       "||||[]"},
      {"a later head replaces all values",
       {ev("head", R"({"request-id": "a", "headline_message": "first", "known_models": ["x"]})"),
        ev("head", R"({"request-id": "b"})")},
       "b||||[]"},
      {"unparseable head data reads as an empty object",
       {ev("head", R"({"request-id": "a"})"), ev("head", "not json")},
       "||||[]"},
  };
  // The heads are copied so FINAL can be appended without touching the const table.
  for (const auto& c : cases) {
    std::vector<SSEEvent> events = c.heads;
    events.push_back(FINAL);
    BackendStreamResult r = process(events);
    EXPECT_EQ(r.request_id + "|" + r.timestamp + "|" + r.used_model + "|" + r.headline_message +
                  "|" + json_log(r.known_models),
              c.expected)
        << c.name;
  }
}

TEST(ProcessSSEEvents, ErrorEventMessages) {
  struct Case {
    const char* name;
    std::string data;
    std::string message;
  };
  const Case cases[] = {
      {"a text error is the message", R"({"error": "quota exceeded"})", "quota exceeded"},
      {"an object error is described", R"({"error": {"code": "rate_limit"}})",
       "{'code': 'rate_limit'}"},
      {"a null error is described", R"({"error": null, "message": "m"})", "None"},
      {"without an error key the payload is described", R"({"message": "x"})", "{'message': 'x'}"},
      {"unparseable data describes an empty object", "oops", "{}"},
      {"empty data describes an empty object", "", "{}"},
  };
  // The error event throws before FINAL is pulled, so the log holds exactly two lines: the head
  // call and the error call.
  for (const auto& c : cases) {
    std::vector<std::string> log;
    RecordingRenderer renderer(log, "r");
    EXPECT_EQ(processing_error({ev("head", "{}"), ev("error", c.data), FINAL}, &renderer),
              c.message)
        << c.name;
    ASSERT_EQ(log.size(), 2u) << c.name;
    EXPECT_TRUE(log[1].starts_with("r error ")) << c.name;
  }
}

TEST(ProcessSSEEvents, FailingErrorObserverDoesNotHideTheAnswersError) {
  std::vector<std::string> log;
  RecordingRenderer broken(log, "a", "error");
  RecordingRenderer second(log, "b");
  // The inner catch checks the message and rethrows, so EXPECT_THROW still sees the type. The
  // broken observer's runtime_error is swallowed, and the second observer still gets the error
  // call.
  EXPECT_THROW(
      {
        try {
          process_sse_events(SSEEventSequence::of({ev("error", R"({"error": "boom"})")}), nullptr,
                             std::vector<Renderer*>{&broken, &second});
        } catch (const SSEProcessingError& e) {
          EXPECT_STREQ(e.what(), "boom");
          throw;
        }
      },
      SSEProcessingError);
  EXPECT_EQ(log, (std::vector<std::string>{R"(a error {"error": "boom"})",
                                           R"(b error {"error": "boom"})"}));
}

TEST(ProcessSSEEvents, MissingOrEmptyFinal) {
  struct Case {
    const char* name;
    std::vector<SSEEvent> events;
    // 1 where a final event arrived. Observers run before the truthiness check, so a falsy or
    // unparseable final still reaches on_final once.
    int on_final_calls;
  };
  const Case cases[] = {
      {"events end without a final", {ev("head", "{}"), ev("delta", "{}")}, 0},
      {"no events at all", {}, 0},
      {"final data {}", {ev("final", "{}")}, 1},
      {"empty final data", {ev("final", "")}, 1},
      {"final data that is not JSON", {ev("final", "{items")}, 1},
      {"final data null", {ev("final", "null")}, 1},
      {"final data false", {ev("final", "false")}, 1},
      {"final data 0", {ev("final", "0")}, 1},
      {"final data 0.0", {ev("final", "0.0")}, 1},
      {"final data []", {ev("final", "[]")}, 1},
      {"final data \"\"", {ev("final", "\"\"")}, 1},
      {"final data followed by a NUL", {ev("final", std::string(R"({"items": []})") + '\0')}, 1},
      {"final data followed by more text", {ev("final", R"({"items": []} {})")}, 1},
  };
  // The NUL and trailing-text cases make parsing fail, which turns the data into an empty object
  // and so into a missing final.
  for (const auto& c : cases) {
    std::vector<std::string> log;
    RecordingRenderer renderer(log, "r");
    EXPECT_EQ(processing_error(c.events, &renderer), "No final event received") << c.name;
    int finals = 0;
    for (const auto& line : log) finals += line.starts_with("r final ");
    EXPECT_EQ(finals, c.on_final_calls) << c.name;
  }
}

TEST(ProcessSSEEvents, ReaderFailureFailsAtOnce) {
  std::vector<std::string> log;
  RecordingRenderer renderer(log, "r");
  // Nothing is logged because the reader failure is raised before any observer call, and FINAL is
  // never reached.
  EXPECT_EQ(
      processing_error({ev("_reader_error", "NetworkError('connection reset')"), FINAL}, &renderer),
      "SSE reader failed: NetworkError('connection reset')");
  EXPECT_TRUE(log.empty());
}

TEST(ProcessSSEEvents, StopsTakingEventsAtTheFinalEvent) {
  std::vector<SSEEvent> events = {ev("head", "{}"), FINAL, ev("delta", "{}"),
                                  ev("error", R"({"error": "late"})")};
  std::size_t taken = 0;
  // This counting source shows how many pairs were pulled. A count of 2 means nothing after FINAL
  // was requested, so the late error event never raises.
  SSEEventSequence seq([&]() -> std::optional<SSEEvent> {
    if (taken >= events.size()) return std::nullopt;
    return events[taken++];
  });
  std::vector<std::string> log;
  RecordingRenderer renderer(log, "r");
  BackendStreamResult res = process_sse_events(std::move(seq), &renderer);
  EXPECT_EQ(taken, 2u);
  EXPECT_EQ(log.size(), 2u);
  EXPECT_EQ(res.items.size(), 1u);
}

TEST(ProcessSSEEvents, IgnoresUnknownAndUnnamedEvents) {
  std::vector<std::string> log;
  RecordingRenderer renderer(log, "r");
  // ping and usage are unknown names, an empty name is none of the four, and the unnamed pair is
  // skipped despite its error payload. So only the final call is logged.
  BackendStreamResult res = process({ev("ping", "not json"), ev("usage", "[1, 2]"), ev("", "{}"),
                                     SSEEvent{std::nullopt, R"({"error": "x"})"}, FINAL},
                                    &renderer);
  EXPECT_EQ(log, std::vector<std::string>{
                     R"(r final {"items": [{"type": "message"}], "usage": {"in": 1}})"});
  EXPECT_EQ(res.items.size(), 1u);
}

TEST(ProcessSSEEvents, ObserversReplaceTheRenderer) {
  std::vector<std::string> log;
  RecordingRenderer renderer(log, "renderer");
  RecordingRenderer a(log, "a");
  RecordingRenderer b(log, "b");
  auto run = [&](std::vector<Renderer*> observers) {
    return process_sse_events(SSEEventSequence::of({ev("delta", R"({"n": 1})"), FINAL}), &renderer,
                              observers);
  };
  // An empty observers list keeps the given renderer from being called, yet the result equals a
  // plain run.
  BackendStreamResult with_none = run({});
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(json_log(with_none.raw_final), json_log(process({FINAL}).raw_final));
  // Observers are called in the given order, b then a, for each event.
  run({&b, &a});
  EXPECT_EQ(log, (std::vector<std::string>{
                     R"(b delta {"n": 1})", R"(a delta {"n": 1})",
                     R"(b final {"items": [{"type": "message"}], "usage": {"in": 1}})",
                     R"(a final {"items": [{"type": "message"}], "usage": {"in": 1}})"}));
}

TEST(ProcessSSEEvents, ObserverFailureOutsideErrorEventsReachesTheCaller) {
  std::vector<std::string> log;
  RecordingRenderer renderer(log, "r", "delta");
  // Outside error events an observer's exception is not caught, so the runtime_error escapes in
  // place of an SSEProcessingError.
  EXPECT_EQ(processing_error({ev("delta", "{}"), FINAL}, &renderer),
            "<other failure> RuntimeError('renderer broke in delta')");
}

TEST(ProcessSSEEvents, FinalPayloadFields) {
  struct Case {
    const char* name;
    std::string final_data;
    std::int64_t removed;
    std::string items;
    std::string usage;
  };
  const Case cases[] = {
      {"missing keys take their defaults", R"({"x": 1})", 0, "[]", "{}"},
      {"items given as an object is empty", R"({"items": {"type": "message"}})", 0, "[]", "{}"},
      {"usage given as a list is empty", R"({"usage": [1]})", 0, "[]", "{}"},
      {"items elements are kept as they are", R"({"items": [1, "two", {"type": "x"}]})", 0,
       R"([1, "two", {"type": "x"}])", "{}"},
      {"removed as a number", R"({"removed": 3})", 3, "[]", "{}"},
      {"removed as a text", R"({"removed": "3"})", 3, "[]", "{}"},
      {"an integer beyond 64 bits in a passed-back item is kept as its digits",
       R"({"items": [{"type": "x", "n": 12345678901234567890123}]})", 0,
       R"([{"type": "x", "n": 12345678901234567890123}])", "{}"},
      {"removed beyond 64 bits saturates", R"({"removed": 12345678901234567890123})",
       std::numeric_limits<std::int64_t>::max(), "[]", "{}"},
      {"removed below the 64-bit range saturates", R"({"removed": -12345678901234567890123})",
       std::numeric_limits<std::int64_t>::min(), "[]", "{}"},
      {"removed 1e400 is not finite and gives 0", R"({"removed": 1e400, "items": [{"type": "m"}]})",
       0, R"([{"type": "m"}])", "{}"},
      {"a lone surrogate escape reads as U+FFFD", R"({"items": [{"type": "m", "t": "a\ud800"}]})",
       0, "[{\"type\": \"m\", \"t\": \"a\xEF\xBF\xBD\"}]", "{}"},
  };
  // Each case is a lone final event. raw_final is compared through describe against a fresh parse
  // of the same data, so it must hold the whole payload.
  for (const auto& c : cases) {
    BackendStreamResult r = process({ev("final", c.final_data)});
    EXPECT_EQ(r.removed, c.removed) << c.name;
    EXPECT_EQ(json_log(Json(r.items)), c.items) << c.name;
    EXPECT_EQ(json_log(r.usage), c.usage) << c.name;
    EXPECT_EQ(describe(r.raw_final), describe(parse_json(c.final_data))) << c.name;
  }
}

TEST(RemovedCount, ConvertsEveryKindOfValue) {
  constexpr auto MAX = std::numeric_limits<std::int64_t>::max();
  constexpr auto MIN = std::numeric_limits<std::int64_t>::min();
  struct Case {
    const char* name;
    Json value;
    std::int64_t expected;
  };
  // The initializer picks the JSON type: 7 is an integer, 2.9 a float, "3" a string and the uint64
  // value unsigned. The text -9223372036854775808 exercises the negative accumulation reaching
  // INT64_MIN exactly.
  const Case cases[] = {
      {"an integer stays", 7, 7},
      {"a negative integer stays", -3, -3},
      {"a decimal text", "3", 3},
      {"a text with sign and white space", " -4\t", -4},
      {"a text with a plus sign", "+5", 5},
      {"a text with Unicode white space",
       "\xc2\xa0"
       "6\xe3\x80\x80",
       6},
      {"a fraction is cut toward zero", 2.9, 2},
      {"a negative fraction is cut toward zero", -2.9, -2},
      {"true counts as one", true, 1},
      {"false counts as zero", false, 0},
      {"a text with a fraction", "2.5", 0},
      {"a text that is no number", "abc", 0},
      {"a text with inner blanks", "1 2", 0},
      {"a sign alone", "-", 0},
      {"an empty text", "", 0},
      {"a text with underscores", "1_000", 0},
      {"null", nullptr, 0},
      {"a list", Json::array({1}), 0},
      {"an object", Json::object({{"n", 1}}), 0},
      {"infinity", std::numeric_limits<double>::infinity(), 0},
      {"NaN", std::nan(""), 0},
      {"an unsigned value beyond the range saturates", std::uint64_t{18446744073709551615u}, MAX},
      {"a huge float saturates", 1e30, MAX},
      {"a huge negative float saturates", -1e30, MIN},
      {"a huge text saturates", "99999999999999999999", MAX},
      {"the smallest integer text", "-9223372036854775808", MIN},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(removed_count(c.value), c.expected) << c.name;
  }
}

TEST(ProcessSSEEvents, PayloadsThatAreNotObjects) {
  struct Case {
    const char* name;
    std::vector<SSEEvent> events;
    std::string outcome;
  };
  const std::string ok = "<no failure>";
  const Case cases[] = {
      {"a list head fails",
       {ev("head", "[1, 2]"), FINAL},
       "<other failure> ValueError('SSE head payload is not a JSON object: [1, 2]')"},
      {"a text error fails",
       {ev("error", R"("error here")")},
       "<other failure> ValueError(\"SSE error payload is not a JSON object: 'error here'\")"},
      {"a list final fails",
       {ev("final", "[1]")},
       "<other failure> ValueError('SSE final payload is not a JSON object: [1]')"},
      {"a true final fails",
       {ev("final", "true")},
       "<other failure> ValueError('SSE final payload is not a JSON object: True')"},
      {"a list delta is handed on", {ev("delta", "[1]"), FINAL}, ok},
      {"a list in an unknown event is ignored", {ev("ping", "[1]"), FINAL}, ok},
  };
  // Without a renderer the observers fall back to a NullRenderer, so only the outcome is compared.
  for (const auto& c : cases) {
    EXPECT_EQ(processing_error(c.events), c.outcome) << c.name;
  }
  std::vector<std::string> log;
  RecordingRenderer renderer(log, "r");
  // A list delta is also checked to reach on_delta unchanged, not rejected like a list head.
  process({ev("delta", "[1]"), FINAL}, &renderer);
  EXPECT_EQ(log.front(), "r delta [1]");
}

TEST(IsTruthy, FalseOnlyForNullFalseZeroAndEmpty) {
  for (const char* text : {"null", "false", "0", "0.0", "\"\"", "[]", "{}"})
    EXPECT_FALSE(is_truthy(parse_json(text))) << text;
  // 1e400 counts as true because it is not finite and so is not zero. The 24-digit integers count
  // as true although they exceed 64 bits.
  for (const char* text : {"true", "1", "-1", "0.5", "\"0\"", "[0]", "{\"a\": null}", "1e400",
                           "100000000000000000000000", "-100000000000000000000000"})
    EXPECT_TRUE(is_truthy(parse_json(text))) << text;
}

// The reader thread feeding the processor through the queue, as the backend
// client wires them.
class BodyResponse : public StreamingResponse {
 public:
  // Hands out the fixed chunks one per read, then reports the end. Reads never block, so close has
  // nothing to wake.
  explicit BodyResponse(std::vector<std::string> chunks) : chunks_(std::move(chunks)) {}
  std::optional<std::string> read_chunk() override {
    if (next_ == chunks_.size()) return std::nullopt;
    return chunks_[next_++];
  }
  void close() override {}

 private:
  std::vector<std::string> chunks_;
  std::size_t next_ = 0;
};

TEST(ProcessSSEEvents, ConsumesTheReadersQueue) {
  auto q = std::make_shared<SSEQueue>();
  auto stop = std::make_shared<StopFlag>();
  // The chunks split a UTF-8 multibyte sequence, a data line and the word final across reads. The
  // final event ends without a line end or blank line, yet the expected removed of 2 shows it is
  // still delivered.
  SSEReaderThread reader(std::make_shared<BodyResponse>(std::vector<std::string>{
                             "event: head\ndata: {\"request-id\": \"r\xc3",
                             "\xa9\"}\n\nevent: delta\ndata: {}\n\nevent: fin",
                             "al\ndata: {\"items\": [], \"removed\": \"2\"}"}),
                         q, stop);
  reader.start();
  std::vector<std::string> log;
  RecordingRenderer renderer(log, "r");
  // iter_sse_queue blocks on the queue until the reader's done marker, but processing stops at the
  // final event, so later queue items stay unread.
  BackendStreamResult res = process_sse_events(iter_sse_queue(q), &renderer);
  stop->set();
  // join waits at most 5 seconds and returns true once the reader thread has ended.
  EXPECT_TRUE(reader.join(5s));
  // The multibyte sequence split across two chunks arrives whole in request_id.
  EXPECT_EQ(res.request_id, "r\xc3\xa9");
  EXPECT_EQ(res.removed, 2);
  // Three calls were logged, one each for head, delta and final.
  EXPECT_EQ(log.size(), 3u);
}

}  // namespace
}  // namespace tessary
