#pragma once
// The two XML payloads of the video session protocol: FormatInfo (the frame size, server to
// viewer) and AuthInfo (the authorisation request, viewer to server). Both declare ISO-8859-1
// and are written in it: values are the kit's UTF-8 text, written as Latin-1 bytes with &, <
// and > escaped and characters beyond Latin-1 as character references; readers decode through
// the declared encoding and give back UTF-8.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmo::session {

inline constexpr std::string_view kInfoXmlHeader = "<?xml version=\"1.0\" encoding=\"iso-8859-1\"?>";
inline constexpr std::string_view kFormatInfoAudioCodec = "g723";

struct VideoSize {
  int32_t width = 0;
  int32_t height = 0;
};

struct FormatInfo {
  std::string videoformat;  // "320x240"
  std::string audiocodec;   // a label only
};

// The FormatInfo document for a capture size; "0x0" unless both are above 0.
std::string WriteFormatInfo(int32_t width, int32_t height);

// The values of a FormatInfo document; empty when the payload is not readable XML.
std::optional<FormatInfo> ReadFormatInfo(std::string_view payload);

// "176x144" as two decimal numbers; empty unless the text is exactly two of them around "x".
std::optional<VideoSize> ParseVideoFormat(std::string_view text);

struct AuthInfo {
  std::string auth;     // the authentication text
  std::string cb;       // "Y" or "N"
  std::string cbport;   // callback video port text; empty unless cb is "Y"
  std::string cbaport;  // callback audio port text; empty unless cb is "Y"

  // Only "Y" exactly asks for a callback.
  bool callbackRequested() const { return cb == "Y"; }
};

std::string WriteAuthInfo(const AuthInfo& info);

// The values of an AuthInfo request; empty when the payload lacks the XML header or does not
// parse. A missing element reads as empty text. *refused (when given) tells a payload past the
// document bounds, which is not parsed at all, from one that does not parse.
std::optional<AuthInfo> ReadAuthInfo(std::string_view payload, bool* refused = nullptr);

// The decimal value of a port text; 0 when it is empty or not a 32-bit decimal number.
int32_t DecimalOrZero(std::string_view text);

}  // namespace velmo::session
