#pragma once
// What the program tests of the classic run and of the peers share: the
// classic listing of an image, the listing's opening line renamed, and a
// shell command run in a folder.

#include <gtest/gtest.h>

#include <string>

#include "support/RunProgram.h"

namespace isotest {

// The classic run on Image in Dir, answered with Enter; it must end cleanly.
inline std::string Classic(const TempDir& Dir, const std::string& Image) {
  const auto R = RunProgram(ISOTREE_EXE, Dir.Path(), "\n", {Image});
  EXPECT_EQ(R.Signal, 0);
  EXPECT_EQ(R.ExitCode, 0);
  EXPECT_EQ(R.Stderr, "");
  return R.Stdout;
}

// Output of one image's listing as if the image had been named To.
inline std::string Renamed(std::string Output, const std::string& From, const std::string& To) {
  const std::string Was = "file \"" + From + "\" opened";
  const size_t At = Output.find(Was);
  if (At != std::string::npos) Output.replace(At, Was.size(), "file \"" + To + "\" opened");
  return Output;
}

inline bool Shell(const std::string& Folder, const std::string& Command) {
  const auto Result = RunProgram("/bin/sh", Folder, "", {"-c", Command});
  EXPECT_EQ(Result.ExitCode, 0) << Command << "\n" << Result.Stderr;
  return Result.ExitCode == 0;
}

inline bool Have(const std::string& Tool) {
  return RunProgram("/bin/sh", ".", "", {"-c", "command -v " + Tool}).ExitCode == 0;
}

}  // namespace isotest
