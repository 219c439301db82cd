// Turns the event pairs of one backend answer into its result: parses each
// event's JSON data on the consumer's thread, reports the events to
// renderers as they come and insists on a usable final event.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/forms.h"
#include "common/sse.h"

namespace tessary {

// Observer of one answer's events; each operation gets the parsed payload.
class Renderer {
 public:
  virtual ~Renderer() = default;
  virtual void on_head(const Json& /*payload*/) {}
  // The payload is handed on unread, whatever JSON value it is.
  virtual void on_delta(const Json& /*payload*/) {}
  virtual void on_final(const Json& /*payload*/) {}
  virtual void on_error(const Json& /*payload*/) {}
};

class NullRenderer : public Renderer {};

// Metadata and response items of one answer.
struct BackendStreamResult {
  std::string request_id;
  std::string timestamp;
  std::string used_model;
  Json known_models = Json::array();
  std::string headline_message;
  // Leading messages of the posted conversation that the backend dropped.
  std::int64_t removed = 0;
  std::vector<Json> items;
  Json usage = Json::object();
  Json raw_final = Json::object();
};

// False for null, false, zero and an empty text, list or object.
bool is_truthy(const Json& v);

// A final payload's "removed" as an integer: integers as they are, booleans
// as 1 and 0, decimal texts with optional sign and surrounding white space,
// fractions cut toward zero; anything else 0. Values beyond the 64-bit range
// saturate.
std::int64_t removed_count(const Json& v);

// Consumes events up to the first final event. Observers are called in list
// order; when observers is given (even empty) renderer is not used, else the
// observers are renderer alone or a NullRenderer. Raises SSEProcessingError
// for a reader failure, an error event or a missing or empty final event, and
// ValueError for a head, error or final payload that is not a JSON object.
BackendStreamResult process_sse_events(SSEEventSequence events, Renderer* renderer = nullptr,
                                       std::optional<std::vector<Renderer*>> observers = {});

}  // namespace tessary
