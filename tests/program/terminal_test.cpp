// The listing as a user sees it on a terminal, compared with what goes to a
// pipe. On POSIX systems the program runs on a pseudo-terminal, once in a
// UTF-8 locale and once in locales of another character set; on Windows it
// runs on a pseudo console, whose output code page plays the locale's part.

#ifdef _WIN32
// The pseudo console is declared for Windows 10 1809 and later.
#define NTDDI_VERSION 0x0A000006
#endif

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "support/IsoBuilder.h"
#include "support/RunProgram.h"

#ifdef _WIN32
#include <windows.h>

#include <chrono>
#include <vector>

#include "support/win32/OwnedHandle.h"
#else
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#endif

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

// On a terminal of a multibyte character set (GBK, Big5, Shift-JIS): the
// same bytes, C0 control bytes as '?'; bytes from 0x80 on are parts of
// characters there.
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

// On a terminal of one byte a character (ISO 8859, the "C" locale): the C1
// control as unsafe as the C0 one.
const std::string kOnSingleByteTerminal = "The Volume is: Caf\xE9" + kBlanks12 +
                                          "\r\n"
                                          "Root\r\n"
                                          "\xA9\xB8\xC4pfel.txt\r\n"
                                          "\xA9\xB8"
                                          "bell?\r\n"
                                          "\xA9\xB8"
                                          "csi?\r\n"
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

std::string FromVolumeLine(const std::string& Output) {
  const auto At = Output.find("The Volume is: ");
  return At == std::string::npos ? "<no volume line in: " + Output + ">" : Output.substr(At);
}

#ifdef _WIN32

using isotest::OwnedHandle;

// The text in what a pseudo console sends: its control sequences (ESC [ up to
// a final byte, ESC ] up to BEL, other ESC pairs) go, and so do blanks at the
// ends of lines, which a screen does not tell from empty places.
std::string ShownText(const std::string& Sent) {
  std::string Text;
  for (size_t i = 0; i < Sent.size(); ++i) {
    if (Sent[i] == '\x1B') {
      if (++i >= Sent.size()) break;
      if (Sent[i] == '[') {
        while (++i < Sent.size() && !(Sent[i] >= 0x40 && Sent[i] <= 0x7E)) {
        }
      } else if (Sent[i] == ']') {
        while (++i < Sent.size() && Sent[i] != '\x07') {
        }
      }
      continue;
    }
    if (Sent[i] == '\r') {
      while (!Text.empty() && Text.back() == ' ')
        Text.pop_back();
    }
    Text += Sent[i];
  }
  return Text;
}

struct ConsoleRun {
  std::string Sent;  // what the pseudo console sent
  int ExitCode = -1;
  bool TimedOut = false;
};

