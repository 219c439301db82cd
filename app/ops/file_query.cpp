#include "ops/file_query.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>

#include "common/errors.h"
#include "common/regex.h"
#include "common/shell_words.h"
#include "common/text.h"

namespace tessary::ops {

namespace {

// Counts and bounds are decimal integers with an optional sign. Values
// beyond 64 bits saturate: no file has that many lines or bytes, so the
// stage means the same.
std::int64_t _read_int(std::string_view word) {
  std::size_t pos = 0;
  bool negative = false;
  if (!word.empty() && (word[0] == '+' || word[0] == '-')) {
    negative = word[0] == '-';
    pos = 1;
  }
  if (pos == word.size()) throw ValueError("invalid integer: " + describe_text(word));
  constexpr std::uint64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::uint64_t value = 0;
  for (; pos < word.size(); ++pos) {
    char c = word[pos];
    if (c < '0' || c > '9') throw ValueError("invalid integer: " + describe_text(word));
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Stop growing before the product could wrap: 2^64 + 1 must not read as 1.
    if (value <= kMax) value = value > (kMax - digit) / 10 ? kMax + 1 : value * 10 + digit;
  }
  if (value > kMax) value = kMax;
  auto v = static_cast<std::int64_t>(value);
  return negative ? -v : v;
}

// Words separated by runs of Unicode white space.
std::vector<std::string_view> _split_words(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t pos = 0, start = 0;
  bool in_word = false;
  while (pos < s.size()) {
    std::size_t here = pos;
    bool space = is_unicode_space(next_code_point(s, pos));
    if (space && in_word) {
      words.push_back(s.substr(start, here - start));
      in_word = false;
    } else if (!space && !in_word) {
      start = here;
      in_word = true;
    }
  }
  if (in_word) words.push_back(s.substr(start));
  return words;
}

Json _refusal(const char* error, const std::string& detail) {
  Json r = Json::object();
  r["tool"] = "FileQuery";
  r["exit_code"] = 2;
  r["error"] = error;
  r["detail"] = detail;
  r["another_round_trip"] = true;
  return r;
}

// The earliest failing stage of a pipeline. Stage failures wait until the
// input has been read: a failure of the source comes first, and an earlier
// stage's failure beats a later one's, as when each stage runs over the
// whole list in turn.
struct _Failure {
  std::size_t stage = SIZE_MAX;
  std::exception_ptr error;
};

// One stage of the streaming pipeline. A pushed line's text needs to live
// only during the call; a stage that holds lines copies them.
class _Stage {
 public:
  _Stage(std::size_t index, _Stage* next, _Failure& failure)
      : index_(index), next_(next), failure_(failure) {}
  virtual ~_Stage() = default;
  _Stage(const _Stage&) = delete;
  _Stage& operator=(const _Stage&) = delete;

  void push(const NumberedLine& line) {
    if (!alive()) return;
    try {
      take(line);
    } catch (const RegexError&) {
      fail(std::current_exception());
    }
  }
  // End of input: flushes what the stage holds, then ends the next stage.
  void finish() {
    if (!alive()) return;
    try {
      flush();
    } catch (const RegexError&) {
      fail(std::current_exception());
      return;
    }
    if (next_ != nullptr) next_->finish();
  }

 protected:
  virtual void take(const NumberedLine& line) = 0;
  virtual void flush() {}
  void emit(const NumberedLine& line) { next_->push(line); }
  // From here on this stage and those after it take nothing.
  void fail(std::exception_ptr error) {
    if (index_ < failure_.stage) failure_ = _Failure{index_, std::move(error)};
  }

 private:
  bool alive() const { return index_ < failure_.stage; }

  std::size_t index_;
  _Stage* next_;
  _Failure& failure_;
};

// The last n lines seen, oldest first, in slots reused as they wrap so that
// passing over many lines allocates nothing.
class _Ring {
 public:
  // Slots are added only as lines arrive, so a large n reserves nothing.
  explicit _Ring(std::int64_t n) : cap_(static_cast<std::size_t>(std::max<std::int64_t>(n, 0))) {}

  void add(const NumberedLine& line) {
    if (cap_ == 0) return;
    HeldLine* slot;
    if (count_ < cap_) {
      if (count_ == slots_.size()) slots_.emplace_back();
      slot = &slots_[count_++];
    } else {
      slot = &slots_[start_];
      start_ = (start_ + 1) % cap_;
    }
    slot->number = line.number;
    slot->text.assign(line.text);
  }
  std::size_t size() const { return count_; }
  NumberedLine operator[](std::size_t i) const {
    const HeldLine& h = slots_[(start_ + i) % cap_];
    return NumberedLine{h.number, h.text};
  }

