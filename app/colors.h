// The terminal colour sequences with which the debug console marks its output.
// Read from the COLOR_... variables once, after the environment bootstrap.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessary {

inline constexpr std::string_view COLOR_RESET = "\x1b[0m";

// One colour: its key, its environment variable and the default sequence
// that follows ESC.
struct ColorSpec {
  std::string_view key;
  std::string_view env_name;
  std::string_view default_code;
};

// The five colours, in table order.
inline constexpr ColorSpec COLOR_SPECS[] = {
    {"standard", "COLOR_STANDARD", "[0m"},
    {"request", "COLOR_REQUEST", "[1;32m"},
    {"plugin_output", "COLOR_PLUGIN_OUTPUT", "[2;3;37m"},
    {"reasoning", "COLOR_REASONING_OUTPUT", "[2;3;37m"},
    {"conclusion", "COLOR_CONCLUSION", "[1;33m"},
};

class ColorTable {
 public:
  // ESC followed by each variable's value as it stands, or by the default
  // when the variable is unset or empty.
  static ColorTable from_env();

  // The key's sequence; fallback when the table has no such key.
  std::string_view get(std::string_view key, std::string_view fallback) const;
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// Computes the process-wide table from the environment; later calls keep the
// first table.
void init_colors();
// The process-wide table (computed on first use if init_colors was not called).
const ColorTable& colors();
// Lookup in the process-wide table with the usual fallback: ESC "[0m" for
// "standard", an empty text for any other key.
std::string_view color(std::string_view key);

}  // namespace tessary
