/*
 * Splits command text into words with a four-state scanner, and quotes words back for display. The
 * state says whether the scanner is between words, inside an unquoted word, or inside single or
 * double quotes. Quotes only switch state, so quoted and unquoted pieces that touch form one word.
 * shell_quote leaves a word bare only when all its bytes are in a fixed set, and shell_join quotes
 * each word, so splitting the joined text gives back the list.
 */
#include "common/shell_words.h"

#include "common/errors.h"

namespace tessary {

std::vector<std::string> split_shell_words(std::string_view text) {
  enum class State { Between, Word, Single, Double };
  std::vector<std::string> words;
  std::string word;
  State state = State::Between;
  auto is_blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    switch (state) {
      case State::Between:
      case State::Word:
        if (is_blank(c)) {
          // Only a word in progress is pushed, so runs of blanks make no empty words; an empty
          // word can only come from quotes, which set the state to Word.
          if (state == State::Word) {
            words.push_back(std::move(word));
            word.clear();
          }
          state = State::Between;
        } else if (c == '\'') {
          state = State::Single;
        } else if (c == '"') {
          state = State::Double;
        } else if (c == '\\') {
          if (i + 1 >= text.size()) throw ValueError("No escaped character");
          // ++i consumes the escaped character so the loop skips it, even when it is a blank or a
          // quote.
          word += text[++i];
          state = State::Word;
        } else {
          word += c;
          state = State::Word;
        }
        break;
      case State::Single:
        // The closing quote leads to Word, not Between, so text right after it continues the same
        // word, and '' alone still yields an empty word.
        if (c == '\'')
          state = State::Word;
        else
          word += c;
        break;
      case State::Double:
        if (c == '"') {
          state = State::Word;
        } else if (c == '\\') {
          if (i + 1 >= text.size()) throw ValueError("No escaped character");
          char next = text[i + 1];
          // Only '"' and '\' drop the backslash; for \n the backslash is kept and the n is read as
          // ordinary text on the next pass.
          if (next == '"' || next == '\\') {
            word += next;
            ++i;
          } else {
            word += c;
          }
        } else {
          word += c;
        }
        break;
    }
  }
  if (state == State::Single || state == State::Double) throw ValueError("No closing quotation");
  if (state == State::Word) words.push_back(std::move(word));
  return words;
}

std::string shell_quote(std::string_view word) {
  if (word.empty()) return "''";
  bool safe = true;
  for (char c : word) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
    if (!ok) {
      safe = false;
      break;
    }
  }
  if (safe) return std::string(word);
  std::string out = "'";
  for (char c : word) {
    if (c == '\'')
      out += "'\"'\"'";
    else
      out += c;
  }
  out += '\'';
  return out;
}

std::string shell_join(const std::vector<std::string>& words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) out += ' ';
    out += shell_quote(words[i]);
  }
  return out;
}

}  // namespace tessary
