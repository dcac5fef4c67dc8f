#include "components/Brkapart.h"

namespace velmo::components {

void TBrkApart::BreakApart() {
  list_.clear();
  std::string_view rest = BaseString;
  for (;;) {
    // An empty separator never matches, so the whole text is one field.
    const size_t p = BreakString.empty() ? std::string_view::npos : rest.find(BreakString);
    const std::string_view field = p == std::string_view::npos ? rest : rest.substr(0, p);
    if (!field.empty() || AllowEmptyString) list_.emplace_back(field);
    if (p == std::string_view::npos) break;
    rest.remove_prefix(p + BreakString.size());
  }
}

}  // namespace velmo::components
