#pragma once
// The multimedia timer in place of the platform's: device capabilities, period requests and
// periodic or one-shot timer events. Every timer of the process is a timerfd served by one
// timer thread, on which the callbacks run. Once timeKillEvent returns, that timer's callback
// does not run again (unless timeKillEvent was called from the callback itself).
//
// Linux timers need no system-wide resolution: timeBeginPeriod and timeEndPeriod keep a counted
// book of the periods requested, which activePeriods() shows.

#include <cstdint>
#include <vector>

namespace velmo::mmtimer {

using MMRESULT = std::uint32_t;
inline constexpr MMRESULT TIMERR_NOERROR = 0;
inline constexpr MMRESULT MMSYSERR_INVALPARAM = 11;
inline constexpr MMRESULT TIMERR_NOCANDO = 97;

inline constexpr std::uint32_t TIME_ONESHOT = 0x0000;
inline constexpr std::uint32_t TIME_PERIODIC = 0x0001;

struct TimeCaps {
  std::uint32_t periodMin = 0;
  std::uint32_t periodMax = 0;
};

using TimeCallback = void (*)(std::uint32_t timerId, std::uint32_t message, std::uintptr_t user, std::uintptr_t,
                              std::uintptr_t);

MMRESULT timeGetDevCaps(TimeCaps* caps, std::uint32_t size);
// TIMERR_NOCANDO outside periodMin..periodMax; timeEndPeriod also for a period not begun.
MMRESULT timeBeginPeriod(std::uint32_t periodMs);
MMRESULT timeEndPeriod(std::uint32_t periodMs);
// The periods begun and not yet ended, smallest first (a period begun twice is there twice).
std::vector<std::uint32_t> activePeriods();

// A timer event every `delayMs` (TIME_PERIODIC) or once after it: its identifier, or 0 when
// the delay is outside periodMin..periodMax, the callback is missing or no timer can be made.
// A timer thread that fell behind calls the callback once for each period passed, at most
// kMaxCatchUp times in a row.
inline constexpr std::uint32_t kMaxCatchUp = 4;
std::uint32_t timeSetEvent(std::uint32_t delayMs, std::uint32_t resolutionMs, TimeCallback callback,
                           std::uintptr_t user, std::uint32_t flags);
MMRESULT timeKillEvent(std::uint32_t timerId);

}  // namespace velmo::mmtimer
