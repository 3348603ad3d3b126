/*
 * Turns raw words into checked values in two stages. `readCommandWords` sorts a command's words
 * into positional ones and options, and the readers then convert single words to numbers or text.
 * `splitLine` comes before both when the words arrive as one line of text. Every stage reports a
 * mistake by throwing UsageError, so a value that is returned has passed its checks.
 */
#include "device/CommandWords.hpp"

#include "link/records/JsonForm.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <system_error>

namespace ambrix::device {
namespace {

// Succeeds only when the digits fill the whole word and fit `Int`: "12a" stops early, and
// "4294967296" overflows a 32-bit unsigned value. Both give none.
template <class Int>
std::optional<Int> wholeNumber(std::string_view word) {
  // from_chars would accept a leading minus for signed types; asking for a digit first rules that
  // out and covers the empty word too.
  if (word.empty() || word.front() < '0' || word.front() > '9') return std::nullopt;
  Int value{};
  auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (error != std::errc() || end != word.data() + word.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string inQuotes(std::string_view word) { return "“" + std::string(word) + "”"; }

std::optional<std::string> CommandWords::value(std::string_view name) const {
  auto found = options.find(name);
  if (found == options.end()) return std::nullopt;
  return found->second;
}

CommandWords readCommandWords(std::span<const std::string> words,
                              std::span<const OptionSpec> options, const std::string& command) {
  CommandWords result;
  bool onlyPositionals = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    // Words such as "-5" or a lone "-" count as positional; "--" itself passes on to the test
    // below.
    if (onlyPositionals || word.size() < 2 || word.compare(0, 2, "--") != 0) {
      result.positionals.push_back(word);
      continue;
    }
    if (word == "--") {
      onlyPositionals = true;
      continue;
    }
    std::string name = word;
    std::optional<std::string> inlineValue;
    // Only the first "=" separates, so "--out=a=b" gives the value "a=b". "--out=" gives an empty
    // value, which still counts as given.
    if (auto equals = word.find('='); equals != std::string::npos) {
      name = word.substr(0, equals);
      inlineValue = word.substr(equals + 1);
    }
    const OptionSpec* found = nullptr;
    for (const OptionSpec& option : options)
      if (option.name == name) found = &option;
    if (!found) {
      throw UsageError(command.empty() ? "unknown option " + inQuotes(name)
                                       : inQuotes(command) + " has no option " + inQuotes(name),
                       command);
    }
    if (result.has(name)) throw UsageError(inQuotes(name) + " is given twice", command);
    if (!found->takesValue) {
      // Even "--fit=" is refused, since an empty inline value is still a value.
      if (inlineValue) throw UsageError(inQuotes(name) + " takes no value", command);
      result.options.emplace(name, "");
    } else if (inlineValue) {
      result.options.emplace(name, *inlineValue);
    } else if (i + 1 < words.size()) {
      // The next word is taken whatever it looks like: in "--out --fit" the value of --out is
      // "--fit". Advancing `i` keeps that word from being read again.
      result.options.emplace(name, words[++i]);
    } else {
      throw UsageError(inQuotes(name) + " needs a value", command);
    }
  }
  return result;
}

std::uint32_t readUInt32(std::string_view word, std::string_view what,
                         const std::string& command) {
  if (auto value = wholeNumber<std::uint32_t>(word)) return *value;
  throw UsageError("the " + std::string(what) + " must be a whole number from 0 to 4294967295, not " +
                       inQuotes(word),
                   command);
}

std::int32_t readPid(std::string_view word, const std::string& command) {
  // `wholeNumber` accepts 0, which is no process ID here, so it is excluded separately.
  if (auto value = wholeNumber<std::int32_t>(word); value && *value > 0) return *value;
  throw UsageError("the process ID must be a whole number from 1 to 2147483647, not " + inQuotes(word),
                   command);
}

std::int64_t readCount(std::string_view word, std::string_view what, const std::string& command) {
  if (auto value = wholeNumber<std::int64_t>(word)) return *value;
  throw UsageError("the " + std::string(what) + " must be a whole number from 0 upwards, not " +
                       inQuotes(word),
                   command);
}

double readPositive(std::string_view word, std::string_view what, double maximum,
                    const std::string& command) {
  double value = 0;
  bool read = false;
  // from_chars also reads "-1", "inf" and "nan"; the test of the first character keeps them out
  // but lets ".5" through.
  if (!word.empty() && ((word.front() >= '0' && word.front() <= '9') || word.front() == '.')) {
    auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value,
                                        std::chars_format::general);
    read = error == std::errc() && end == word.data() + word.size();
  }
  // Zero fails here. "1e999" already failed above, because from_chars reports it as out of range.
  if (read && std::isfinite(value) && value > 0 && value <= maximum) return value;
  char limit[32];
  // %g prints a limit of 100000 as "100000", without trailing decimals.
  std::snprintf(limit, sizeof limit, "%g", maximum);
  throw UsageError("the " + std::string(what) + " must be a number greater than 0 and at most " +
                       limit + ", not " + inQuotes(word),
                   command);
}

std::string readText(std::string_view word, std::string_view what, const std::string& command) {
  // The word is not quoted back: it is not text a terminal or a JSON line could show.
  if (!JsonForm::isUtf8(word)) throw UsageError("the " + std::string(what) + " must be UTF-8 text", command);
  return std::string(word);
}

// Walks the line once, gathering characters in `word` until white space ends it. Quoted and plain
// pieces that touch join into one word: 0:"New Window" becomes the single word 0:New Window.
std::vector<std::string> splitLine(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  // Kept apart from whether `word` is empty, so that '' or "" yields an empty word instead of
  // nothing.
  bool inWord = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      if (inWord) words.push_back(std::move(word));
      // A moved-from string has no specified content, so it is cleared before the next word
      // starts.
      word.clear();
      inWord = false;
      continue;
    }
    inWord = true;
    if (c == '\'') {
      auto close = line.find('\'', i + 1);
      if (close == std::string_view::npos) throw UsageError("a ' quote is not closed");
      word.append(line.substr(i + 1, close - i - 1));
      // Leaves `i` on the closing quote; the loop's own step then moves past it.
      i = close;
    } else if (c == '"') {
      bool closed = false;
      for (++i; i < line.size(); ++i) {
        if (line[i] == '"') {
          closed = true;
          break;
        }
        // Only these two pairs lose their backslash. In "a\n" both the backslash and the n are
        // kept.
        if (line[i] == '\\' && i + 1 < line.size() && (line[i + 1] == '"' || line[i + 1] == '\\'))
          ++i;
        word.push_back(line[i]);
      }
      if (!closed) throw UsageError("a \" quote is not closed");
    } else if (c == '\\') {
      if (i + 1 == line.size()) throw UsageError("a line cannot end with a backslash");
      word.push_back(line[++i]);
    } else {
      word.push_back(c);
    }
  }
  // The last word has no white space after it to end it.
  if (inWord) words.push_back(std::move(word));
  return words;
}

}  // namespace ambrix::device
