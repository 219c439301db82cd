/*
 * Turns a list of command-line words into parsed flags, values and one positional word, and
 * renders usage and help text wrapped to a terminal width. ArgParser keeps its option specs in
 * registration order. parse_words walks the words, resolving long names through match_long and
 * short clusters letter by letter, and hands each match to a local apply step. Help, version and
 * syntax errors leave the parse by throwing ParserExit, whose emit writes the text and returns the
 * status. parse_args maps the dest-keyed results onto OpsArgs, and build_arg_parser registers the
 * tessary-ops options in the order the usage line shows them.
 */
#include "ops/cli.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "common/forms.h"
#include "common/text.h"
#include "common/version.h"

namespace tessary::ops {

namespace {

// Help texts start in this column at most; longer invocations get a line of
// their own.
constexpr std::size_t MAX_HELP_POSITION = 24;
// Narrow terminals still get a readable help column.
constexpr std::size_t MIN_TEXT_WIDTH = 11;
// Used when neither COLUMNS nor the terminal query yields a positive width.
constexpr int DEFAULT_WIDTH = 80;

// Only these four characters separate words; any other control character stays inside a word.
bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Re-flows text into lines of at most width characters; a longer word stays
// whole on a line of its own.
std::vector<std::string> wrap(std::string_view text, std::size_t width) {
  std::vector<std::string> lines;
  std::string line;
  std::size_t pos = 0;
  // Each round skips blanks, then takes the next run of non-blanks as a word, so embedded newlines
  // become single spaces; this is how the multi-line use-case help reflows.
  while (pos < text.size()) {
    while (pos < text.size() && is_blank(text[pos])) ++pos;
    std::size_t end = pos;
    while (end < text.size() && !is_blank(text[end])) ++end;
    // Only trailing blanks were left, so no word follows.
    if (end == pos) break;
    std::string_view word = text.substr(pos, end - pos);
    pos = end;
    if (line.empty()) {
      line = word;
    } else if (line.size() + 1 + word.size() <= width) {
      line += ' ';
      line += word;
    } else {
      lines.push_back(std::move(line));
      line = word;
    }
  }
  // Empty or all-blank text yields no lines, which lets entry print the invocation alone.
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

// Upper-cases only ASCII letters, so 'use_case' becomes 'USE_CASE' and underscores and digits
// stay.
std::string metavar_of(const OptionSpec& spec) {
  std::string m = spec.dest;
  for (char& c : m)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return m;
}

// Error messages use the long form when there is one, so a problem with '-h' reads '--help'.
std::string display_name(const OptionSpec& spec) {
  return spec.long_name.empty() ? spec.short_name : spec.long_name;
}

// Short name first, then long, each followed by the metavar for Value options, e.g. '-h, --help'
// or '--use-case USE_CASE'; the help column is sized from these strings.
std::string invocation(const OptionSpec& spec) {
  std::string out;
  for (const std::string* name : {&spec.short_name, &spec.long_name}) {
    if (name->empty()) continue;
    if (!out.empty()) out += ", ";
    out += *name;
    if (spec.kind == OptionKind::Value) out += " " + metavar_of(spec);
  }
  return out;
}

// Two columns of margin keep the last character off the terminal's edge.
std::size_t line_limit(int width) {
  // Negative widths count as 0 and the floor keeps the result at least 11, e.g. 80 gives 78 and 5
  // gives 11.
  return std::max<std::size_t>(static_cast<std::size_t>(std::max(width, 0)), MIN_TEXT_WIDTH + 2) -
         2;
}

// A lone '-' is not an option, so it can pass as a value or as the positional word.
bool looks_like_option(std::string_view word) {
  return word.size() > 1 && word[0] == '-';
}

}  // namespace

int ParserExit::emit() const {
  std::FILE* stream = to_stderr_ ? stderr : stdout;
  std::fwrite(text_.data(), 1, text_.size(), stream);
  // Flushed before returning so the text is written before the caller exits.
  std::fflush(stream);
  return status_;
}

int help_width() {
  if (const char* columns = std::getenv("COLUMNS")) {
    // Surrounding blanks are trimmed, so ' 61 ' counts as 61, while the end check below rejects
    // trailing text such as '12x'.
    std::string value = trim(columns);
    int n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec == std::errc() && end == value.data() + value.size() && n > 0) return n;
  }
  struct winsize ws {};
  // A failing query, for instance when standard output is not a terminal, or a zero column count
  // falls through to the default.
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return DEFAULT_WIDTH;
}

ArgParser::ArgParser(std::string prog, std::string description, std::string version_text)
    : prog_(std::move(prog)),
      description_(std::move(description)),
      version_text_(std::move(version_text)) {}

void ArgParser::add_option(OptionSpec spec) {
  options_.push_back(std::move(spec));
}

void ArgParser::set_positional(std::string name, std::string help) {
  positional_name_ = std::move(name);
  positional_help_ = std::move(help);
}

int ArgParser::width() const {
  // A width from set_width wins; otherwise the environment and terminal are read again on every
  // format call.
  return width_ ? *width_ : help_width();
}

std::string ArgParser::format_usage() const {
  std::size_t limit = line_limit(width());
  std::vector<std::string> items;
  for (const OptionSpec& spec : options_) {
    // Usage items prefer the short name, while error messages prefer the long one.
    std::string item = "[" + (spec.short_name.empty() ? spec.long_name : spec.short_name);
    if (spec.kind == OptionKind::Value) item += " " + metavar_of(spec);
    items.push_back(item + "]");
  }
  if (!positional_name_.empty()) items.push_back("[" + positional_name_ + "]");

  std::string head = "usage: " + prog_;
  std::string indent(head.size() + 1, ' ');
  std::string out;
  std::string line = head;
  bool line_has_item = false;
  for (const std::string& item : items) {
    // The first item always joins the head line even when too long, so no line holds only the
    // indent; later items that overflow start a line indented one past 'usage: <prog>'.
    if (!line_has_item || line.size() + 1 + item.size() <= limit) {
      line += ' ';
      line += item;
    } else {
      out += line + "\n";
      line = indent + item;
    }
    line_has_item = true;
  }
  return out + line + "\n";
}

std::string ArgParser::format_help() const {
  std::size_t limit = line_limit(width());
  std::size_t longest = positional_name_.size();
  for (const OptionSpec& spec : options_) longest = std::max(longest, invocation(spec).size());
  // Narrow terminals keep at least half the line for the help texts.
  std::size_t column =
      std::min({longest + 4, MAX_HELP_POSITION, std::max<std::size_t>(limit / 2, 6)});
  std::size_t help_width = std::max(limit > column ? limit - column : 0, MIN_TEXT_WIDTH);

  auto entry = [&](const std::string& inv, const std::string& help) {
    std::string out = "  " + inv;
    std::vector<std::string> lines = wrap(help, help_width);
    std::size_t first = 0;
    // Help starts on the invocation's line only if at least two blanks can separate them;
    // otherwise every help line goes below, indented to the column.
    if (!lines.empty() && out.size() + 2 <= column) {
      out += std::string(column - out.size(), ' ') + lines[0];
      first = 1;
    }
    out += "\n";
    for (std::size_t i = first; i < lines.size(); ++i)
      out += std::string(column, ' ') + lines[i] + "\n";
    return out;
  };

  // Help opens with the same usage block that error messages print.
  std::string out = format_usage();
  if (!description_.empty()) {
    out += "\n";
    for (const std::string& line : wrap(description_, limit)) out += line + "\n";
  }
  if (!positional_name_.empty())
    out += "\npositional arguments:\n" + entry(positional_name_, positional_help_);
  if (!options_.empty()) {
    out += "\noptions:\n";
    for (const OptionSpec& spec : options_) out += entry(invocation(spec), spec.help);
  }
  return out;
}

void ArgParser::fail(const std::string& problem) const {
  // Exit status 2 on stderr: the usage block followed by a single '<prog>: error: ' line.
  throw ParserExit(2, format_usage() + prog_ + ": error: " + problem + "\n", true);
}

const OptionSpec& ArgParser::match_long(std::string_view name) const {
  std::vector<const OptionSpec*> matches;
  for (const OptionSpec& spec : options_) {
    if (spec.long_name.empty()) continue;
    // An exact name returns at once even when it also prefixes other names, so '--use' picks
    // '--use' over '--use-case'.
    if (spec.long_name == name) return spec;
    // A prefix needs at least one character after the dashes, so a bare '--' name, as in '--=x',
    // is reported as unrecognized.
    if (name.size() > 2 && starts_with(spec.long_name, name)) matches.push_back(&spec);
  }
  if (matches.size() == 1) return *matches[0];
  if (matches.empty()) fail("unrecognized option " + describe_text(name));
  // Two or more matches are listed in registration order as 'a, b or c'.
  std::string names;
  for (std::size_t i = 0; i < matches.size(); ++i) {
    if (i > 0) names += i + 1 == matches.size() ? " or " : ", ";
    names += matches[i]->long_name;
  }
  fail("ambiguous option " + describe_text(name) + ": could be " + names);
}

ParsedWords ArgParser::parse_words(const std::vector<std::string>& words) const {
  ParsedWords parsed;
  bool options_ended = false;

  // Acts on one recognised option; value is what was attached to it, if
  // anything. Returns the index of the last word consumed.
  auto apply = [&](const OptionSpec& spec, std::optional<std::string> value, std::size_t i) {
    // Help and version throw at their first appearance, so later words, even invalid ones, are
    // never examined, while an error in an earlier word wins.
    switch (spec.kind) {
      case OptionKind::Help:
      case OptionKind::Flag:
      case OptionKind::Version:
        if (value) fail("option " + display_name(spec) + " takes no value");
        if (spec.kind == OptionKind::Help) throw ParserExit(0, format_help(), false);
        if (spec.kind == OptionKind::Version) throw ParserExit(0, version_text_ + "\n", false);
        parsed.flags.insert(spec.dest);
        return i;
      case OptionKind::Value:
        if (!value) {
          // A following word that starts with '-' and has more characters is refused as a value; a
          // lone '-' is accepted.
          if (i + 1 >= words.size() || looks_like_option(words[i + 1]))
            fail("option " + display_name(spec) + " expects a value");
          value = words[++i];
        }
        // A repeated option overwrites, so the last value wins.
        parsed.values[spec.dest] = *value;
        return i;
    }
    return i;
  };

  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    // After '--', or for any undashed word including '-', the word is the positional; a second
    // one, or any when no positional is declared, fails.
    if (options_ended || !looks_like_option(word)) {
      if (parsed.positional || positional_name_.empty())
        fail("unexpected extra argument " + describe_text(word));
      parsed.positional = word;
    } else if (word == "--") {
      options_ended = true;
    } else if (starts_with(word, "--")) {
      // Only the first '=' splits name from value, so '--event=a=b' yields 'a=b' and '--use-case='
      // yields an empty value.
      std::size_t eq = word.find('=');
      std::string_view name = std::string_view(word).substr(0, eq);
      std::optional<std::string> value;
      if (eq != std::string::npos) value = word.substr(eq + 1);
      // apply may advance i past the next word when it took that word as the value.
      i = apply(match_long(name), value, i);
    } else {
      // A cluster of short options; one that takes a value ends it.
      for (std::size_t k = 1; k < word.size(); ++k) {
        std::string name = {'-', word[k]};
        auto found = std::find_if(options_.begin(), options_.end(),
                                  [&](const OptionSpec& s) { return s.short_name == name; });
        // The error names the whole cluster, e.g. '-xh', not only the unknown letter.
        if (found == options_.end()) fail("unrecognized option " + describe_text(word));
        if (found->kind == OptionKind::Value) {
          std::optional<std::string> value;
          // The rest of the cluster becomes the attached value; with nothing left, apply takes the
          // next word.
          if (k + 1 < word.size()) value = word.substr(k + 1);
          i = apply(*found, value, i);
          break;
        }
        // Flags, help and version never consume a word, so the returned index is not needed.
        apply(*found, std::nullopt, i);
      }
    }
  }
  return parsed;
}

