/*
 * Hands each line unchanged to the console layer, keeping no state.
 */
#include "app/ZWriteln.h"

#include "platform/Console.h"

namespace isotree {

void TZWriteln::WriteLine(const std::string& Line) {
  ConsoleWriteLine(Line);
}

}  // namespace isotree
