// The listing as a user sees it on a terminal: run through a pseudo-terminal,
// once in a UTF-8 locale and once in locales of another character set, and
// compared with what goes to a pipe.

#include <gtest/gtest.h>

#ifdef _WIN32

// Pseudo-terminals and locales are POSIX things; a Windows console shows bytes
// by its code page instead.
TEST(Terminal, NeedsAPosixPseudoTerminal) {
  GTEST_SKIP() << "a POSIX pseudo-terminal and locale drive this test; the Windows console "
                  "counterpart (a pseudo console) is not written";
}

#else

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "support/IsoBuilder.h"
#include "support/RunProgram.h"

namespace {

using isotest::Descriptor;
using isotest::ImageRecipe;
using isotest::Node;
using isotest::TempDir;

// Latin-1 letters, a C0 control (BEL), a C1 control (CSI, which some UTF-8
// terminals act on) in names, and a Latin-1 volume name.
ImageRecipe Recipe() {
  ImageRecipe Setup;
  Setup.descriptors = {Descriptor::primary("PRIM"), Descriptor::joliet(u"Caf\u00E9")};
  Setup.root = {
      Node::file("A.TXT;1", 10).withJoliet(u"\u00C4pfel.txt"),
      Node::file("B.TXT;1", 10).withJoliet(u"bell\u0007"),
      Node::file("C.TXT;1", 10).withJoliet(u"csi\u009B"),
      Node::dir("D", {Node::file("E.TXT;1", 10).withJoliet(u"\u00FF")}).withJoliet(u"D\u00FCr"),
  };
  return Setup;
}

const std::string kBlanks12(12, ' ');  // the Joliet volume name's padding

// From the volume line on, as written to a file or pipe: the bytes of the image.
const std::string kAsBytes = "The Volume is: Caf\xE9" + kBlanks12 +
                             "\r\n"
                             "Root\r\n"
                             "\xA9\xB8\xC4pfel.txt\r\n"
                             "\xA9\xB8"
                             "bell\x07\r\n"
                             "\xA9\xB8"
                             "csi\x9B\r\n"
                             "  \xA9\xB8 <DIR> D\xFCr\r\n"
                             "    \xA9\xB8 \xFF\r\n";

// On a terminal of another character set: the same bytes, control bytes as '?'.
const std::string kOnTerminal = "The Volume is: Caf\xE9" + kBlanks12 +
                                "\r\n"
                                "Root\r\n"
                                "\xA9\xB8\xC4pfel.txt\r\n"
                                "\xA9\xB8"
                                "bell?\r\n"
                                "\xA9\xB8"
                                "csi\x9B\r\n"
                                "  \xA9\xB8 <DIR> D\xFCr\r\n"
                                "    \xA9\xB8 \xFF\r\n";

// On a UTF-8 terminal: the corner U+2514 and the letters in UTF-8; the C1
// control is as unsafe as the C0 one.
const std::string kOnUtf8Terminal = "The Volume is: Caf\xC3\xA9" + kBlanks12 +
                                    "\r\n"
                                    "Root\r\n"
                                    "\xE2\x94\x94\xC3\x84pfel.txt\r\n"
                                    "\xE2\x94\x94"
                                    "bell?\r\n"
                                    "\xE2\x94\x94"
                                    "csi?\r\n"
                                    "  \xE2\x94\x94 <DIR> D\xC3\xBCr\r\n"
                                    "    \xE2\x94\x94 \xC3\xBF\r\n";

struct TerminalRun {
  std::string Output;
  int ExitCode = -1;
  bool TimedOut = false;
};

// Runs the program in Dir with a pseudo-terminal as its standard input,
// output and error, in the locale LC_ALL=Locale, and presses Enter.
TerminalRun RunOnTerminal(const std::string& Dir, const char* Locale) {
  TerminalRun Run;
  // Raw mode: no CR added before LF on the way out and no echo of the Enter,
  // so the bytes read are exactly the program's.
  termios Mode{};
  cfmakeraw(&Mode);
  int Master = -1;
  const pid_t Pid = forkpty(&Master, nullptr, &Mode, nullptr);
  if (Pid < 0) {
    ADD_FAILURE() << "forkpty failed: errno " << errno;
    return Run;
  }
  if (Pid == 0) {
    if (chdir(Dir.c_str()) != 0) _exit(126);
    setenv("LC_ALL", Locale, 1);
    execl(ISOTREE_EXE, ISOTREE_EXE, static_cast<char*>(nullptr));
    _exit(127);
  }
  // The terminal holds the line until the program reads it.
  EXPECT_EQ(write(Master, "\n", 1), 1);
  char Block[4096];
  for (;;) {
    pollfd Ready{Master, POLLIN, 0};
    const int n = poll(&Ready, 1, 20000);
    if (n == 0) {
      Run.TimedOut = true;
      kill(Pid, SIGKILL);
      break;
    }
    if (n < 0 && errno == EINTR) continue;
    const ssize_t Got = read(Master, Block, sizeof Block);
    if (Got < 0 && errno == EINTR) continue;
    if (Got <= 0) break;  // EIO once the program has closed the terminal
    Run.Output.append(Block, static_cast<size_t>(Got));
  }
  close(Master);
  int Status = 0;
  waitpid(Pid, &Status, 0);
  if (WIFEXITED(Status)) Run.ExitCode = WEXITSTATUS(Status);
  return Run;
}

std::string FromVolumeLine(const std::string& Output) {
  const auto At = Output.find("The Volume is: ");
  return At == std::string::npos ? "<no volume line in: " + Output + ">" : Output.substr(At);
}

class Terminal : public testing::Test {
 protected:
  void SetUp() override {
    isotest::writeFile(Dir.File("demo.iso"), isotest::buildImage(Recipe()).bytes);
  }
  TempDir Dir;
};

TEST_F(Terminal, Utf8LocaleShowsTheCornerAndLatin1NamesInUtf8) {
  const auto Run = RunOnTerminal(Dir.Path(), "C.UTF-8");
  ASSERT_FALSE(Run.TimedOut);
  EXPECT_EQ(Run.ExitCode, 0);
  EXPECT_EQ(FromVolumeLine(Run.Output), kOnUtf8Terminal);
  // Log lines are the program's own text, not the image's: unchanged.
  EXPECT_EQ(Run.Output.rfind("OpenImage : file \"demo.iso\" opened...\r\n", 0), 0u);
}

TEST_F(Terminal, OtherCharacterSetsKeepTheBytes) {
  for (const char* Locale : {"C", "POSIX"}) {
    SCOPED_TRACE(Locale);
    const auto Run = RunOnTerminal(Dir.Path(), Locale);
    ASSERT_FALSE(Run.TimedOut);
    EXPECT_EQ(Run.ExitCode, 0);
    EXPECT_EQ(FromVolumeLine(Run.Output), kOnTerminal);
  }
}

// Whatever the locale, a file or pipe gets the bytes of the image.
TEST_F(Terminal, PipeGetsTheBytesInAUtf8Locale) {
  isotest::ProgramSetup Setup;
  Setup.Path = ISOTREE_EXE;
  Setup.WorkingDirectory = Dir.Path();
  Setup.Stdin = "\n";
  Setup.Environment = {"LC_ALL=C.UTF-8", "LANG=C.UTF-8"};
  const auto R = isotest::RunProgram(Setup);
  EXPECT_EQ(R.ExitCode, 0);
  EXPECT_EQ(FromVolumeLine(R.Stdout), kAsBytes);
}

}  // namespace

#endif
