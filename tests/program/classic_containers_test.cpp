// The classic run on a file whose sector layout it does not find: a disc in
// a container is listed as its plain image is, after one line naming the
// container; an image with UDF and no ISO 9660 volume is named so, without
// layout lines; anything else keeps the lines it always had.

#include <gtest/gtest.h>

#include <fstream>
#include <ostream>
#include <string>

#include "../unit/containers/DiscFixtures.h"
#include "support/ProgramChecks.h"
#include "support/RunProgram.h"
#include "support/UdfBuilder.h"

namespace {

using isotest::Classic;
using isotest::Renamed;

using isotree::TSectorMode;
using isotree::fixtures::TBytes;
namespace fx = isotree::fixtures;

void Save(const std::string& Path, const TBytes& Bytes) {
  std::ofstream(Path, std::ios::binary)
      .write(reinterpret_cast<const char*>(Bytes.data()),
             static_cast<std::streamsize>(Bytes.size()));
}

void SaveText(const std::string& Path, const std::string& Text) {
  std::ofstream(Path, std::ios::binary) << Text;
}

// Mode 2 sectors of 2336 bytes with the user data at their start: what the
// classic run reports as a mode 2 image and does not walk.
TBytes FormlessModeTwo(const TBytes& Iso) {
  TBytes Out;
  for (size_t i = 0; i < Iso.size(); i += 2048) {
    Out.insert(Out.end(), Iso.begin() + static_cast<std::ptrdiff_t>(i),
               Iso.begin() + static_cast<std::ptrdiff_t>(i + 2048));
    Out.insert(Out.end(), 2336 - 2048, 0);
  }
  return Out;
}

// A root file and a folder with one: enough to see a tree come through whole.
TBytes SmallIso() {
  isotest::ImageRecipe Recipe;
  Recipe.root = {isotest::Node::file("A.TXT;1", 5000),
                 isotest::Node::dir("D", {isotest::Node::file("B.TXT;1", 3000)})};
  return isotest::buildImage(Recipe).bytes;
}

uint32_t Sectors(const TBytes& Iso) {
  return static_cast<uint32_t>(Iso.size() / 2048);
}

const char kCue[] = "FILE \"disc.bin\" BINARY\n  TRACK 01 %s\n    INDEX 01 00:00:00\n";

std::string CueSheet(const std::string& Mode) {
  std::string Text = kCue;
  Text.replace(Text.find("%s"), 2, Mode);
  return Text;
}

struct TContainerCase {
  const char* Name;
  const char* Image;   // the file the program is given
  const char* Origin;  // the line that names the container; none where the
                       // classic probes find the layout in the file itself
  bool ModeTwo;        // listed as the formless mode 2 image is, else as the plain one
  void (*Write)(const std::string& Dir, const TBytes& Iso);
};

void PrintTo(const TContainerCase& C, std::ostream* Out) {
  *Out << C.Name;
}

const TContainerCase kContainers[] = {
    {"cue_mode1_2352", "disc.cue", "image file is a cue sheet; reading its track 1, mode 1", false,
     [](const std::string& D, const TBytes& Iso) {
       Save(D + "/disc.bin", fx::Frame(Iso, TSectorMode::Mode1, 2352));
       SaveText(D + "/disc.cue", CueSheet("MODE1/2352"));
     }},
    {"cue_mode1_2048", "disc.cue", "image file is a cue sheet; reading its track 1, mode 1", false,
     [](const std::string& D, const TBytes& Iso) {
       Save(D + "/disc.bin", Iso);
       SaveText(D + "/disc.cue", CueSheet("MODE1/2048"));
     }},
    {"cue_mode2_xa_2352", "disc.cue", "image file is a cue sheet; reading its track 1, mode 2 (XA)",
     true,
     [](const std::string& D, const TBytes& Iso) {
       Save(D + "/disc.bin", fx::Frame(Iso, TSectorMode::Mode2, 2352));
       SaveText(D + "/disc.cue", CueSheet("MODE2/2352"));
     }},
    // Found by the classic layout probes (raw sectors from byte 0, and 2048-byte
    // ones after a 150-sector gap), so read as they always were.
    {"nrg_v1_raw_mode1", "disc.nrg", nullptr, false,
     [](const std::string& D, const TBytes& Iso) {
       Save(D + "/disc.nrg", fx::Nero(fx::Frame(Iso, TSectorMode::Mode1, 2352), 0x05, 2352, false));
     }},
    {"nrg_v2_mode1_2048", "disc.nrg", nullptr, false,
     [](const std::string& D, const TBytes& Iso) {
       Save(D + "/disc.nrg", fx::Nero(Iso, 0x00, 2048, true));
     }},
    {"nrg_v1_mode2_2336", "disc.nrg",
     "image file is a Nero image; reading its track 1, mode 2 (XA)", true,
     [](const std::string& D, const TBytes& Iso) {
       Save(D + "/disc.nrg", fx::Nero(fx::Frame(Iso, TSectorMode::Mode2, 2336), 0x03, 2336, false));
     }},
    {"mds_mdf_2448_subchannel", "disc.mds",
     "image file is an Alcohol 120% image; reading its track 1, mode 1", false,
     [](const std::string& D, const TBytes& Iso) {
       Save(D + "/disc.mdf", fx::WithSubchannel(fx::Frame(Iso, TSectorMode::Mode1, 2352)));
       Save(D + "/disc.mds", fx::Mds(0xAA, 2448, Sectors(Iso)));
     }},
    {"ccd_img", "disc.ccd", "image file is a CloneCD image; reading its track 1, mode 1", false,
     [](const std::string& D, const TBytes& Iso) {
       Save(D + "/disc.img", fx::Frame(Iso, TSectorMode::Mode1, 2352));
       SaveText(D + "/disc.ccd", fx::Ccd({{0, 1}}, Sectors(Iso)));
     }},
};

class ClassicContainer : public testing::TestWithParam<TContainerCase> {};

TEST_P(ClassicContainer, ListsTheDiscAsThePlainImage) {
  const TContainerCase& C = GetParam();
  isotest::TempDir Dir;
  const TBytes Iso = SmallIso();
  Save(Dir.File("plain.iso"), C.ModeTwo ? FormlessModeTwo(Iso) : Iso);
  const std::string Plain = Classic(Dir, "plain.iso");
  ASSERT_NE(Plain.find(C.ModeTwo ? "user data sector size is 2336 bytes"
                                 : "OpenImage : Primary Volume Descriptor found"),
            std::string::npos)
      << Plain;
  C.Write(Dir.Path(), Iso);
  const std::string Listed = Classic(Dir, C.Image);
  if (C.Origin == nullptr) {
    EXPECT_EQ(Listed.find("OpenImage : image file is"), std::string::npos) << Listed;
    const std::string Tree = "\r\nThe Volume is: ";
    ASSERT_NE(Listed.find(Tree), std::string::npos) << Listed;
    EXPECT_EQ(Listed.substr(Listed.find(Tree)), Plain.substr(Plain.find(Tree)));
    return;
  }
  EXPECT_EQ(Listed,
            "OpenImage : " + std::string(C.Origin) + "\r\n" + Renamed(Plain, "plain.iso", C.Image));
}

INSTANTIATE_TEST_SUITE_P(Kinds, ClassicContainer, testing::ValuesIn(kContainers),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// Files the classic run does not read, and the lines it gives for each.
struct TUnreadCase {
  const char* Name;
  const char* Image;
  void (*Write)(const std::string& Dir);
  const char* Expected;
};

void PrintTo(const TUnreadCase& C, std::ostream* Out) {
  *Out << C.Name;
}

const TUnreadCase kUnread[] = {
    {"udf_alone", "image",
     [](const std::string& D) {
       Save(D + "/image", isotest::buildUdf({{"/a.txt", isotest::UdfNode::Kind::File, "abc"}},
                                            {.Revision = 0x0250, .Metadata = true})
                              .Bytes);
     },
     "OpenImage : file \"image\" opened...\r\n"
     "OpenImage : image holds a UDF volume and no ISO 9660 volume; list it with: isotree --long "
     "--names=udf IMAGE\r\n"
     "The Volume is: \r\nRoot\r\n"},
    // Neither an image nor a container: the lines of a file of no known layout.
    {"no_image", "image", [](const std::string& D) { Save(D + "/image", TBytes(100000, 0x5A)); },
     "OpenImage : file \"image\" opened...\r\n"
     "OpenImage : user data sector size is 0 bytes\r\n"
     "OpenImage : image data offset in image file is 307200 bytes\r\n"
     "OpenImage : sorry, but sector size other than 2048 bytes are not yet supported...\r\n"
     "The Volume is: \r\nRoot\r\n"},
    {"cue_without_its_bin", "image.cue",
     [](const std::string& D) { SaveText(D + "/image.cue", CueSheet("MODE1/2352")); },
     "OpenImage : image file could not be read as a container: cue sheet line 1: FILE "
     "\"disc.bin\" is not in the cue sheet's folder\r\n"
     "OpenImage : file \"image.cue\" opened...\r\n"
     "OpenImage : user data sector size is 0 bytes\r\n"
     "OpenImage : image data offset in image file is 0 bytes\r\n"
     "OpenImage : sorry, but sector size other than 2048 bytes are not yet supported...\r\n"
     "The Volume is: \r\nRoot\r\n"},
};

class ClassicUnread : public testing::TestWithParam<TUnreadCase> {};

TEST_P(ClassicUnread, SaysWhatItFound) {
  const TUnreadCase& C = GetParam();
  isotest::TempDir Dir;
  C.Write(Dir.Path());
  EXPECT_EQ(Classic(Dir, C.Image), C.Expected);
}

INSTANTIATE_TEST_SUITE_P(Files, ClassicUnread, testing::ValuesIn(kUnread),
                         [](const auto& Info) { return std::string(Info.param.Name); });

}  // namespace
