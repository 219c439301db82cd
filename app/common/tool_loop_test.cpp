/*
 * Tests run_tool_loop and InMemoryMessageStore through scripted fakes. ScriptedBackend returns
 * prepared answers in order and records the messages of each call, ScriptedExecutor maps a call's
 * "name" to a prepared JSON result and records the call items, and RecordingTrace logs trace
 * events and can be set to throw. Comparisons go through json_log text, so they check key order
 * and number form as well as values. The cases cover how tool results decide the next round, the
 * exact output items, call_id handling, trace events, prefix removal, the round limit and what
 * remains in the store after a failure.
 */
#include "common/tool_loop.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/json.h"

namespace tessary {
namespace {

// items_json must parse to a JSON list, and each element becomes one item. used_model and
// headline_message keep their defaults unless the test sets them afterwards.
BackendStreamResult answer(const std::string& items_json, std::int64_t removed = 0,
                           const std::string& request_id = "") {
  BackendStreamResult r;
  Json items = parse_json(items_json);
  r.items.assign(items.begin(), items.end());
  r.removed = removed;
  r.request_id = request_id;
  return r;
}

// Hands out scripted answers in turn and notes the messages of every call.
struct ScriptedBackend {
  std::vector<BackendStreamResult> answers;
  std::vector<std::string> seen;

  BackendCaller caller() {
    // The lambda captures this, so the ScriptedBackend must outlive the caller. Each call is
    // recorded before the bounds check, so an unexpected extra call still shows in seen; call k
    // receives answers[k-1].
    return [this](const Json& messages) {
      seen.push_back(json_log(messages));
      if (seen.size() > answers.size()) throw std::runtime_error("unexpected backend call");
      return answers[seen.size() - 1];
    };
  }
};

// Answers each call by its "name": the tool result is the JSON text under
// that name in the script.
struct ScriptedExecutor {
  std::map<std::string, std::string> results;
  std::vector<std::string> calls;

  ToolExecutor executor() {
    return [this](const Json& item) {
      calls.push_back(json_log(item));
      auto name = item.find("name");
      // A missing or non-string name looks up the key "". results.at throws std::out_of_range for
      // a name missing from the script, and the loop lets that pass through.
      return parse_json(results.at(name != item.end() && name->is_string() ? *name : Json("")));
    };
  }
};

class RecordingTrace : public ToolLoopTrace {
 public:
  explicit RecordingTrace(bool fail = false) : fail_(fail) {}
  // Each event is logged before the optional throw, so a failing trace still records every event
  // it received.
  std::vector<std::string> log;

  void on_backend_result(const std::string& request_id, const std::string& used_model,
                         const std::string& headline_message, std::int64_t removed,
                         std::int64_t item_count) override {
    log.push_back("backend " + request_id + "|" + used_model + "|" + headline_message + "|" +
                  std::to_string(removed) + "|" + std::to_string(item_count));
    if (fail_) throw std::runtime_error("trace broke");
  }
  void on_tool_call(const std::string& call_id, const std::string& name,
                    const std::optional<Json>& arguments) override {
    log.push_back("call " + call_id + "|" + name + "|" +
                  (arguments ? json_log(*arguments) : "<absent>"));
    if (fail_) throw std::runtime_error("trace broke");
  }

