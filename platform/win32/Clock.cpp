#include <windows.h>

#include "platform/SystemParts.h"

namespace isotree::sys {

// The system applies its time zone and daylight saving rules; nothing here
// needs the zone itself, since every time stamp the system writes carries an
// offset of zero.
TLocalDateTime LocalNow() {
  SYSTEMTIME Local{};
  GetLocalTime(&Local);
  return TLocalDateTime{Local.wYear,   Local.wMonth,  Local.wDay,         Local.wHour,
                        Local.wMinute, Local.wSecond, Local.wMilliseconds};
}

}  // namespace isotree::sys
