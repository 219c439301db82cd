// The event-stream reader on any bytes cut into any chunks, and the event
// processor on the events it yields.
#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/sse.h"
#include "common/sse_processor.h"
#include "common/text.h"
#include "fuzz_support.h"

using namespace tessary;

namespace {

// Hands out the given chunks in order, one per read_chunk, then nullopt to end the stream; close
// has nothing to release.
class ChunkedResponse : public StreamingResponse {
 public:
  explicit ChunkedResponse(std::vector<std::string> chunks)
      : chunks_(chunks.begin(), chunks.end()) {}
  std::optional<std::string> read_chunk() override {
    if (chunks_.empty()) return std::nullopt;
    // The front chunk is moved out before pop_front destroys its slot, so its bytes are handed
    // over once.
    std::string c = std::move(chunks_.front());
    chunks_.pop_front();
    return c;
  }
  void close() override {}

 private:
  std::deque<std::string> chunks_;
};

// One splitter sees every chunk in order, and finish() yields any text left after the last line
// break.
std::vector<std::string> lines_of(const std::vector<std::string>& chunks) {
  SSELineSplitter splitter;
  std::vector<std::string> lines;
  for (const std::string& c : chunks)
    for (std::string& line : splitter.feed(c)) lines.push_back(std::move(line));
  if (auto last = splitter.finish()) lines.push_back(std::move(*last));
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  // The first bytes choose where the body is cut; the rest is the body.
  std::vector<std::size_t> cuts;
  // Up to 16 cut lengths of 1 to 64 bytes each. For example, a 10-byte body with cuts 4, 4, 4
  // gives [0,4), [4,8), then substr(8,4), which clamps to 2 bytes; pos becomes 12 and no tail is
  // added.
  for (std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, 16); n > 0; --n)
    cuts.push_back(in.ConsumeIntegralInRange<std::size_t>(1, 64));
  std::string body = in.ConsumeRemainingBytesAsString();

  std::vector<std::string> chunks;
  std::size_t pos = 0;
  for (std::size_t cut : cuts) {
    if (pos >= body.size()) break;
    chunks.push_back(body.substr(pos, cut));
    pos += cut;
  }
  // The leftover after the cuts becomes one last chunk, so the chunks always join back to the
  // whole body; an empty body gives no chunks.
  if (pos < body.size()) chunks.push_back(body.substr(pos));

  // Where the body is cut never changes its lines.
  std::vector<std::string> lines = lines_of(chunks);
  FUZZ_CHECK(lines == lines_of({body}));
  for (const std::string& line : lines) {
    FUZZ_CHECK(is_valid_utf8(line));
    FUZZ_CHECK(line.find_first_of("\r\n") == std::string::npos);
  }

  // The reader thread pushes parsed events into the shared queue while this thread drains it
  // through iter_sse_queue.
  auto queue = std::make_shared<SSEQueue>();
  SSEReaderThread reader(std::make_shared<ChunkedResponse>(std::move(chunks)), queue,
                         std::make_shared<StopFlag>());
  reader.start();
  try {
    BackendStreamResult result = process_sse_events(iter_sse_queue(queue));
    // A successful result must carry a non-empty object; an Error from processing is an accepted
    // outcome.
    FUZZ_CHECK(result.raw_final.is_object() && !result.raw_final.empty());
  } catch (const Error&) {
  }
  // Even after processing throws, the reader must finish within ten seconds and report ok.
  FUZZ_CHECK(reader.join(std::chrono::seconds(10)));
  std::optional<SSEReaderResult> result = reader.result();
  FUZZ_CHECK(result && result->ok);
  return 0;
}
