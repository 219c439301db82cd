/*
 * Loads the client settings into the process environment and reads the host's OS release.
 * load_client_env first settles the API key from the environment, the user key file or the system
 * key file, and only then merges the configuration file, which sets only names the environment
 * lacks; this order makes a key line in the configuration file the last resort. Every file is read
 * as UTF-8 text with invalid bytes replaced and a leading byte-order mark dropped. get_platform
 * takes ID and VERSION_ID from the first os-release file that exists.
 */
#include "common/env.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "common/errors.h"
#include "common/files.h"
#include "common/forms.h"
#include "common/text.h"

namespace tessary {

namespace {

// The raw bytes of a file. O_NONBLOCK keeps a FIFO placed at one of our
// paths from hanging the start. Raises OSError.
std::string read_file_bytes(const std::string& path, bool regular_only) {
  // Key files pass regular_only as true; the configuration and os-release readers pass false.
  return read_file(path, ReadFileOptions{.regular_only = regular_only, .nonblocking = true});
}

// The file as UTF-8 text, invalid bytes replaced, a leading byte-order mark
// dropped.
std::string read_text_file(const std::string& path, bool regular_only) {
  std::string text = decode_utf8_replace(read_file_bytes(path, regular_only));
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  return text;
}

void warn(const std::string& message) {
  std::fprintf(stderr, "tessary-ops: warning: %s\n", message.c_str());
  std::fflush(stderr);
}

// Removes every copy of quote at either end, not just one pair: a key of two double quotes, abc
// and one double quote becomes abc.
std::string strip_all(std::string_view s, char quote) {
  while (!s.empty() && s.front() == quote) s.remove_prefix(1);
  while (!s.empty() && s.back() == quote) s.remove_suffix(1);
  return std::string(s);
}

bool is_cfg_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-';
}

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

// What may follow a closing quote: nothing, or a comment.
bool only_comment_left(std::string_view rest) {
  std::string tail = trim(rest);
  // Blanks after the closing quote are allowed, so "b" followed by blanks and a comment parses to
  // b, while "a"b is rejected.
  return tail.empty() || tail.front() == '#';
}

// The character that a backslash followed by `e` stands for, when `e` is
// one of the escape letters in `accepted` (\\, \", \' and a b f n r t v).
std::optional<char> simple_escape(char e, std::string_view accepted) {
  // A letter not in accepted gives nullopt, so each caller picks its own escape set; configuration
  // values accept only backslash, double quote, n, r and t.
  if (accepted.find(e) == std::string_view::npos) return std::nullopt;
  switch (e) {
    case 'a':
      return '\a';
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    case 'v':
      return '\v';
    default:
      return e;  // \\, \" and \' stand for themselves
  }
}

// Parses the value part of a configuration line (everything after "=").
std::optional<std::string> parse_cfg_value(std::string_view raw) {
  std::string_view v = raw;
  while (!v.empty() && is_blank(v.front())) v.remove_prefix(1);
  // A value of only blanks is an empty value, not an error.
  if (v.empty()) return std::string();

  if (v.front() == '\'') {
    // Single quotes take everything literally up to the next single quote; a backslash cannot hide
    // it.
    std::size_t close = v.find('\'', 1);
    if (close == std::string_view::npos || !only_comment_left(v.substr(close + 1)))
      return std::nullopt;
    return std::string(v.substr(1, close - 1));
  }

  if (v.front() == '"') {
    std::string out;
    for (std::size_t i = 1; i < v.size(); ++i) {
      char c = v[i];
      if (c == '"') {
        if (!only_comment_left(v.substr(i + 1))) return std::nullopt;
        return out;
      }
      // A backslash that is the last character is copied as it stands, and the loop then ends
      // without a closing quote.
      if (c == '\\' && i + 1 < v.size()) {
        // Any other backslash stays as written.
        if (auto ch = simple_escape(v[i + 1], "\\\"nrt")) {
          out += *ch;
          ++i;
          continue;
        }
      }
      out += c;
    }
    return std::nullopt;  // no closing quote on this line
  }

  // Unquoted: a "#" after white space starts a comment; one glued to the
  // value (a URL fragment, a password character) belongs to it.
  std::size_t end = raw.size();
  // The scan runs over raw, leading blanks included, and starts at index 1, so a leading "#" is
  // value text: "#x" stays "#x", while " #x" (from "A= #x") ends at index 1 and trims to an empty
  // value.
  for (std::size_t i = 1; i < raw.size(); ++i) {
    if (raw[i] == '#' && is_blank(raw[i - 1])) {
      end = i;
      break;
    }
  }
  // Unquoted values have no escapes and no $ expansion; only the surrounding blanks go.
  return trim(raw.substr(0, end));
}

std::optional<CfgEntry> parse_cfg_line(std::string_view line) {
  std::string_view s = line;
  // export is dropped only when a blank follows it, so "export=1" and "exported=1" keep it in the
  // name, and "export A" is left without "=" and rejected.
  if (s.starts_with("export") && s.size() > 6 && is_blank(s[6])) {
    s.remove_prefix(6);
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  }
  std::size_t eq = s.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string name = trim(s.substr(0, eq));
  // Names may use letters, digits, "_", "." and "-", so dotted names such as ops.debug.enabled are
  // accepted; a blank inside the name rejects the line.
  if (name.empty() || !std::all_of(name.begin(), name.end(), is_cfg_name_char)) return std::nullopt;
  std::optional<std::string> value = parse_cfg_value(s.substr(eq + 1));
  // The environment cannot hold a NUL character.
  if (!value || value->find('\0') != std::string::npos) return std::nullopt;
  return CfgEntry{std::move(name), std::move(*value)};
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Reads exactly n hexadecimal digits at s[pos]; absent when there are fewer.
std::optional<char32_t> read_hex(std::string_view s, std::size_t pos, std::size_t n) {
  // pos + n past the end means too few digits, so "\x4" at the end of a value stays as written.
  if (pos + n > s.size()) return std::nullopt;
  std::uint32_t v = 0;
  for (std::size_t k = 0; k < n; ++k) {
    char c = s[pos + k];
    if (!is_hex(c)) return std::nullopt;
    // OR-ing with 0x20 lower-cases a letter: 'F' (0x46) becomes 'f' and gives 15.
    int d = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    v = v * 16 + static_cast<std::uint32_t>(d);
  }
  return static_cast<char32_t>(v);
}

bool is_scalar_value(char32_t cp) {
  // Surrogate codes D800 to DFFF and codes above 10FFFF are not Unicode scalar values and are left
  // as written.
  return cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
}

// Resolves the backslash escapes of a double-quoted os-release value. A
// sequence that is malformed or names a code that is no character stays as
// written; \N{name} is not resolved.
std::string resolve_os_release_escapes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // A backslash at the very end has nothing to escape and is copied.
    if (c != '\\' || i + 1 == s.size()) {
      out += c;
      continue;
    }
    char e = s[i + 1];
    if (auto ch = simple_escape(e, "\\\"'abfnrtv")) {
      out += *ch;
      ++i;
      continue;
    }
    if (e >= '0' && e <= '7') {
      char32_t v = 0;
      std::size_t j = i + 1;
      while (j < s.size() && j < i + 4 && s[j] >= '0' && s[j] <= '7') v = v * 8 + (s[j++] - '0');
      append_utf8(out, v);
      i = j - 1;
      continue;
    }
    std::size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
    if (digits > 0) {
      std::optional<char32_t> cp = read_hex(s, i + 2, digits);
      if (cp && is_scalar_value(*cp)) {
        append_utf8(out, *cp);
        i += 1 + digits;
        continue;
      }
    }
    out += c;  // the backslash stays; the next character is copied as usual
  }
  return out;
}

}  // namespace

