/*
 * Reads the wanted controls from the command line and runs one ScriptHost for each, passing input
 * lines on to the right one. parseControlList gives each choice a unique name; the controls are
 * then handed to add under a name, and execute finds them by it. With one control, lines pass
 * unchanged in both directions. From the second on, an input line must begin with a control's
 * name, and output lines carry the name as their second word.
 */
#include "examples/velmo-host/hostedControls.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "examples/velmo-host/lineProtocol.h"
#include "platform/com/inPlaceObject.h"

namespace velmo::examples {

namespace {

bool isKind(std::string_view word) { return word == "server" || word == "client"; }

// libZOLVelmoServerLib.so -> ZOLVelmoServerLib
std::string libraryStem(const std::string& path) {
  std::string name = std::filesystem::path(path).filename().string();
  // A file called just "lib" keeps its name, and so does one whose first dot is at the start.
  // Otherwise the name is cut at the first dot: "libfoo.so.1" gives "foo".
  if (name.starts_with("lib") && name.size() > 3) name.erase(0, 3);
  if (const auto dot = name.find('.'); dot != std::string::npos && dot > 0) name.erase(dot);
  return name;
}

std::string uniqueName(const std::vector<ControlChoice>& taken, const std::string& base) {
  auto used = [&](const std::string& name) {
    return std::any_of(taken.begin(), taken.end(), [&](const ControlChoice& s) { return s.name == name; });
  };
  if (!used(base)) return base;
  // Numbers start at 2: three controls of kind server are named server, server2 and server3.
  for (int n = 2;; ++n)
    if (!used(base + std::to_string(n))) return base + std::to_string(n);
}

std::optional<std::pair<int32_t, int32_t>> parseSize(const char* text) {
  int width = 0, height = 0;
  char end = 0;
  // The %c catches anything after the height. "320x240" fills two values and passes, "320x240a"
  // fills three and "320" only one, and both are refused.
  if (std::sscanf(text, "%dx%d%c", &width, &height, &end) != 2) return std::nullopt;
  if (width < 1 || height < 1 || width > com::kMaxControlSide || height > com::kMaxControlSide) return std::nullopt;
  return std::pair<int32_t, int32_t>{width, height};
}

// The rest still begins with the space after the word. A carriage return counts as space, so lines
// ending in CR LF work; a blank line gives an empty word.
std::string_view firstWord(std::string_view line, std::string_view* rest) {
  const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  std::size_t start = 0;
  while (start < line.size() && isSpace(line[start])) ++start;
  std::size_t end = start;
  while (end < line.size() && !isSpace(line[end])) ++end;
  *rest = line.substr(end);
  return line.substr(start, end - start);
}

}  // namespace

std::optional<std::vector<ControlChoice>> parseControlList(int argc, const char* const* argv, int first,
                                                           std::string* error) {
  std::vector<ControlChoice> choices;
  // Each round takes one control, either a kind or a library path with a slash, together with the
  // options behind it.
  for (int i = first; i < argc; ++i) {
    const std::string word = argv[i];
    ControlChoice choice;
    if (isKind(word)) {
      choice.kind = word;
    } else if (word.find('/') != std::string::npos) {
      choice.library = word;
    } else {
      *error = word.starts_with("-") || word == "help" ? word + " follows a kind of control"
                                                       : "not a kind of control: " + word;
      return std::nullopt;
    }
    // The control's options.
    for (; i + 1 < argc; ++i) {
      // Looks one word ahead and moves on only after accepting it, so a word that is no option is
      // left for the outer loop as the next control. An option with a value moves i twice.
      const std::string_view option = argv[i + 1];
      if (option == "help") {
        choice.help = true;
      } else if (option == "--library" || option == "--size") {
        if (i + 2 >= argc) {
          *error = std::string(option) + " needs a value";
          return std::nullopt;
        }
        const char* value = argv[i + 2];
        if (option == "--library") {
          if (choice.kind.empty()) {
            *error = "--library follows a kind of control";
            return std::nullopt;
          }
          choice.library = value;
        } else if (!(choice.size = parseSize(value))) {
          *error = std::string("--size takes WIDTHxHEIGHT, 1 to ") + std::to_string(com::kMaxControlSide) +
                   " pixels each: " + value;
          return std::nullopt;
        }
        ++i;
      } else {
        break;
      }
    }
    // The name is chosen before the push, so a choice is compared with the earlier ones only.
    choice.name = uniqueName(choices, choice.kind.empty() ? libraryStem(choice.library) : choice.kind);
    choices.push_back(std::move(choice));
  }
  if (choices.empty()) {
    *error = "no control named";
    return std::nullopt;
  }
  return choices;
}

std::string namedLine(std::string_view name, std::string_view line) {
  // "EVENT x" becomes "EVENT server x". Without a space the whole line is the first word, so "OK"
  // becomes "OK server".
  const auto space = line.find(' ');
  std::string out(line.substr(0, space));
  out += ' ';
  out += name;
  if (space != std::string_view::npos) out += line.substr(space);
  return out;
}

HostedControls::HostedControls(ScriptHost::Writer write) : write_(std::move(write)) {}

HostedControls::~HostedControls() { releaseAll(); }

void HostedControls::add(const std::string& name, com::ComPtr<com::IDispatch> control) {
  // named_ is read at each write, so the first control's lines carry its name as soon as a second
  // one is added. The writer holds this, so the object must stay at its address while controls are
  // hosted.
  auto writer = [this, name](const std::string& line) { write_(named_ ? namedLine(name, line) : line); };
  hosted_.push_back({name, std::make_unique<ScriptHost>(std::move(control), std::move(writer))});
  // Set before the events are connected, so that a line written during connecting already has the
  // right form.
  named_ = hosted_.size() > 1;
  hosted_.back().host->connectEvents();
}

void HostedControls::execute(std::string_view line) {
  if (hosted_.empty()) return;
  if (!named_) {
    hosted_.front().host->execute(line);
    return;
  }
  std::string_view rest;
  const std::string_view name = firstWord(line, &rest);
  if (name.empty() || name.front() == '#') return;  // blank lines and comments, as with one control
  for (Hosted& h : hosted_)
    if (h.name == name) {
      h.host->execute(rest);
      return;
    }
  write_(errorLine(com::E_INVALIDARG, "No control named " + std::string(name)));
}

void HostedControls::releaseAll() {
  // Controls go in the reverse order of their adding. Each is released while its host is still in
  // the list, and named_ stays as it was, so lines written on the way out keep their names.
  while (!hosted_.empty()) {
    hosted_.back().host->releaseControl();
    hosted_.pop_back();
  }
}

}  // namespace velmo::examples
