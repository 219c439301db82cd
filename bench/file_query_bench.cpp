// Benchmark driver for the file query evaluator, built by file_query_bench.sh.
//
//   file_query_bench gen FILE LINES SEED     write a synthetic log
//   file_query_bench query FILE QUERY [-n]   print the query's output, as the
//                                            FileQuery tool would return it
//   file_query_bench repeat FILE QUERY N     run the query N times in process
//                                            and print the mean time (for perf)
//
// The line source here does the work the real file stream does per line:
// splitting at LF, CR LF and lone CR, replacing invalid UTF-8 with U+FFFD and
// looking at a monotonic clock for the time limit.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/text.h"
#include "ops/file_query.h"

namespace {

using tessary::ops::LineSource;
using tessary::ops::NumberedLine;

bool all_ascii(const char* p, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (w & 0x8080808080808080ULL) return false;
  }
  for (; i < n; ++i) {
    if (static_cast<unsigned char>(p[i]) & 0x80) return false;
  }
  return true;
}

class FdLineSource : public LineSource {
 public:
  explicit FdLineSource(int fd, double limit_seconds = 15)
      : fd_(fd), limit_(limit_seconds), buf_(1 << 18) {}

  bool next(NumberedLine& line) override {
    if (number_ == 0) start_ = std::chrono::steady_clock::now();
    std::string_view view;
    if (!split(view)) return false;
    if (!all_ascii(view.data(), view.size()) && !tessary::is_valid_utf8(view)) {
      fixed_ = tessary::decode_utf8_replace(view);
      view = fixed_;
    }
    std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start_;
    if (elapsed.count() > limit_) throw tessary::ValueError("FileQuery timeout");
    line = NumberedLine{++number_, view};
    return true;
  }

 private:
  // The next line's bytes, without its line end.
  bool split(std::string_view& text) {
    for (;;) {
      const char* p = buf_.data() + begin_;
      std::size_t n = end_ - begin_;
      auto* lf = static_cast<const char*>(std::memchr(p, '\n', n));
      std::size_t upto = lf ? static_cast<std::size_t>(lf - p) : n;
      // CR is rare: its next position is searched only once it has been
      // passed, not for every line.
      if (cr_ != kNone && cr_ < begin_) find_cr();
      if (cr_ != kNone && cr_ - begin_ < upto) {
        std::size_t at = cr_ - begin_;
        if (at + 1 == n && !eof_) {
          refill();  // a CR LF may straddle two reads
          continue;
        }
        text = std::string_view(p, at);
        begin_ += at + (at + 1 < n && p[at + 1] == '\n' ? 2 : 1);
        return true;
      }
      if (lf) {
        text = std::string_view(p, upto);
        begin_ += upto + 1;
        return true;
      }
      if (eof_) {
        if (n == 0) return false;
        text = std::string_view(p, n);
        begin_ = end_;
        return true;
      }
      refill();
    }
  }

  void find_cr() {
    auto* cr = static_cast<const char*>(std::memchr(buf_.data() + begin_, '\r', end_ - begin_));
    cr_ = cr ? static_cast<std::size_t>(cr - buf_.data()) : kNone;
  }

  // Moves the unread bytes to the front and reads more.
  void refill() {
    std::size_t n = end_ - begin_;
    std::memmove(buf_.data(), buf_.data() + begin_, n);
    begin_ = 0;
    end_ = n;
    if (end_ == buf_.size()) buf_.resize(buf_.size() * 2);  // a line longer than the buffer
    ssize_t got;
    do {
      got = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
    } while (got < 0 && errno == EINTR);
    if (got < 0) tessary::raise_os_error();
    if (got == 0) eof_ = true;
    end_ += static_cast<std::size_t>(got > 0 ? got : 0);
    find_cr();
  }

  static constexpr std::size_t kNone = SIZE_MAX;
  int fd_;
  double limit_;
  std::vector<char> buf_;
  std::size_t begin_ = 0, end_ = 0;
  std::size_t cr_ = kNone;
  bool eof_ = false;
  std::int64_t number_ = 0;
  std::string fixed_;
  std::chrono::steady_clock::time_point start_;
};