std::string home_dir() {
  const char* home = std::getenv("HOME");
  if (home && *home) return home;
  // sysconf may return -1 when there is no fixed limit; a 16384-byte buffer is used then.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buf(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  struct passwd pw {};
  struct passwd* found = nullptr;
  // getpwuid_r returns 0 with found null when the user has no entry, so found is checked as well
  // as the return value.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir)
    return found->pw_dir;
  return "";
}

std::string default_user_key_file(const std::string& home) {
  if (home.empty()) return "";
  std::string dir = home;
  // A trailing slash is not doubled: "/" gives "/.tessary/api-key".
  if (dir.back() != '/') dir += '/';
  return dir + ".tessary/api-key";
}

void load_client_env(const std::string& cfg_file, const std::string& api_file,
                     const std::string& user_key_file) {
  // The key is settled first so that a TESSARY_KEY line in the configuration file counts only when
  // nothing else gave a key; load_cfg_env then skips the name if it is already set.
  load_api_key(std::string(DEFAULT_KEY_ENV), user_key_file, api_file);
  load_cfg_env(cfg_file);
}

void load_api_key(const std::string& key_env, const std::string& user_key_file,
                  const std::string& sys_key_file) {
  const char* current = std::getenv(key_env.c_str());
  // A value that is set but empty does not count, and the key files are tried.
  if (current && *current) return;
  for (const std::string* file : {&user_key_file, &sys_key_file}) {
    if (file->empty()) continue;
    std::optional<std::string> key = _read_key(*file);
    // An empty key from the user file falls through to the system file; when neither gives a key,
    // key_env is left as it was, unset or empty.
    if (key && !key->empty()) {
      ::setenv(key_env.c_str(), key->c_str(), 1);
      return;
    }
  }
}