 private:
  bool fail_;
};

// Covers an empty answer and an answer with no function calls, one of whose items has no "type".
// Both end after round 1, with the items appended after the user message in answer order.
TEST(RunToolLoop, AnswerWithoutFunctionCallsEndsTheLoop) {
  for (const char* items : {"[]", R"([{"type": "message", "text": "hi"}, {"role": "x"}])"}) {
    Json messages = parse_json(R"([{"role": "user"}])");
    InMemoryMessageStore store(messages);
    ScriptedBackend backend{{answer(items, 0, "r1")}, {}};
    ScriptedExecutor exec;
    ToolLoopResult res = run_tool_loop(store, backend.caller(), exec.executor(), true);
    EXPECT_EQ(res.rounds, 1) << items;
    EXPECT_EQ(res.tool_calls_executed, 0) << items;
    EXPECT_EQ(res.last_backend.request_id, "r1") << items;
    EXPECT_EQ(backend.seen.size(), 1u) << items;
    Json expected = parse_json(R"([{"role": "user"}])");
    for (const Json& item : parse_json(items)) expected.push_back(item);
    EXPECT_EQ(json_log(messages), json_log(expected)) << items;
  }
}

TEST(RunToolLoop, OutputsFollowTheirCallsAndDecideTheNextRound) {
  const std::string round1 =
      R"([{"type": "function_call", "call_id": "c1", "name": "A", "arguments": "{}"},
          {"type": "message", "text": "between"},
          {"type": "function_call", "call_id": "c2", "name": "B", "arguments": "{\"x\": 1}"}])";
  // Each output sits directly after its own call and before the next answer item, not gathered at
  // the end.
  const std::string store_after_round1 =
      R"([{"role": "user"}, )"
      R"({"type": "function_call", "call_id": "c1", "name": "A", "arguments": "{}"}, )"
      R"({"type": "function_call_output", "call_id": "c1", "output": "{\"tool\": \"A\"}"}, )"
      R"({"type": "message", "text": "between"}, )"
      R"({"type": "function_call", "call_id": "c2", "name": "B", "arguments": "{\"x\": 1}"}, )"
      R"({"type": "function_call_output", "call_id": "c2", "output": "{\"tool\": \"B\"}"}])";
  struct Case {
    const char* name;
    std::string result_a;
    std::string result_b;
    bool another_default;
    std::int64_t rounds;
  };
  // Worked example for the first row: A says false and B says nothing, which counts as the default
  // true; true OR false is true, so a second round runs.
  const Case cases[] = {
      {"false and not said with default true go round again",
       R"({"tool": "A", "another_round_trip": false})", R"({"tool": "B"})", true, 2},
      {"false and not said with default false end the loop",
       R"({"tool": "A", "another_round_trip": false})", R"({"tool": "B"})", false, 1},
      {"both false end the loop", R"({"tool": "A", "another_round_trip": false})",
       R"({"tool": "B", "another_round_trip": false})", true, 1},
      {"one true among false is enough", R"({"tool": "A", "another_round_trip": true})",
       R"({"tool": "B", "another_round_trip": false})", false, 2},
  };
  for (const auto& c : cases) {
    Json messages = parse_json(R"([{"role": "user"}])");
    InMemoryMessageStore store(messages);
    ScriptedBackend backend{{answer(round1, 0, "r1"), answer("[]", 0, "r2")}, {}};
    ScriptedExecutor exec{{{"A", c.result_a}, {"B", c.result_b}}, {}};
    ToolLoopResult res = run_tool_loop(store, backend.caller(), exec.executor(), c.another_default);
    EXPECT_EQ(res.rounds, c.rounds) << c.name;
    EXPECT_EQ(res.tool_calls_executed, 2) << c.name;
    EXPECT_EQ(res.last_backend.request_id, c.rounds == 1 ? "r1" : "r2") << c.name;
    ASSERT_EQ(backend.seen.size(), static_cast<std::size_t>(c.rounds)) << c.name;
    // Calls run in item order with the items unchanged; the outputs stay in
    // the store even when they are never sent.
    EXPECT_EQ(
        exec.calls,
        (std::vector<std::string>{
            R"({"type": "function_call", "call_id": "c1", "name": "A", "arguments": "{}"})",
            R"({"type": "function_call", "call_id": "c2", "name": "B", "arguments": "{\"x\": 1}"})"}))
        << c.name;
    // The second answer is empty, so the store after two rounds is the same as after round 1.
    EXPECT_EQ(json_log(messages), store_after_round1) << c.name;
    if (c.rounds == 2) {
      // The second backend call sees both outputs from round 1.
      EXPECT_EQ(backend.seen[1], store_after_round1) << c.name;
    }
  }
}

TEST(RunToolLoop, ToolResultDecisionTable) {
  struct Case {
    const char* name;
    std::string tool_result;
    bool another_default;
    bool goes_round_again;
    std::string output;  // the "output" text sent back
  };
  // Only JSON booleans count as a decision: null, 1 and "yes" fall back to the default. The flag
  // key is removed even then, so {"another_round_trip": 1} sends "{}". Non-object results are
  // wrapped under "result".
  const Case cases[] = {
      {"true asks for another round", R"({"a": 1, "another_round_trip": true})", false, true,
       R"({"a": 1})"},
      {"false does not", R"({"another_round_trip": false, "a": 1})", true, false, R"({"a": 1})"},
      {"null counts as not said (default true)", R"({"a": 1, "another_round_trip": null})", true,
       true, R"({"a": 1})"},
      {"null counts as not said (default false)", R"({"a": 1, "another_round_trip": null})", false,
       false, R"({"a": 1})"},
      {"1 is not the boolean true", R"({"another_round_trip": 1})", false, false, "{}"},
      {"\"yes\" counts as not said", R"({"another_round_trip": "yes"})", true, true, "{}"},
      {"a missing key follows the default (true)", R"({"a": [1, {"b": null}]})", true, true,
       R"({"a": [1, {"b": null}]})"},
      {"a missing key follows the default (false)", R"({"a": 1})", false, false, R"({"a": 1})"},
      {"a text is wrapped", R"("done")", true, true, R"({"result": "done"})"},
      {"a text is wrapped (default false)", R"("done")", false, false, R"({"result": "done"})"},
      {"a number is wrapped", "5", false, false, R"({"result": 5})"},
      {"a list is wrapped", R"([1, "x"])", false, false, R"({"result": [1, "x"]})"},
      {"null is wrapped", "null", false, false, R"({"result": null})"},
      {"keys keep their order and non-ASCII is escaped",
       R"({"tool": "FileQuery", "exit_code": 2, "error": "invalid_args", "detail": "missing path",
           "another_round_trip": true, "z": "gr\u00f6\u00dfe \ud83d\ude00"})",
       false, true,
       R"({"tool": "FileQuery", "exit_code": 2, "error": "invalid_args", "detail": "missing path", "z": "gr\u00f6\u00dfe \ud83d\ude00"})"},
  };
  for (const auto& c : cases) {
    Json messages = Json::array();
    InMemoryMessageStore store(messages);
    ScriptedBackend backend{
        {answer(R"([{"type": "function_call", "call_id": "c", "name": "T"}])"), answer("[]")}, {}};
    ScriptedExecutor exec{{{"T", c.tool_result}}, {}};
    ToolLoopResult res = run_tool_loop(store, backend.caller(), exec.executor(), c.another_default);
    EXPECT_EQ(res.rounds, c.goes_round_again ? 2 : 1) << c.name;
    // The store holds the call item at index 0 and its output at index 1.
    ASSERT_EQ(messages.size(), 2u) << c.name;
    // The output is JSON text stored as a string, not a nested object.
    EXPECT_EQ(messages[1]["output"].get<std::string>(), c.output) << c.name;
  }
}

