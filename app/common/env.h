// The client environment: the API key and the configuration file are loaded
// into the process environment once at start, so every setting afterwards is
// a plain environment lookup. Also the boolean setting reader and the host's
// OS release text.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessary {

inline constexpr std::string_view DEFAULT_CFG_DIR = "/etc/tessary";
inline constexpr std::string_view DEFAULT_CFG_FILE = "/etc/tessary/tessary.cfg";
inline constexpr std::string_view DEFAULT_KEY_ENV = "TESSARY_KEY";
inline constexpr std::string_view DEFAULT_SYS_KEY_FILE = "/etc/tessary/api-key";
// Where the host's OS release is looked up, in this order.
inline constexpr std::string_view OS_RELEASE_FILES[] = {"/etc/os-release", "/usr/lib/os-release"};

// The words that make a boolean setting true (after trimming, lower-cased).
inline constexpr std::string_view BOOLEAN_TRUE_WORDS[] = {"1", "true", "yes", "y", "on"};

// The user's home directory: HOME when set and not empty, else the password
// database entry of the calling user; empty when neither gives one.
std::string home_dir();
// <home>/.tessary/api-key, or empty when there is no home directory.
std::string default_user_key_file(const std::string& home = home_dir());

// Settles the API key, then merges the configuration file. Run once at start.
void load_client_env(const std::string& cfg_file = std::string(DEFAULT_CFG_FILE),
                     const std::string& api_file = std::string(DEFAULT_SYS_KEY_FILE),
                     const std::string& user_key_file = default_user_key_file());

// Sets key_env from the first key file that yields a key, unless it already
// holds a non-empty value. An empty file path is skipped.
void load_api_key(const std::string& key_env = std::string(DEFAULT_KEY_ENV),
                  const std::string& user_key_file = default_user_key_file(),
                  const std::string& sys_key_file = std::string(DEFAULT_SYS_KEY_FILE));

// The key of one key file: decided by its first line that is neither blank
// nor a comment. Absent when the file has no such line, is missing,
// unreadable or not a regular file.
std::optional<std::string> _read_key(const std::string& path);

// Merges the configuration file into the environment; a name that exists
// there already, even empty, is kept. A missing file is ignored silently; an
// unreadable one gives one warning on standard error.
void load_cfg_env(const std::string& cfg_file = std::string(DEFAULT_CFG_FILE));

// One parsed configuration line.
struct CfgEntry {
  std::string name;
  std::string value;
};

// The configuration file's entries in file order, each name once with the
// value of its last line. Lines that cannot be parsed are skipped; their
// numbers (counted from 1) go to bad_lines when given.
std::vector<CfgEntry> _parse_cfg_text(std::string_view text,
                                      std::vector<std::size_t>* bad_lines = nullptr);

// A boolean setting: default when unset or blank, else true exactly for one
// of BOOLEAN_TRUE_WORDS.
bool get_env_bool(const std::string& name, bool default_value = false);

// "OS: <ID> Version: <VERSION_ID>" from the first os-release file that
// exists; empty values when none exists or it cannot be read. Never fails.
std::string get_platform(const std::vector<std::string>& os_release_files = {
                             std::string(OS_RELEASE_FILES[0]), std::string(OS_RELEASE_FILES[1])});

// The entries of an os-release file, a later line replacing an earlier one.
// Raises OSError when the file cannot be read.
std::map<std::string, std::string> parse_os_release_file(const std::string& path);

// One os-release value after trimming: surrounding quotes removed and, for
// double quotes, backslash escapes resolved.
std::string _unquote_os_release_value(std::string_view value);

}  // namespace tessary
