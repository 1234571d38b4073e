#pragma once
// The local clock, with a seam so that tests can give it fixed readings.

#include <cstdint>
#include <functional>

namespace isotree {

struct TLocalDateTime {
  int Year = 0;
  int Month = 0;
  int Day = 0;
  int Hour = 0;
  int Minute = 0;
  int Second = 0;
  int Millisecond = 0;
};

TLocalDateTime Now();

// Replaces the clock until the returned guard is destroyed.
class TClockOverride {
 public:
  explicit TClockOverride(std::function<TLocalDateTime()> Reading);
  ~TClockOverride();
  TClockOverride(const TClockOverride&) = delete;
  TClockOverride& operator=(const TClockOverride&) = delete;

 private:
  std::function<TLocalDateTime()> Previous;
};

}  // namespace isotree
