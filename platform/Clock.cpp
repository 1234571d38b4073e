#include "platform/Clock.h"

#include <sys/time.h>

#include <ctime>
#include <utility>

namespace isotree {

namespace {
std::function<TLocalDateTime()>& Override() {
  static std::function<TLocalDateTime()> Reading;
  return Reading;
}

TLocalDateTime SystemNow() {
  timeval Tv{};
  gettimeofday(&Tv, nullptr);
  time_t Seconds = Tv.tv_sec;
  tm Local{};
  localtime_r(&Seconds, &Local);
  return TLocalDateTime{Local.tm_year + 1900,
                        Local.tm_mon + 1,
                        Local.tm_mday,
                        Local.tm_hour,
                        Local.tm_min,
                        Local.tm_sec,
                        static_cast<int>(Tv.tv_usec / 1000)};
}
}  // namespace

TLocalDateTime Now() {
  if (Override()) return Override()();
  return SystemNow();
}

TClockOverride::TClockOverride(std::function<TLocalDateTime()> Reading)
    : Previous(std::exchange(Override(), std::move(Reading))) {}

TClockOverride::~TClockOverride() {
  Override() = std::move(Previous);
}

}  // namespace isotree
