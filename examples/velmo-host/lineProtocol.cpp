/*
 * Turns a command line into a Command, and values and error codes back into text. parseCommand
 * cuts the line into tokens, tells from the first whether it is a call, a get or a set, and
 * converts the remaining ones to Variants; the first step that fails sets *error and ends the
 * parse. The writing functions use the same notation, so a string written by quoted reads back as
 * the same string. Nothing is kept between calls.
 */
#include "examples/velmo-host/lineProtocol.h"

#include <cctype>
#include <charconv>
#include <cstdint>

namespace velmo::examples {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Splits into tokens; a quoted one keeps a mark so that "true" stays a string.
struct Token {
  // Without the surrounding quotes and with escapes already decoded.
  std::string text;
  bool quoted = false;
};

// Echo "a b" 5 gives three tokens: Echo, a b (quoted) and 5. After a failure *tokens still holds
// those read before it, so the caller must drop them.
bool tokenize(std::string_view line, std::vector<Token>* tokens, std::string* error) {
  std::size_t i = 0;
  while (true) {
    while (i < line.size() && isSpace(line[i])) ++i;
    if (i >= line.size()) return true;
    Token t;
    if (line[i] == '"') {
      t.quoted = true;
      bool closed = false;
      for (++i; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '"') {
          closed = true;
          ++i;
          break;
        }
        if (c == '\\') {
          // A backslash at the very end leaves closed unset, so it is reported as an unterminated
          // string.
          if (++i >= line.size()) break;
          switch (line[i]) {
            case '"': t.text += '"'; break;
            case '\\': t.text += '\\'; break;
            case 'n': t.text += '\n'; break;
            case 'r': t.text += '\r'; break;
            default: *error = std::string("Unknown escape \\") + line[i] + " in a string"; return false;
          }
        } else {
          t.text += c;
        }
      }
      if (!closed) return *error = "Unterminated string", false;
      // Without this check "a"b would pass as two arguments.
      if (i < line.size() && !isSpace(line[i])) return *error = "Missing blank after a string", false;
    } else {
      while (i < line.size() && !isSpace(line[i])) {
        if (line[i] == '"') return *error = "Quote inside a word", false;
        t.text += line[i++];
      }
    }
    tokens->push_back(std::move(t));
  }
}

// The quoted test comes first so that "true" and "5" stay strings.
std::optional<com::Variant> argument(const Token& t, std::string* error) {
  if (t.quoted) return com::Variant(std::string_view(t.text));
  if (t.text == "true") return com::Variant(true);
  if (t.text == "false") return com::Variant(false);
  int32_t n = 0;
  const char* begin = t.text.data();
  const char* end = begin + t.text.size();
  const auto [last, ec] = std::from_chars(begin, end, n);
  // The last == end test refuses a number with a tail: for 1.5 the conversion stops at the point,
  // for 0x10 at the x. 99999999999 exceeds int32_t and gets the range message instead.
  if (ec == std::errc() && last == end) return com::Variant(n);
  *error = ec == std::errc::result_out_of_range ? "Number out of range: " + t.text
                                                : "Not a number, true, false or a quoted string: " + t.text;
  return std::nullopt;
}

bool isName(const std::string& s) {
  // The casts matter: passing a negative char to the cctype functions is undefined behaviour.
  if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  return true;
}

}  // namespace

std::optional<Command> parseCommand(std::string_view line, std::string* error) {
  // Callers tell a blank or comment line from a malformed one by *error alone, so text from an
  // earlier line must not survive.
  error->clear();
  // A comment line, like a blank one, is no command.
  const std::size_t start = line.find_first_not_of(" \t\r");
  if (start != std::string_view::npos && line[start] == '#') return std::nullopt;
  std::vector<Token> tokens;
  if (!tokenize(line, &tokens, error)) return std::nullopt;
  if (tokens.empty()) return std::nullopt;
  Command command;
  std::size_t first = 1;
  // Unquoted get and set are reserved as first words, so a method of either name cannot be called
  // from a line.
  if (!tokens[0].quoted && (tokens[0].text == "get" || tokens[0].text == "set")) {
    command.kind = tokens[0].text == "get" ? Command::Kind::get : Command::Kind::set;
    if (tokens.size() < 2) return *error = "Missing property name", std::nullopt;
    command.name = tokens[1].text;
    first = 2;
    const std::size_t values = tokens.size() - first;
    if (command.kind == Command::Kind::get && values != 0)
      return *error = "get takes a property name only", std::nullopt;
    if (command.kind == Command::Kind::set && values != 1)
      return *error = "set takes a property name and one value", std::nullopt;
    if (tokens[1].quoted || !isName(command.name)) return *error = "Not a name: " + command.name, std::nullopt;
  } else {
    command.name = tokens[0].text;
    if (tokens[0].quoted || !isName(command.name)) return *error = "Not a name: " + command.name, std::nullopt;
  }
  for (std::size_t i = first; i < tokens.size(); ++i) {
    auto value = argument(tokens[i], error);
    if (!value) return std::nullopt;
    command.args.push_back(std::move(*value));
  }
  return command;
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out + '"';
}

std::string errorLine(com::HRESULT hr, std::string_view text) {
  return "ERROR " + com::hresultText(hr) + " " + quoted(text);
}

std::string formatValue(const com::VARIANT& value) {
  // VariantCopyInd follows a reference, so the switch needs no by-reference cases.
  com::Variant plain;
  if (com::FAILED(com::VariantCopyInd(&plain, &value))) return "?";
  switch (plain.vt) {
    // Written like an empty string: the output does not tell the two apart.
    case com::VT_EMPTY: return "\"\"";
    case com::VT_I2: return std::to_string(plain.iVal);
    case com::VT_I4: return std::to_string(plain.lVal);
    case com::VT_BOOL: return plain.boolVal ? "true" : "false";
    case com::VT_BSTR: return quoted(com::utf8FromBstr(plain.bstrVal));
    // The bare ? marks a type the notation cannot express; argument would refuse it as input.
    default: return "?";
  }
}

}  // namespace velmo::examples
