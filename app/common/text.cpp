/*
 * Provides UTF-8 helpers: decoding with replacement or with a strict error, counting code points
 * and measuring prefixes, trimming Unicode whitespace, splitting lines and lowering ASCII letters.
 * sequence_length is the single validator. decode_at turns a sequence it accepted into a code
 * point, and next_code_point combines the two, stepping over a single byte and yielding U+FFFD
 * when the input is invalid. The bulk decoders skip ASCII runs a word at a time with skip_ascii
 * and call sequence_length only at high bytes.
 */
#include "common/text.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/errors.h"

namespace tessary {

// Counts U+0020, the controls 0x09 to 0x0D and 0x1C to 0x1F, U+0085, U+00A0, the listed wider
// spaces and U+2000 to U+200A. The early returns keep ASCII input out of the switch.
bool is_unicode_space(char32_t cp) {
  if (cp <= 0x20) return cp == 0x20 || (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x1F);
  if (cp < 0x85) return false;
  switch (cp) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

namespace {

// The first position at or after pos that holds a non-ASCII byte, or the
// end. Log text is mostly ASCII: it is checked a word at a time.
std::size_t skip_ascii(std::string_view bytes, std::size_t pos) {
  // kHigh has the top bit of every byte set, so a word ANDed with it is nonzero exactly when one
  // of its 8 bytes is 0x80 or above. The 32-byte loop ORs four words to test them at once; once a
  // high byte is found, the 8-byte loop and then the byte loop narrow down to its position. memcpy
  // reads the words without any alignment requirement.
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  while (pos + 32 <= bytes.size()) {
    std::uint64_t w[4];
    std::memcpy(w, bytes.data() + pos, 32);
    if (((w[0] | w[1] | w[2] | w[3]) & kHigh) != 0) break;
    pos += 32;
  }
  while (pos + 8 <= bytes.size()) {
    std::uint64_t word;
    std::memcpy(&word, bytes.data() + pos, 8);
    if ((word & kHigh) != 0) break;
    pos += 8;
  }
  while (pos < bytes.size() && static_cast<unsigned char>(bytes[pos]) < 0x80) ++pos;
  return pos;
}

// Length of the valid UTF-8 sequence at pos, or the length of its maximal
// invalid subpart as a negative number (at least one byte).
int sequence_length(std::string_view s, std::size_t pos, const char** reason) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(pos);
  if (c < 0x80) return 1;
  int need;
  // lo and hi narrow only the second byte: after E0 and F0 they exclude overlong forms, after ED
  // the surrogates, and after F4 values above U+10FFFF. Bytes 80 to C1 and F5 to FF cannot start a
  // sequence.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF)
    need = 1;
  else if (c == 0xE0)
    need = 2, lo = 0xA0;
  else if (c >= 0xE1 && c <= 0xEC)
    need = 2;
  else if (c == 0xED)
    need = 2, hi = 0x9F;
  else if (c >= 0xEE && c <= 0xEF)
    need = 2;
  else if (c == 0xF0)
    need = 3, lo = 0x90;
  else if (c >= 0xF1 && c <= 0xF3)
    need = 3;
  else if (c == 0xF4)
    need = 3, hi = 0x8F;
  else {
    if (reason) *reason = "invalid start byte";
    return -1;
  }
  // A failing byte at offset k makes the first k bytes the invalid subpart. Example: E2 82
  // followed by LF. E2 needs two more bytes, 82 passes, LF fails at k=2, so -2 is returned, and
  // decode_utf8_replace turns both bytes into one U+FFFD.
  for (int k = 1; k <= need; ++k) {
    if (pos + k >= s.size()) {
      if (reason) *reason = "unexpected end of data";
      return -k;
    }
    unsigned char cc = b(pos + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (cc < l || cc > h) {
      if (reason) *reason = "invalid continuation byte";
      return -k;
    }
  }
  return need + 1;
}

char32_t decode_at(std::string_view s, std::size_t pos, int len) {
  // len must be the value sequence_length returned at pos; the masks strip the lead byte's marker
  // bits and the 10 prefix of each continuation byte.
  auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[i])); };
  switch (len) {
    case 1:
      return b(pos);
    case 2:
      return ((b(pos) & 0x1F) << 6) | (b(pos + 1) & 0x3F);
    case 3:
      return ((b(pos) & 0x0F) << 12) | ((b(pos + 1) & 0x3F) << 6) | (b(pos + 2) & 0x3F);
    default:
      return ((b(pos) & 0x07) << 18) | ((b(pos + 1) & 0x3F) << 12) | ((b(pos + 2) & 0x3F) << 6) |
             (b(pos + 3) & 0x3F);
  }
}

}  // namespace

