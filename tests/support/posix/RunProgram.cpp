/*
 * Runs a program as a child process, feeds its standard input from a string, collects its output,
 * and makes temporary folders that are removed with their object. Both RunProgram forms end in
 * RunProgramWith, which forks, serves the pipes from one poll loop and reaps the child last.
 * Failing to make the pipes or the child throws, while a bad working folder or program shows as
 * exit code 126 or 127. There is no time limit, so the caller waits as long as the child runs.
 */
#include "support/RunProgram.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace isotest {

namespace {
void Check(bool Ok, const char* What) {
  if (!Ok) throw std::runtime_error(std::string(What) + " failed");
}
ProgramResult RunProgramWith(const std::string& Path, const std::string& WorkingDirectory,
                             const std::string& Stdin, const std::vector<std::string>& Args,
                             StdoutKind Kind, bool CloseStdin,
                             const std::vector<std::string>& Environment);
}  // namespace

ProgramResult RunProgram(const std::string& Path, const std::string& WorkingDirectory,
                         const std::string& Stdin, const std::vector<std::string>& Args,
                         StdoutKind Kind) {
  return RunProgramWith(Path, WorkingDirectory, Stdin, Args, Kind, false, {});
}

ProgramResult RunProgram(const ProgramSetup& Recipe) {
  return RunProgramWith(Recipe.Path, Recipe.WorkingDirectory, Recipe.Stdin, {}, Recipe.Stdout,
                        Recipe.CloseStdin, Recipe.Environment);
}

namespace {
ProgramResult RunProgramWith(const std::string& Path, const std::string& WorkingDirectory,
                             const std::string& Stdin, const std::vector<std::string>& Args,
                             StdoutKind Kind, bool CloseStdin,
                             const std::vector<std::string>& Environment) {
  // A child that stops reading its input must not end this process.
  signal(SIGPIPE, SIG_IGN);
  int In[2], Out[2], Err[2];
  // Close-on-exec keeps the started program from holding In[1], which would stop its own input
  // from ever ending. The dup2 copies below do not carry the flag.
  Check(pipe2(In, O_CLOEXEC) == 0 && pipe2(Out, O_CLOEXEC) == 0 && pipe2(Err, O_CLOEXEC) == 0,
        "pipe");
  if (Kind != StdoutKind::Pipe) {
    // Closed before the child exists, so that no reader is left at any moment.
    close(Out[0]);
    Out[0] = -1;
  }
  pid_t Pid = fork();
  Check(Pid >= 0, "fork");
  if (Pid == 0) {
    if (CloseStdin) {
      close(0);
    } else {
      dup2(In[0], 0);
    }
    // putenv keeps the pointer instead of copying, so these strings have to stay alive until
    // execv.
    for (const auto& Entry : Environment)
      putenv(const_cast<char*>(Entry.c_str()));
    if (Kind == StdoutKind::Closed) {
      close(1);
    } else {
      dup2(Out[1], 1);
    }
    dup2(Err[1], 2);
    if (chdir(WorkingDirectory.c_str()) != 0) _exit(126);
    std::vector<char*> Argv{const_cast<char*>(Path.c_str())};
    for (const auto& A : Args)
      Argv.push_back(const_cast<char*>(A.c_str()));
    Argv.push_back(nullptr);
    execv(Path.c_str(), Argv.data());
    _exit(127);
  }
  // A write end left open here would keep the reads below from ever returning 0.
  close(In[0]);
  close(Out[1]);
  close(Err[1]);
  ProgramResult Result;
  size_t Written = 0;
  if (Stdin.empty()) {
    close(In[1]);
    In[1] = -1;
  }
  pollfd Fds[3] = {{Out[0], POLLIN, 0}, {Err[0], POLLIN, 0}, {In[1], POLLOUT, 0}};
  // Counts only the outputs still open: 2 with a stdout pipe, otherwise 1 for stderr. poll skips
  // entries whose descriptor is negative.
  int Open = Out[0] >= 0 ? 2 : 1;
  while (Open > 0) {
    Fds[2].fd = In[1];
    if (poll(Fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A hang-up can come with data still in the pipe, so only read decides when an output has
      // ended.
      if (Fds[i].fd < 0 || !(Fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char Buf[65536];
      ssize_t n = read(Fds[i].fd, Buf, sizeof Buf);
      if (n <= 0) {
        close(Fds[i].fd);
        Fds[i].fd = -1;
        --Open;
      } else {
        (i == 0 ? Result.Stdout : Result.Stderr).append(Buf, static_cast<size_t>(n));
      }
    }
    if (In[1] >= 0 && (Fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = write(In[1], Stdin.data() + Written, Stdin.size() - Written);
      if (n > 0) Written += static_cast<size_t>(n);
      if (n <= 0 || Written == Stdin.size()) {
        close(In[1]);
        In[1] = -1;
      }
    }
  }
  // The child may close both outputs before taking all its input; closing this end first lets it
  // see the end of input instead of stalling waitpid.
  if (In[1] >= 0) close(In[1]);
  int Status = 0;
  while (waitpid(Pid, &Status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(Status)) Result.ExitCode = WEXITSTATUS(Status);
  if (WIFSIGNALED(Status)) Result.Signal = WTERMSIG(Status);
  return Result;
}

}  // namespace

TempDir::TempDir() {
  std::string Pattern = (std::filesystem::temp_directory_path() / "isotree-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so Pattern then holds the real path.
  Check(mkdtemp(Pattern.data()) != nullptr, "mkdtemp");
  Dir = Pattern;
}

TempDir::~TempDir() {
  std::error_code Ignored;
  std::filesystem::remove_all(Dir, Ignored);
}

}  // namespace isotest
