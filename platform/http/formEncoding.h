#pragma once
// Bodies of application/x-www-form-urlencoded requests: every value encoded, so that "&", "="
// or "+" inside a value stays in its field.

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace velmo::http {

// Letters, digits and "-._*" stay; a blank becomes "+"; every other byte is %XX (upper case).
std::string formEncode(std::string_view text);

// name=value pairs in the given order, joined by "&"; names and values encoded.
std::string formBody(std::initializer_list<std::pair<std::string_view, std::string_view>> fields);

}  // namespace velmo::http
