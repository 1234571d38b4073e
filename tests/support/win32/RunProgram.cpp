#include "support/RunProgram.h"

#include <windows.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <thread>

#include "support/win32/OwnedHandle.h"

namespace isotest {

namespace {

void Check(bool Ok, const char* What) {
  if (!Ok) throw std::runtime_error(std::string(What) + " failed");
}

// One argument as the C run time of the child splits its command line:
// quoted, with backslashes doubled only where a quote follows them.
std::string Quoted(const std::string& Argument) {
  std::string Out = "\"";
  size_t Backslashes = 0;
  for (char c : Argument) {
    if (c == '\\') {
      ++Backslashes;
      continue;
    }
    Out.append(c == '"' ? Backslashes * 2 + 1 : Backslashes, '\\');
    Backslashes = 0;
    Out.push_back(c);
  }
  Out.append(Backslashes * 2, '\\');
  Out.push_back('"');
  return Out;
}

// This process's environment with the given entries added or replaced, as
// the block CreateProcessA takes: NAME=value strings, each ended by a zero,
// and one more zero.
std::string EnvironmentBlock(const std::vector<std::string>& Added) {
  std::map<std::string, std::string> Entries;
  auto Add = [&Entries](const std::string& Entry) {
    // Names of the hidden per-drive entries start with '='.
    const size_t Equals = Entry.find('=', 1);
    if (Equals == std::string::npos) return;
    // Names are the same whatever their case.
    std::string Name = Entry.substr(0, Equals);
    for (char& c : Name)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    Entries[Name] = Entry;
  };
  if (char* Current = GetEnvironmentStringsA()) {
    for (const char* p = Current; *p != '\0'; p += std::strlen(p) + 1)
      Add(p);
    FreeEnvironmentStringsA(Current);
  }
  for (const auto& Entry : Added)
    Add(Entry);
  std::string Block;
  for (const auto& [Name, Entry] : Entries) {
    Block += Entry;
    Block.push_back('\0');
  }
  Block.push_back('\0');
  return Block;
}

// A pipe whose ChildEnd is inherited by the child and whose other end is not.
void MakePipe(OwnedHandle& Read, OwnedHandle& Write, bool ChildReads) {
  SECURITY_ATTRIBUTES Inherit{sizeof Inherit, nullptr, TRUE};
  Check(CreatePipe(&Read.H, &Write.H, &Inherit, 0) != 0, "CreatePipe");
  Check(SetHandleInformation(ChildReads ? Write.H : Read.H, HANDLE_FLAG_INHERIT, 0) != 0,
        "SetHandleInformation");
}

void Drain(HANDLE From, std::string& Into) {
  char Buf[65536];
  DWORD Got = 0;
  while (ReadFile(From, Buf, sizeof Buf, &Got, nullptr) && Got > 0)
    Into.append(Buf, Got);
}

}  // namespace

namespace {
ProgramResult RunProgramWith(const ProgramSetup& Recipe, const std::vector<std::string>& Args);
}  // namespace

ProgramResult RunProgram(const std::string& Path, const std::string& WorkingDirectory,
                         const std::string& Stdin, const std::vector<std::string>& Args,
                         StdoutKind Kind) {
  ProgramSetup Recipe;
  Recipe.Path = Path;
  Recipe.WorkingDirectory = WorkingDirectory;
  Recipe.Stdin = Stdin;
  Recipe.Stdout = Kind;
  return RunProgramWith(Recipe, Args);
}

ProgramResult RunProgram(const ProgramSetup& Recipe) {
  return RunProgramWith(Recipe, {});
}

namespace {
ProgramResult RunProgramWith(const ProgramSetup& Recipe, const std::vector<std::string>& Args) {
  OwnedHandle InRead, InWrite, OutRead, OutWrite, ErrRead, ErrWrite;
  if (!Recipe.CloseStdin) MakePipe(InRead, InWrite, true);
  if (Recipe.Stdout != StdoutKind::Closed) MakePipe(OutRead, OutWrite, false);
  // Closed before the child exists, so that no reader is left at any moment.
  if (Recipe.Stdout == StdoutKind::BrokenPipe) OutRead.Close();
  MakePipe(ErrRead, ErrWrite, false);

  std::string CommandLine = Quoted(Recipe.Path);
  for (const auto& A : Args)
    CommandLine += " " + Quoted(A);
  std::string Environment = EnvironmentBlock(Recipe.Environment);

  STARTUPINFOA Start{};
  Start.cb = sizeof Start;
  Start.dwFlags = STARTF_USESTDHANDLES;
  Start.hStdInput = InRead.H;
  Start.hStdOutput = OutWrite.H;
  Start.hStdError = ErrWrite.H;
  PROCESS_INFORMATION Process{};
  Check(CreateProcessA(Recipe.Path.c_str(), CommandLine.data(), nullptr, nullptr, TRUE, 0,
                       Environment.data(), Recipe.WorkingDirectory.c_str(), &Start, &Process) != 0,
        "CreateProcess");
  CloseHandle(Process.hThread);
  // Only the child holds these ends now: its exit ends the reads below.
  InRead.Close();
  OutWrite.Close();
  ErrWrite.Close();

  ProgramResult Result;
  std::thread Feeder;
  if (InWrite.H != nullptr) {
    Feeder = std::thread([&InWrite, &Recipe] {
      DWORD Written = 0;
      size_t Done = 0;
      // A child that stops reading makes the write fail; that ends the feeding.
      while (Done < Recipe.Stdin.size() &&
             ::WriteFile(InWrite.H, Recipe.Stdin.data() + Done,
                         static_cast<DWORD>(Recipe.Stdin.size() - Done), &Written, nullptr))
        Done += Written;
      InWrite.Close();
    });
  }
  std::thread ErrReader([&ErrRead, &Result] { Drain(ErrRead.H, Result.Stderr); });
  if (OutRead.H != nullptr) Drain(OutRead.H, Result.Stdout);
  ErrReader.join();
  if (Feeder.joinable()) Feeder.join();

  WaitForSingleObject(Process.hProcess, INFINITE);
  DWORD Code = 0;
  GetExitCodeProcess(Process.hProcess, &Code);
  CloseHandle(Process.hProcess);
  Result.ExitCode = static_cast<int>(Code);
  return Result;
}
}  // namespace

TempDir::TempDir() {
  static std::atomic<unsigned> Counter{0};
  const auto Base = std::filesystem::temp_directory_path();
  for (int Attempt = 0; Attempt < 100; ++Attempt) {
    const auto Candidate =
        Base / ("isotree-test-" + std::to_string(GetCurrentProcessId()) + "-" +
                std::to_string(GetTickCount64()) + "-" + std::to_string(Counter++));
    if (CreateDirectoryA(Candidate.string().c_str(), nullptr)) {
      Dir = Candidate.string();
      return;
    }
  }
  Check(false, "making a temporary folder");
}

TempDir::~TempDir() {
  std::error_code Ignored;
  std::filesystem::remove_all(Dir, Ignored);
}

}  // namespace isotest