void append_utf8(std::string& out, char32_t cp) {
  // Example: U+00F6 is below 0x800 and gives 0xC0 | (0xF6 >> 6) = C3 followed by 0x80 | (0xF6 &
  // 0x3F) = B6.
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

char32_t next_code_point(std::string_view s, std::size_t& pos) {
  int len = sequence_length(s, pos, nullptr);
  // On an invalid sequence only one byte is consumed, so E2 82 yields two U+FFFD here, one per
  // byte, where decode_utf8_replace yields one.
  if (len < 0) {
    ++pos;
    return 0xFFFD;
  }
  char32_t cp = decode_at(s, pos, len);
  pos += static_cast<std::size_t>(len);
  return cp;
}

std::string decode_utf8_replace(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // clean marks the first byte not yet copied. Valid runs are appended in one piece only when an
  // invalid subpart or the end is reached, so valid input is copied once, whole.
  std::size_t pos = 0, clean = 0;
  while (pos < bytes.size()) {
    if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
      pos = skip_ascii(bytes, pos);
      continue;
    }
    int len = sequence_length(bytes, pos, nullptr);
    if (len > 0) {
      pos += static_cast<std::size_t>(len);
      continue;
    }
    out.append(bytes.substr(clean, pos - clean));
    out += "\xEF\xBF\xBD";
    pos += static_cast<std::size_t>(-len);
    clean = pos;
  }
  out.append(bytes.substr(clean));
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
      pos = skip_ascii(bytes, pos);
      continue;
    }
    int len = sequence_length(bytes, pos, nullptr);
    if (len < 0) return false;
    pos += static_cast<std::size_t>(len);
  }
  return true;
}

std::string decode_utf8_strict(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
      pos = skip_ascii(bytes, pos);
      continue;
    }
    const char* reason = "";
    int len = sequence_length(bytes, pos, &reason);
    if (len < 0) {
      // The message names the first byte of the invalid subpart and its byte offset, followed by
      // the reason sequence_length gave.
      char buf[160];
      std::snprintf(buf, sizeof buf, "'utf-8' codec can't decode byte 0x%02x in position %zu: %s",
                    static_cast<unsigned char>(bytes[pos]), pos, reason);
      throw UnicodeDecodeError(buf);
    }
    pos += static_cast<std::size_t>(len);
  }
  return std::string(bytes);
}

std::size_t count_code_points(std::string_view s) {
  std::size_t n = 0;
  // Each byte of an invalid sequence counts as one code point, as in next_code_point.
  for (std::size_t pos = 0; pos < s.size(); ++n) next_code_point(s, pos);
  return n;
}

std::size_t code_point_prefix_bytes(std::string_view s, std::size_t n) {
  std::size_t pos = 0;
  // Stops at the end of s, so an n beyond the count gives the full size.
  for (std::size_t i = 0; i < n && pos < s.size(); ++i) next_code_point(s, pos);
  return pos;
}

std::string trim_left(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t next = pos;
    if (!is_unicode_space(next_code_point(s, next))) break;
    pos = next;
  }
  return std::string(s.substr(pos));
}

std::string trim_right(std::string_view s) {
  // Walk forward remembering where the trailing run of spaces begins.
  std::size_t pos = 0, end = 0;
  while (pos < s.size()) {
    char32_t cp = next_code_point(s, pos);
    // end moves past each non-space code point, so a string of only spaces leaves end at 0 and
    // gives an empty result.
    if (!is_unicode_space(cp)) end = pos;
  }
  return std::string(s.substr(0, end));
}

std::string trim(std::string_view s) {
  return trim_right(trim_left(s));
}

namespace {

// Length of the line boundary starting at pos, 0 when there is none.
std::size_t boundary_at(std::string_view s, std::size_t pos, bool wide) {
  char c = s[pos];
  if (c == '\n') return 1;
  // CR LF is one 2-byte boundary; a CR at the end of s or before any other byte is a 1-byte
  // boundary.
  if (c == '\r') return (pos + 1 < s.size() && s[pos + 1] == '\n') ? 2 : 1;
  if (!wide) return 0;
  // In wide mode, lines also break at VT, FF, 0x1C to 0x1E, NEL as C2 85, and U+2028 and U+2029 as
  // E2 80 A8 and E2 80 A9.
  if (c == '\v' || c == '\f' || c == '\x1c' || c == '\x1d' || c == '\x1e') return 1;
  if (c == '\xC2' && pos + 1 < s.size() && s[pos + 1] == '\x85') return 2;
  if (c == '\xE2' && pos + 2 < s.size() && s[pos + 1] == '\x80' &&
      (s[pos + 2] == '\xA8' || s[pos + 2] == '\xA9'))
    return 3;
  return 0;
}

std::vector<std::string_view> split_at(std::string_view s, bool keep_ends, bool wide) {
  std::vector<std::string_view> lines;
  std::size_t start = 0, pos = 0;
  while (pos < s.size()) {
    std::size_t blen = boundary_at(s, pos, wide);
    if (blen == 0) {
      ++pos;
      continue;
    }
    lines.push_back(s.substr(start, (keep_ends ? pos + blen : pos) - start));
    pos += blen;
    start = pos;
  }
  // A final boundary adds no empty line after it, and an empty s gives no lines; two LFs give two
  // empty lines.
  if (start < s.size()) lines.push_back(s.substr(start));
  return lines;
}

}  // namespace

std::vector<std::string_view> split_lines(std::string_view s, bool keep_ends) {
  return split_at(s, keep_ends, false);
}

std::vector<std::string_view> split_lines_wide(std::string_view s, bool keep_ends) {
  return split_at(s, keep_ends, true);
}

std::string normalize_newlines(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out += '\n';
      // A CR followed by an LF becomes one LF, and a lone CR also becomes an LF.
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  // Only A to Z change; every other byte, including each byte of a multi-byte UTF-8 sequence, is
  // copied as it is.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.starts_with(prefix);
}
bool ends_with(std::string_view s, std::string_view suffix) {
  return s.ends_with(suffix);
}

}  // namespace tessary
