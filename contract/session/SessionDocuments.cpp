/*
 * Builds and parses the info documents as plain strings. Writing goes through appendElement, so
 * values are escaped in one place; reading hands the payload to XmlDocument and copies child texts
 * out. Numbers stay text in the structs and are converted separately, by ParseVideoFormat or
 * DecimalOrZero, which treat bad input differently: the first gives nullopt, the second 0.
 */
#include "contract/session/SessionDocuments.h"

#include <charconv>

#include "platform/xml/xmlDocument.h"

namespace velmo::session {

namespace {

// The value is escaped but the name goes in as it is, so pass fixed element names, not received
// text.
void appendElement(std::string& doc, std::string_view name, std::string_view value) {
  doc += '<';
  doc += name;
  doc += '>';
  doc += xml::latin1Content(value);
  doc += "</";
  doc += name;
  doc += '>';
}

std::optional<int32_t> unsignedDecimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first non-digit and accepts a minus, so "24a" is caught by the end
  // check and "-0" by the front check.
  if (ec != std::errc() || end != text.data() + text.size() || text.front() == '-') return std::nullopt;
  return value;
}

}  // namespace

std::string WriteFormatInfo(int32_t width, int32_t height) {
  // One bad side zeroes both: -5 by 240 is written "0x0", not "0x240".
  if (width <= 0 || height <= 0) width = height = 0;
  std::string doc(kInfoXmlHeader);
  doc += "<info>";
  appendElement(doc, "videoformat", std::to_string(width) + "x" + std::to_string(height));
  appendElement(doc, "audiocodec", kFormatInfoAudioCodec);
  doc += "</info>";
  return doc;
}

std::optional<FormatInfo> ReadFormatInfo(std::string_view payload) {
  const auto doc = xml::XmlDocument::read(payload);
  if (!doc) return std::nullopt;
  return FormatInfo{doc->childText("videoformat"), doc->childText("audiocodec")};
}

std::optional<VideoSize> ParseVideoFormat(std::string_view text) {
  const auto x = text.find('x');
  if (x == std::string_view::npos) return std::nullopt;
  const auto width = unsignedDecimal(text.substr(0, x));
  const auto height = unsignedDecimal(text.substr(x + 1));
  if (!width || !height) return std::nullopt;
  return VideoSize{*width, *height};
}

std::string WriteAuthInfo(const AuthInfo& info) {
  std::string doc(kInfoXmlHeader);
  doc += "<info>";
  appendElement(doc, "auth", info.auth);
  appendElement(doc, "cb", info.cb);
  appendElement(doc, "cbport", info.cbport);
  appendElement(doc, "cbaport", info.cbaport);
  doc += "</info>";
  return doc;
}

std::optional<AuthInfo> ReadAuthInfo(std::string_view payload, bool* refused) {
  if (refused != nullptr) *refused = false;
  if (payload.find(kInfoXmlHeader) == std::string_view::npos) return std::nullopt;
  xml::ReadError error;
  const auto doc = xml::XmlDocument::read(payload, error);
  // Set before the early return, so the caller learns of a refusal although the result is empty.
  if (refused != nullptr) *refused = error.refused;
  if (!doc) return std::nullopt;
  return AuthInfo{doc->childText("auth"), doc->childText("cb"), doc->childText("cbport"), doc->childText("cbaport")};
}

int32_t DecimalOrZero(std::string_view text) {
  int32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check turns "50a" into 0 instead of 50. A minus is accepted here, so "-1" gives -1.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

}  // namespace velmo::session
