// Numbered sectors over images of every layout: detection, positioning,
// reading user data and raw sectors, the ends of the file, and handlers that
// replace some of the operations. Images are read from memory, through the
// block cache as a file is; from files only where the file is the point.

#include <gtest/gtest.h>

#include <fstream>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/Errors.h"
#include "stream/ByteSource.h"
#include "stream/ISO9660StreamHandler.h"
#include "support/IsoBuilder.h"
#include "support/RunProgram.h"

namespace {

using isotest::Bytes;
using isotest::framedOffset;
using isotest::frameImage;
using isotest::Layout;
using isotest::TempDir;
using isotree::ifAuto;
using isotree::ifRaw;
using isotree::ifSectorData;
using isotree::TImageFormat;
using isotree::TImageStreamHandler;
using isotree::TISOBookFormat;
using isotree::ybfAuto;
using isotree::ybfMode1;
using isotree::ybfMode2;

constexpr int64_t kLead = 307200;
const char kAutoSettings[] = "can not calculate sector with auto settings";
const char kUnknownFormat[] = "Unkown Image Format!";
const char kUnknownBookMode[] = "Unknown ISO Book mode!";

Bytes Text(std::string_view S) {
  return Bytes(S.begin(), S.end());
}

// Non-zero bytes without a short period: a sector delivered from the wrong
// place, or zeros where file bytes belong, cannot pass for the right one.
Bytes NonZeroPattern(size_t Count, uint32_t Seed) {
  Bytes Out(Count);
  uint32_t X = Seed | 1;
  for (auto& B : Out) {
    X ^= X << 13;
    X ^= X >> 17;
    X ^= X << 5;
    B = static_cast<uint8_t>(1 + (X >> 24) % 255);
  }
  return Out;
}

// A 2048-byte-sector image with a volume descriptor header at sector 16 and
// distinct non-zero bytes everywhere else.
Bytes HandImage(size_t Sectors, uint32_t Seed = 7) {
  Bytes Image = NonZeroPattern(Sectors * isotest::kSectorSize, Seed);
  isotest::writeDescriptorHeader(Image, isotest::kFirstDescriptorSector, isotest::kTypePrimary);
  return Image;
}

// A real volume (primary and Joliet descriptors, directories, file data) whose
// system area carries distinct non-zero bytes, so sector 0 is recognisable.
Bytes BuiltImage() {
  isotest::ImageRecipe Recipe;
  Recipe.root = {isotest::Node::file("A.TXT", 5000),
                 isotest::Node::dir("D", {isotest::Node::file("B.BIN", 3000)})};
  Recipe.patternContent = true;
  Bytes Image = isotest::buildImage(Recipe).bytes;
  for (size_t S = 0; S < 16; ++S)
    for (size_t J = 0; J < isotest::kSectorSize; ++J)
      Image[S * isotest::kSectorSize + J] = static_cast<uint8_t>(0x80 | ((S * 7 + J) % 127));
  return Image;
}

// What ReadSector_Data must deliver for sector Sector of a framed file: the
// user data as far as the file has it, zeros for the rest.
Bytes ExpectedData(const Bytes& File, Layout L, bool Lead, size_t Sector, size_t DataSize) {
  Bytes Out(DataSize, 0);
  const size_t Start = framedOffset(Sector * isotest::kSectorSize, L, Lead);
  for (size_t I = 0; I < DataSize && Start + I < File.size(); ++I)
    Out[I] = File[Start + I];
  return Out;
}

Bytes ReadData(TImageStreamHandler& H, size_t Size) {
  Bytes Out(Size, 0xEE);
  EXPECT_TRUE(H.ReadSector_Data(Out));
  return Out;
}

int64_t StreamPosition(const TImageStreamHandler& H) {
  return H.FileStream()->GetPosition();
}

// Bytes in memory that are only copied out, as a file's are: the handler
// reads them through the stream's block cache, as it reads a file.
class CopiedOutSource final : public isotree::TByteSource {
 public:
  explicit CopiedOutSource(Bytes Content) : Memory(std::move(Content)) {}
  size_t ReadAt(int64_t Offset, std::span<uint8_t> Destination) override {
    return Memory.ReadAt(Offset, Destination);
  }
  int64_t Size() override { return Memory.Size(); }

 private:
  isotree::TMemorySource Memory;
};

class StreamHandlerTest : public ::testing::Test {
 protected:
  // The handler over a copy of Content in memory.
  static std::unique_ptr<TImageStreamHandler> Open(const Bytes& Content) {
    auto H = TImageStreamHandler::Create(std::make_unique<CopiedOutSource>(Content));
    EXPECT_NE(H->FileStream(), nullptr);
    return H;
  }
  // The handler over Content written to a file, where the file is the point.
  std::unique_ptr<TImageStreamHandler> OpenFile(const Bytes& Content) {
    isotest::writeFile(Path, Content);
    auto H = TImageStreamHandler::Create(Path);
    EXPECT_NE(H->FileStream(), nullptr);
    return H;
  }