 private:
  std::size_t cap_;
  std::vector<HeldLine> slots_;
  std::size_t start_ = 0, count_ = 0;
};

class _HeadStage : public _Stage {
 public:
  _HeadStage(std::size_t index, _Stage* next, _Failure& failure, std::int64_t n)
      : _Stage(index, next, failure), n_(n) {}

 private:
  void take(const NumberedLine& line) override {
    if (seen_ < n_) {
      ++seen_;
      emit(line);
    }
  }
  std::int64_t n_;
  std::int64_t seen_ = 0;
};

class _TailStage : public _Stage {
 public:
  _TailStage(std::size_t index, _Stage* next, _Failure& failure, std::int64_t n)
      : _Stage(index, next, failure), ring_(n) {}

 private:
  void take(const NumberedLine& line) override { ring_.add(line); }
  void flush() override {
    for (std::size_t i = 0; i < ring_.size(); ++i) emit(ring_[i]);
  }
  _Ring ring_;
};

class _RangeStage : public _Stage {
 public:
  _RangeStage(std::size_t index, _Stage* next, _Failure& failure, std::int64_t a, std::int64_t b)
      : _Stage(index, next, failure), a_(a), b_(b) {
    if (a < 1 || b < a) fail(std::make_exception_ptr(ValueError("range requires 1 <= A <= B")));
  }

 private:
  void take(const NumberedLine& line) override {
    if (line.number >= a_ && line.number <= b_) emit(line);
  }
  std::int64_t a_, b_;
};

class _GrepStage : public _Stage {
 public:
  _GrepStage(std::size_t index, _Stage* next, _Failure& failure, const std::string& regex,
             bool ignore_case, std::int64_t context, RegexBudget* budget)
      : _Stage(index, next, failure),
        context_(std::max<std::int64_t>(context, 0)),
        before_(context_) {
    try {
      re_.emplace(regex, RegexOptions{.caseless = ignore_case, .multiline = true});
      re_->set_budget(budget);
    } catch (const RegexError&) {
      fail(std::current_exception());
    }
  }

 private:
  void take(const NumberedLine& line) override {
    if (re_->search(line.text)) {
      for (std::size_t i = 0; i < before_.size(); ++i) {
        NumberedLine held = before_[i];
        if (held.number > last_emitted_) send(held);
      }
      if (line.number > last_emitted_) send(line);
      pending_ = context_;
    } else if (pending_ > 0) {
      if (line.number > last_emitted_) send(line);
      --pending_;
    }
    before_.add(line);
  }
  void send(const NumberedLine& line) {
    last_emitted_ = line.number;
    emit(line);
  }

  std::optional<Regex> re_;
  std::int64_t context_;
  _Ring before_;
  std::int64_t pending_ = 0;
  std::int64_t last_emitted_ = 0;
};

// Joins the lines under the byte cap; truncated only when the cap stopped it
// with lines still left.
class _OutputSink : public _Stage {
 public:
  _OutputSink(std::size_t index, _Failure& failure, bool with_line_numbers, std::int64_t cap)
      : _Stage(index, nullptr, failure), with_line_numbers_(with_line_numbers), cap_(cap) {}

  bool truncated() const { return truncated_; }
  // The buffer as text: a cut inside a multi-byte character becomes one
  // U+FFFD, and the last line feed goes.
  std::string text() const {
    std::string out = decode_utf8_replace(buf_);
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

 private:
  void take(const NumberedLine& line) override {
    if (full_) return;
    auto remaining = cap_ - static_cast<std::int64_t>(buf_.size());
    if (remaining <= 0) {
      truncated_ = full_ = true;
      return;
    }
    char prefix[32];
    int prefix_len = 0;
    if (with_line_numbers_) {
      prefix_len =
          std::snprintf(prefix, sizeof prefix, "[%05lld] ", static_cast<long long>(line.number));
    }
    auto prefix_size = static_cast<std::size_t>(prefix_len);
    auto room = static_cast<std::size_t>(remaining);
    if (prefix_size + line.text.size() + 1 <= room) {
      buf_.append(prefix, prefix_size);
      buf_.append(line.text);
      buf_ += '\n';
      return;
    }
    // Only the first `room` bytes of the line fit; its line feed never does.
    std::size_t from_prefix = std::min(room, prefix_size);
    buf_.append(prefix, from_prefix);
    buf_.append(line.text.substr(0, room - from_prefix));
    truncated_ = full_ = true;
  }

  bool with_line_numbers_;
  std::int64_t cap_;
  std::string buf_;
  bool truncated_ = false;
  bool full_ = false;
};

// Collects copies of the lines: the list form of the stage operations.
class _ListSink : public _Stage {
 public:
  _ListSink(std::size_t index, _Failure& failure) : _Stage(index, nullptr, failure) {}
  LineList lines;

