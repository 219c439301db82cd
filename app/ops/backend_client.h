// The ops profile's backend request: posts the payload over HTTPS, insists
// on a server-sent event stream, reads it on a reader thread and processes
// it here while OpsRenderer prints the assistant's text as it arrives.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "common/forms.h"
#include "common/sse_processor.h"

namespace tessary::ops {

class OpsTrace;

// Time-out for connecting and for every wait for response data; there is no
// limit on an answer's total duration.
inline constexpr std::chrono::seconds BACKEND_TIMEOUT{12000};
// How long a call waits for its reader thread after closing the answer.
inline constexpr std::chrono::milliseconds READER_JOIN_TIMEOUT{2000};

// Prints "response.output_text" pieces at once, each flushed on its own.
class OpsRenderer : public Renderer {
 public:
  explicit OpsRenderer(bool debug_console = false, OpsTrace* trace = nullptr,
                       std::FILE* out = stdout);

  void on_delta(const Json& payload) override;
  void on_final(const Json& payload) override;

  bool debug_console;
  OpsTrace* trace;
  bool _printed_any = false;
  bool _ends_with_nl = false;
  std::vector<std::string> _buf;

 private:
  void write(std::string_view text);

  std::FILE* out_;
};

// api_ver resolved against base_url as an RFC 3986 relative reference.
// Raises ValueError for a URL that cannot be parsed.
std::string _resolve_backend_url(const std::string& base_url, const std::string& api_ver);

// One round trip. Transport failures before the answer's headers (connect,
// TLS, time-out, a missing libcurl) raise NetworkError; a plain-http URL to a
// host that is not loopback raises ValueError before anything is sent, so
// the key never crosses the network in the clear. Every failure of the
// answer is an OpsBackendError. Text is printed on out.
BackendStreamResult call_ops_backend_stream(const std::string& base_url, const std::string& api_ver,
                                            const std::string& api_key, const Json& payload,
                                            bool debug_console = false, OpsTrace* trace = nullptr,
                                            std::FILE* out = stdout);

}  // namespace tessary::ops
