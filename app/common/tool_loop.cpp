/*
 * Holds the in-memory message store and the tool loop. run_tool_loop hands the store's current
 * messages to the backend caller and drops the prefix the answer reports as removed. It then
 * appends each answer item; for every function_call item it runs the executor and appends a
 * function_call_output directly after the call. decide strips the another_round_trip flag from an
 * object result, or wraps any other result, and the flags of one round are OR-ed to choose whether
 * to go round again. Trace callbacks are optional, and their exceptions are swallowed so that
 * tracing cannot change the loop's outcome.
 */
#include "common/tool_loop.h"

#include <algorithm>
#include <string_view>

#include "common/errors.h"

namespace tessary {

// n is capped at the list size through an unsigned min, so a removal larger than the list empties
// it. Zero, a negative n or an empty list changes nothing.
void InMemoryMessageStore::remove_prefix(std::int64_t n) {
  if (n <= 0 || messages_->empty()) return;
  auto count = static_cast<std::size_t>(
      std::min<std::uint64_t>(static_cast<std::uint64_t>(n), messages_->size()));
  messages_->erase(messages_->begin(), messages_->begin() + static_cast<std::ptrdiff_t>(count));
}

void InMemoryMessageStore::append_raw(const Json& item) {
  messages_->push_back(item);
}

namespace {

constexpr std::string_view ANOTHER_ROUND_TRIP = "another_round_trip";

// A tool result as it goes back to the backend, and whether it asks for
// another round trip.
struct SentResult {
  Json object;
  bool another_round_trip;
};

// A non-object result is sent as {"result": value} with the default flag; for example "done"
// becomes {"result": "done"}. An object keeps its other keys, and only the flag key is removed.
SentResult decide(Json tool_result, bool another_round_trip_default) {
  if (!tool_result.is_object())
    return {Json::object({{"result", std::move(tool_result)}}), another_round_trip_default};
  auto it = tool_result.find(ANOTHER_ROUND_TRIP);
  if (it == tool_result.end()) return {std::move(tool_result), another_round_trip_default};
  // Only a real boolean says yes or no; anything else counts as not said.
  bool wants = it->is_boolean() ? it->get<bool>() : another_round_trip_default;
  // Erasing the key keeps the flag out of the output text the backend receives.
  tool_result.erase(it);
  return {std::move(tool_result), wants};
}

// Missing or falsy identifiers become the empty text.
std::string key_text(const Json& item, const char* key) {
  auto it = item.find(key);
  if (it == item.end() || !is_truthy(*it)) return {};
  return text_form(*it);
}

void trace_backend_result(ToolLoopTrace* trace, const BackendStreamResult& res) {
  if (!trace) return;
  try {
    trace->on_backend_result(res.request_id, res.used_model, res.headline_message, res.removed,
                             static_cast<std::int64_t>(res.items.size()));
  } catch (...) {
  }
}

void trace_tool_call(ToolLoopTrace* trace, const Json& item) {
  if (!trace) return;
  try {
    std::optional<Json> arguments;
    if (auto it = item.find("arguments"); it != item.end()) arguments = *it;
    trace->on_tool_call(key_text(item, "call_id"), key_text(item, "name"), arguments);
  } catch (...) {
  }
}

}  // namespace

ToolLoopResult run_tool_loop(MessageStore& store, const BackendCaller& call_backend,
                             const ToolExecutor& execute_tool, bool another_round_trip_default,
                             std::int64_t max_round_trips, ToolLoopTrace* trace) {
  std::int64_t executed = 0;
  // Rounds count from 1, so a max_round_trips of zero or less makes no backend call and goes
  // straight to ToolLoopError.
  for (std::int64_t round = 1; round <= max_round_trips; ++round) {
    BackendStreamResult backend = call_backend(store.get_messages());
    trace_backend_result(trace, backend);
    // The prefix is dropped before the new items are appended, so the count applies only to
    // messages the backend was sent.
    if (backend.removed != 0) store.remove_prefix(backend.removed);

    bool saw_function_call = false;
    bool another_round_trip = false;
    for (const Json& item : backend.items) {
      // Items before this one are already appended, and they stay in the store when this throws.
      if (!item.is_object())
        throw ValueError("Response item is not a JSON object: " + shorten(describe(item), 200));
      auto type = item.find("type");
      if (type == item.end() || *type != "function_call") {
        store.append_raw(item);
        continue;
      }
      saw_function_call = true;
      // The call item is stored before the executor runs, so an executor failure leaves the call
      // in the store without its output.
      store.append_raw(item);
      trace_tool_call(trace, item);
      SentResult sent = decide(execute_tool(item), another_round_trip_default);
      // One tool asking for another round is enough, even when the other tools of the round say
      // false.
      another_round_trip = another_round_trip || sent.another_round_trip;

      auto call_id = item.find("call_id");
      Json output = Json::object();
      output["type"] = "function_call_output";
      // A truthy call_id is copied as its JSON value, so a number stays a number. A missing or
      // falsy call_id becomes "".
      output["call_id"] = call_id != item.end() && is_truthy(*call_id) ? *call_id : Json("");
      output["output"] = json_default(sent.object);
      store.append_raw(output);
      ++executed;
    }
    // The result carries this round's answer, while executed counts the calls of every round.
    if (!saw_function_call || !another_round_trip) return {std::move(backend), executed, round};
  }
  // Reached only when every allowed round asked for more. The last round's tools have already run,
  // and their outputs are in the store.
  throw ToolLoopError("Exceeded max_round_trips=" + std::to_string(max_round_trips));
}

}  // namespace tessary