  TempDir Dir;
  std::string Path = Dir.File("image.iso");
};

// ---------------------------------------------------------------------------
// Layout detection
// ---------------------------------------------------------------------------

struct LayoutCase {
  const char* Name;
  Layout Framing;
  bool Lead;
  TImageFormat Format;
  TISOBookFormat Book;
  int64_t Offset;
  uint32_t DataSize;
  int64_t Sector16;
  int32_t UserDataOffset;
};

const LayoutCase kLayouts[] = {
    {"2048", Layout::User2048, false, ifSectorData, ybfMode1, 0, 2048, 32768, 0},
    {"2336", Layout::User2336, false, ifSectorData, ybfMode2, 0, 2336, 37376, 0},
    {"raw mode 1", Layout::RawMode1, false, ifRaw, ybfMode1, 0, 2048, 37632, 16},
    {"raw mode 2", Layout::RawMode2, false, ifRaw, ybfMode2, 0, 2336, 37632, 16},
    {"2048 at 307200", Layout::User2048, true, ifSectorData, ybfMode1, kLead, 2048, 32768 + kLead,
     0},
    {"2336 at 307200", Layout::User2336, true, ifSectorData, ybfMode2, kLead, 2336, 37376 + kLead,
     0},
    {"raw mode 1 at 307200", Layout::RawMode1, true, ifRaw, ybfMode1, kLead, 2048, 37632 + kLead,
     16},
    {"raw mode 2 at 307200", Layout::RawMode2, true, ifRaw, ybfMode2, kLead, 2336, 37632 + kLead,
     16},
};

TEST_F(StreamHandlerTest, DetectsEachLayoutAndReadsItsSectors) {
  const Bytes Image = BuiltImage();
  for (const auto& C : kLayouts) {
    SCOPED_TRACE(C.Name);
    const Bytes File = frameImage(Image, C.Framing, C.Lead);
    auto H = Open(File);

    EXPECT_EQ(H->ImageFormat, C.Format);
    EXPECT_EQ(H->ISOBookFormat, C.Book);
    EXPECT_EQ(H->ImageOffset, C.Offset);
    EXPECT_EQ(H->LastErrorString, "");
    EXPECT_EQ(H->GetSectorDataSize(), C.DataSize);
    EXPECT_EQ(H->CalcSectorOffset(16), C.Sector16);
    EXPECT_EQ(H->CalcUserDataOffset(), C.UserDataOffset);
    EXPECT_EQ(H->LastErrorString, "");

    // Opening leaves the handler at the start of sector 0, whatever the probes read.
    EXPECT_EQ(H->CurrentSector, 0);
    EXPECT_EQ(StreamPosition(*H), C.Offset);
    EXPECT_EQ(ReadData(*H, C.DataSize), ExpectedData(File, C.Framing, C.Lead, 0, C.DataSize));
    EXPECT_EQ(H->CurrentSector, 1);

    H->SeekSector(16, true);
    EXPECT_EQ(H->CurrentSector, 16);
    for (size_t Sector : {16u, 17u, 18u}) {
      SCOPED_TRACE(Sector);
      EXPECT_EQ(ReadData(*H, C.DataSize),
                ExpectedData(File, C.Framing, C.Lead, Sector, C.DataSize));
    }
    EXPECT_EQ(H->CurrentSector, 19);
    EXPECT_EQ(H->LastErrorString, "");
  }
}

struct Put {
  size_t At;
  Bytes What;
};

struct DetectCase {
  const char* Name;
  size_t FileSize;
  std::vector<Put> Puts;
  TImageFormat Format;
  TISOBookFormat Book;
  int64_t Offset;
  std::string AfterDetect;  // message after DetectImageFormat on its own
  std::string AfterOpen;    // message after the opening step, which also seeks sector 0
};

// Probe places: sector 16 of each layout, 32768 (2048), 37376 (2336) and
// 37632 (raw: mode byte at +15, identifier at +17).
const DetectCase kDetectCases[] = {
    {"mode 1 identifier", 40000, {{32768, Text("\1CD001")}}, ifSectorData, ybfMode1, 0, "", ""},
    {"descriptor type byte is not examined",
     40000,
     {{32768, {0xFF, 'C', 'D', '0', '0', '1'}}},
     ifSectorData,
     ybfMode1,
     0,
     "",
     ""},
    {"smallest file that can match",
     32774,
     {{32768, Text("\1CD001")}},
     ifSectorData,
     ybfMode1,
     0,
     "",
     ""},
    {"mode 1 and raw both match: mode 1 is tried first",
     40000,
     {{32768, Text("\1CD001")}, {37647, {1}}, {37649, Text("CD001")}},
     ifSectorData,
     ybfMode1,
     0,
     "",
     ""},
    {"mode 2 and raw both match: mode 2 is tried first",
     40000,
     {{37376, Text("\1CD001")}, {37647, {1}}, {37649, Text("CD001")}},
     ifSectorData,
     ybfMode2,
     0,
     "",
     ""},
    {"raw at offset 0 comes before mode 1 at 307200",
     kLead + 40000,
     {{37647, {2}}, {37649, Text("CD001")}, {kLead + 32768, Text("\1CD001")}},
     ifRaw,
     ybfMode2,
     0,
     "",
     ""},
    {"raw with mode byte 0",
     40000,
     {{37647, {0}}, {37649, Text("CD001")}},
     ifRaw,
     ybfAuto,
     0,
     kUnknownBookMode,
     kUnknownBookMode},
    {"raw with mode byte 3 at 307200",
     kLead + 40000,
     {{kLead + 37647, {3}}, {kLead + 37649, Text("CD001")}},
     ifRaw,
     ybfAuto,
     kLead,
     kUnknownBookMode,
     kUnknownBookMode},
    {"empty file", 0, {}, ifAuto, ybfAuto, 0, kUnknownFormat, kAutoSettings},
    {"exactly 32768 bytes is not probed",
     32768,
     {{32762, Text("\1CD001")}},
     ifAuto,
     ybfAuto,
     0,
     kUnknownFormat,
     kAutoSettings},
    {"identifier cut off by the end of the file",
     32773,
     {{32768, Text("\1CD00")}},
     ifAuto,
     ybfAuto,
     kLead,
     kUnknownFormat,
     kAutoSettings},
    {"lower-case identifier",
     40000,
     {{32768, Text("\1cd001")}},
     ifAuto,
     ybfAuto,
     kLead,
     kUnknownFormat,
     kAutoSettings},
    {"identifier one byte early",
     40000,
     {{32767, Text("\1CD001")}},
     ifAuto,
     ybfAuto,
     kLead,
     kUnknownFormat,
     kAutoSettings},
    // Probes whose place lies past the end must not read wherever the stream
    // happens to stand: the identifier sits just behind the previous probe.
    {"mode 2 probe past the end, identifier behind the mode 1 probe",
     33000,
     {{32775, Text("CD001")}},
     ifAuto,
     ybfAuto,
     kLead,
     kUnknownFormat,
     kAutoSettings},
    {"second pass past the end, identifier behind the raw probe",
     40000,
     {{37655, Text("CD001")}},
     ifAuto,
     ybfAuto,
     kLead,
     kUnknownFormat,
     kAutoSettings},
};

TEST_F(StreamHandlerTest, DetectionOfHandMadeFiles) {
  for (const auto& C : kDetectCases) {
    SCOPED_TRACE(C.Name);
    Bytes File(C.FileSize, 0x11);
    for (const auto& P : C.Puts)
      isotest::putBytes(File, P.At, P.What);
    auto H = Open(File);

    EXPECT_EQ(H->LastErrorString, C.AfterOpen);
    EXPECT_EQ(H->ImageFormat, C.Format);
    EXPECT_EQ(H->ISOBookFormat, C.Book);
    EXPECT_EQ(H->ImageOffset, C.Offset);
    EXPECT_EQ(H->CurrentSector, 0);

    H->DetectImageFormat();
    EXPECT_EQ(H->LastErrorString, C.AfterDetect);
    EXPECT_EQ(H->ImageFormat, C.Format);
    EXPECT_EQ(H->ISOBookFormat, C.Book);
    EXPECT_EQ(H->ImageOffset, C.Offset);
    if (C.Book == ybfAuto) {
      EXPECT_EQ(H->GetSectorDataSize(), 0u);
      EXPECT_EQ(H->LastErrorString, "can not figure out sector data size on auto type");
    }
  }
}

// ---------------------------------------------------------------------------
// Sector arithmetic for every combination of formats
// ---------------------------------------------------------------------------

struct CalcCase {
  TImageFormat Format;
  TISOBookFormat Book;
  int64_t Sector16;
  const char* SectorMessage;
  int32_t UserDataOffset;
  const char* UserDataMessage;
  uint32_t DataSize;
};

TEST(StreamHandlerCalc, OffsetsAndSizesPerFormat) {
  const char* kImplSector = "TImageStreamHandler.CalcSectorOffset(): Implementation error!";
  const char* kImplUser = "TImageStreamHandler.CalcUserDataOffset(): Implementation error!";
  const char* kAutoUser = "can not calculate sector offset with auto values!";
  const auto Odd = static_cast<TImageFormat>(7);
  const auto OddBook = static_cast<TISOBookFormat>(7);
  const CalcCase kCases[] = {
      {ifRaw, ybfMode1, 16 * 2352 + kLead, "", 16, "", 2048},
      {ifRaw, ybfMode2, 16 * 2352 + kLead, "", 16, "", 2336},
      {ifRaw, ybfAuto, 16 * 2352 + kLead, "", 16, "", 0},
      {ifSectorData, ybfMode1, 16 * 2048 + kLead, "", 0, "", 2048},
      {ifSectorData, ybfMode2, 16 * 2336 + kLead, "", 0, "", 2336},
      {ifSectorData, ybfAuto, 0, kAutoSettings, 0, "", 0},
      {ifSectorData, OddBook, 0, kImplSector, 0, "", 0},
      {ifAuto, ybfMode1, 0, kAutoSettings, 0, kAutoUser, 2048},
      {Odd, ybfMode1, 0, kImplSector, 0, kImplUser, 2048},
  };
  TempDir Dir;
  auto H = TImageStreamHandler::Create(Dir.File("missing.iso"));
  for (const auto& C : kCases) {
    SCOPED_TRACE(testing::Message() << "format " << int(C.Format) << ", book " << int(C.Book));
    H->ImageFormat = C.Format;
    H->ISOBookFormat = C.Book;
    H->ImageOffset = kLead;
    H->LastErrorString = "";
    EXPECT_EQ(H->CalcSectorOffset(16), C.Sector16);
    EXPECT_EQ(H->LastErrorString, C.SectorMessage);
    H->LastErrorString = "";
    EXPECT_EQ(H->CalcUserDataOffset(), C.UserDataOffset);
    EXPECT_EQ(H->LastErrorString, C.UserDataMessage);
    H->LastErrorString = "";
    EXPECT_EQ(H->GetSectorDataSize(), C.DataSize);
    EXPECT_EQ(H->LastErrorString,
              C.DataSize ? "" : "can not figure out sector data size on auto type");
  }
}

// ---------------------------------------------------------------------------
// Opening a missing file, creating a new one
// ---------------------------------------------------------------------------

TEST(StreamHandlerOpen, MissingFileGivesAnInertHandler) {
  TempDir Dir;
  ASSERT_TRUE(std::filesystem::create_directory(Dir.File("folder.iso")));
  for (const char* Name : {"missing.iso", "folder.iso"}) {
    SCOPED_TRACE(Name);
    const std::string Path = Dir.File(Name);
    auto H = TImageStreamHandler::Create(Path);
    EXPECT_EQ(H->LastErrorString, "ISO Image file not found, Creating");
    EXPECT_EQ(H->FileStream(), nullptr);
    EXPECT_EQ(std::filesystem::exists(Path), std::string(Name) == "folder.iso");
    EXPECT_EQ(H->ImageFormat, ifAuto);
    EXPECT_EQ(H->ISOBookFormat, ybfAuto);
    EXPECT_EQ(H->ImageOffset, 0);

    H->SeekSector(16, true);
    H->SeekSector(3, false);
    EXPECT_EQ(H->CurrentSector, 0);
    Bytes Buffer(4000, 0x5A);
    EXPECT_FALSE(H->ReadSector_Data(Buffer));
    EXPECT_FALSE(H->ReadSector_Raw(Buffer));
    EXPECT_EQ(Buffer, Bytes(4000, 0x5A));
    EXPECT_EQ(H->CurrentSector, 0);

    EXPECT_EQ(H->CalcSectorOffset(16), 0);
    EXPECT_EQ(H->LastErrorString, kAutoSettings);
    H->DetectImageFormat();
    EXPECT_EQ(H->LastErrorString, kUnknownFormat);
    EXPECT_EQ(H->ImageFormat, ifAuto);
    EXPECT_EQ(H->ImageOffset, 0);
  }
}

struct CreateCase {
  TISOBookFormat Book;
  TImageFormat Format;
  const char* Message;
};

TEST(StreamHandlerCreate, NewEmptyFileWithTheGivenLayout) {
  const CreateCase kCases[] = {
      {ybfMode1, ifSectorData, ""},
      {ybfMode2, ifRaw, ""},
      {ybfAuto, ifRaw, "ISO Image book format has to be defined!"},
      // The closing seek to sector 0 cannot compute with an auto value and
      // replaces the constructor's own message.
      {ybfAuto, ifSectorData, kAutoSettings},
      {ybfMode1, ifAuto, kAutoSettings},
      {ybfAuto, ifAuto, kAutoSettings},
  };
  for (const auto& C : kCases) {
    SCOPED_TRACE(testing::Message() << "book " << int(C.Book) << ", format " << int(C.Format));
    TempDir Dir;
    const std::string Path = Dir.File("new.iso");
    {
      auto H = TImageStreamHandler::Create(Path, C.Book, C.Format);
      EXPECT_EQ(H->LastErrorString, C.Message);
      EXPECT_EQ(H->ISOBookFormat, C.Book);
      EXPECT_EQ(H->ImageFormat, C.Format);
      EXPECT_EQ(H->ImageOffset, 0);
      EXPECT_EQ(H->CurrentSector, 0);
      ASSERT_NE(H->FileStream(), nullptr);
      EXPECT_EQ(StreamPosition(*H), 0);
      EXPECT_TRUE(std::filesystem::is_regular_file(Path));
      EXPECT_EQ(std::filesystem::file_size(Path), 0u);

      // An empty file has no sector: reading one delivers zeros and moves on.
      const uint32_t Size = H->GetSectorDataSize();
      if (Size != 0) {
        EXPECT_EQ(ReadData(*H, Size), Bytes(Size, 0));
        EXPECT_EQ(H->CurrentSector, 1);
      }
    }
    EXPECT_EQ(std::filesystem::file_size(Path), 0u);
  }
}

TEST(StreamHandlerCreate, ExistingFileRaisesAndStaysAsItWas) {
  TempDir Dir;
  const std::string Path = Dir.File("there.iso");
  const Bytes Content = HandImage(20);
  isotest::writeFile(Path, Content);
  try {
    TImageStreamHandler::Create(Path, ybfMode1, ifSectorData);
    ADD_FAILURE() << "created over an existing file";
  } catch (const isotree::EGeneralError& E) {
    EXPECT_STREQ(E.what(), "Could not open file.");
  }
  EXPECT_EQ(std::filesystem::file_size(Path), Content.size());
  auto H = TImageStreamHandler::Create(Path);
  EXPECT_EQ(ReadData(*H, 2048), Bytes(Content.begin(), Content.begin() + 2048));
}

// ---------------------------------------------------------------------------
// Positioning
// ---------------------------------------------------------------------------

struct SeekSectorCase {
  int32_t Sector;
  bool Force;
  int32_t ExpectedSector;
  int64_t ExpectedPosition;
};

// A file of 19 x 2048 + 1000 bytes: it ends inside sector 19. Before each case
// the handler stands at sector 3 (byte 6144).
TEST_F(StreamHandlerTest, SeekSectorWithAndWithoutForce) {
  const Bytes File = [] {
    Bytes B = HandImage(20);
    B.resize(19 * 2048 + 1000);
    return B;
  }();
  constexpr int32_t kWraps = 1 << 21;  // x 2048 is 2^32: 0 in 32-bit arithmetic
  const SeekSectorCase kCases[] = {
      {18, false, 18, 18 * 2048},  // the last sector that fits whole
      {0, false, 0, 0},
      {16, true, 16, 32768},
      {19, false, 3, 6144},  // 19 x 2048 + 2048 exceeds the length
      {19, true, 19, 19 * 2048},
      {20, false, 3, 6144},
      {20, true, 20, 6144},  // past the end: the number changes, the stream stays
      {kWraps, false, 3, 6144},
      {kWraps + 16, false, 3, 6144},
      {kWraps, true, kWraps, 6144},
      {INT32_MAX, false, 3, 6144},
      {INT32_MAX, true, INT32_MAX, 6144},
      // A negative sector lies past the end of the file as well, and never raises.
      {-1, true, -1, 6144},
      {INT32_MIN, true, INT32_MIN, 6144},
      {-1, false, 3, 6144},
      {INT32_MIN, false, 3, 6144},
  };
  auto H = Open(File);
  ASSERT_EQ(H->ImageFormat, ifSectorData);
  ASSERT_EQ(H->ISOBookFormat, ybfMode1);
  for (const auto& C : kCases) {
    SCOPED_TRACE(testing::Message() << "SeekSector(" << C.Sector << ", " << C.Force << ")");
    H->SeekSector(3, true);
    ASSERT_EQ(StreamPosition(*H), 6144);
    EXPECT_NO_THROW(H->SeekSector(C.Sector, C.Force));
    EXPECT_EQ(H->CurrentSector, C.ExpectedSector);
    EXPECT_EQ(StreamPosition(*H), C.ExpectedPosition);
    EXPECT_EQ(H->LastErrorString, "");
  }
}

// ---------------------------------------------------------------------------
// Reading user data at and past the end of the file
// ---------------------------------------------------------------------------

TEST_F(StreamHandlerTest, LastSectorDeliversWhatIsLeftThenZeros) {
  Bytes File = HandImage(20);
  File.resize(19 * 2048 + 1000);
  auto H = Open(File);
  H->SeekSector(18, true);
  EXPECT_EQ(ReadData(*H, 2048), Bytes(File.begin() + 18 * 2048, File.begin() + 19 * 2048));
  EXPECT_EQ(H->CurrentSector, 19);

  Bytes Partial(File.begin() + 19 * 2048, File.end());
  Partial.resize(2048, 0);
  EXPECT_EQ(ReadData(*H, 2048), Partial);
  EXPECT_EQ(H->CurrentSector, 20);

  for (int32_t Next : {21, 22, 23}) {
    EXPECT_EQ(ReadData(*H, 2048), Bytes(2048, 0));
    EXPECT_EQ(H->CurrentSector, Next);
  }
}

// The handler stands at sector 3 when the sector is sought; a sector that lies
// outside the file must not deliver the bytes found there.
TEST_F(StreamHandlerTest, SectorsOutsideTheFileDeliverZeros) {
  const Bytes File = HandImage(20);  // sector 20 starts exactly at the end
  constexpr int32_t kWraps = 1 << 21;
  const int32_t kSectors[] = {
      20,          21,        25, 100000,
      kWraps + 3,   // 32-bit offset arithmetic would land on sector 3
      -kWraps + 3,  // likewise from below
      -1,          INT32_MIN,
  };
  auto H = Open(File);
  for (int32_t Sector : kSectors) {
    SCOPED_TRACE(Sector);
    H->SeekSector(3, true);
    H->SeekSector(Sector, true);
    ASSERT_EQ(H->CurrentSector, Sector);
    EXPECT_EQ(ReadData(*H, 2048), Bytes(2048, 0));
    EXPECT_EQ(H->CurrentSector, Sector + 1);
  }
  // Reading on from sector -1 reaches sector 0, which is in the file again.
  H->SeekSector(-1, true);
  EXPECT_EQ(ReadData(*H, 2048), Bytes(2048, 0));
  EXPECT_EQ(ReadData(*H, 2048), Bytes(File.begin(), File.begin() + 2048));
  EXPECT_EQ(H->CurrentSector, 1);
}

// Regression: sectors before sector 0 of an image that starts at byte 307200
// have offsets inside the leading bytes; they were read from there.
TEST_F(StreamHandlerTest, NegativeSectorsOfAnOffsetImageDeliverZeros) {
  Bytes File = NonZeroPattern(kLead, 3);
  const Bytes Image = HandImage(20);
  File.insert(File.end(), Image.begin(), Image.end());
  auto H = Open(File);
  ASSERT_EQ(H->ImageOffset, kLead);
  for (int32_t Sector : {-1, -2, -150}) {
    SCOPED_TRACE(Sector);
    EXPECT_FALSE(H->SectorInFile(Sector));
    H->SeekSector(Sector, true);
    EXPECT_EQ(ReadData(*H, 2048), Bytes(2048, 0));
  }
  H->SeekSector(5, true);
  H->SeekSector(-1, false);  // never fits: nothing changes
  EXPECT_EQ(H->CurrentSector, 5);
}

// Regression: after a forced seek past the end had left the stream behind, a
// file that had grown since delivered the sector where the stream stood.
TEST_F(StreamHandlerTest, SectorPastTheEndIsReadOnceTheFileHasGrown) {
  const Bytes File = HandImage(20);
  auto H = OpenFile(File);
  H->SeekSector(17, true);
  H->SeekSector(25, true);  // past the end: the stream stays at sector 17
  const Bytes More = NonZeroPattern(10 * 2048, 99);
  {
    std::ofstream Out(Path, std::ios::binary | std::ios::app);
    Out.write(reinterpret_cast<const char*>(More.data()),
              static_cast<std::streamsize>(More.size()));
  }
  EXPECT_TRUE(H->SectorInFile(25));
  EXPECT_EQ(ReadData(*H, 2048), Bytes(More.begin() + 5 * 2048, More.begin() + 6 * 2048));
  EXPECT_EQ(H->CurrentSector, 26);
}

// The last sector cut short at various places, in every layout: the user data
// the file still has, then zeros, never header bytes or an earlier sector.
TEST_F(StreamHandlerTest, TruncatedLastSectorInEveryLayout) {
  const Bytes Image = HandImage(20);
  const struct {
    Layout Framing;
    uint32_t DataSize;
  } kLayoutsToCut[] = {{Layout::User2048, 2048},
                       {Layout::User2336, 2336},
                       {Layout::RawMode1, 2048},
                       {Layout::RawMode2, 2336}};
  for (const auto& L : kLayoutsToCut) {
    const Bytes Full = frameImage(Image, L.Framing);
    const size_t LastStart = 19 * isotest::framedSectorSize(L.Framing);
    for (size_t Cut :
         {size_t{0}, size_t{10}, size_t{16}, size_t{17}, size_t{1000}, size_t{L.DataSize - 1}}) {
      SCOPED_TRACE(testing::Message()
                   << "layout " << int(L.Framing) << ", last sector cut after " << Cut << " bytes");
      const Bytes File(Full.begin(), Full.begin() + static_cast<std::ptrdiff_t>(LastStart + Cut));
      auto H = Open(File);
      ASSERT_EQ(H->GetSectorDataSize(), L.DataSize);
      H->SeekSector(18, true);
      EXPECT_EQ(ReadData(*H, L.DataSize), ExpectedData(File, L.Framing, false, 18, L.DataSize));
      EXPECT_EQ(ReadData(*H, L.DataSize), ExpectedData(File, L.Framing, false, 19, L.DataSize));
      EXPECT_EQ(ReadData(*H, L.DataSize), Bytes(L.DataSize, 0));
      EXPECT_EQ(H->CurrentSector, 21);
    }
  }
}

// ---------------------------------------------------------------------------
// Raw reads and buffers that are too small
// ---------------------------------------------------------------------------

TEST_F(StreamHandlerTest, RawReadTakesBytesFromWhereTheStreamStands) {
  const Bytes Image = HandImage(20);
  {
    auto H = Open(Image);
    H->SeekSector(16, true);
    Bytes Buffer(2400, 0xEE);
    ASSERT_TRUE(H->ReadSector_Raw(Buffer));
    EXPECT_TRUE(std::equal(Buffer.begin(), Buffer.begin() + 2352, Image.begin() + 32768));
    EXPECT_TRUE(
        std::all_of(Buffer.begin() + 2352, Buffer.end(), [](uint8_t B) { return B == 0xEE; }));
    EXPECT_EQ(H->CurrentSector, 16);
    EXPECT_EQ(StreamPosition(*H), 32768 + 2352);
    // A second raw read goes on where the first stopped, inside sector 17.
    ASSERT_TRUE(H->ReadSector_Raw(Buffer));
    EXPECT_TRUE(std::equal(Buffer.begin(), Buffer.begin() + 2352, Image.begin() + 32768 + 2352));
    EXPECT_EQ(H->CurrentSector, 16);
  }
  {
    const Bytes Raw = frameImage(Image, Layout::RawMode1);
    auto H = Open(Raw);
    H->SeekSector(16, true);
    Bytes Buffer(2352);
    ASSERT_TRUE(H->ReadSector_Raw(Buffer));
    EXPECT_EQ(Buffer, Bytes(Raw.begin() + 16 * 2352, Raw.begin() + 17 * 2352));
    EXPECT_EQ(Buffer[15], 1);
    EXPECT_EQ(H->CurrentSector, 16);
  }
}

struct SmallBufferCase {
  Layout Framing;
  bool Raw;  // ReadSector_Raw instead of ReadSector_Data
  size_t Size;
};

TEST_F(StreamHandlerTest, TooSmallBufferDeliversNothingAndMovesNothing) {
  const Bytes Image = HandImage(20);
  const SmallBufferCase kCases[] = {
      {Layout::User2048, false, 2047}, {Layout::User2048, false, 0},
      {Layout::User2336, false, 2335}, {Layout::User2336, false, 2048},
      {Layout::RawMode2, false, 2335}, {Layout::User2048, true, 2351},
      {Layout::RawMode1, true, 2048},  {Layout::RawMode1, true, 0},
  };
  for (const auto& C : kCases) {
    SCOPED_TRACE(testing::Message() << "layout " << int(C.Framing) << (C.Raw ? ", raw" : ", data")
                                    << ", " << C.Size << " bytes");
    const Bytes File = frameImage(Image, C.Framing);
    auto H = Open(File);
    H->SeekSector(16, true);
    const int64_t Position = StreamPosition(*H);

    Bytes Backing(4000, 0xEE);
    const auto Small = std::span<uint8_t>(Backing).first(C.Size);
    if (C.Raw) {
      EXPECT_FALSE(H->ReadSector_Raw(Small));
      EXPECT_EQ(H->LastErrorString, "ReadSector_Raw(): buffer overflow protection");
    } else {
      EXPECT_FALSE(H->ReadSector_Data(Small));
      EXPECT_EQ(H->LastErrorString, "ReadSector_Data(): buffer overflow protection");
    }
    EXPECT_EQ(Backing, Bytes(4000, 0xEE));
    EXPECT_EQ(H->CurrentSector, 16);
    EXPECT_EQ(StreamPosition(*H), Position);

    // The sector is still there to be read with a buffer of the right size.
    const uint32_t DataSize = H->GetSectorDataSize();
    if (C.Raw) {
      Bytes Whole(2352);
      ASSERT_TRUE(H->ReadSector_Raw(Whole));
      EXPECT_TRUE(std::equal(Whole.begin(), Whole.end(), File.begin() + Position));
    } else {
      EXPECT_EQ(ReadData(*H, DataSize), ExpectedData(File, C.Framing, false, 16, DataSize));
      EXPECT_EQ(H->CurrentSector, 17);
    }
  }
}

// ---------------------------------------------------------------------------
// Reading a whole image costs about one read of the file
// ---------------------------------------------------------------------------

TEST_F(StreamHandlerTest, ReadingEverySectorReadsTheFileAboutOnce) {
  const Bytes Image = HandImage(4096);  // 8 MiB of user data
  for (Layout L : {Layout::User2048, Layout::RawMode2}) {
    SCOPED_TRACE(int(L));
    const Bytes File = frameImage(Image, L);
    auto H = Open(File);
    const uint32_t DataSize = H->GetSectorDataSize();
    H->SeekSector(0, true);
    Bytes Sector(DataSize);
    bool AllRight = true;
    for (size_t S = 0; S < 4096; ++S) {
      ASSERT_TRUE(H->ReadSector_Data(Sector));
      AllRight = AllRight && Sector == ExpectedData(File, L, false, S, DataSize);
    }
    EXPECT_TRUE(AllRight);
    EXPECT_EQ(H->CurrentSector, 4096);
    // A refill per sought sector would read tens of times the file.
    const double Ratio = static_cast<double>(H->FileStream()->BytesReadFromFile()) /
                         static_cast<double>(File.size());
    EXPECT_LE(Ratio, 1.5);
  }
}

// ---------------------------------------------------------------------------
// A derived handler's replacements take effect while it opens
// ---------------------------------------------------------------------------

// Sectors of 2048 bytes, each behind a 512-byte tag, and no "CD001" anywhere:
// only the replaced operations make sense of such a file.
class TTaggedHandler : public TImageStreamHandler {
 public:
  static constexpr int64_t kTag = 512;
  static constexpr int64_t kStride = kTag + 2048;