// Runs the program in Dir on a new pseudo console whose output code page is
// CodePage, and presses Enter.
//
// A program started with the pseudo console as its attribute and no handles
// of its own gets the console's handles on Windows, but this process's under
// wine. So a first program (the listing again, its output thrown away) is
// started on the pseudo console to hold it; this process joins that console
// for as long as it takes to set the code page and start the program under
// test with the console's own handles; then the holder goes.
ConsoleRun RunOnConsole(const std::string& Dir, UINT CodePage) {
  ConsoleRun Run;
  OwnedHandle InRead, InWrite, OutRead, OutWrite;
  if (!CreatePipe(&InRead.H, &InWrite.H, nullptr, 0) ||
      !CreatePipe(&OutRead.H, &OutWrite.H, nullptr, 0)) {
    ADD_FAILURE() << "CreatePipe failed: " << GetLastError();
    return Run;
  }
  HPCON Console = nullptr;
  // Wide enough that no line wraps.
  const HRESULT Made = CreatePseudoConsole(COORD{200, 60}, InRead.H, OutWrite.H, 0, &Console);
  if (FAILED(Made)) {
    ADD_FAILURE() << "CreatePseudoConsole failed: " << std::hex << Made;
    return Run;
  }
  // The console holds its own copies: the output pipe ends when it does.
  InRead.Close();
  OutWrite.Close();

  SECURITY_ATTRIBUTES Inherited{sizeof Inherited, nullptr, TRUE};
  OwnedHandle HolderInput, HolderInputEnd, Nowhere;
  SIZE_T ListSize = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &ListSize);
  std::vector<char> ListSpace(ListSize);
  auto* List = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(ListSpace.data());
  PROCESS_INFORMATION Holder{};
  const bool HolderStarted = [&] {
    // The holder lists the image to nowhere and waits for an Enter that
    // never comes.
    if (!CreatePipe(&HolderInput.H, &HolderInputEnd.H, &Inherited, 0)) return false;
    Nowhere.H = CreateFileA("NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &Inherited,
                            OPEN_EXISTING, 0, nullptr);
    if (Nowhere.H == INVALID_HANDLE_VALUE) return false;
    if (!InitializeProcThreadAttributeList(List, 1, 0, &ListSize)) return false;
    if (!UpdateProcThreadAttribute(List, 0, PROC_THREAD_ATTRIBUTE_PSEUDOCONSOLE, Console,
                                   sizeof Console, nullptr, nullptr))
      return false;
    STARTUPINFOEXA Start{};
    Start.StartupInfo.cb = sizeof Start;
    Start.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    Start.StartupInfo.hStdInput = HolderInput.H;
    Start.StartupInfo.hStdOutput = Nowhere.H;
    Start.StartupInfo.hStdError = Nowhere.H;
    Start.lpAttributeList = List;
    std::string CommandLine = "isotree";
    return CreateProcessA(ISOTREE_EXE, CommandLine.data(), nullptr, nullptr, TRUE,
                          EXTENDED_STARTUPINFO_PRESENT, nullptr, Dir.c_str(), &Start.StartupInfo,
                          &Holder) != 0;
  }();
  if (!HolderStarted) {
    ADD_FAILURE() << "starting the console's holder failed: " << GetLastError();
    ClosePseudoConsole(Console);
    return Run;
  }
  CloseHandle(Holder.hThread);

  // Joining a console may make it this process's standard handles.
  const HANDLE Standard[] = {GetStdHandle(STD_INPUT_HANDLE), GetStdHandle(STD_OUTPUT_HANDLE),
                             GetStdHandle(STD_ERROR_HANDLE)};
  FreeConsole();
  bool Joined = false;
  // The holder is on the console once it has started up.
  for (int Try = 0; Try < 400 && !Joined; ++Try) {
    Joined = AttachConsole(Holder.dwProcessId) != 0;
    if (!Joined) Sleep(50);
  }
  PROCESS_INFORMATION Child{};
  bool Started = false;
  DWORD StartError = 0;
  if (Joined) {
    OwnedHandle ConsoleIn, ConsoleOut;
    ConsoleIn.H =
        CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    &Inherited, OPEN_EXISTING, 0, nullptr);
    ConsoleOut.H =
        CreateFileA("CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    &Inherited, OPEN_EXISTING, 0, nullptr);
    if (SetConsoleOutputCP(CodePage)) {
      STARTUPINFOA Start{};
      Start.cb = sizeof Start;
      Start.dwFlags = STARTF_USESTDHANDLES;
      Start.hStdInput = ConsoleIn.H;
      Start.hStdOutput = ConsoleOut.H;
      Start.hStdError = ConsoleOut.H;
      std::string CommandLine = "isotree";
      Started = CreateProcessA(ISOTREE_EXE, CommandLine.data(), nullptr, nullptr, TRUE, 0, nullptr,
                               Dir.c_str(), &Start, &Child) != 0;
    }
    StartError = GetLastError();
    FreeConsole();
  } else {
    StartError = GetLastError();
  }
  SetStdHandle(STD_INPUT_HANDLE, Standard[0]);
  SetStdHandle(STD_OUTPUT_HANDLE, Standard[1]);
  SetStdHandle(STD_ERROR_HANDLE, Standard[2]);
  TerminateProcess(Holder.hProcess, 0);
  WaitForSingleObject(Holder.hProcess, INFINITE);
  CloseHandle(Holder.hProcess);
  DeleteProcThreadAttributeList(List);
  if (!Started) {
    ADD_FAILURE() << (Joined ? "starting the program on the console (code page " +
                                   std::to_string(CodePage) + ") failed: "
                             : std::string("joining the pseudo console failed: "))
                  << StartError;
    ClosePseudoConsole(Console);
    return Run;
  }
  CloseHandle(Child.hThread);

  DWORD Written = 0;
  EXPECT_TRUE(WriteFile(InWrite.H, "\r", 1, &Written, nullptr));  // Enter
  // Read until the console, closed once the program has ended, ends its output.
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool Closed = false;
  for (;;) {
    DWORD Ready = 0;
    if (!PeekNamedPipe(OutRead.H, nullptr, 0, nullptr, &Ready, nullptr)) break;
    if (Ready > 0) {
      char Block[4096];
      DWORD Got = 0;
      if (!ReadFile(OutRead.H, Block, sizeof Block, &Got, nullptr)) break;
      Run.Sent.append(Block, Got);
    } else if (!Closed && WaitForSingleObject(Child.hProcess, 0) == WAIT_OBJECT_0) {
      ClosePseudoConsole(Console);
      Closed = true;
    } else if (std::chrono::steady_clock::now() > Deadline) {
      Run.TimedOut = true;
      TerminateProcess(Child.hProcess, 1);
      break;
    } else {
      Sleep(10);
    }
  }
  if (!Closed) ClosePseudoConsole(Console);
  WaitForSingleObject(Child.hProcess, INFINITE);
  DWORD Code = 0;
  GetExitCodeProcess(Child.hProcess, &Code);
  CloseHandle(Child.hProcess);
  Run.ExitCode = static_cast<int>(Code);
  return Run;
}