std::optional<std::string> _read_key(const std::string& path) {
  std::string text;
  try {
    text = read_text_file(path, true);
  } catch (const Error&) {
    return std::nullopt;
  }
  for (std::string_view raw : split_lines(text)) {
    std::string line = trim(raw);
    if (line.empty() || line.front() == '#') continue;
    std::size_t eq = line.find('=');
    // Only the first meaningful line decides; a line without "=" is the key as it stands, quotes
    // and "#" included.
    if (eq == std::string::npos) return line;
    std::string key = trim(std::string_view(line).substr(eq + 1));
    // Double quotes are stripped before single ones: 'abc' inside double quotes gives abc, while
    // "abc" inside single quotes keeps its double quotes.
    return strip_all(strip_all(key, '"'), '\'');
  }
  return std::nullopt;
}

std::vector<CfgEntry> _parse_cfg_text(std::string_view text, std::vector<std::size_t>* bad_lines) {
  std::vector<CfgEntry> entries;
  std::size_t number = 0;
  for (std::string_view raw : split_lines(text)) {
    // number counts every line, blank and comment lines included, so a warning names the line as
    // it is seen in the file.
    ++number;
    std::string line = trim(raw);
    if (line.empty() || line.front() == '#') continue;
    std::optional<CfgEntry> entry = parse_cfg_line(line);
    if (!entry) {
      if (bad_lines) bad_lines->push_back(number);
      continue;
    }
    auto same = std::find_if(entries.begin(), entries.end(),
                             [&](const CfgEntry& e) { return e.name == entry->name; });
    // A repeated name keeps the place of its first line but takes the value of its last.
    if (same != entries.end())
      same->value = std::move(entry->value);
    else
      entries.push_back(std::move(*entry));
  }
  return entries;
}

void load_cfg_env(const std::string& cfg_file) {
  std::string text;
  try {
    text = read_text_file(cfg_file, false);
  } catch (const OSError& e) {
    // ENOENT (no such file) and ENOTDIR (a path component is not a directory) both mean the file
    // is absent, so neither warns.
    if (e.error_number() == ENOENT || e.error_number() == ENOTDIR) return;
    warn("cannot read configuration file: " + e.message());
    return;
  }
  std::vector<std::size_t> bad_lines;
  for (const CfgEntry& entry : _parse_cfg_text(text, &bad_lines)) {
    // The getenv check keeps a name that is set, even to an empty value; setenv's overwrite flag
    // of 0 applies the same rule.
    if (std::getenv(entry.name.c_str()) == nullptr)
      ::setenv(entry.name.c_str(), entry.value.c_str(), 0);
  }
  // Bad lines are reported after the merge, one warning each, in line order.
  for (std::size_t number : bad_lines)
    warn("configuration file " + describe_text(cfg_file) + ", line " + std::to_string(number) +
         ": cannot parse, ignored");
}

bool get_env_bool(const std::string& name, bool default_value) {
  const char* raw = std::getenv(name.c_str());
  if (raw == nullptr) return default_value;
  // The value is trimmed and lower-cased first, so "  Yes \t" is true; a value of only blanks
  // gives the default.
  std::string value = ascii_lower(trim(raw));
  if (value.empty()) return default_value;
  return std::find(std::begin(BOOLEAN_TRUE_WORDS), std::end(BOOLEAN_TRUE_WORDS), value) !=
         std::end(BOOLEAN_TRUE_WORDS);
}

std::string _unquote_os_release_value(std::string_view value) {
  // Quotes are removed only when both ends carry the same quote and there are at least two
  // characters: a lone double quote, or "debian', stays as it is.
  if (value.size() >= 2 && value.front() == value.back() &&
      (value.front() == '"' || value.front() == '\'')) {
    std::string_view inner = value.substr(1, value.size() - 2);
    // Single-quoted values are literal; only double-quoted ones have their escapes resolved.
    return value.front() == '"' ? resolve_os_release_escapes(inner) : std::string(inner);
  }
  return std::string(value);
}

std::map<std::string, std::string> parse_os_release_file(const std::string& path) {
  std::map<std::string, std::string> entries;
  std::string text = read_text_file(path, false);
  for (std::string_view raw : split_lines(text)) {
    std::string line = trim(raw);
    if (line.empty() || line.front() == '#') continue;
    std::size_t eq = line.find('=');
    // A line without "=" is skipped; a line with an empty name is kept under the key "".
    if (eq == std::string::npos) continue;
    std::string_view view(line);
    std::string name = trim(view.substr(0, eq));
    entries[name] = _unquote_os_release_value(trim(view.substr(eq + 1)));
  }
  return entries;
}

std::string get_platform(const std::vector<std::string>& os_release_files) {
  std::string id, version;
  for (const std::string& path : os_release_files) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;  // a dangling link does not count either
    try {
      auto entries = parse_os_release_file(path);
      if (auto it = entries.find("ID"); it != entries.end()) id = it->second;
      if (auto it = entries.find("VERSION_ID"); it != entries.end()) version = it->second;
    } catch (const std::exception&) {
      // An unreadable file gives empty values; the next one is not tried.
    }
    break;
  }
  // A missing entry leaves its part empty: a file with only ID=arch gives "OS: arch Version: ".
  return "OS: " + id + " Version: " + version;
}

}  // namespace tessary
