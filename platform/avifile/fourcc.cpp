/*
 * Converts four-character codes from and to text, and prints result codes in hexadecimal.
 */
#include "platform/avifile/fourcc.h"

#include <cstdio>

#include "platform/avifile/aviResults.h"

namespace velmo::avifile {

std::uint32_t stringToFourcc(const std::string& text) {
  char c[4] = {' ', ' ', ' ', ' '};
  for (std::size_t i = 0; i < 4 && i < text.size(); ++i) c[i] = text[i];
  return fourcc(c[0], c[1], c[2], c[3]);
}

std::string fourccToString(std::uint32_t code) {
  std::string s(4, ' ');
  for (int i = 0; i < 4; ++i) s[std::size_t(i)] = char(std::uint8_t(code >> (8 * i)));
  return s;
}

std::string hex8(HResult code) {
  // Room for eight digits and the terminating zero; AVIERR_FILEOPEN comes out as "8004406F".
  char text[9];
  std::snprintf(text, sizeof text, "%08X", std::uint32_t(code));
  return text;
}

}  // namespace velmo::avifile
