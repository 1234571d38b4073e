/*
 * Builds the message texts of the errors that carry details, handing the finished text to the base
 * class and keeping the parts that callers can ask for.
 */
#include "platform/Errors.h"

#include "platform/SystemParts.h"

namespace isotree {

namespace {
std::string DescribeOsError(const std::string& Operation, int ErrorCode) {
  return Operation + " failed: " + sys::ErrorText(ErrorCode) + " (OS error " +
         std::to_string(ErrorCode) + ")";
}
}  // namespace

EInOutError::EInOutError(const std::string& Operation, int ErrorCode)
    : EIsoTreeError(DescribeOsError(Operation, ErrorCode)), Code(ErrorCode) {}

EAssertionFailed::EAssertionFailed(const std::string& Message, const std::string& SourceName,
                                   int Line)
    : EIsoTreeError(Message + " (" + SourceName + ", line " + std::to_string(Line) + ")"),
      Text(Message),
      Source(SourceName),
      LineNumber(Line) {}

// The numbers are signed, so an index of -1 is shown as -1.
EListError::EListError(long long Index, long long Count)
    : EIsoTreeError("List index out of bounds (" + std::to_string(Index) + "), count is " +
                    std::to_string(Count)) {}

}  // namespace isotree