  void DetectImageFormat() override {
    ++Detections;
    ImageFormat = ifSectorData;
    ISOBookFormat = ybfMode1;
    ImageOffset = 0;
  }
  int64_t CalcSectorOffset(int32_t Sector) override { return Sector * kStride + kTag; }
  void SeekSector(int32_t Sector, bool Force) override {
    Seeks.emplace_back(Sector, Force);
    TImageStreamHandler::SeekSector(Sector, Force);
  }

  int Detections = 0;
  std::vector<std::pair<int32_t, bool>> Seeks;
};

TEST_F(StreamHandlerTest, DerivedHandlerOverridesRunDuringOpening) {
  constexpr size_t kSectors = 8;
  Bytes File;
  for (size_t S = 0; S < kSectors; ++S) {
    const Bytes Tag(TTaggedHandler::kTag, static_cast<uint8_t>(0xA0 + S));
    const Bytes Payload = NonZeroPattern(2048, static_cast<uint32_t>(S + 100));
    File.insert(File.end(), Tag.begin(), Tag.end());
    File.insert(File.end(), Payload.begin(), Payload.end());
  }
  isotest::writeFile(Path, File);
  auto Payload = [&](size_t S) {
    const auto Start = File.begin() + static_cast<std::ptrdiff_t>(S * TTaggedHandler::kStride +
                                                                  TTaggedHandler::kTag);
    return Bytes(Start, Start + 2048);
  };

  auto H = TImageStreamHandler::Create<TTaggedHandler>(Path);
  EXPECT_EQ(H->Detections, 1);
  EXPECT_EQ(H->Seeks, (std::vector<std::pair<int32_t, bool>>{{0, true}}));
  // The base detection would have found nothing and said so.
  EXPECT_EQ(H->LastErrorString, "");
  EXPECT_EQ(H->ImageFormat, ifSectorData);
  EXPECT_EQ(StreamPosition(*H), TTaggedHandler::kTag);

  EXPECT_EQ(ReadData(*H, 2048), Payload(0));
  EXPECT_EQ(ReadData(*H, 2048), Payload(1));
  EXPECT_EQ(H->Seeks.back(), std::make_pair(2, true));
  H->SeekSector(6, true);
  EXPECT_EQ(ReadData(*H, 2048), Payload(6));
  EXPECT_EQ(ReadData(*H, 2048), Payload(7));
  EXPECT_EQ(ReadData(*H, 2048), Bytes(2048, 0));
  EXPECT_EQ(H->CurrentSector, 9);

  // The creating step seeks through the replacement too.
  TempDir Other;
  auto Created =
      TImageStreamHandler::Create<TTaggedHandler>(Other.File("new.iso"), ybfMode1, ifSectorData);
  EXPECT_EQ(Created->Detections, 0);
  EXPECT_EQ(Created->Seeks, (std::vector<std::pair<int32_t, bool>>{{0, true}}));
  EXPECT_EQ(Created->CurrentSector, 0);
}

// ---------------------------------------------------------------------------
// Runs of sectors read at once
// ---------------------------------------------------------------------------

// Only whole 2048-byte sectors that lie back to back in the file come as a
// run, from a file or in place from memory; every other layout, and a
// derived handler that may place sectors its own way, gets none and reads
// sector by sector. Nothing moves either way.
TEST_F(StreamHandlerTest, SectorRunsAreWholeBackToBackSectorsOfTheFile) {
  constexpr size_t kSectors = 24;
  for (const auto& C : kLayouts) {
    SCOPED_TRACE(C.Name);
    // The file ends 1000 bytes into sector 24.
    Bytes File = frameImage(HandImage(kSectors + 1), C.Framing, C.Lead);
    File.resize(framedOffset(kSectors * isotest::kSectorSize, C.Framing, C.Lead) + 1000);
    const bool Runs = C.Framing == Layout::User2048;
    auto FromFile = OpenFile(File);
    auto FromMemory = TImageStreamHandler::Create(std::make_unique<isotree::TMemorySource>(File));
    for (TImageStreamHandler* H : {FromFile.get(), FromMemory.get()}) {
      H->SeekSector(5, true);
      const int64_t Position = StreamPosition(*H);
      isotree::TRunBuffer Buffer;
      struct {
        int32_t First;
        uint32_t Count;
        size_t Delivered;
      } const kRuns[] = {{16, 4, 4}, {20, 32, 4}, {23, 2, 1}, {24, 1, 0}, {30, 3, 0}, {-1, 2, 0}};
      for (const auto& R : kRuns) {
        SCOPED_TRACE(R.First);
        const auto Run = H->ReadSectorRun(R.First, R.Count, Buffer);
        ASSERT_EQ(Run.size(), Runs ? R.Delivered * 2048 : 0);
        for (size_t i = 0; i < Run.size() / 2048; ++i) {
          EXPECT_EQ(Bytes(Run.begin() + i * 2048, Run.begin() + (i + 1) * 2048),
                    ExpectedData(File, C.Framing, C.Lead, R.First + i, 2048));
        }
        EXPECT_EQ(H->CurrentSector, 5);
        EXPECT_EQ(StreamPosition(*H), Position);
      }
    }
  }
  auto Tagged = TImageStreamHandler::Create<TTaggedHandler>(Path);
  isotree::TRunBuffer Buffer;
  EXPECT_TRUE(Tagged->ReadSectorRun(0, 2, Buffer).empty());
}

}  // namespace
