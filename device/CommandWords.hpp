#pragma once
// Reading the words of a command strictly: every option must be known to the command, numbers
// must be whole words within their range, and each mistake is a `UsageError` that names the word
// at fault. Also the word splitting of `ambrix session` lines, with shell-like quoting.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ambrix::device {

// A command line the program cannot read. `command` names the command whose usage applies
// ("display create"), or is empty when the command itself is unknown.
class UsageError : public std::runtime_error {
 public:
  explicit UsageError(const std::string& message, std::string command = {})
      : std::runtime_error(message), command_(std::move(command)) {}
  const std::string& command() const { return command_; }

 private:
  std::string command_;
};

struct OptionSpec {
  std::string_view name;  // "--out"
  bool takesValue = false;
};

// The words of one command sorted into positional words and options. Options are written
// "--name", "--name VALUE" or "--name=VALUE"; after "--" every word is positional.
struct CommandWords {
  std::vector<std::string> positionals;
  std::map<std::string, std::string, std::less<>> options;  // a flag maps to ""

  bool has(std::string_view name) const { return options.find(name) != options.end(); }
  std::optional<std::string> value(std::string_view name) const;
};

// Throws UsageError for an option `options` does not list, an option given twice, or a missing
// option value. A word starting with a single "-" is positional (a negative number is then
// refused by the number readers).
CommandWords readCommandWords(std::span<const std::string> words,
                              std::span<const OptionSpec> options, const std::string& command);

// The number readers take the whole word or nothing (no signs, spaces or trailing characters);
// `what` names the value in the error ("display ID").
std::uint32_t readUInt32(std::string_view word, std::string_view what, const std::string& command);
// A process ID: 1 to 2147483647.
std::int32_t readPid(std::string_view word, const std::string& command);
// A whole number from 0 to 2^63 - 1.
std::int64_t readCount(std::string_view word, std::string_view what, const std::string& command);
// A finite number greater than 0 and at most `maximum` ("1194", "2.5", "1e3").
double readPositive(std::string_view word, std::string_view what, double maximum,
                    const std::string& command);

// Text sent to the helper: the word itself, which must be UTF-8 (the link carries nothing else).
std::string readText(std::string_view word, std::string_view what, const std::string& command);

// Splits a line into words at spaces and tabs. 'single quotes' keep everything literally,
// "double quotes" keep everything but \" and \\, and a backslash outside quotes keeps the next
// character. Throws UsageError for an unterminated quote or a trailing backslash.
std::vector<std::string> splitLine(std::string_view line);

// `word` in typographic quotes for messages: “word”.
std::string inQuotes(std::string_view word);

}  // namespace ambrix::device
