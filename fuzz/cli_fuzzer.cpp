// The argument parser on any words (the input split at NUL bytes).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "ops/cli.h"

using namespace tessary;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The first byte sets the help width, so that wrapping is fuzzed too.
  int width = 80;
  if (!text.empty()) {
    width = static_cast<unsigned char>(text.front());
    text.remove_prefix(1);
  }
  std::vector<std::string> words;
  if (!text.empty()) {
    std::size_t start = 0;
    for (std::size_t nul; (nul = text.find('\0', start)) != std::string_view::npos; start = nul + 1)
      words.emplace_back(text.substr(start, nul - start));
    words.emplace_back(text.substr(start));
  }

  ops::ArgParser parser = ops::build_arg_parser();
  parser.set_width(width);
  try {
    ops::OpsArgs args = parser.parse_args(words);
    (void)args;
  } catch (const ops::ParserExit& exit) {
    FUZZ_CHECK(exit.status() == 0 || exit.status() == 2);
    FUZZ_CHECK(!exit.text().empty() && exit.text().back() == '\n');
  }
  return 0;
}
