/*
 * Tests the backend client against a real local HTTP server: ScriptedBackend starts
 * tests/e2e/backend.py with a JSON scenario, and each call to call_ops_backend_stream takes the
 * next queued answer from it. The script records every request it receives, so tests check both
 * what the client sent and what it returned, printed or raised. BackendClientTest unsets the
 * certificate and proxy variables first, so the host's environment cannot change trust or routing.
 * The last test runs the built program under the dynamic loader's debug output to show that a run
 * without a request never loads libcurl.
 */
#include "ops/backend_client.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "common/errors.h"
#include "common/json.h"
#include "common/temp_env_fixture.h"
#include "common/text.h"
#include "ops/console_fixture.h"
#include "ops/trace.h"

// Passed to posix_spawnp so the script inherits the test's current environment, including any
// variables a test has just set or unset.
extern char** environ;

namespace tessary::ops {
namespace {

using namespace std::string_literals;
using testing_support::ScopedEnv;
using testing_support::TempDir;

// TESSARY_SOURCE_DIR comes from the build, so the script is found wherever the test binary runs.
const std::string BACKEND_SCRIPT = std::string(TESSARY_SOURCE_DIR) + "/tests/e2e/backend.py";

// tests/e2e/backend.py on a free port of 127.0.0.1, answering with the
// scenario's answers in order; stopped (and reaped) with the object.
class ScriptedBackend {
 public:
  // An empty tls_dir starts a plain HTTP server; otherwise the path is passed to the script as
  // --tls-dir.
  explicit ScriptedBackend(const Json& answers, const std::string& tls_dir = "") {
    // The ofstream is a temporary, so it is flushed and closed at the end of this statement,
    // before the child can read the scenario.
    std::ofstream(dir_ / "scenario.json") << json_default(Json{{"answers", answers}});
    int out[2], in[2];
    if (pipe(out) != 0 || pipe(in) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child gets the read end of `in` as stdin and the write end of `out` as stdout.
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // The child then closes all four original descriptors; if it kept in[1] open, its stdin would
    // never see end of file after the parent closes its copy.
    for (int fd : {in[0], in[1], out[0], out[1]}) posix_spawn_file_actions_addclose(&fa, fd);
    std::vector<std::string> args = {"python3",     BACKEND_SCRIPT,         "serve",
                                     "--scenario",  dir_ / "scenario.json", "--record",
                                     record_path(), "--exit-on-stdin-eof"};
    if (!tls_dir.empty()) {
      args.push_back("--tls-dir");
      args.push_back(tls_dir);
    }
    std::vector<char*> argv;
    // posix_spawnp needs non-const char*; the strings in args outlive the spawn call.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawnp(&pid_, "python3", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    if (rc != 0) {
      ::close(out[0]);
      throw std::runtime_error("cannot start python3");
    }
    std::string line;
    char c;
    // The script's first output line is its port, read one byte at a time until a newline. Each
    // byte may wait up to 20 s; a timeout, end of file or read error ends the loop early.
    pollfd p{out[0], POLLIN, 0};
    while (poll(&p, 1, 20000) == 1 && ::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    // An empty line counts as port 0 and is reported as a failed start. A line that is not a
    // number makes std::stoi throw.
    port_ = line.empty() ? 0 : std::stoi(line);
    if (port_ == 0) throw std::runtime_error("the scripted backend did not start");
  }

  ~ScriptedBackend() {
    ::close(stdin_);
    kill(pid_, SIGTERM);
    int status;
    waitpid(pid_, &status, 0);
  }

  int port() const { return port_; }
  std::string url(const std::string& scheme = "http", const std::string& host = "127.0.0.1") const {
    return scheme + "://" + host + ":" + std::to_string(port_);
  }
  std::string record_path() const { return dir_ / "requests.jsonl"; }

  // Each line of the record file is one request, parsed as JSON in the order they arrived.
  std::vector<Json> requests() const {
    std::vector<Json> out;
    std::ifstream in(record_path());
    for (std::string line; std::getline(in, line);) out.push_back(parse_json(line));
    return out;
  }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

// The delay key is added only when it is positive.
Json sse(const std::string& event, const Json& data, double delay = 0) {
  Json e = {{"event", event}, {"data", data}};
  if (delay > 0) e["delay"] = delay;
  return e;
}

Json delta(const std::string& text) {
  return sse("delta", {{"type", "response.output_text"}, {"output_text", text}});
}

// A final event carrying one message item, empty usage and removed 0: the least a stream needs to
// finish a call successfully.
const Json FINAL = sse(
    "final",
    {{"items", Json::array({{{"type", "message"}}})}, {"usage", Json::object()}, {"removed", 0}});

// A headers key is added only when given, so an answer without one keeps whatever Content-Type the
// script uses for event streams.
Json stream(Json events, int status = 200, const Json& headers = Json()) {
  Json a = {{"status", status}, {"events", std::move(events)}};
  if (!headers.is_null()) a["headers"] = headers;
  return a;
}

// Output captured from the renderer's stream, colour sequences included.
using Capture = testing_support::Console;

// The outcome of one call: "ok" or the failure as Kind('message').
std::string outcome(const std::function<void()>& call) {
  // The returned string is compared verbatim, so a change to an error's wording or to
  // describe_exception shows up here.
  try {
    call();
    return "ok";
  } catch (const std::exception& e) {
    return describe_exception(e);
  }
}

// The outcome of one call with an empty request and no trace; what it prints
// goes to `out`.
std::string call_outcome(const std::string& base_url, const Capture& out) {
  // With an empty api_ver, _resolve_backend_url returns the base URL unchanged.
  return outcome([&] {
    call_ops_backend_stream(base_url, "", "k", Json::object(), false, nullptr, out.file());
  });
}

class BackendClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Unset for each test so that trust is the system store and no proxy is in play unless a test
    // sets one.
    for (const char* name : {"SSL_CERT_FILE", "SSL_CERT_DIR", "http_proxy", "https_proxy",
                             "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
      env_.set(name, std::nullopt);
  }

  ScopedEnv env_;
};

TEST_F(BackendClientTest, SendsHeadersAndBodyExactlyAndReturnsTheAnswer) {
  // The "head" event supplies request_id and used_model. The 23-digit integer must come back as
  // the same text, with no loss of precision.
  ScriptedBackend backend(Json::array({stream(
      {sse("head", {{"request-id", "r-1"}, {"used_model", "m"}}),
       sse("final", parse_json(R"({"items": [{"type": "message", "n": 12345678901234567890123}],
                                          "usage": {"in": 3}, "removed": 1})"))})}));
  Json payload =
      parse_json(R"({"topic": "Gr\u00fc\u00dfe \"x\"", "n": [1, 2.5], "big": -98765432109876543210,
                                "messages": [{"role": "user", "text": "\ud83d\ude00\n"}]})");
  Capture out;
  // The key contains a space and must appear verbatim after "quellix-key". "/api/" plus
  // "ops/answer" resolves to "/api/ops/answer".
  BackendStreamResult r = call_ops_backend_stream(backend.url() + "/api/", "ops/answer", "k-123 x",
                                                  payload, false, nullptr, out.file());
  EXPECT_EQ(r.request_id, "r-1");
  EXPECT_EQ(r.used_model, "m");
  EXPECT_EQ(r.removed, 1);
  EXPECT_EQ(json_default(Json(r.items)), R"([{"type": "message", "n": 12345678901234567890123}])");
  EXPECT_EQ(out.raw(), "");

  std::vector<Json> reqs = backend.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["method"], "POST");
  EXPECT_EQ(reqs[0]["path"], "/api/ops/answer");
  std::string body =
      R"({"topic": "Gr\u00fc\u00dfe \"x\"", "n": [1, 2.5], "big": -98765432109876543210, )"
      R"("messages": [{"role": "user", "text": "\ud83d\ude00\n"}]})";
  EXPECT_EQ(reqs[0]["body"], body);
  // Matched in order and in full. Besides the listed headers, this also shows that no Expect
  // header reaches the server, because the client sends "Expect:" with an empty value.
  Json expected_headers = Json::array({
      Json::array({"Host", "127.0.0.1:" + std::to_string(backend.port())}),
      Json::array({"User-Agent", "tessary-ops/V6.2-13"}),
      Json::array({"Content-Type", "application/json"}),
      Json::array({"Authorization", "quellix-key k-123 x"}),
      Json::array({"Accept", "text/event-stream"}),
      Json::array({"Content-Length", std::to_string(body.size())}),
  });
  EXPECT_EQ(json_default(reqs[0]["headers"]), json_default(expected_headers));
}

TEST_F(BackendClientTest, LargeBodiesGoWithoutWaitingForContinue) {
  ScriptedBackend backend(Json::array({stream({FINAL})}));
  // A 2 MiB body is large enough for libcurl to ask for "100 Continue" by default. The empty
  // "Expect:" header suppresses that, which this test checks.
  Json payload = {{"blob", std::string(2 * 1024 * 1024, 'x')}};
  Capture out;
  call_ops_backend_stream(backend.url(), "", "k", payload, false, nullptr, out.file());
  std::vector<Json> reqs = backend.requests();
  ASSERT_EQ(reqs.size(), 1u);
  for (const Json& h : reqs[0]["headers"])
    EXPECT_NE(ascii_lower(h[0].get<std::string>()), "expect");
  EXPECT_EQ(reqs[0]["body"].get<std::string>().size(), json_default(payload).size());
}

TEST(BackendUrl, ResolvesTheVersionAsARelativeReference) {
  struct Case {
    const char* base;
    const char* api_ver;
    const char* url;
  } cases[] = {
      {"https://h.example/api/", "ops/answer", "https://h.example/api/ops/answer"},
      {"https://h.example/api", "answer", "https://h.example/answer"},
      {"https://h.example/api/v1/", "/ops/answer", "https://h.example/ops/answer"},
      {"https://h.example/api/", "https://other.example/x", "https://other.example/x"},
      {"https://h.example/a/b/", "../c", "https://h.example/a/c"},
      {"https://h.example/api/", "ops?mode=stream", "https://h.example/api/ops?mode=stream"},
      {"https://h.example:8443/api/", "ops", "https://h.example:8443/api/ops"},
      {"https://h.example/api/", "", "https://h.example/api/"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(_resolve_backend_url(c.base, c.api_ver), c.url) << c.base << " + " << c.api_ver;
  // url_set is called without a scheme-guessing flag, so a URL without a scheme fails with
  // libcurl's own message.
  EXPECT_EQ(outcome([] { _resolve_backend_url("h.example/api", "x"); }),
            "ValueError(\"Invalid backend URL 'h.example/api': Bad scheme\")");
}

TEST_F(BackendClientTest, ContentTypesDecideWhetherTheAnswerIsAStream) {
  struct Case {
    const char* name;
    Json answer;
    std::string outcome;
  } cases[] = {
      {"event stream with a charset",
       stream({FINAL}, 200, {{"Content-Type", "text/event-stream; charset=utf-8"}}), "ok"},
      {"header name in lower case", stream({FINAL}, 200, {{"content-type", "text/event-stream"}}),
       "ok"},
      {"status 500 with an event stream", stream({FINAL}, 500), "ok"},
      {"the type in capitals is no stream",
       stream({FINAL}, 200, {{"Content-Type", "Text/Event-Stream"}}),
       "OpsBackendError(\"{'error': {'code': 'Unexpected response (ct=Text/Event-Stream, "
       "status=200)'}}\")"},
      {"no content type and an empty body",
       {{"status", 200}, {"body", ""}},
       "OpsBackendError(\"{'error': {'code': 'Unexpected response (ct=, status=200)'}}\")"},
      {"502 with an HTML page",
       {{"status", 502},
        {"headers", {{"Content-Type", "text/html"}}},
        {"body", "<html><b>Bad gateway</b></html>"}},
       "OpsBackendError(\"{'error': {'code': 'Unexpected response (ct=text/html, "
       "status=502)'}}\")"},
      {"401 with a JSON object",
       {{"status", 401},
        {"headers", {{"Content-Type", "application/json"}}},
        {"body", {{"error", {{"code", "unauthorized"}, {"message", "bad key"}}}}}},
       "OpsBackendError(\"{'error': {'code': 'unauthorized', 'message': 'bad key'}}\")"},
      {"200 with a JSON text",
       {{"status", 200}, {"body", "\"quota exceeded\""}},
       "OpsBackendError('quota exceeded')"},
      {"the body is UTF-8 whatever the charset",
       {{"status", 429},
        {"headers", {{"Content-Type", "application/json; charset=iso-8859-1"}}},
        {"body", "[\"\xC3\xA9\"]"}},
       "OpsBackendError(\"['\xC3\xA9']\")"},
  };
  Json answers = Json::array();
  for (const auto& c : cases) answers.push_back(c.answer);
  ScriptedBackend backend(answers);
  for (const auto& c : cases) {
    Capture out;
    EXPECT_EQ(call_outcome(backend.url(), out), c.outcome) << c.name;
  }
}

TEST_F(BackendClientTest, PrintsTheAssistantsTextAsItArrives) {
  const Json other_type =
      sse("delta", {{"type", "response.reasoning"}, {"output_text", "thinking"}});
  const Json no_type = sse("delta", {{"output_text", "untyped"}});
  const Json not_text = sse("delta", {{"type", "response.output_text"}, {"output_text", 42}});
  struct Case {
    const char* name;
    Json events;
    bool debug_console;
    std::string printed;
    std::string final_text;  // what the trace receives; "" for no call
  } cases[] = {
      {"pieces joined and a line feed added",
       {delta("Disk usage "), delta("is normal."), FINAL},
       false,
       "Disk usage is normal.\n",
       "Disk usage is normal."},
      {"coloured pieces with the debug console",
       {delta("Disk usage "), delta("is normal."), FINAL},
       true,
       "\x1b[1;33mDisk usage \x1b[0m\x1b[1;33mis normal.\x1b[0m\n",
       "Disk usage is normal."},
      {"a final line feed is not doubled", {delta("one\n"), FINAL}, false, "one\n", "one"},
      {"line feeds at both ends stay on screen only",
       {delta("\n\nA\n"), delta("B\n\n"), FINAL},
       false,
       "\n\nA\nB\n\n",
       "A\nB"},
      {"an empty piece keeps the line-feed state",
       {delta("x\n"), delta(""), FINAL},
       false,
       "x\n",
       "x"},
      {"other delta types, untyped and non-text pieces are not shown",
       {other_type, no_type, not_text, FINAL},
       false,
       "",
       ""},
      {"no text at all", {FINAL}, true, "", ""},
      {"line feeds only", {delta("\n\n"), FINAL}, false, "\n\n", ""},
  };
  Json answers = Json::array();
  for (const auto& c : cases) answers.push_back(stream(c.events));
  ScriptedBackend backend(answers);
  TempDir logs;
  for (const auto& c : cases) {
    FileLogPolicy debug;
    debug.enabled = true;
    debug.destination = "user";
    debug.path_user = logs / (std::string(c.name) + ".jsonl");
    debug.redact = false;
    Capture console, out;
    {
      OpsTrace trace(false, "run", "uc", debug, AuditPolicy{}, console.file());
      call_ops_backend_stream(backend.url(), "", "k", Json::object(), c.debug_console, &trace,
                              out.file());
    }
    EXPECT_EQ(out.raw(), c.printed) << c.name;
    std::vector<std::string> finals;
    std::ifstream in(debug.path_user);
    for (std::string line; std::getline(in, line);) {
      Json rec = parse_json(line);
      if (rec["element"] == "ops_final") finals.push_back(rec["data"]["text"].get<std::string>());
    }
    EXPECT_EQ(finals, c.final_text.empty() ? std::vector<std::string>{}
                                           : std::vector<std::string>{c.final_text})
        << c.name;
  }
}

TEST_F(BackendClientTest, FailuresOfTheStream) {
  struct Case {
    const char* name;
    Json answer;
    std::string outcome;
    std::string printed;
  } cases[] = {
      {"connection dropped mid-stream", stream({delta("par"), Json{{"drop", true}}}),
       "OpsBackendError(\"SSE reader failed: NetworkError('transfer closed with outstanding read "
       "data "
       "remaining')\")",
       "par"},
      {"body ended without a final event",
       {{"events", {delta("a")}}, {"framing", "close"}},
       "OpsBackendError('No final event received')",
       "a"},
      {"error event", stream({sse("error", {{"error", "model overloaded"}})}),
       "OpsBackendError('model overloaded')", ""},
      {"final event followed by a NUL",
       stream({Json{{"raw", "event: final\ndata: {\"items\": []}\0\n\n"s}}}),
       "OpsBackendError('No final event received')", ""},
  };
  Json answers = Json::array();
  for (const auto& c : cases) answers.push_back(c.answer);
  ScriptedBackend backend(answers);
  for (const auto& c : cases) {
    Capture out;
    EXPECT_EQ(call_outcome(backend.url(), out), c.outcome) << c.name;
    EXPECT_EQ(out.raw(), c.printed) << c.name;
  }
}

TEST_F(BackendClientTest, ConnectionHeldOpenAfterTheFinalEventDoesNotDelayTheCall) {
  Json held = stream({delta("done"), FINAL});
  // After the final event the call sets the stop flag and closes the response, which wakes the
  // reader's poll. It then waits at most READER_JOIN_TIMEOUT (2 s) for the reader, so the 5 s
  // bound holds.
  held["hold_open"] = 30;
  ScriptedBackend backend(Json::array({held}));
  Capture out;
  auto started = std::chrono::steady_clock::now();
  BackendStreamResult r =
      call_ops_backend_stream(backend.url(), "", "k", Json::object(), false, nullptr, out.file());
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(r.items.size(), 1u);
  EXPECT_EQ(out.raw(), "done\n");
  // The server would keep the body open for 30 s; the call gives up on it.
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST_F(BackendClientTest, CertificatesAreVerified) {
  TempDir tls;
  // The script's make-ca creates ca.pem and a certs directory under tls for the server to use.
  ASSERT_EQ(std::system(("python3 '" + BACKEND_SCRIPT + "' make-ca '" + tls.path() + "'").c_str()),
            0);
  const std::string ca = tls / "ca.pem";
  const std::string certs = tls / "certs";
  struct Case {
    const char* name;
    std::optional<std::string> cert_file, cert_dir;
    const char* host;
    std::string outcome;
  } cases[] = {
      {"untrusted authority", std::nullopt, std::nullopt, "127.0.0.1",
       "NetworkError('SSL certificate problem: unable to get local issuer certificate')"},
      {"authority from SSL_CERT_FILE", ca, std::nullopt, "127.0.0.1", "ok"},
      {"authority from SSL_CERT_DIR", std::nullopt, certs, "localhost", "ok"},
      {"empty SSL_CERT_FILE is the system store", std::string(), std::nullopt, "localhost",
       "NetworkError('SSL certificate problem: unable to get local issuer certificate')"},
  };
  Json answers = Json::array();
  // One answer is queued per case. A failed handshake never reaches a request, so the failing
  // cases consume none, and only two requests are recorded.
  for (std::size_t i = 0; i < std::size(cases); ++i)
    answers.push_back(stream({delta("ok"), FINAL}));
  ScriptedBackend backend(answers, tls.path());
  for (const auto& c : cases) {
    ScopedEnv env;
    env.set("SSL_CERT_FILE", c.cert_file);
    env.set("SSL_CERT_DIR", c.cert_dir);
    Capture out;
    EXPECT_EQ(call_outcome(backend.url("https", c.host), out), c.outcome) << c.name;
    // A trusted call prints its single piece "ok" and the line feed added at the final event.
    EXPECT_EQ(out.raw(), c.outcome == "ok" ? "ok\n" : "") << c.name;
  }
  // Only the trusted calls got as far as a request.
  EXPECT_EQ(backend.requests().size(), 2u);
}

TEST_F(BackendClientTest, PlainHttpOnlyToLoopback) {
  ScriptedBackend backend(Json::array({stream({FINAL}), stream({FINAL})}));
  const std::string port = std::to_string(backend.port());
  struct Case {
    std::string base;
    std::string outcome;
  } cases[] = {
      {"http://192.0.2.1:9/api/",
       "ValueError(\"Refusing plain HTTP to '192.0.2.1': the API key would cross the network in "
       "the clear; use "
       "https:// or a loopback address\")"},
      {"http://backend.example/",
       "ValueError(\"Refusing plain HTTP to 'backend.example': the API key would cross the network "
       "in the clear; "
       "use https:// or a loopback address\")"},
      {"HTTP://10.0.0.1/",
       "ValueError(\"Refusing plain HTTP to '10.0.0.1': the API key would cross the network in the "
       "clear; use "
       "https:// or a loopback address\")"},
      {"http://127.0.0.1:" + port, "ok"},
      {"http://LocalHost:" + port, "ok"},
  };
  // A proxy is never used for a loopback host.
  ScopedEnv proxy("http_proxy", "http://192.0.2.1:9");
  for (const auto& c : cases) {
    Capture out;
    EXPECT_EQ(call_outcome(c.base, out), c.outcome) << c.base;
  }
  EXPECT_EQ(backend.requests().size(), 2u);
}

}  // namespace
}  // namespace tessary::ops

namespace tessary::ops {
namespace {

// Runs without a request (help, version, refusals) never load libcurl.
TEST(BackendClientLoading, TheProgramStartsWithoutLibcurl) {
  // env -i clears the environment apart from HOME and LD_DEBUG. LD_DEBUG=libs makes the dynamic
  // loader report each library it loads on stderr, which 2>&1 captures.
  TempDir home;
  std::string cmd = "env -i HOME='" + home.path() + "' LD_DEBUG=libs '" +
                    std::string(TESSARY_BINARY) + "' --version 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string text;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) text.append(buf, n);
  EXPECT_EQ(pclose(p), 0);
  // Finding libc proves the loader's report was captured, so the missing libcurl line below is
  // meaningful.
  EXPECT_NE(text.find("libc.so.6"), std::string::npos) << text;  // LD_DEBUG did report
  EXPECT_EQ(text.find("libcurl"), std::string::npos) << text;
}

}  // namespace
}  // namespace tessary::ops