// The output item has only type, call_id and output, in that order; the call's "name" and "extra"
// are not copied into it.
TEST(RunToolLoop, OutputItemHasExactlyItsThreeKeys) {
  Json messages = Json::array();
  InMemoryMessageStore store(messages);
  ScriptedBackend backend{
      {answer(R"([{"name": "T", "call_id": "c", "type": "function_call", "extra": 1}])")}, {}};
  ScriptedExecutor exec{{{"T", R"({"ok": "\u00f6", "another_round_trip": false})"}}, {}};
  run_tool_loop(store, backend.caller(), exec.executor(), true);
  // The default form escapes the ö in the output text, and the request's
  // JSON then escapes that text once more.
  EXPECT_EQ(
      json_default(messages[1]),
      R"({"type": "function_call_output", "call_id": "c", "output": "{\"ok\": \"\\u00f6\"}"})");
}

TEST(RunToolLoop, CallIdIsKeptWhenTruthyAndTracedAsText) {
  struct Case {
    const char* name;
    std::string call_id_member;  // JSON member text, empty for none
    std::string output_call_id;  // JSON of the output item's call_id
    std::string traced;
  };
  // Truthy ids keep their JSON type in the output item, while the trace receives their text form,
  // so true is traced as "True". Every falsy or missing id becomes "" in both places.
  const Case cases[] = {
      {"a text id is kept", R"("call_id": "abc", )", R"("abc")", "abc"},
      {"a numeric id stays a number", R"("call_id": 7, )", "7", "7"},
      {"a fractional id stays a number", R"("call_id": 7.5, )", "7.5", "7.5"},
      {"true is kept and traced as True", R"("call_id": true, )", "true", "True"},
      {"a missing id becomes the empty text", "", R"("")", ""},
      {"null becomes the empty text", R"("call_id": null, )", R"("")", ""},
      {"false becomes the empty text", R"("call_id": false, )", R"("")", ""},
      {"zero becomes the empty text", R"("call_id": 0, )", R"("")", ""},
      {"an empty list becomes the empty text", R"("call_id": [], )", R"("")", ""},
      {"an empty object becomes the empty text", R"("call_id": {}, )", R"("")", ""},
  };
  for (const auto& c : cases) {
    Json messages = Json::array();
    InMemoryMessageStore store(messages);
    ScriptedBackend backend{
        {answer("[{" + c.call_id_member + R"("type": "function_call", "name": "T"}])")}, {}};
    ScriptedExecutor exec{{{"T", R"({"another_round_trip": false})"}}, {}};
    RecordingTrace trace;
    run_tool_loop(store, backend.caller(), exec.executor(), true, 20, &trace);
    ASSERT_EQ(messages.size(), 2u) << c.name;
    EXPECT_EQ(json_log(messages[1]["call_id"]), c.output_call_id) << c.name;
    ASSERT_EQ(trace.log.size(), 2u) << c.name;
    // log[0] is the backend event. The call traces "<absent>" because no item in these cases has
    // an "arguments" member.
    EXPECT_EQ(trace.log[1], "call " + c.traced + "|T|<absent>") << c.name;
  }
}