OpsArgs ArgParser::parse_args(const std::vector<std::string>& words) const {
  ParsedWords parsed = parse_words(words);
  OpsArgs args;
  // These dest keys must equal those registered in build_arg_parser, or the field silently keeps
  // its default.
  args.ssh_restricted = parsed.flags.count("ssh_restricted") > 0;
  args.debug_console = parsed.flags.count("debug_console") > 0;
  if (auto it = parsed.values.find("use_case"); it != parsed.values.end())
    args.use_case = it->second;
  if (auto it = parsed.values.find("event"); it != parsed.values.end()) args.event = it->second;
  args.instruction = parsed.positional;
  return args;
}

// Registration order fixes the order of the usage items and of the help list.
ArgParser build_arg_parser() {
  ArgParser parser(std::string(PROG_NAME), std::string(PROG_DESCRIPTION),
                   std::string("Tessary Client Package ") + CLIENT_VERSION);
  parser.add_option({"-h", "--help", OptionKind::Help, "help", "show this help message and exit"});
  parser.add_option({"", "--ssh-restricted", OptionKind::Flag, "ssh_restricted",
                     "SSH forced-commad mode: Real args parsed from SSH_ORIGINAL_COMMAND"});
  parser.add_option(
      {"-V", "--version", OptionKind::Version, "version", "show the version number and exit"});
  parser.add_option({"", "--use-case", OptionKind::Value, "use_case",
                     "Path to use-case config file\n"
                     "Either absolute (starting with '/') or relative.\n"
                     "Relative will be searched under\n"
                     "override dir /etc/tessary/ops/use-cases/ and\n"
                     "vendor default dir /usr/libexec/tessary/ops/use-cases/ or "
                     "/usr/local/libexec/.../, depending on installation location of "
                     "tessary-ops"});
  parser.add_option(
      {"", "--event", OptionKind::Value, "event", "Event payload file path or '-' for stdin"});
  parser.add_option({"", "--debug-console", OptionKind::Flag, "debug_console",
                     "Print debug transcript to stdout (interactive)"});
  parser.set_positional("instruction", "Optional free-form instruction");
  return parser;
}

}  // namespace tessary::ops
