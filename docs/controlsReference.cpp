// Writes docs/controls.md, the reference of both controls, from their dispatch tables: every
// method, property and event with its dispid, its arguments and the help string beside its
// table entry.
//   controls_reference FILE          writes the reference to FILE
//   controls_reference --check FILE  exits 1 when FILE is not what would be written
// A member without a help string is refused, so that the reference never lacks a meaning.

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "client_control/ZOLVelmoClientLib_TLB.h"
#include "platform/com/dispatchTable.h"
#include "platform/com/guid.h"
#include "platform/com/memberText.h"
#include "server_control/ZOLVelmoServerLib_TLB.h"

namespace {

using namespace velmo::com;

// Holds a reference to the class description, which must outlive it. The three texts are printed
// as they stand and are not looked up anywhere.
struct Control {
  const CoClassDesc& coclass;
  const char* library;
  const char* progId;
  const char* role;  // velmo-host's name for it
};

// The pointers lead into the table's own entries, so the result is usable only as long as the
// table exists.
std::vector<const MemberDesc*> membersOf(const InterfaceTable& table) {
  std::vector<const MemberDesc*> members;
  for (const MemberDesc& m : table.members()) members.push_back(&m);
  return members;
}

// Negative ids are written as a sign and a magnitude: -5 becomes "-0x5", where %X alone would
// print FFFFFFFB. The longest result, such as "-0x7FFFFFFF", fits the 16 characters with its
// terminator.
std::string dispidText(DISPID dispid) {
  char text[16];
  if (dispid < 0) {
    std::snprintf(text, sizeof text, "-0x%X", static_cast<unsigned>(-dispid));
  } else {
    std::snprintf(text, sizeof text, "0x%X", static_cast<unsigned>(dispid));
  }
  return text;
}

// A table cell: no line break, and no bar that would end the cell.
std::string cell(const std::string& text) {
  // A line break would end the table row. So "a|b", a line break and "c" come out as "a\|b c".
  std::string out;
  for (char c : text) {
    if (c == '|') {
      out += "\\|";
    } else {
      out += c == '\n' ? ' ' : c;
    }
  }
  return out;
}

// Writes the table of one kind of member and returns false when any of them lacks a help string.
// It goes on after such a member, so a single run names all the gaps. The heading and table head
// are written even when no member is of this kind.
bool section(std::ostream& out, const char* heading, const std::vector<MemberText>& members, MemberText::Kind kind,
             const std::string& owner) {
  bool complete = true;
  out << "\n### " << heading << "\n\n| dispid | member | meaning |\n|---|---|---|\n";
  for (const MemberText& m : members) {
    if (m.kind != kind) continue;
    if (m.help.empty()) {
      std::fprintf(stderr, "controls_reference: %s.%s has no help string\n", owner.c_str(), m.name.c_str());
      complete = false;
    }
    // A property's signature is set off by a space, while that of a method or event follows the
    // name directly, as in name(a I4).
    const std::string shown = m.name + (kind == MemberText::Kind::property ? " " : "") + m.signature;
    out << "| " << dispidText(m.dispid) << " | `" << cell(shown) << "` | " << cell(m.help) << " |\n";
  }
  return complete;
}

// Writes one control's chapter. Both the default interface and the default source are dereferenced
// unchecked, so the class description must have both.
bool writeControl(std::ostream& out, const Control& c) {
  const InterfaceTable& methods = *c.coclass.defaultInterface;
  const InterfaceTable& events = *c.coclass.defaultSource;
  out << "\n## " << c.coclass.name << "\n\n"
      << "Library `" << c.library << "`, ProgID `" << c.progId << "`, class " << guidText(c.coclass.clsid)
      << ". Interface `" << methods.name() << "` " << guidText(methods.iid()) << ", events `" << events.name() << "` "
      << guidText(events.iid()) << ". `velmo-host " << c.role << " help` prints the same list.\n";
  // One list serves both the methods and the properties, since section picks its kind from it.
  // Events come from the source table and are described separately.
  const auto members = describeMembers(membersOf(methods), false);
  bool complete = section(out, "Methods", members, MemberText::Kind::method, methods.name());
  // section stands left of && so that it runs even when complete is already false. The other way
  // round, the first gap would drop the later sections and their messages.
  complete = section(out, "Properties", members, MemberText::Kind::property, methods.name()) && complete;
  complete = section(out, "Events", describeMembers(membersOf(events), true), MemberText::Kind::event,
                     events.name()) &&
             complete;
  return complete;
}

bool reference(std::string& text) {
  std::ostringstream out;
  out << "# The controls\n\n"
         "<!-- Written by docs/controlsReference.cpp from the controls' dispatch tables; rerun it with\n"
         "     `cmake --build --preset dev --target controls-doc` after a table changes. -->\n\n"
         "A host calls the members by name through IDispatch (or through the vtable), on the control's\n"
         "loop thread, the one that created it (docs/hosting.md). A signature reads\n"
         "`name(a I4, out b BSTR) -> c BOOL`: `out` and `inout` arguments are written by the call, and the\n"
         "value after `->` is the call's return value for a scripting host. Types: BSTR is text (UTF-8 on\n"
         "the wire and in files), I4 a 32-bit integer, I2 a 16-bit integer, BOOL the 16-bit Boolean (true\n"
         "is -1; any non-zero value counts as true).\n\n"
         "## Errors a host sees\n\n"
         "A call answers 0 (S_OK) or one of these codes, with a text as its error information\n"
         "(velmo-host prints `ERROR code \"text\"`):\n\n"
         "| code | name | meaning |\n|---|---|---|\n";
  for (const CallFailure& f : callFailures())
    out << "| " << hresultText(f.code) << " | " << f.name << " | " << cell(f.meaning) << " |\n";
  out << "\nEvents reach a connected sink only, on the control's loop thread, one synchronous call each.\n";
  const Control controls[] = {
      {velmo::server_control::ZOLVelmoServerCoClass(), "libZOLVelmoServerLib.so", "ZOLVelmoServerLib.ZOLVelmoServer",
       "server"},
      {velmo::client_control::ZOLVelmoClientCoClass(), "libZOLVelmoClientLib.so", "ZOLVelmoClientLib.ZOLVelmoClient",
       "client"},
  };
  bool complete = true;
  for (const Control& c : controls) complete = writeControl(out, c) && complete;
  text = out.str();
  return complete;
}

int usage() {
  std::fprintf(stderr, "usage: controls_reference [--check] FILE\n");
  return 2;
}

}  // namespace

// Exit codes: 0 when the file was written or is up to date, 1 when a help string is missing, the
// file differs or cannot be written, 2 for wrong arguments.
int main(int argc, char** argv) {
  const bool check = argc == 3 && std::strcmp(argv[1], "--check") == 0;
  if (argc != 2 && !check) return usage();
  const std::string file = argv[argc - 1];
  std::string text;
  // The whole text is built before FILE is opened, so a refused member leaves the existing file
  // untouched.
  if (!reference(text)) return 1;
  if (check) {
    // Binary mode compares byte for byte, line ends included. A file that cannot be opened reads
    // as empty, which differs from the text and so gives 1.
    std::ifstream in(file, std::ios::binary);
    const std::string present((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (present == text) return 0;
    std::fprintf(stderr,
                 "controls_reference: %s is out of date; write it again with\n"
                 "  cmake --build --preset dev --target controls-doc\n",
                 file.c_str());
    return 1;
  }
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  // close() writes out what is still buffered, and a full disk may show only then. The stream is
  // therefore tested after it; the destructor would report nothing.
  out.close();
  if (!out) {
    std::fprintf(stderr, "controls_reference: cannot write %s\n", file.c_str());
    return 1;
  }
  return 0;
}