// Synthetic syslog-style lines of about 120 bytes: one in ten carries
// "error" in some letter case, "segfault" occurs five times, a few lines
// hold non-ASCII names.
void generate(const char* path, long lines, unsigned seed) {
  static const char* const kHosts[] = {"web-01", "web-02", "db-01", "cache-01"};
  static const char* const kApps[] = {"nginx", "postgres", "sshd", "cron", "kernel", "app"};
  static const char* const kInfo[] = {
      "request completed status=200 bytes=5123 upstream=10.0.3.7:8080 duration_ms=12",
      "accepted publickey for deploy from 192.0.2.44 port 51234 ssh2 session opened",
      "checkpoint complete: wrote 1834 buffers (11.2%); 0 WAL file(s) added, 1 removed",
      "connection from 198.51.100.23 closed by peer after 3 requests keepalive timeout",
      "job hourly-rotate finished in 0.84s exit=0 next run scheduled at top of hour",
      "user José Müller logged in from console tty1 with session scope user-1000.slice",
      "cache hit ratio 0.973 evictions=12 memory=734003200 items=184467 shards=16 ok",
  };
  static const char* const kError[] = {
      "ERROR upstream timed out (110: Connection timed out) while reading response header",
      "Error: could not write to file \"pg_wal/000000010000000A\": No space left on device",
      "error: maximum authentication attempts exceeded for invalid user admin from host",
  };
  FILE* f = std::fopen(path, "w");
  if (!f) tessary::raise_os_error(path);
  std::uint64_t state = seed;
  auto rnd = [&](std::uint64_t n) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return (state >> 33) % n;
  };
  for (long i = 0; i < lines; ++i) {
    const char* msg;
    if (i % (lines / 5) == lines / 10) {
      msg = "segfault at 7f3a2c1b0000 ip 000055d1c2a4b1e0 sp 00007ffd9e3b2a50 error 4 in app";
    } else if (rnd(10) == 0) {
      msg = kError[rnd(3)];
    } else {
      msg = kInfo[rnd(7)];
    }
    std::fprintf(f, "2024-05-%02ldT%02ld:%02ld:%02ld.%06lu+00:00 %s %s[%lu]: %s\n", 1 + i / 40000,
                 (i / 3600) % 24, (i / 60) % 60, i % 60, static_cast<unsigned long>(rnd(1000000)),
                 kHosts[rnd(4)], kApps[rnd(6)], static_cast<unsigned long>(1000 + rnd(30000)), msg);
  }
  if (std::fclose(f) != 0) tessary::raise_os_error(path);
}

tessary::Json query_file(const char* path, const char* q, bool numbers) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) tessary::raise_os_error(path);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  FdLineSource src(fd);
  return tessary::ops::run_file_query(src, q, numbers);
}

int usage() {
  std::fprintf(stderr,
               "usage: file_query_bench gen FILE LINES SEED\n"
               "       file_query_bench query FILE QUERY [-n]\n"
               "       file_query_bench repeat FILE QUERY N\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string cmd = argv[1];
  try {
    if (cmd == "gen" && argc == 5) {
      generate(argv[2], std::atol(argv[3]), static_cast<unsigned>(std::atol(argv[4])));
      return 0;
    }
    if (cmd == "query" && (argc == 4 || argc == 5)) {
      tessary::Json r = query_file(argv[2], argv[3], argc == 5 && std::strcmp(argv[4], "-n") == 0);
      if (r["exit_code"] != 0) {
        std::fprintf(stderr, "%s\n", r.dump().c_str());
        return 1;
      }
      const std::string& out = r["stdout"].get_ref<const std::string&>();
      if (!out.empty()) {
        std::fwrite(out.data(), 1, out.size(), stdout);
        std::fputc('\n', stdout);
      }
      return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (cmd == "repeat" && argc == 5) {
      long n = std::atol(argv[4]);
      std::size_t sink = 0;
      auto t0 = std::chrono::steady_clock::now();
      for (long i = 0; i < n; ++i)
        sink += query_file(argv[2], argv[3], false)["stdout"].get_ref<const std::string&>().size();
      std::chrono::duration<double, std::milli> ms = std::chrono::steady_clock::now() - t0;
      std::printf("%.3f ms per query (%zu bytes out)\n", ms.count() / static_cast<double>(n),
                  sink / static_cast<std::size_t>(n));
      return 0;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "file_query_bench: %s\n", tessary::describe_exception(e).c_str());
    return 1;
  }
  return usage();
}
