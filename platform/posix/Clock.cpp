/*
 * Splits a single clock reading into local calendar fields and milliseconds, so the two always
 * agree.
 */
#include <sys/time.h>

#include <ctime>

#include "platform/SystemParts.h"

namespace isotree::sys {

TLocalDateTime LocalNow() {
  timeval Tv{};
  gettimeofday(&Tv, nullptr);
  time_t Seconds = Tv.tv_sec;
  tm Local{};
  localtime_r(&Seconds, &Local);
  // tm counts years from 1900 and months from 0; 999999 microseconds give 999 milliseconds.
  return TLocalDateTime{Local.tm_year + 1900,
                        Local.tm_mon + 1,
                        Local.tm_mday,
                        Local.tm_hour,
                        Local.tm_min,
                        Local.tm_sec,
                        static_cast<int>(Tv.tv_usec / 1000)};
}

}  // namespace isotree::sys
