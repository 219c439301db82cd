// tessary-ops: the non-interactive entry program.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "colors.h"
#include "common/env.h"
#include "common/process.h"
#include "common/version.h"
#include "log.h"
#include "ops/cli.h"
#include "ops/run_ops.h"

namespace {

// Start-up, in this order: the API key and the configuration file go into
// the environment first, so that the colours and the log level read below
// may come from the configuration file.
void bootstrap() {
  tessary::hold_closed_standard_descriptors();
  // A closed output pipe must show up as a failed write, not end the program.
  std::signal(SIGPIPE, SIG_IGN);
  const std::string home = tessary::home_dir();
  tessary::load_client_env(std::string(tessary::DEFAULT_CFG_FILE),
                           std::string(tessary::DEFAULT_SYS_KEY_FILE),
                           tessary::default_user_key_file(home));
  tessary::init_colors();
  tessary::init_logs(home);
}

// The run's message: nothing at all when empty, else ending in exactly one
// line feed.
std::string output_text(std::string text) {
  if (text.empty()) return text;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text + '\n';
}

// Writes the output and flushes everything the run printed. Returns 0, or
// the errno of a failed write (-1 when only an earlier write had failed):
// streamed text lost on the way also counts.
int finish_output(const std::string& text) {
  errno = 0;
  if (!text.empty() && std::fwrite(text.data(), 1, text.size(), stdout) != text.size())
    return errno ? errno : -1;
  if (std::fflush(stdout) != 0) return errno ? errno : -1;
  return std::ferror(stdout) ? -1 : 0;
}

// Reports a failed write to standard output; the program then ends with the
// failure status.
int output_failed(int err) {
  std::string warning = "tessary-ops: warning: cannot write to standard output";
  if (err > 0) warning += std::string(": ") + std::strerror(err);
  warning += '\n';
  std::fwrite(warning.data(), 1, warning.size(), stderr);
  return 2;
}

// Help and version text that cannot be written is a failure like the run's
// own output, not a success.
int emit(const tessary::ops::ParserExit& e) {
  if (e.to_stderr()) return e.emit();
  if (int err = finish_output(e.text())) return output_failed(err);
  return e.status();
}

}  // namespace

int main(int argc, char** argv) {
  bootstrap();

  // Command line. Help, version and syntax errors end the program here.
  tessary::ops::OpsArgs args;
  try {
    args = tessary::ops::build_arg_parser().parse_args(
        std::vector<std::string>(argv + 1, argv + argc));
  } catch (const tessary::ops::ParserExit& e) {
    return emit(e);
  }

  tessary::ops::OpsResult result;
  try {
    result = tessary::ops::run_ops(args);
  } catch (const tessary::ops::ParserExit& e) {
    // Help, version or a syntax error inside SSH_ORIGINAL_COMMAND.
    return emit(e);
  }

  // A closed standard output ends the program with the failure status.
  if (int err = finish_output(output_text(result.text))) return output_failed(err);
  return result.exit_code;
}
