// In-process benchmarks (Google Benchmark) of what a running tessary-ops
// spends per FileQuery call and per request encoding.
//
//   ops_bench DATA_DIR [benchmark flags]   - the benchmarks below
//   ops_bench query FILE QUERY             - the call's "stdout" on standard
//                                            output (the equality check)
//
// DATA_DIR holds log.txt, the generated 50000-line log.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/forms.h"
#include "ops/file_access.h"

namespace {

std::string g_data_dir;

const char* const kQueries[] = {
    "grep -i -C 3 /segfault/ | tail 200",
    "grep -i -C 3 /error/ | tail 200",
    "tail 100",
};

// A FileQuery call item as the backend sends it.
tessary::Json call_item(const std::string& path, const std::string& q) {
  return tessary::Json::object(
      {{"type", "function_call"},
       {"call_id", "c1"},
       {"name", "FileQuery"},
       {"arguments", tessary::json_default(tessary::Json::object({{"path", path}, {"q", q}}))}});
}

// The use case's tool configuration: the file's directory may be read.
tessary::Json allow(const std::string& dir) {
  return tessary::Json::parse(R"({"FileQuery": {"restrict": {"path": {"allow": [")" + dir +
                              R"("], "deny": []}}}})");
}

tessary::Json serve(const std::string& path, const std::string& q, const std::string& dir) {
  return tessary::ops::_handle_file_query(call_item(path, q), "user", allow(dir),
                                          tessary::ops::DEFAULT_FILE_QUERY_TIMEOUT_SECONDS,
                                          nullptr);
}

// The whole call as the dispatch serves it: arguments, path policy, the
// timed line source over the file, the evaluator and the result object.
void BM_FileQueryCall(benchmark::State& state) {
  const std::string q = kQueries[state.range(0)];
  const std::string path = g_data_dir + "/log.txt";
  const tessary::Json item = call_item(path, q);
  const std::optional<tessary::Json> config = allow(g_data_dir);
  state.SetLabel(q);
  for (auto _ : state) {
    tessary::Json r = tessary::ops::_handle_file_query(
        item, "user", config, tessary::ops::DEFAULT_FILE_QUERY_TIMEOUT_SECONDS, nullptr);
    if (r.value("exit_code", -1) != 0) {
      state.SkipWithError(r.dump().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_FileQueryCall)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

// The request body after `rounds` rounds, each a FileQuery call with a
// result of the first 256 KiB (the result cap) of the log, as the run's
// message store holds them.
tessary::Json heavy_payload(int rounds) {
  const std::string path = g_data_dir + "/log.txt";
  tessary::Json result = serve(path, "head 50000", g_data_dir);
  if (result.value("exit_code", -1) != 0) throw std::runtime_error(result.dump());
  tessary::Json payload = tessary::Json::object(
      {{"type", "answer"}, {"client_profile", "ops"}, {"messages", tessary::Json::array()}});
  for (int i = 0; i < rounds; ++i) {
    tessary::Json call = call_item(path, "head 50000");
    call["call_id"] = "c" + std::to_string(i);
    payload["messages"].push_back(call);
    payload["messages"].push_back(
        tessary::Json::object({{"type", "function_call_output"},
                               {"call_id", call["call_id"]},
                               {"output", tessary::json_default(result)}}));
  }
  return payload;
}

// Encoding one request body: bytes per second must not fall as the
// conversation grows.
void BM_EncodeRequest(benchmark::State& state) {
  const tessary::Json payload = heavy_payload(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string body = tessary::json_default(payload);
    bytes = body.size();
    benchmark::DoNotOptimize(body);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["body_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeRequest)->Arg(5)->Arg(10)->Arg(20)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "query") == 0) {
    std::string path = argv[2];
    std::string dir = path.substr(0, path.rfind('/'));
    tessary::Json r = serve(path, argv[3], dir);
    if (r.value("exit_code", -1) != 0) {
      std::fprintf(stderr, "%s\n", r.dump().c_str());
      return 1;
    }
    const std::string& out = r["stdout"].get_ref<const std::string&>();
    if (!out.empty()) std::printf("%s\n", out.c_str());
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (argc < 2) {
    std::fprintf(stderr, "usage: ops_bench DATA_DIR [benchmark flags] | query FILE QUERY\n");
    return 2;
  }
  g_data_dir = argv[1];
  argv[1] = argv[0];
  --argc;
  ++argv;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
