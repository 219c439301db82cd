// tessary-ops-check: the installation check, a program of its own so that
// tessary-ops' command line stays as it is.
#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "common/env.h"
#include "common/process.h"
#include "ops/install_check.h"

int main(int argc, char** argv) {
  tessary::hold_closed_standard_descriptors();
  std::signal(SIGPIPE, SIG_IGN);
  // The log settings live in the configuration file, as for a run.
  tessary::load_cfg_env(std::string(tessary::DEFAULT_CFG_FILE));
  int status = tessary::ops::install_check_main(std::vector<std::string>(argv + 1, argv + argc),
                                                std::cout, std::cerr);
  // A report that could not be written is no passed check.
  if (!std::cout.flush()) {
    std::cerr << "tessary-ops-check: cannot write to standard output\n";
    return 2;
  }
  return status;
}
