/*
 * Parses each event's data as JSON and passes head, delta, error and final events to the observers
 * in list order, building a BackendStreamResult from the latest head and the first final payload.
 * process_sse_events drives the loop: it pulls pairs from the sequence until a final event
 * arrives, and fails at once on a reader-error event or an error event. After the loop it requires
 * the final payload to be truthy and to be an object. The helpers in the anonymous namespace turn
 * bad data into empty objects and format failure messages. They also convert the final's removed
 * value, clamping it at the 64-bit limits.
 */
#include "common/sse_processor.h"

#include <cmath>
#include <limits>
#include <utility>

#include "common/errors.h"
#include "common/json.h"
#include "common/text.h"

namespace tessary {

namespace {

// Clamping targets shared by the unsigned, floating and text branches of removed_count.
constexpr std::int64_t INT64_MAX_VALUE = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t INT64_MIN_VALUE = std::numeric_limits<std::int64_t>::min();

// Payloads that are not objects are named in the failure, cut to keep the
// message readable.
constexpr std::size_t MAX_PAYLOAD_IN_MESSAGE = 200;

// Bad or empty data reads as an empty object, so a broken event is simply
// one without content.
Json parse_payload(const std::string& data) {
  // Empty data skips the parser. With the catch below, both empty and unparseable data (also JSON
  // followed by extra text or a NUL) yield an empty object, which then fails the truthiness check
  // for a final event.
  if (data.empty()) return Json::object();
  try {
    return parse_json(data);
  } catch (const JSONDecodeError&) {
    return Json::object();
  }
}

// The message names the event and the payload's described form, cut to MAX_PAYLOAD_IN_MESSAGE, for
// example: SSE head payload is not a JSON object: [1, 2].
void require_object(const Json& payload, const char* event) {
  if (payload.is_object()) return;
  throw ValueError(std::string("SSE ") + event + " payload is not a JSON object: " +
                   shorten(describe(payload), MAX_PAYLOAD_IN_MESSAGE));
}

// A missing key gives an empty text. Any present value goes through text_form, so 42 becomes 42
// and null becomes None.
std::string text_of_key(const Json& payload, const char* key) {
  auto it = payload.find(key);
  return it == payload.end() ? std::string() : text_form(*it);
}

std::int64_t saturating_from_double(double d) {
  // 2^63 is exact as a double; the cast truncates toward zero.
  constexpr double LIMIT = 9223372036854775808.0;
  if (d >= LIMIT) return INT64_MAX_VALUE;
  if (d < -LIMIT) return INT64_MIN_VALUE;
  return static_cast<std::int64_t>(d);
}

// After trimming, accepts only an optional sign followed by ASCII digits. Anything else, such as
// 2.5, 1_000, a sign alone or an empty text, gives 0.
std::int64_t removed_from_text(std::string_view raw) {
  std::string text = trim(raw);
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
  }
  // Accumulate toward the sign so INT64_MIN itself fits.
  std::int64_t value = 0;
  for (char c : digits) {
    int d = c - '0';
    if (negative) {
      // Checks before multiplying. For -9223372036854775808 the last step has value
      // -922337203685477580 and d 8, and the bound (MIN+8)/10 is the same number, so the value is
      // not below it and the result is exactly INT64_MIN.
      if (value < (INT64_MIN_VALUE + d) / 10) return INT64_MIN_VALUE;
      value = value * 10 - d;
    } else {
      // For 99999999999999999999 the check trips on the twentieth digit and gives INT64_MAX.
      if (value > (INT64_MAX_VALUE - d) / 10) return INT64_MAX_VALUE;
      value = value * 10 + d;
    }
  }
  return value;
}

}  // namespace

// Used to reject a final payload: null, false, numeric zero and empty strings, arrays or objects
// count as false.
bool is_truthy(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return false;
    case Json::value_t::boolean:
      return v.get<bool>();
    case Json::value_t::number_integer:
      return v.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return v.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
      return v.get<double>() != 0.0;
    case Json::value_t::string:
      return !v.get_ref<const Json::string_t&>().empty();
    case Json::value_t::binary:
      // A raw number lies beyond 64 bits, so it is never zero.
      return is_raw_number(v) || !v.empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return !v.empty();
  }
  return false;
}

