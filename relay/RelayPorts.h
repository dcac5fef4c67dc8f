#pragma once
// The relay's two ports as its forms show them at first: the speaker's and the listeners'.

namespace velmo::relay {

inline constexpr const char* kDefaultSpeakPort = "17860";
inline constexpr const char* kDefaultListenPort = "17861";

}  // namespace velmo::relay
