// --info's Rock Ridge section on images that genisoimage and xorriso master
// here: the extensions each declares in its root's ER entries, in the order
// written, and nothing on an image without Rock Ridge.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "disc/Disc.h"
#include "support/EntryCollector.h"
#include "support/RunProgram.h"
#include "views/Info.h"

namespace {

namespace fs = std::filesystem;

// One image to master and what its report must name. Command.front() is the program's full path,
// and the rest are its arguments.
struct ErCase {
  const char* Name;
  std::vector<std::string> Command;  // IMG and SRC stand for the image and folder
  // Expected in report order. An empty list means the report must say that Rock Ridge is absent.
  std::vector<std::string> Identifiers;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in failures, not a
// dump of its bytes.
void PrintTo(const ErCase& C, std::ostream* Out) {
  *Out << C.Name;
}

const ErCase kCases[] = {
    {"genisoimage_R", {"/usr/bin/genisoimage", "-quiet", "-R", "-o", "IMG", "SRC"}, {"RRIP_1991A"}},
    {"xorriso_mkisofs_R",
     {"/usr/bin/xorriso", "-as", "mkisofs", "-quiet", "-R", "-J", "-o", "IMG", "SRC"},
     {"RRIP_1991A"}},
    {"xorriso_new_rr",
     {"/usr/bin/xorriso", "-compliance", "new_rr", "-outdev", "IMG", "-map", "SRC", "/", "-commit"},
     {"IEEE_1282"}},
    // Extended attributes recorded: a second extension beside Rock Ridge.
    {"xorriso_new_rr_xattr",
     {"/usr/bin/xorriso", "-xattr", "on", "-compliance", "new_rr", "-outdev", "IMG", "-map", "SRC",
      "/", "-commit"},
     {"IEEE_1282", "AAIP_0200"}},
    {"genisoimage_joliet_only", {"/usr/bin/genisoimage", "-quiet", "-J", "-o", "IMG", "SRC"}, {}},
};

// Looks up a child field by name and throws when it is absent, so a renamed or dropped field fails
// the running test with its name instead of dereferencing null.
const isotree::TField& Member(const isotree::TField& F, std::string_view Name) {
  const auto* Found = F.Find(Name);
  if (!Found) throw std::runtime_error("no field " + std::string(Name));
  return *Found;
}

class RockRidgeInfo : public testing::TestWithParam<ErCase> {};

TEST_P(RockRidgeInfo, NamesTheDeclaredExtensions) {
  const auto& C = GetParam();
  // Only this case's own program is checked, so with one writer missing the other's cases still
  // run. With ISOTREE_REQUIRE_INTEROP set, a missing program fails instead of skipping.
  if (access(C.Command.front().c_str(), X_OK) != 0) {
    if (std::getenv("ISOTREE_REQUIRE_INTEROP")) FAIL() << C.Command.front() << " is not installed";
    GTEST_SKIP() << C.Command.front() << " is not installed";
  }
  isotest::TempDir Dir;
  const fs::path Source = fs::path(Dir.Path()) / "src";
  fs::create_directories(Source / "folder");
  std::ofstream(Source / "folder" / "a file.txt") << "text\n";
  std::vector<std::string> Args;
  // The program itself goes to RunProgram separately, so the copy starts at the second element. A
  // placeholder is replaced only when it is the whole argument.
  for (auto A : std::vector<std::string>(C.Command.begin() + 1, C.Command.end()))
    Args.push_back(A == "IMG" ? Dir.File("image.iso") : A == "SRC" ? Source.string() : A);
  const auto Made = isotest::RunProgram(C.Command.front(), Dir.Path(), "", Args);
  ASSERT_EQ(Made.ExitCode, 0) << Made.Stderr;

  isotest::EntryCollector Problems;
  auto Disc = isotree::TDisc::Open(Dir.File("image.iso"), {}, Problems);
  const auto Report = isotree::CollectInfo(Disc->Volume(), {});
  const auto& Rr = Member(Report, "rock_ridge");
  // The genisoimage_joliet_only case has no identifiers, so it expects present to be false and the
  // list below to be empty.
  EXPECT_EQ(std::get<bool>(Member(Rr, "present").Value), !C.Identifiers.empty());
  std::vector<std::string> Got;
  // std::get throws if a field holds another type than the one asked for, so this loop checks the
  // value types as well as the values.
  for (const auto& E : Member(Rr, "extensions").Children) {
    Got.push_back(std::get<std::string>(Member(E, "identifier").Value));
    EXPECT_FALSE(std::get<std::string>(Member(E, "descriptor").Value).empty());
    EXPECT_FALSE(std::get<std::string>(Member(E, "source").Value).empty());
    EXPECT_EQ(std::get<uint64_t>(Member(E, "version").Value), 1u);
  }
  // Comparing vectors makes order and repeats count: the xattr case needs IEEE_1282 first and
  // AAIP_0200 second.
  EXPECT_EQ(Got, C.Identifiers);
  EXPECT_TRUE(Member(Report, "problems").Children.empty()) << isotree::InfoText(Report);

  // The program's text and JSON carry the same, with the layout found.
  const auto Text = isotree::RunInfo(Dir.File("image.iso"), false, "", {}).Output;
  const auto Json = isotree::RunInfo(Dir.File("image.iso"), true, "", {}).Output;
  for (const auto& Id : C.Identifiers) {
    EXPECT_NE(Text.find("  - identifier: " + Id + "\n"), std::string::npos) << Text;
    // The pattern runs from the opening brace to the comma, so identifier has to be the first key
    // of its object with another key after it.
    EXPECT_NE(Json.find("{\"identifier\":\"" + Id + "\","), std::string::npos) << Json;
  }
  // rfind with position 0 can match only at the start, so these three lines must open the text
  // report.
  EXPECT_EQ(Text.rfind("container: none\ncompression: none\nlayout: 2048\n", 0), 0u) << Text;
  // 32768 is sector 16 of 2048 bytes, where ISO 9660 volume descriptors begin.
  EXPECT_NE(Json.find("\"descriptor_file_offset\":32768,\"stored_sector_bytes\":2048"),
            std::string::npos)
      << Json;
}

INSTANTIATE_TEST_SUITE_P(Writers, RockRidgeInfo, testing::ValuesIn(kCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

}  // namespace
