#pragma once
// Runs a program as a child process with given standard input and working
// directory, and collects what it wrote and how it ended.

#include <string>
#include <vector>

namespace isotest {

struct ProgramResult {
  std::string Stdout;
  std::string Stderr;
  int ExitCode = -1;  // valid when Signal == 0
  int Signal = 0;     // the signal that ended it, if any
};

enum class StdoutKind {
  Pipe,        // collected into ProgramResult::Stdout
  BrokenPipe,  // a pipe whose reading end is already closed
  Closed,      // no standard output at all
};

ProgramResult RunProgram(const std::string& Path, const std::string& WorkingDirectory,
                         const std::string& Stdin, const std::vector<std::string>& Args = {},
                         StdoutKind Kind = StdoutKind::Pipe);

struct ProgramSetup {
  std::string Path;
  std::string WorkingDirectory;
  std::string Stdin;
  bool CloseStdin = false;  // no standard input at all, rather than an empty one
  StdoutKind Stdout = StdoutKind::Pipe;
  std::vector<std::string> Environment;  // "NAME=value" entries added to the child's
};
ProgramResult RunProgram(const ProgramSetup& Recipe);

// A fresh, empty folder under the system's temporary folder, removed with its
// content when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return Dir; }
  std::string File(const std::string& Name) const { return Dir + "/" + Name; }

 private:
  std::string Dir;
};

void WriteFile(const std::string& Path, const std::string& Bytes);

}  // namespace isotest