std::int64_t removed_count(const Json& v) {
  switch (v.type()) {
    case Json::value_t::boolean:
      return v.get<bool>() ? 1 : 0;
    case Json::value_t::number_integer:
      return v.get<std::int64_t>();
    // Unsigned values above INT64_MAX, such as 18446744073709551615, clamp to INT64_MAX.
    case Json::value_t::number_unsigned: {
      std::uint64_t u = v.get<std::uint64_t>();
      return u > static_cast<std::uint64_t>(INT64_MAX_VALUE) ? INT64_MAX_VALUE
                                                             : static_cast<std::int64_t>(u);
    }
    case Json::value_t::number_float: {
      double d = v.get<double>();
      // Infinity and NaN give 0 instead of saturating. Finite values truncate toward zero and
      // clamp.
      return std::isfinite(d) ? saturating_from_double(d) : 0;
    }
    case Json::value_t::string:
      return removed_from_text(v.get_ref<const Json::string_t&>());
    case Json::value_t::binary:
      // An integer beyond 64 bits saturates, as its digits would as a text.
      return is_raw_number(v) ? removed_from_text(number_text(v)) : 0;
    default:
      return 0;
  }
}

BackendStreamResult process_sse_events(SSEEventSequence events, Renderer* renderer,
                                       std::optional<std::vector<Renderer*>> observers) {
  // null_renderer lives on this frame and is only pointed to from watchers. An observers list that
  // is given but empty leaves watchers empty, so no renderer is called at all.
  NullRenderer null_renderer;
  std::vector<Renderer*> watchers;
  if (observers)
    watchers = std::move(*observers);
  else
    watchers.push_back(renderer ? renderer : &null_renderer);

  BackendStreamResult result;
  std::optional<Json> final_payload;
  // The loop ends either when the sequence ends or at the break on the first final event. Events
  // after the final are never pulled from the source.
  while (std::optional<SSEEvent> event = events.next()) {
    if (!event->name) continue;
    const std::string& name = *event->name;
    // Checked before any parsing, so the reader's data text is quoted as is. It fails before any
    // observer sees this event, even when a final event follows.
    if (name == SSE_READER_ERROR_EVENT)
      throw SSEProcessingError("SSE reader failed: " + event->data);
    // Unknown names are skipped without parsing, so their data may be anything.
    if (name != "head" && name != "delta" && name != "error" && name != "final") continue;

    Json payload = parse_payload(event->data);
    if (name == "head") {
      require_object(payload, "head");
      // A later head replaces every value, so missing keys fall back.
      result.request_id = text_of_key(payload, "request-id");
      result.timestamp = text_of_key(payload, "time-stamp");
      result.used_model = text_of_key(payload, "used_model");
      auto models = payload.find("known_models");
      // known_models is kept only when it is an array. Any other value, or a missing key, resets
      // it to empty.
      result.known_models = models != payload.end() && models->is_array() ? *models : Json::array();
      result.headline_message = text_of_key(payload, "headline_message");
      // Observers see the head after the result fields are set. An exception from an observer here
      // reaches the caller.
      for (Renderer* r : watchers) r->on_head(payload);
    } else if (name == "delta") {
      // Delta payloads are not checked to be objects; observers get whatever was parsed.
      for (Renderer* r : watchers) r->on_delta(payload);
    } else if (name == "error") {
      // The answer's own error is what the caller must see, whatever an
      // observer does with it.
      for (Renderer* r : watchers) {
        // Swallows any exception so that every observer runs and the error event's own failure is
        // what gets raised.
        try {
          r->on_error(payload);
        } catch (...) {
        }
      }
      require_object(payload, "error");
      auto err = payload.find("error");
      // Uses the text form of the error key even when it is null, which gives None. Without that
      // key, the whole payload is described.
      throw SSEProcessingError(err != payload.end() ? text_form(*err) : text_form(payload));
    } else {
      // The payload is moved into final_payload before observers run, so they see the same value
      // that is read below.
      final_payload = std::move(payload);
      for (Renderer* r : watchers) r->on_final(*final_payload);
      break;
    }
  }

  // Observers have already received the final by this point. A falsy final, such as {}, [], null,
  // 0 or unparseable data, still raises here.
  if (!final_payload || !is_truthy(*final_payload))
    throw SSEProcessingError("No final event received");
  const Json& fin = *final_payload;
  // A truthy non-object such as [1] or true raises ValueError here.
  require_object(fin, "final");
  // items and usage are kept only when they have the expected type, otherwise the defaults stay.
  // removed is converted from any type.
  if (auto items = fin.find("items"); items != fin.end() && items->is_array())
    result.items.assign(items->begin(), items->end());
  if (auto usage = fin.find("usage"); usage != fin.end() && usage->is_object())
    result.usage = *usage;
  if (auto removed = fin.find("removed"); removed != fin.end())
    result.removed = removed_count(*removed);
  // raw_final keeps the whole payload, including keys that are not read.
  result.raw_final = fin;
  return result;
}

}  // namespace tessary
