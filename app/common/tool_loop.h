// The client side of a tool-using conversation: call the backend with the
// conversation's messages, keep every item of the answer, execute the
// function calls and append their outputs, and go round again while a tool
// asks for it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/forms.h"
#include "common/sse_processor.h"

namespace tessary {

// The conversation's messages, in the order the backend receives them.
class MessageStore {
 public:
  virtual ~MessageStore() = default;
  // The current list of messages (a JSON list).
  virtual const Json& get_messages() = 0;
  // Removes the first n messages; all of them when n exceeds the list.
  virtual void remove_prefix(std::int64_t n) = 0;
  // Appends one message unchanged.
  virtual void append_raw(const Json& item) = 0;
};

// A store over a list that belongs to the caller and is changed in place, so
// a request payload holding the list always carries the current messages.
// The list must outlive the store and stay where it is: do not add keys to
// an object that holds it while the store is in use.
class InMemoryMessageStore : public MessageStore {
 public:
  explicit InMemoryMessageStore(Json& messages) : messages_(&messages) {}

  const Json& get_messages() override { return *messages_; }
  void remove_prefix(std::int64_t n) override;
  void append_raw(const Json& item) override;

 private:
  Json* messages_;
};

// Receives the loop's trace events; the caller guards nothing, the loop
// swallows every failure of these calls.
class ToolLoopTrace {
 public:
  virtual ~ToolLoopTrace() = default;
  // After every backend answer.
  virtual void on_backend_result(const std::string& request_id, const std::string& used_model,
                                 const std::string& headline_message, std::int64_t removed,
                                 std::int64_t item_count) = 0;
  // For every function call item, before it is executed; arguments are the
  // item's "arguments" as received, absent when the item has none.
  virtual void on_tool_call(const std::string& call_id, const std::string& name,
                            const std::optional<Json>& arguments) = 0;
};

// Posts the current messages and returns the answer; must be done with the
// list when it returns, since the loop changes it afterwards.
using BackendCaller = std::function<BackendStreamResult(const Json& messages)>;
// Executes one function call item and returns its tool result, normally a
// JSON object.
using ToolExecutor = std::function<Json(const Json& call_item)>;

struct ToolLoopResult {
  BackendStreamResult last_backend;
  std::int64_t tool_calls_executed = 0;
  // The round in which the loop ended, counted from 1.
  std::int64_t rounds = 0;
};

// Runs rounds until one brings no function call or no tool asks for another
// round trip (a tool result that does not say counts as
// another_round_trip_default). Raises ToolLoopError
// "Exceeded max_round_trips=<n>" when the last allowed round still asks for
// more, and ValueError for a response item that is not a JSON object;
// failures of the backend caller and the executor pass through unchanged.
ToolLoopResult run_tool_loop(MessageStore& store, const BackendCaller& call_backend,
                             const ToolExecutor& execute_tool, bool another_round_trip_default,
                             std::int64_t max_round_trips = 20, ToolLoopTrace* trace = nullptr);

}  // namespace tessary
