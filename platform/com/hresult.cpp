/*
 * Writes an HRESULT as 0x and eight upper-case digits, e.g. 0x80004005.
 */
#include "platform/com/hresult.h"

#include <cstdio>

namespace velmo::com {

std::string hresultText(HRESULT hr) {
  char text[11];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<uint32_t>(hr));
  return text;
}

}  // namespace velmo::com
