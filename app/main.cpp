// isotree [IMAGE]: prints the volume name and the directory tree of IMAGE
// ("demo.iso" in the current directory when none is given), then waits for
// Enter.
//
// Exit codes: 0 after a normal run; 1 when an error ends the program (a file
// that cannot be read, a failed console write or read), reported as one line
// on standard error; 2 for a command line that is not understood.
//
// The modes (--long, --json, --cat, --extract) are another program in the
// same file: app/Commands.h.

#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "app/ClassicOpen.h"
#include "app/Commands.h"
#include "app/Listing.h"
#include "app/Version.h"
#include "app/ZWriteln.h"
#include "image/ISOImage.h"
#include "platform/Console.h"
#include "platform/Errors.h"

namespace {

std::unique_ptr<isotree::TZWriteln> Writer;

// The listed tree goes with the process: handing a million entries back one
// by one costs a tenth of the run and gives the system nothing it would not
// take back at exit anyway. Under AddressSanitizer it is freed as before:
// its leak checker follows no six-byte pointers, so the entries would be
// reported as lost, and the freeing is checked there too.
#if defined(__SANITIZE_ADDRESS__)
#define ISOTREE_FREE_TREE_AT_END 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ISOTREE_FREE_TREE_AT_END 1
#endif
#endif
#ifndef ISOTREE_FREE_TREE_AT_END
isotree::TImageTree* KeptUntilExit = nullptr;
#endif

constexpr char kUsage[] =
    "usage: isotree [IMAGE]\n"
    "       isotree -l|--long|--json [--names=WHICH] IMAGE [PATH...]\n"
    "       isotree --cat [--names=WHICH] IMAGE PATH\n"
    "       isotree -x|--extract DIR [--force] [--names=WHICH] IMAGE [PATH...]\n"
    "       isotree --mount [-f] [--names=WHICH] [--track=N] [--cache=MIB] IMAGE DIR\n"
    "Prints the volume name and the directory tree of an ISO 9660 / Joliet image\n"
    "(by default demo.iso in the current directory), then waits for Enter.\n"
    "  --help     show this text and exit\n"
    "  --version  show the version and exit\n";

void Run(const std::string& ImageName) {
  using namespace isotree;
  Writer = std::make_unique<TZWriteln>();
  auto Image = std::make_unique<TISOImage>();
  Image->OnLog = [W = Writer.get()](const std::string& Line) { W->WriteLine(Line); };
  Image->FileName = ImageName;
  OpenClassicImage(*Image);

  const TShowMode Mode = ShowModeFor(ConsoleIsTerminal(), ConsoleTerminalCharset());
  ConsoleWriteLine("The Volume is: " + ShowableName(Image->VolumeName, Mode));
  ConsoleWriteLine("Root");
  const TDirectoryEntry& Root = *Image->Tree->RootDirectory();
  PrintRootFiles(Root, Mode);
  for (int32_t i = 0; i < Root.DirectoryCount(); ++i) {
    PrintDirectory(*Root.Directories(i), 1, Mode);
  }
  ConsoleFlush();
  ConsoleReadLine();
#ifndef ISOTREE_FREE_TREE_AT_END
  KeptUntilExit = Image->Tree.release();
#endif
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

// Reports an error that ended the run, whichever way the program ran.
template <typename TRun>
int Guarded(TRun&& Run) {
  try {
    return Run();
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

void IgnoreBrokenPipes() {
#ifdef SIGPIPE
  // A closed pipe must end the program with its error report, not silently
  // by signal. (Windows has no such signal: the write fails.)
  std::signal(SIGPIPE, SIG_IGN);
#endif
}

bool AsksFor(int argc, char** argv, std::string_view Option) {
  for (int i = 1; i < argc && std::string_view(argv[i]) != "--"; ++i)
    if (argv[i] == Option) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (isotree::AsksForMode(argc, argv)) {
    if (AsksFor(argc, argv, "--help")) {
      std::fputs(kUsage, stdout);
      std::fputs(isotree::ModesHelp().c_str(), stdout);
      return std::fflush(stdout) == 0 ? 0 : 1;
    }
    IgnoreBrokenPipes();
    return Guarded([&] { return isotree::RunModes(argc, argv, kUsage); });
  }
  std::string ImageName = "demo.iso";
  bool HaveImage = false;
  bool OptionsEnd = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view Arg = argv[i];
    if (!OptionsEnd && Arg == "--help") {
      std::fputs(kUsage, stdout);
      std::fputs(isotree::ModesHelp().c_str(), stdout);
      return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (!OptionsEnd && Arg == "--version") {
      std::fputs(isotree::VersionText().c_str(), stdout);
      return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (!OptionsEnd && Arg == "--") {
      OptionsEnd = true;
      continue;
    }
    // "--" lets an image whose name begins with '-' be named.
    const bool LooksLikeOption = !OptionsEnd && Arg.size() > 1 && Arg.front() == '-';
    if (LooksLikeOption || HaveImage) {
      std::fprintf(stderr, "isotree: %s '%s'\n%s",
                   LooksLikeOption ? "unknown option" : "unexpected argument", argv[i], kUsage);
      return 2;
    }
    ImageName = argv[i];
    HaveImage = true;
  }

  IgnoreBrokenPipes();
  return Guarded([&] {
    Run(ImageName);
    return 0;
  });
}
