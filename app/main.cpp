// tessary-ops: the non-interactive entry program.
#include <csignal>
#include <string>
#include <vector>

#include "colors.h"
#include "common/env.h"
#include "common/version.h"
#include "log.h"
#include "ops/cli.h"

namespace {

// Start-up, in this order: the API key and the configuration file go into
// the environment first, so that the colours and the log level read below
// may come from the configuration file.
void bootstrap() {
  // A closed output pipe must show up as a failed write, not end the program.
  std::signal(SIGPIPE, SIG_IGN);
  const std::string home = tessary::home_dir();
  tessary::load_client_env(std::string(tessary::DEFAULT_CFG_FILE),
                           std::string(tessary::DEFAULT_SYS_KEY_FILE),
                           tessary::default_user_key_file(home));
  tessary::init_colors();
  tessary::init_logs(home);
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
    return e.emit();
  }

  // The run (run_ops with these arguments, its text printed and its exit
  // status returned) is wired in here once it exists.
  (void)args;
  return 0;
}