TEST(RunToolLoop, TraceReceivesEveryAnswerAndCall) {
  Json messages = Json::array();
  InMemoryMessageStore store(messages);
  // The third item has no call_id and a falsy name of 0, so both are traced as "". Its arguments
  // object is passed to the trace as received.
  BackendStreamResult first = answer(
      R"([{"type": "message"}, {"type": "function_call", "call_id": "c1", "name": "FileQuery",
           "arguments": "{\"path\": \"/etc/hosts\"}"}, {"type": "function_call", "name": 0,
           "arguments": {"k": [1]}}])",
      0, "req-1");
  first.used_model = "m";
  first.headline_message = "Checking";
  // The second answer's removed of -1 is traced unchanged but removes nothing.
  ScriptedBackend backend{{first, answer("[]", -1, "req-2")}, {}};
  // The "" entry serves the call whose name is the number 0, since ScriptedExecutor looks up
  // non-string names under "".
  ScriptedExecutor exec{{{"FileQuery", "{}"}, {"", "{}"}}, {}};
  RecordingTrace trace;
  run_tool_loop(store, backend.caller(), exec.executor(), true, 20, &trace);
  EXPECT_EQ(trace.log, (std::vector<std::string>{
                           "backend req-1|m|Checking|0|3",
                           R"(call c1|FileQuery|"{\"path\": \"/etc/hosts\"}")",
                           R"(call ||{"k": [1]})",
                           "backend req-2|||-1|0",
                       }));
}

