// Driver of backend_latency_bench.sh: prints, for every streamed piece
// "d<i> ", the CLOCK_MONOTONIC time (ns) at which the client wrote it out, as
// lines "<i> <t_ns>".
//
//   backend_latency_bench ours URL   - call_ops_backend_stream, output into a
//                                      stream that timestamps each write
//   backend_latency_bench curl URL   - the curl command line (-sN) as the
//                                      reference, timestamped as its output
//                                      arrives on a pipe
#include <stdio.h>
#include <time.h>

#include <cstdint>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "ops/backend_client.h"

namespace {

std::int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

struct Stamps {
  std::vector<std::pair<std::string, std::int64_t>> writes;
};

ssize_t stamp_write(void* cookie, const char* buf, size_t size) {
  std::int64_t t = now_ns();
  static_cast<Stamps*>(cookie)->writes.emplace_back(std::string(buf, size), t);
  return static_cast<ssize_t>(size);
}

// Every "d<i>" in text, stamped t.
void report(const std::string& text, std::int64_t t) {
  for (std::size_t pos = 0; (pos = text.find('d', pos)) != std::string::npos; ++pos) {
    std::size_t end = pos + 1;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    if (end > pos + 1 && end < text.size() && text[end] == ' ')
      std::cout << text.substr(pos + 1, end - pos - 1) << ' ' << t << '\n';
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: backend_latency_bench ours|curl URL\n";
    return 2;
  }
  std::string mode = argv[1], url = argv[2];
  if (mode == "ours") {
    Stamps stamps;
    cookie_io_functions_t io{};
    io.write = stamp_write;
    FILE* out = fopencookie(&stamps, "w", io);
    std::vector<char> buf(1 << 16);
    setvbuf(out, buf.data(), _IOFBF, buf.size());
    tessary::ops::call_ops_backend_stream(url, "", "bench-key", tessary::Json::object(), false,
                                          nullptr, out);
    fclose(out);
    for (const auto& [text, t] : stamps.writes) report(text, t);
    return 0;
  }
  std::string cmd = "curl -sN -X POST -H 'Accept: text/event-stream' --data '{}' '" + url + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return 1;
  std::vector<std::pair<std::string, std::int64_t>> lines;
  char chunk[65536];
  int fd = fileno(p);
  std::string partial;
  for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;) {
    std::int64_t t = now_ns();
    partial.append(chunk, static_cast<std::size_t>(n));
    std::size_t nl;
    while ((nl = partial.find('\n')) != std::string::npos) {
      lines.emplace_back(partial.substr(0, nl), t);
      partial.erase(0, nl + 1);
    }
  }
  pclose(p);
  for (const auto& [text, t] : lines) report(text + " ", t);
  return 0;
}
