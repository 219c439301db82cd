// tessary-ops: the non-interactive entry program.
#include <cstdio>
#include <cstring>

#include "common/version.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-V") == 0 || std::strcmp(argv[i], "--version") == 0) {
      std::printf("Tessary Client Package %s\n", tessary::CLIENT_VERSION);
      return 0;
    }
  }
  std::fprintf(stderr, "usage: tessary-ops [-h] [-V]\n");
  return 2;
}
