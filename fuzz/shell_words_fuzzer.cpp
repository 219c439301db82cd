// The shell-word splitter on any text; quoting what it gives and splitting
// again must give the same words.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"
#include "common/shell_words.h"
#include "fuzz_support.h"

using namespace tessary;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> words;
  try {
    words = split_shell_words(text);
  } catch (const ValueError&) {
    return 0;
  }
  std::string joined = shell_join(words);
  FUZZ_CHECK(split_shell_words(joined) == words);
  for (const std::string& w : words) FUZZ_CHECK(split_shell_words(shell_quote(w)).size() == 1);
  return 0;
}
