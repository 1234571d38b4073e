// isotree: prints the volume name and the directory tree of "demo.iso" in the
// current directory, then waits for Enter.
//
// Exit codes: 0 after a normal run; 1 when an error ends the program (a file
// that cannot be read, a failed console write or read), reported as one line
// on standard error.

#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <new>
#include <string>

#include "app/Listing.h"
#include "app/ZWriteln.h"
#include "image/ISOImage.h"
#include "platform/Console.h"
#include "platform/Errors.h"

namespace {

std::unique_ptr<isotree::TZWriteln> Writer;

void Run() {
  using namespace isotree;
  Writer = std::make_unique<TZWriteln>();
  auto Image = std::make_unique<TISOImage>();
  Image->OnLog = [W = Writer.get()](const std::string& Line) { W->WriteLine(Line); };
  Image->FileName = "demo.iso";
  Image->OpenImage();

  const bool ToTerminal = ConsoleIsTerminal();
  ConsoleWriteLine("The Volume is: " + ShowableName(Image->VolumeName, ToTerminal));
  ConsoleWriteLine("Root");
  const TDirectoryEntry& Root = *Image->Tree->RootDirectory();
  PrintRootFiles(Root, ToTerminal);
  for (int32_t i = 0; i < Root.DirectoryCount(); ++i) {
    PrintDirectory(*Root.Directories(i), 1, ToTerminal);
  }
  ConsoleFlush();
  ConsoleReadLine();
  Image.reset();
  Writer.reset();
}

}  // namespace

namespace {
// Lines already written stay written when an error ends the program: what was
// held back for a file or pipe goes out before the report.
int Fail(const char* Kind, const char* Message) {
  try {
    isotree::ConsoleFlush();
  } catch (...) {
  }
  std::fprintf(stderr, "isotree: %s: %s\n", Kind, Message);
  return 1;
}
}  // namespace

int main() {
  // A closed pipe must end the program with its error report, not silently
  // by signal.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    Run();
    return 0;
  } catch (const isotree::EIsoTreeError& E) {
    return Fail(E.Kind(), E.what());
  } catch (const std::bad_alloc& E) {
    return Fail("EOutOfMemory", E.what());
  } catch (const std::exception& E) {
    return Fail("Exception", E.what());
  } catch (...) {
    return Fail("Exception", "unknown error");
  }
}