 private:
  void take(const NumberedLine& line) override {
    lines.push_back(HeldLine{line.number, std::string(line.text)});
  }
};

std::unique_ptr<_Stage> _make_stage(const FileQueryStage& stage, std::size_t index, _Stage* next,
                                    _Failure& failure, RegexBudget& budget) {
  switch (stage.op) {
    case StageOp::Head:
      return std::make_unique<_HeadStage>(index, next, failure, stage.n);
    case StageOp::Tail:
      return std::make_unique<_TailStage>(index, next, failure, stage.n);
    case StageOp::Range:
      return std::make_unique<_RangeStage>(index, next, failure, stage.a, stage.b);
    case StageOp::Grep:
      return std::make_unique<_GrepStage>(index, next, failure, stage.regex, stage.ignore_case,
                                          stage.context, &budget);
    case StageOp::Limit:
      break;
  }
  throw std::logic_error("limit is not a pipeline stage");
}

// Stages in one run of nested calls; see run_file_query.
constexpr std::size_t STAGES_PER_SEGMENT = 256;

// Runs one stage over a whole list.
LineList _run_list(const LineList& lines, const FileQueryStage& stage) {
  _Failure failure;
  RegexBudget budget(REGEX_BUDGET);
  _ListSink sink(1, failure);
  std::unique_ptr<_Stage> first = _make_stage(stage, 0, &sink, failure, budget);
  for (const HeldLine& line : lines) first->push(NumberedLine{line.number, line.text});
  first->finish();
  if (failure.error) std::rethrow_exception(failure.error);
  return std::move(sink.lines);
}

}  // namespace

std::vector<std::string> _split_pipeline(std::string_view q) {
  std::vector<std::string> stages;
  std::string current;
  bool in_regex = false, escaped = false;
  auto store = [&] {
    std::string t = trim(current);
    if (!t.empty()) stages.push_back(std::move(t));
    current.clear();
  };
  for (char c : q) {
    if (escaped) {
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (c == '/') {
      in_regex = !in_regex;
    } else if (c == '|' && !in_regex) {
      store();
      continue;
    }
    current += c;
  }
  store();
  return stages;
}

std::string _parse_regex(std::string_view literal) {
  std::string pattern;
  bool escaped = false;
  for (std::size_t i = 1; i < literal.size(); ++i) {
    char c = literal[i];
    if (escaped) {
      // Only \/ and \\ belong to the literal; other escapes are the pattern's.
      if (c != '/' && c != '\\') pattern += '\\';
      pattern += c;
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (c == '/') {
      if (!trim(literal.substr(i + 1)).empty()) {
        throw ValueError("unexpected trailing text after /regex/");
      }
      return pattern;
    } else {
      pattern += c;
    }
  }
  throw ValueError("unterminated /regex/");
}

FileQueryStage _parse_stage(std::string_view stage_text) {
  std::string s = trim(stage_text);
  FileQueryStage stage;
  auto words = _split_words(s);
  if (starts_with(s, "head ") || starts_with(s, "tail ")) {
    bool head = s[0] == 'h';
    if (words.size() != 2) {
      throw ValueError(head ? "head requires: head N" : "tail requires: tail N");
    }
    stage.op = head ? StageOp::Head : StageOp::Tail;
    stage.n = _read_int(words[1]);
    if (stage.n < 1) throw ValueError(head ? "head N requires N >= 1" : "tail N requires N >= 1");
    return stage;
  }
  if (starts_with(s, "range ")) {
    if (words.size() != 3) throw ValueError("range requires: range A B");
    stage.op = StageOp::Range;
    stage.a = _read_int(words[1]);
    stage.b = _read_int(words[2]);
    return stage;
  }
  if (starts_with(s, "limit ")) {
    if (words.size() != 2) throw ValueError("limit requires: limit BYTES");
    stage.op = StageOp::Limit;
    stage.bytes = _read_int(words[1]);
    if (stage.bytes < 1) throw ValueError("limit BYTES requires BYTES >= 1");
    return stage;
  }
  if (starts_with(s, "grep")) {
    std::size_t slash = s.find('/');
    if (slash == std::string::npos) throw ValueError("grep requires /regex/");
    stage.op = StageOp::Grep;
    std::vector<std::string> options =
        split_shell_words(trim(std::string_view(s).substr(0, slash)));
    // The first word is the stage word itself, whatever follows "grep" in it.
    for (std::size_t i = 1; i < options.size(); ++i) {
      if (options[i] == "-i") {
        stage.ignore_case = true;
      } else if (options[i] == "-C") {
        if (i + 1 == options.size()) throw ValueError("grep -C requires N");
        stage.context = _read_int(options[++i]);
        if (stage.context < 0) throw ValueError("grep -C N requires N >= 0");
      } else {
        throw ValueError("unknown grep option: " + options[i]);
      }
    }
    stage.regex = _parse_regex(std::string_view(s).substr(slash));
    return stage;
  }
  throw ValueError("unknown stage: " + s);
}

LineList _apply_head(const LineList& lines, std::int64_t n) {
  FileQueryStage stage;
  stage.op = StageOp::Head;
  stage.n = n;
  return _run_list(lines, stage);
}

LineList _apply_tail(const LineList& lines, std::int64_t n) {
  FileQueryStage stage;
  stage.op = StageOp::Tail;
  stage.n = n;
  return _run_list(lines, stage);
}

LineList _apply_range(const LineList& lines, std::int64_t a, std::int64_t b) {
  FileQueryStage stage;
  stage.op = StageOp::Range;
  stage.a = a;
  stage.b = b;
  return _run_list(lines, stage);
}

LineList _apply_grep(const LineList& lines, const std::string& regex, bool ignore_case,
                     std::int64_t context) {
  FileQueryStage stage;
  stage.op = StageOp::Grep;
  stage.regex = regex;
  stage.ignore_case = ignore_case;
  stage.context = context;
  return _run_list(lines, stage);
}

Json run_file_query(LineSource& lines, std::string_view q, bool with_line_numbers,
                    std::chrono::milliseconds regex_budget) {
  std::int64_t cap = DEFAULT_MAX_BYTES;
  std::vector<std::string> texts = _split_pipeline(q);
  if (texts.empty()) return _refusal("invalid_args", "q is empty");

  std::vector<FileQueryStage> stages;
  try {
    for (const std::string& text : texts) {
      FileQueryStage stage = _parse_stage(text);
      if (stage.op == StageOp::Limit) {
        cap = std::min(cap, stage.bytes);
      } else {
        stages.push_back(std::move(stage));
      }
    }
  } catch (const ValueError& e) {
    return _refusal("invalid_q", e.what());
  }

  // Built back to front, each stage feeding the next; the sink comes last.
  // A line travels down the stages by nested calls, so a query of very many
  // stages is cut into segments: the lines leaving one segment are collected
  // and fed to the next once its input has ended, which keeps the stack
  // shallow and gives the same lines.
  const std::size_t count = stages.size();
  const std::size_t segments = count == 0 ? 1 : (count - 1) / STAGES_PER_SEGMENT + 1;
  _Failure failure;
  RegexBudget budget(regex_budget);
  _OutputSink sink(count, failure, with_line_numbers, cap);
  std::vector<std::unique_ptr<_ListSink>> joints(segments);  // joints[k] feeds segment k >= 1
  for (std::size_t k = 1; k < segments; ++k) {
    joints[k] = std::make_unique<_ListSink>(k * STAGES_PER_SEGMENT, failure);
  }
  std::vector<std::unique_ptr<_Stage>> pipeline(count);
  _Stage* first = &sink;
  for (std::size_t i = count; i-- > 0;) {
    pipeline[i] = _make_stage(stages[i], i, first, failure, budget);
    bool segment_start = i % STAGES_PER_SEGMENT == 0 && i > 0;
    first = segment_start ? joints[i / STAGES_PER_SEGMENT].get() : pipeline[i].get();
  }

  NumberedLine line;
  for (std::size_t pulled = 0; pulled < MAX_LINES && lines.next(line); ++pulled) first->push(line);
  first->finish();
  for (std::size_t k = 1; k < segments; ++k) {
    LineList held = std::move(joints[k]->lines);
    _Stage& head = *pipeline[k * STAGES_PER_SEGMENT];
    for (const HeldLine& h : held) head.push(NumberedLine{h.number, h.text});
    head.finish();
  }

  if (failure.error) {
    try {
      std::rethrow_exception(failure.error);
    } catch (const ValueError& e) {
      return _refusal("invalid_q", e.what());
    }
  }
  Json r = Json::object();
  r["tool"] = "FileQuery";
  r["exit_code"] = 0;
  r["max_bytes"] = cap;
  r["truncated"] = sink.truncated();
  r["stdout"] = sink.text();
  r["another_round_trip"] = true;
  return r;
}

}  // namespace tessary::ops