// Plain names, for a code page in which Latin-1 letters are parts of other
// characters.
ImageRecipe PlainRecipe() {
  ImageRecipe Setup;
  Setup.descriptors = {Descriptor::primary("PRIM"), Descriptor::joliet(u"DEMO")};
  Setup.root = {Node::file("README.TXT;1", 10), Node::dir("DOCS", {Node::file("GUIDE.TXT;1", 20)})};
  return Setup;
}

struct ConsoleCase {
  const char* Name;
  UINT CodePage;
  ImageRecipe (*Image)();
  std::string Shown;  // from the volume line on, in UTF-8
};

class Console : public testing::TestWithParam<ConsoleCase> {};

TEST_P(Console, ShowsTheListingByItsCodePage) {
  TempDir Dir;
  isotest::writeFile(Dir.File("demo.iso"), isotest::buildImage(GetParam().Image()).bytes);
  const auto Run = RunOnConsole(Dir.Path(), GetParam().CodePage);
  ASSERT_FALSE(Run.TimedOut);
  EXPECT_EQ(Run.ExitCode, 0);
  const std::string Shown = ShownText(Run.Sent);
  // The Enter, echoed by the console, ends the screen.
  EXPECT_EQ(FromVolumeLine(Shown), ShownText(GetParam().Shown) + "\r\n") << Run.Sent;
  // Log lines are the program's own text, not the image's: unchanged.
  EXPECT_EQ(Shown.rfind("OpenImage : file \"demo.iso\" opened...\r\n", 0), 0u) << Run.Sent;
}

INSTANTIATE_TEST_SUITE_P(CodePages, Console,
                         testing::Values(
                             // The program writes UTF-8: the corner U+2514 and the letters.
                             ConsoleCase{"Utf8", CP_UTF8, Recipe, kOnUtf8Terminal},
                             // The bytes as Windows' Latin-1 code page shows them: the corner's
                             // bytes as the letters they are there; one byte a character, so
                             // the C1 range shows as '?' as on other such terminals.
                             ConsoleCase{"WindowsLatin1", 1252, Recipe,
                                         "The Volume is: Caf\xC3\xA9\r\n"
                                         "Root\r\n"
                                         "\xC2\xA9\xC2\xB8\xC3\x84pfel.txt\r\n"
                                         "\xC2\xA9\xC2\xB8"
                                         "bell?\r\n"
                                         "\xC2\xA9\xC2\xB8"
                                         "csi?\r\n"
                                         "  \xC2\xA9\xC2\xB8 <DIR> D\xC3\xBCr\r\n"
                                         "    \xC2\xA9\xC2\xB8 \xC3\xBF\r\n"},
                             // Code page 936, the console the corner's bytes are written for:
                             // they show as the corner.
                             ConsoleCase{"SimplifiedChinese", 936, PlainRecipe,
                                         "The Volume is: DEMO\r\n"
                                         "Root\r\n"
                                         "\xE2\x94\x94README.TXT;1\r\n"
                                         "  \xE2\x94\x94 <DIR> DOCS\r\n"
                                         "    \xE2\x94\x94 GUIDE.TXT;1\r\n"}),
                         [](const testing::TestParamInfo<ConsoleCase>& Info) {
                           return std::string(Info.param.Name);
                         });

