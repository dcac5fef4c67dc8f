#pragma once
// Result codes of the AVI file layer, numbered as the platform numbers them (MAKE_AVIERR).

#include <cstdint>
#include <string>

namespace velmo::avifile {

using HResult = std::int32_t;

constexpr HResult makeAviErr(int n) { return HResult(0x80044000u + std::uint32_t(n)); }

constexpr HResult AVIERR_OK = 0;
constexpr HResult AVIERR_UNSUPPORTED = makeAviErr(101);
constexpr HResult AVIERR_BADFORMAT = makeAviErr(102);
constexpr HResult AVIERR_MEMORY = makeAviErr(103);
constexpr HResult AVIERR_INTERNAL = makeAviErr(104);
constexpr HResult AVIERR_BADFLAGS = makeAviErr(105);
constexpr HResult AVIERR_BADPARAM = makeAviErr(106);
constexpr HResult AVIERR_BADSIZE = makeAviErr(107);
constexpr HResult AVIERR_BADHANDLE = makeAviErr(108);
constexpr HResult AVIERR_FILEREAD = makeAviErr(109);
constexpr HResult AVIERR_FILEWRITE = makeAviErr(110);
constexpr HResult AVIERR_FILEOPEN = makeAviErr(111);
constexpr HResult AVIERR_COMPRESSOR = makeAviErr(112);
constexpr HResult AVIERR_NOCOMPRESSOR = makeAviErr(113);
constexpr HResult AVIERR_READONLY = makeAviErr(114);
constexpr HResult AVIERR_NODATA = makeAviErr(115);
constexpr HResult AVIERR_BUFFERTOOSMALL = makeAviErr(116);
constexpr HResult AVIERR_CANTCOMPRESS = makeAviErr(117);
constexpr HResult AVIERR_USERABORT = makeAviErr(198);
constexpr HResult AVIERR_ERROR = makeAviErr(199);

// The code as 8 upper-case hexadecimal digits, as the error texts show it.
std::string hex8(HResult code);

}  // namespace velmo::avifile
