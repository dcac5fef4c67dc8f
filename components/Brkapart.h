#pragma once
// TBrkApart: cuts a text into fields at every occurrence of a separator.

#include <string>
#include <vector>

namespace velmo::components {

class TBrkApart {
public:
  std::string BaseString;
  std::string BreakString;
  bool AllowEmptyString = false;

  const std::vector<std::string>& StringList() const { return list_; }
  // The given list stays the caller's; its strings are copied.
  void SetStringList(const std::vector<std::string>& list) { list_ = list; }

  // Replaces StringList with the fields of BaseString cut at BreakString.
  void BreakApart();

private:
  std::vector<std::string> list_;
};

}  // namespace velmo::components