TEST(RunToolLoop, FailingTraceChangesNothing) {
  const std::string items =
      R"([{"type": "function_call", "call_id": "c", "name": "T", "arguments": "{}"}])";
  auto run = [&](ToolLoopTrace* trace) {
    Json messages = parse_json(R"([{"role": "user"}])");
    InMemoryMessageStore store(messages);
    // The first answer's removed of 1 drops the initial user message before the call is appended,
    // so the final store no longer holds it.
    ScriptedBackend backend{{answer(items, 1), answer("[]", 0, "end")}, {}};
    ScriptedExecutor exec{{{"T", R"({"r": 1})"}}, {}};
    ToolLoopResult res = run_tool_loop(store, backend.caller(), exec.executor(), true, 20, trace);
    return json_log(messages) + " rounds=" + std::to_string(res.rounds) +
           " calls=" + std::to_string(res.tool_calls_executed) +
           " last=" + res.last_backend.request_id;
  };
  RecordingTrace failing(true);
  const std::string with_failing_trace = run(&failing);
  // Three events reach the throwing trace: two backend results and one call. It still receives
  // every event, because the loop swallows each throw and carries on.
  EXPECT_EQ(failing.log.size(), 3u);
  // The same text with a throwing trace and with no trace shows that tracing changes neither the
  // store nor the result.
  EXPECT_EQ(with_failing_trace, run(nullptr));
  EXPECT_EQ(with_failing_trace,
            R"([{"type": "function_call", "call_id": "c", "name": "T", "arguments": "{}"}, )"
            R"({"type": "function_call_output", "call_id": "c", "output": "{\"r\": 1}"}])"
            " rounds=2 calls=1 last=end");
}

TEST(RunToolLoop, RemovedDropsLeadingMessagesBeforeTheNewItems) {
  struct Case {
    const char* name;
    std::int64_t removed;
    std::string after;
  };
  const Case cases[] = {
      {"removed 2 of five", 2, R"([3, 4, 5, {"type": "message"}])"},
      {"removed larger than the store empties it", 9, R"([{"type": "message"}])"},
      {"removed equal to the store empties it", 5, R"([{"type": "message"}])"},
      {"negative removed removes nothing", -1, R"([1, 2, 3, 4, 5, {"type": "message"}])"},
      {"zero removed removes nothing", 0, R"([1, 2, 3, 4, 5, {"type": "message"}])"},
  };
  for (const auto& c : cases) {
    Json messages = parse_json("[1, 2, 3, 4, 5]");
    InMemoryMessageStore store(messages);
    ScriptedBackend backend{{answer(R"([{"type": "message"}])", c.removed)}, {}};
    ScriptedExecutor exec;
    ToolLoopResult res = run_tool_loop(store, backend.caller(), exec.executor(), true);
    EXPECT_EQ(json_log(messages), c.after) << c.name;
    // The result reports the backend's removed value as received, even when it is negative or
    // larger than the store.
    EXPECT_EQ(res.last_backend.removed, c.removed) << c.name;
  }
}

TEST(InMemoryMessageStore, WorksOnTheCallersListInPlace) {
  Json payload = parse_json(R"({"topic": "t", "messages": [{"n": 1}, {"n": 2}], "tail": 0})");
  // The store points into the payload, so the payload must not gain keys while the store is in
  // use.
  InMemoryMessageStore store(payload["messages"]);
  // Equal addresses show that the store returns the caller's own list rather than a copy.
  EXPECT_EQ(&store.get_messages(), &payload["messages"]);
  store.append_raw(Json::object({{"n", 3}}));
  store.remove_prefix(1);
  // Only the list changes; the keys around it keep their values and order.
  EXPECT_EQ(json_log(payload), R"({"topic": "t", "messages": [{"n": 2}, {"n": 3}], "tail": 0})");

  // The backend caller sees the payload's own list.
  ScriptedBackend backend{{answer(R"([{"type": "message"}])")}, {}};
  const Json* seen_list = nullptr;
  // Wraps the scripted caller to record the address of the list the loop passes in.
  BackendCaller caller = [&](const Json& msgs) {
    seen_list = &msgs;
    return backend.caller()(msgs);
  };
  ScriptedExecutor exec;
  run_tool_loop(store, caller, exec.executor(), true);
  EXPECT_EQ(seen_list, &payload["messages"]);
  EXPECT_EQ(json_log(payload["messages"]), R"([{"n": 2}, {"n": 3}, {"type": "message"}])");
}

