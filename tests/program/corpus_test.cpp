// Every image of the corpus (tests/data/corpus/images), listed by the built program exactly as a
// user runs it, against the output saved in tests/data/corpus. Those files
// were re-derived from independent readers (tests/data/corpus/confirm.py
// repeats that), so a difference here is a fault of the program, or a saved
// file that confirm.py no longer agrees with.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/RunProgram.h"

namespace {

namespace fs = std::filesystem;
using isotest::RunProgram;
using isotest::TempDir;

const fs::path kCorpus = ISOTREE_CORPUS_DIR;
const fs::path kExpected = fs::path(ISOTREE_TEST_DATA_DIR) / "corpus";

bool EndsWith(const std::string& S, const std::string& Tail) {
  return S.size() >= Tail.size() && S.compare(S.size() - Tail.size(), Tail.size(), Tail) == 0;
}

// The corpus folder also holds its description, checksums and git attributes.
std::vector<std::string> CorpusImages() {
  std::vector<std::string> Images;
  std::error_code Error;
  for (const auto& Entry : fs::directory_iterator(kCorpus, Error)) {
    const std::string Name = Entry.path().filename().string();
    if (Name != "README.md" && Name != "SHA256SUMS" && Name != ".gitattributes")
      Images.push_back(Name);
  }
  std::sort(Images.begin(), Images.end());
  return Images;
}

// A compressed image is run decompressed, so its output is saved under the
// plain name.
std::string ExpectedFileName(const std::string& Image) {
  const std::string Plain = EndsWith(Image, ".gz") ? Image.substr(0, Image.size() - 3) : Image;
  return Plain + ".out";
}

std::string ReadWholeFile(const fs::path& Path) {
  std::ifstream In(Path, std::ios::binary);
  std::ostringstream Bytes;
  Bytes << In.rdbuf();
  return Bytes.str();
}

// Bytes outside printable ASCII shown as \xNN, so that a failure report shows
// exactly what differs.
std::string Visible(const std::string& Line) {
  std::string Out;
  for (unsigned char C : Line) {
    if (C >= 0x20 && C < 0x7F && C != '\\') {
      Out += static_cast<char>(C);
    } else {
      char Hex[5];
      std::snprintf(Hex, sizeof Hex, "\\x%02X", C);
      Out += Hex;
    }
  }
  return Out;
}

std::vector<std::string> SplitKeepingEnds(const std::string& Text) {
  std::vector<std::string> Lines;
  size_t Start = 0;
  while (Start < Text.size()) {
    size_t End = Text.find('\n', Start);
    End = End == std::string::npos ? Text.size() : End + 1;
    Lines.push_back(Text.substr(Start, End - Start));
    Start = End;
  }
  return Lines;
}

std::string FirstDifference(const std::string& Expected, const std::string& Actual) {
  const auto E = SplitKeepingEnds(Expected);
  const auto A = SplitKeepingEnds(Actual);
  for (size_t i = 0; i < std::max(E.size(), A.size()); ++i) {
    const std::string Want = i < E.size() ? Visible(E[i]) : "(no line)";
    const std::string Got = i < A.size() ? Visible(A[i]) : "(no line)";
    if (Want != Got) {
      return "first difference at line " + std::to_string(i + 1) + " (expected " +
             std::to_string(E.size()) + " lines, got " + std::to_string(A.size()) +
             ")\n  expected: " + Want + "\n  actual:   " + Got;
    }
  }
  return "outputs are equal";
}

class CorpusImage : public testing::TestWithParam<std::string> {};

TEST_P(CorpusImage, ListingIsTheConfirmedOutput) {
  const std::string Image = GetParam();
  const fs::path ExpectedPath = kExpected / ExpectedFileName(Image);
  ASSERT_TRUE(fs::is_regular_file(ExpectedPath))
      << "no expected output for " << Image << ": derive it with confirm.py";
  const std::string Expected = ReadWholeFile(ExpectedPath);

  TempDir Dir;
  const fs::path Source = kCorpus / Image;
  // A copy rather than a link: Windows makes links only with a privilege.
  // Compressed images were unpacked by the build.
  const fs::path Unpacked =
      fs::path(ISOTREE_CORPUS_UNPACKED_DIR) / Image.substr(0, Image.size() - 3);
  ASSERT_TRUE(fs::copy_file(EndsWith(Image, ".gz") ? Unpacked : fs::absolute(Source),
                            Dir.File("demo.iso")));

  const auto R = RunProgram(ISOTREE_EXE, Dir.Path(), "\n");
  EXPECT_EQ(R.Signal, 0);
  EXPECT_EQ(R.ExitCode, 0);
  EXPECT_EQ(R.Stderr, "");
  EXPECT_TRUE(R.Stdout == Expected) << Image << ": " << FirstDifference(Expected, R.Stdout);
}

std::string TestName(const testing::TestParamInfo<std::string>& Info) {
  std::string Name = Info.param;
  for (char& C : Name) {
    if (!std::isalnum(static_cast<unsigned char>(C))) C = '_';
  }
  return Name;
}

INSTANTIATE_TEST_SUITE_P(Corpus, CorpusImage, testing::ValuesIn(CorpusImages()), TestName);

// An empty or missing corpus would otherwise pass without checking anything,
// and an expected file whose image is gone would never be looked at again.
TEST(CorpusFolder, HoldsImagesAndEveryExpectedFileBelongsToOne) {
  const auto Images = CorpusImages();
  ASSERT_FALSE(Images.empty()) << "no images found in " << kCorpus;
  std::vector<std::string> Known;
  for (const auto& Image : Images)
    Known.push_back(ExpectedFileName(Image));
  for (const auto& Entry : fs::directory_iterator(kExpected)) {
    const std::string Name = Entry.path().filename().string();
    if (!EndsWith(Name, ".out")) continue;
    EXPECT_NE(std::find(Known.begin(), Known.end(), Name), Known.end())
        << Name << " belongs to no image of " << kCorpus;
  }
}

}  // namespace
