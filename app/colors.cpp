/*
 * Builds the colour table from the COLOR_... variables in COLOR_SPECS order and keeps one
 * process-wide copy of it; each lookup scans the small table by key and falls back when the key is
 * absent.
 */
#include "colors.h"

#include <cstdlib>

namespace tessary {

ColorTable ColorTable::from_env() {
  ColorTable table;
  for (const ColorSpec& spec : COLOR_SPECS) {
    const char* value = std::getenv(std::string(spec.env_name).c_str());
    std::string code = value && *value ? std::string(value) : std::string(spec.default_code);
    table.entries_.emplace_back(std::string(spec.key), "\x1b" + code);
  }
  return table;
}

std::string_view ColorTable::get(std::string_view key, std::string_view fallback) const {
  for (const auto& [name, sequence] : entries_)
    if (name == key) return sequence;
  return fallback;
}

const ColorTable& colors() {
  // A function-local static is built once, on the first call, so later changes to the variables
  // are never seen.
  static const ColorTable table = ColorTable::from_env();
  return table;
}

void init_colors() {
  colors();
}

std::string_view color(std::string_view key) {
  return colors().get(key, key == "standard" ? COLOR_RESET : std::string_view());
}

}  // namespace tessary