TEST(RunToolLoop, FailsAfterTheLastAllowedRound) {
  for (std::int64_t max_rounds : {1, 20}) {
    Json messages = Json::array();
    InMemoryMessageStore store(messages);
    int backend_calls = 0;
    // Every round returns a call whose tool asks for another round, so only the limit can end the
    // loop.
    BackendCaller always_a_call = [&](const Json&) {
      ++backend_calls;
      return answer(R"([{"type": "function_call", "call_id": "c", "name": "T"}])");
    };
    ScriptedExecutor exec{{{"T", R"({"another_round_trip": true})"}}, {}};
    try {
      // A limit of 20 uses the default argument, which shows that the default is 20.
      if (max_rounds == 20)
        run_tool_loop(store, always_a_call, exec.executor(), false);
      else
        run_tool_loop(store, always_a_call, exec.executor(), false, max_rounds);
      ADD_FAILURE() << "no failure with max_round_trips=" << max_rounds;
    } catch (const ToolLoopError& e) {
      EXPECT_EQ(std::string(e.what()), "Exceeded max_round_trips=" + std::to_string(max_rounds));
    }
    EXPECT_EQ(backend_calls, max_rounds);
    // The tools of the last round ran too.
    EXPECT_EQ(exec.calls.size(), static_cast<std::size_t>(max_rounds));
    // Each round leaves two messages, the call and its output, including the round that hit the
    // limit.
    EXPECT_EQ(messages.size(), static_cast<std::size_t>(2 * max_rounds));
  }
}

TEST(RunToolLoop, FailuresEndTheLoopAndKeepWhatWasAppended) {
  const std::string call = R"({"type": "function_call", "call_id": "c", "name": "T"})";
  {
    // An item that is not an object.
    Json messages = Json::array();
    InMemoryMessageStore store(messages);
    // The first item is stored and the loop throws at "stray", so the item after it is never
    // appended.
    ScriptedBackend backend{{answer(R"([{"type": "message"}, "stray", {"type": "later"}])")}, {}};
    ScriptedExecutor exec;
    try {
      run_tool_loop(store, backend.caller(), exec.executor(), true);
      ADD_FAILURE() << "no failure for a non-object item";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "Response item is not a JSON object: 'stray'");
    }
    EXPECT_EQ(json_log(messages), R"([{"type": "message"}])");
  }
  {
    // The executor fails: the call item stays without its output.
    Json messages = Json::array();
    InMemoryMessageStore store(messages);
    ScriptedBackend backend{{answer("[" + call + "]")}, {}};
    ToolExecutor failing = [](const Json&) -> Json {
      throw OpsToolExecError("Unknown ops tool: T");
    };
    EXPECT_THROW(run_tool_loop(store, backend.caller(), failing, true), OpsToolExecError);
    // The call item was stored before the executor threw, so the store keeps the call without an
    // output.
    EXPECT_EQ(json_log(messages), "[" + call + "]");
  }
  {
    // The backend fails in the second round.
    Json messages = Json::array();
    InMemoryMessageStore store(messages);
    int calls = 0;
    BackendCaller failing_second = [&](const Json&) {
      if (++calls == 2) throw OpsBackendError("No final event received");
      return answer("[" + call + "]");
    };
    ScriptedExecutor exec{{{"T", "{}"}}, {}};
    EXPECT_THROW(run_tool_loop(store, failing_second, exec.executor(), true), OpsBackendError);
    // The call and output from round 1 remain, and the failed second call adds nothing.
    EXPECT_EQ(messages.size(), 2u);
  }
}

}  // namespace
}  // namespace tessary