#else

struct TerminalRun {
  std::string Output;
  int ExitCode = -1;
  bool TimedOut = false;
};

// Runs the program in Dir with a pseudo-terminal as its standard input,
// output and error, in the locale LC_ALL=Locale (looked for in LocalePath
// too, when given), and presses Enter.
TerminalRun RunOnTerminal(const std::string& Dir, const char* Locale,
                          const std::string& LocalePath = {}) {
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
    if (!LocalePath.empty()) setenv("LOCPATH", LocalePath.c_str(), 1);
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

// Locales of other character sets, made for the test by the system's
// localedef from its locale sources.
struct LocaleCase {
  const char* Name;
  const char* Source;   // locale source; null for one every system has
  const char* Charmap;  // character map of the source
  const char* Locale;   // LC_ALL
  const std::string* Shown;
};

void PrintTo(const LocaleCase& Case, std::ostream* Out) {
  *Out << Case.Name;
}

class TerminalCharset : public testing::TestWithParam<LocaleCase> {
 protected:
  static void SetUpTestSuite() { Locales = new TempDir(); }
  static void TearDownTestSuite() {
    delete Locales;
    Locales = nullptr;
  }
  static TempDir* Locales;
  TempDir Dir;
};

TempDir* TerminalCharset::Locales = nullptr;

TEST_P(TerminalCharset, ControlBytesOfTheSetShowAsQuestionMarks) {
  const LocaleCase& Case = GetParam();
  std::string LocalePath;
  if (Case.Source != nullptr) {
    LocalePath = Locales->Path();
    const std::string Made = LocalePath + "/" + Case.Locale;
    const std::string Command = std::string("localedef -i ") + Case.Source + " -f " + Case.Charmap +
                                " '" + Made + "' >/dev/null 2>&1";
    // localedef warns, and says so in its exit code, about sets that are not
    // ASCII-compatible; what counts is the locale it made.
    (void)std::system(Command.c_str());
    if (access(Made.c_str(), F_OK) != 0) {
      GTEST_SKIP() << "localedef could not make " << Case.Locale
                   << " (the locales package holds the sources)";
    }
  }
  isotest::writeFile(Dir.File("demo.iso"), isotest::buildImage(Recipe()).bytes);
  const auto Run = RunOnTerminal(Dir.Path(), Case.Locale, LocalePath);
  ASSERT_FALSE(Run.TimedOut);
  EXPECT_EQ(Run.ExitCode, 0);
  EXPECT_EQ(FromVolumeLine(Run.Output), *Case.Shown);
}

INSTANTIATE_TEST_SUITE_P(
    Locales, TerminalCharset,
    testing::Values(
        LocaleCase{"C", nullptr, nullptr, "C", &kOnSingleByteTerminal},
        LocaleCase{"Posix", nullptr, nullptr, "POSIX", &kOnSingleByteTerminal},
        LocaleCase{"Latin1", "de_DE", "ISO-8859-1", "de_DE.ISO-8859-1", &kOnSingleByteTerminal},
        LocaleCase{"Latin9", "de_DE", "ISO-8859-15", "de_DE.ISO-8859-15", &kOnSingleByteTerminal},
        LocaleCase{"Gbk", "zh_CN", "GBK", "zh_CN.GBK", &kOnTerminal},
        LocaleCase{"Big5", "zh_TW", "BIG5", "zh_TW.BIG5", &kOnTerminal},
        LocaleCase{"ShiftJis", "ja_JP", "SHIFT_JIS", "ja_JP.SHIFT_JIS", &kOnTerminal}),
    [](const testing::TestParamInfo<LocaleCase>& Info) { return std::string(Info.param.Name); });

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

#endif

}  // namespace
