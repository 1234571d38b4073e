// The buffered byte stream over one image file: open modes, reading across
// refills, seeking by all origins, and the size it reports. Reading and
// seeking go the same over a file, over memory served in place, and over a
// source that can only copy out.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "platform/Errors.h"
#include "stream/ByteSource.h"
#include "stream/CDBufferedStream.h"
#include "support/IsoBuilder.h"
#include "support/RunProgram.h"
#include "support/SystemFixtures.h"

namespace {

using isotest::TempDir;
using isotree::EGeneralError;
using isotree::EInOutError;
using isotree::TCDBufferedStream;
using Bytes = std::vector<uint8_t>;

// Bytes without a short period, so a read from a wrong offset never matches
// by accident (a repeating pattern would hide a shift by its period).
Bytes Pattern(size_t Count, uint32_t Seed = 0x9E3779B9u) {
  Bytes Out(Count);
  uint32_t X = Seed;
  for (auto& B : Out) {
    X ^= X << 13;
    X ^= X >> 17;
    X ^= X << 5;
    B = static_cast<uint8_t>(X >> 24);
  }
  return Out;
}

Bytes ReadBack(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

void Append(const std::string& Path, const Bytes& More) {
  std::ofstream Out(Path, std::ios::binary | std::ios::app);
  Out.write(reinterpret_cast<const char*>(More.data()), static_cast<std::streamsize>(More.size()));
  ASSERT_TRUE(Out.good());
}

int64_t ReadInto(TCDBufferedStream& S, Bytes& Destination) {
  return S.Read(std::span<uint8_t>(Destination));
}

// ---------------------------------------------------------------------------
// Opening and creating
// ---------------------------------------------------------------------------

enum class Outcome { Opens, Creates, CouldNotOpen, SystemRefuses };

enum class Existing { None, File, Directory, Unopenable };

struct OpenCase {
  const char* Name;
  uint16_t Mode;
  Existing Before;
  Outcome Expected;
};

const OpenCase kOpenCases[] = {
    {"mode 0 on a file", 0, Existing::File, Outcome::Opens},
    {"mode 2 on a file", 2, Existing::File, Outcome::Opens},
    {"mode 1 on a missing name", 1, Existing::None, Outcome::Creates},
    {"mode 65535 on a missing name", 0xFFFF, Existing::None, Outcome::Creates},
    {"mode 0 on a missing name", 0, Existing::None, Outcome::CouldNotOpen},
    {"mode 2 on a missing name", 2, Existing::None, Outcome::CouldNotOpen},
    {"mode 1 on a file", 1, Existing::File, Outcome::CouldNotOpen},
    {"mode 65535 on a file", 0xFFFF, Existing::File, Outcome::CouldNotOpen},
    {"mode 3 on a file", 3, Existing::File, Outcome::CouldNotOpen},
    {"mode 3 on a missing name", 3, Existing::None, Outcome::CouldNotOpen},
    {"mode 0x8000 on a missing name", 0x8000, Existing::None, Outcome::CouldNotOpen},
    // A directory is no file: nothing to open, and nothing may be created over it.
    {"mode 0 on a directory", 0, Existing::Directory, Outcome::CouldNotOpen},
    {"mode 65535 on a directory", 0xFFFF, Existing::Directory, Outcome::SystemRefuses},
    // An entry that passes the file-exists test but cannot be opened.
    {"mode 0 on an unopenable entry", 0, Existing::Unopenable, Outcome::SystemRefuses},
};

TEST(BufferedStreamOpen, ModesAgainstWhatIsThere) {
  const Bytes Content = Pattern(70000);
  for (const auto& C : kOpenCases) {
    SCOPED_TRACE(C.Name);
    TempDir Dir;
    const std::string Path = Dir.File("image.iso");
    std::optional<isotest::UnopenableEntry> Unopenable;
    switch (C.Before) {
      case Existing::None:
        break;
      case Existing::File:
        isotest::writeFile(Path, Content);
        break;
      case Existing::Directory:
        ASSERT_TRUE(std::filesystem::create_directory(Path));
        break;
      case Existing::Unopenable:
        Unopenable.emplace(Path);
        break;
    }

    switch (C.Expected) {
      case Outcome::Opens: {
        TCDBufferedStream S(Path, C.Mode);
        EXPECT_EQ(S.Mode(), C.Mode);
        EXPECT_EQ(S.FileName(), Path);
        EXPECT_EQ(S.GetSize(), static_cast<int64_t>(Content.size()));
        EXPECT_EQ(S.GetPosition(), 0);
        // The stream never writes, so it holds the file for reading only.
        EXPECT_TRUE(isotest::HeldForReadingOnly(Path));
        Bytes Got(Content.size() + 10, 0xEE);
        EXPECT_EQ(ReadInto(S, Got), static_cast<int64_t>(Content.size()));
        EXPECT_TRUE(std::equal(Content.begin(), Content.end(), Got.begin()));
        break;
      }
      case Outcome::Creates: {
        {
          TCDBufferedStream S(Path, C.Mode);
          EXPECT_EQ(S.Mode(), C.Mode);
          EXPECT_TRUE(std::filesystem::is_regular_file(Path));
          EXPECT_EQ(S.GetSize(), 0);
          EXPECT_EQ(S.GetPosition(), 0);
          Bytes Got(16, 0xEE);
          EXPECT_EQ(ReadInto(S, Got), 0);
          EXPECT_EQ(S.Seek(0, TCDBufferedStream::soEnd), 0);
          EXPECT_EQ(S.Seek(1, TCDBufferedStream::soBeginning), 0);
        }
        // Nothing is written at destruction either.
        EXPECT_EQ(std::filesystem::file_size(Path), 0u);
        break;
      }
      case Outcome::CouldNotOpen:
        try {
          TCDBufferedStream S(Path, C.Mode);
          ADD_FAILURE() << "opened";
        } catch (const EGeneralError& E) {
          EXPECT_STREQ(E.what(), "Could not open file.");
        }
        break;
      case Outcome::SystemRefuses:
        EXPECT_THROW(TCDBufferedStream(Path, C.Mode), EInOutError);
        break;
    }

    // Whatever happened, what was there before is unchanged.
    switch (C.Before) {
      case Existing::None:
        if (C.Expected != Outcome::Creates) {
          EXPECT_FALSE(std::filesystem::exists(Path));
        }
        break;
      case Existing::File:
        EXPECT_EQ(ReadBack(Path), Content);
        break;
      case Existing::Directory:
        EXPECT_TRUE(std::filesystem::is_directory(Path));
        break;
      case Existing::Unopenable:
        break;
    }
  }
}

TEST(BufferedStreamOpen, ReadOnlyFileOpens) {
  TempDir Dir;
  const std::string Path = Dir.File("ro.iso");
  const Bytes Content = Pattern(5000);
  isotest::writeFile(Path, Content);
  // On Windows this sets the read-only attribute.
  std::filesystem::permissions(Path,
                               std::filesystem::perms::owner_write |
                                   std::filesystem::perms::group_write |
                                   std::filesystem::perms::others_write,
                               std::filesystem::perm_options::remove);
  for (uint16_t Mode : {uint16_t{0}, uint16_t{2}}) {
    TCDBufferedStream S(Path, Mode);
    Bytes Got(Content.size());
    EXPECT_EQ(ReadInto(S, Got), static_cast<int64_t>(Content.size()));
    EXPECT_EQ(Got, Content);
  }
}

// ---------------------------------------------------------------------------
// Reading and seeking
// ---------------------------------------------------------------------------

enum class SourceKind { File, Memory, CopyOnly };

void PrintTo(SourceKind Kind, std::ostream* Out) {
  *Out << (Kind == SourceKind::File ? "File" : Kind == SourceKind::Memory ? "Memory" : "CopyOnly");
}

// Bytes in memory that can only be copied out, as from a network or an
// unpacker: the stream must buffer them like a file's.
class CopyOnlySource final : public isotree::TByteSource {
 public:
  explicit CopyOnlySource(const Bytes& Content) : Memory(std::span<const uint8_t>(Content)) {}
  size_t ReadAt(int64_t Offset, std::span<uint8_t> Destination) override {
    return Memory.ReadAt(Offset, Destination);
  }
  int64_t Size() override { return Memory.Size(); }

 private:
  isotree::TMemorySource Memory;
};

class BufferedStreamTest : public ::testing::TestWithParam<SourceKind> {
 protected:
  void WriteImage(Bytes Bytes_) {
    Content = std::move(Bytes_);
    if (GetParam() == SourceKind::File) isotest::writeFile(Path, Content);
  }
  TCDBufferedStream Open() {
    switch (GetParam()) {
      case SourceKind::Memory:
        return TCDBufferedStream(
            std::make_unique<isotree::TMemorySource>(std::span<const uint8_t>(Content)));
      case SourceKind::CopyOnly:
        return TCDBufferedStream(std::make_unique<CopyOnlySource>(Content));
      default:
        return TCDBufferedStream(Path, TCDBufferedStream::fmOpenExisting);
    }
  }
  // Memory served in place is never copied into a buffer.
  uint64_t CopiedOut(uint64_t Bytes) const { return GetParam() == SourceKind::Memory ? 0 : Bytes; }

  TempDir Dir;
  std::string Path = Dir.File("image.iso");
  Bytes Content;
};

std::string SourceName(const testing::TestParamInfo<SourceKind>& Info) {
  switch (Info.param) {
    case SourceKind::Memory:
      return "Memory";
    case SourceKind::CopyOnly:
      return "CopyOnly";
    default:
      return "File";
  }
}

INSTANTIATE_TEST_SUITE_P(Sources, BufferedStreamTest,
                         testing::Values(SourceKind::File, SourceKind::Memory,
                                         SourceKind::CopyOnly),
                         SourceName);

// Memory that lies in place, however small, is read where it lies: the
// stream neither asks for copies nor makes a buffer for it. An empty image
// is no exception.
class InPlaceOnlySource final : public isotree::TByteSource {
 public:
  explicit InPlaceOnlySource(const Bytes& Content) : Content(Content) {}
  size_t ReadAt(int64_t /*Offset*/, std::span<uint8_t> /*Destination*/) override {
    ++CopiesAsked;
    return 0;
  }
  int64_t Size() override { return static_cast<int64_t>(Content.size()); }
  std::optional<std::span<const uint8_t>> View() const override {
    return std::span<const uint8_t>(Content);
  }
  int* Copies() { return &CopiesAsked; }

 private:
  const Bytes& Content;
  int CopiesAsked = 0;
};

TEST(BufferedStreamInPlace, MemoryOfAnySizeIsNeverCopiedOut) {
  for (size_t Size : {size_t{0}, size_t{1}, size_t{2047}, size_t{70'000}}) {
    SCOPED_TRACE(Size);
    const Bytes Content = Pattern(Size);
    auto Source = std::make_unique<InPlaceOnlySource>(Content);
    const int* Copies = Source->Copies();
    TCDBufferedStream S(std::move(Source));
    EXPECT_EQ(S.GetSize(), static_cast<int64_t>(Size));

    Bytes All(Size + 10, 0xEE);
    EXPECT_EQ(ReadInto(S, All), static_cast<int64_t>(Size));
    EXPECT_TRUE(std::equal(Content.begin(), Content.end(), All.begin()));
    EXPECT_FALSE(S.FillBuffer());
    EXPECT_EQ(S.Seek(0, TCDBufferedStream::soBeginning), 0);
    EXPECT_EQ(S.FillBuffer(), Size > 0);
    isotree::TRunBuffer Unused;
    const auto Run = S.ReadRun(0, 5000, Unused);
    EXPECT_EQ(Run.size(), std::min<size_t>(Size, 5000));
    EXPECT_TRUE(Size == 0 || Run.data() == Content.data()) << "a run in memory is not copied";
    EXPECT_EQ(Unused.Bytes, nullptr);
    EXPECT_EQ(Unused.Size, 0u);

    EXPECT_EQ(*Copies, 0);
    EXPECT_EQ(S.BytesReadFromFile(), 0u);
  }
}

// A source is another party's code: one that reports more bytes than it
// was given room for (here, as if every read reached a kilobyte further)
// must not make the stream deliver bytes from past its own memory.
class OverclaimingSource final : public isotree::TByteSource {
 public:
  size_t ReadAt(int64_t Offset, std::span<uint8_t> Destination) override {
    for (size_t i = 0; i < Destination.size(); ++i)
      Destination[i] = static_cast<uint8_t>((Offset + static_cast<int64_t>(i)) % 251);
    return Destination.size() + 1024;
  }
  int64_t Size() override { return 1 << 20; }
};

TEST(BufferedStreamSource, ReadCountsBeyondTheDestinationAreNotBelieved) {
  TCDBufferedStream S(std::make_unique<OverclaimingSource>());
  Bytes Got(200'000);
  ASSERT_EQ(ReadInto(S, Got), static_cast<int64_t>(Got.size()));
  for (size_t i = 0; i < Got.size(); ++i)
    ASSERT_EQ(Got[i], static_cast<uint8_t>(i % 251)) << "at byte " << i;
  isotree::TRunBuffer Buffer;
  const auto Run = S.ReadRun(4096, 8192, Buffer);
  ASSERT_EQ(Run.size(), 8192u);
  EXPECT_EQ(Run[8191], static_cast<uint8_t>((4096 + 8191) % 251));
}

TEST_P(BufferedStreamTest, ReadLargerThanTheBufferSpansRefills) {
  WriteImage(Pattern(5'000'000));
  auto S = Open();

  Bytes First(3'000'000, 0xEE);
  ASSERT_EQ(ReadInto(S, First), 3'000'000);
  EXPECT_TRUE(std::equal(First.begin(), First.end(), Content.begin()));
  EXPECT_EQ(S.GetPosition(), 3'000'000);

  Bytes Second(3'000'000, 0xEE);
  ASSERT_EQ(ReadInto(S, Second), 2'000'000);
  EXPECT_TRUE(std::equal(Content.begin() + 3'000'000, Content.end(), Second.begin()));
  EXPECT_TRUE(std::all_of(Second.begin() + 2'000'000, Second.end(), [](uint8_t B) {
    return B == 0xEE;
  })) << "bytes behind the end of the file were written";
  EXPECT_EQ(S.GetPosition(), 5'000'000);
}

TEST_P(BufferedStreamTest, ReadAtTheEndDeliversNothingAndLeavesTheDestination) {
  WriteImage(Pattern(3000));
  auto S = Open();
  Bytes All(3000);
  ASSERT_EQ(ReadInto(S, All), 3000);

  Bytes Untouched(64, 0x5A);
  EXPECT_EQ(ReadInto(S, Untouched), 0);
  EXPECT_EQ(ReadInto(S, Untouched), 0);
  EXPECT_EQ(Untouched, Bytes(64, 0x5A));
  EXPECT_EQ(S.GetPosition(), 3000);

  Bytes None;
  EXPECT_EQ(ReadInto(S, None), 0);
}

TEST_P(BufferedStreamTest, ReadingFrontToBackReadsEachFileByteOnce) {
  WriteImage(Pattern(5'000'000));
  auto S = Open();
  Bytes Chunk(2048);
  int64_t Total = 0;
  while (int64_t N = ReadInto(S, Chunk))
    Total += N;
  EXPECT_EQ(Total, 5'000'000);
  EXPECT_EQ(S.BytesReadFromFile(), CopiedOut(5'000'000));
}

struct SeekCase {
  int64_t Offset;
  uint16_t Origin;
  int64_t Expected;  // result, and the position afterwards
};

// The stream stands at 1010 (Seek(1000, 0) and a read of 10 bytes) in a file
// of 10000 bytes before each case.
const SeekCase kSeekCases[] = {
    {100, 0, 100},
    {0, 1, 1010},
    {100, 1, 1110},
    {-10, 1, 1000},
    {-1010, 1, 0},
    {-100, 2, 9900},
    {-10000, 2, 0},
    {0, 2, 10000},  // the end itself is a valid target
    {10000, 0, 10000},
    {8990, 1, 10000},
    {5, 7, 1015},  // an unknown origin counts from the current position
    {-5, 0xFFFF, 1005},
    // Past the end: refused, the old position comes back.
    {10001, 0, 1010},
    {1, 2, 1010},
    {8991, 1, 1010},
    {INT64_MAX, 0, 1010},
    {INT64_MAX, 1, 1010},
    {INT64_MAX, 2, 1010},
};

TEST_P(BufferedStreamTest, SeekOriginsAndTargetsPastTheEnd) {
  WriteImage(Pattern(10000));
  for (const auto& C : kSeekCases) {
    SCOPED_TRACE(testing::Message() << "Seek(" << C.Offset << ", " << C.Origin << ")");
    auto S = Open();
    ASSERT_EQ(S.Seek(1000, TCDBufferedStream::soBeginning), 1000);
    Bytes Ten(10);
    ASSERT_EQ(ReadInto(S, Ten), 10);
    ASSERT_EQ(S.GetPosition(), 1010);

    EXPECT_EQ(S.Seek(C.Offset, C.Origin), C.Expected);
    EXPECT_EQ(S.GetPosition(), C.Expected);
    // The next bytes are the file's bytes at that position, whether the
    // seek was taken or refused.
    Bytes Next(8, 0xEE);
    const int64_t Left = std::min<int64_t>(8, 10000 - C.Expected);
    ASSERT_EQ(ReadInto(S, Next), Left);
    EXPECT_TRUE(std::equal(Next.begin(), Next.begin() + Left, Content.begin() + C.Expected));
  }
}

TEST_P(BufferedStreamTest, TargetBeforeTheStartRaises) {
  WriteImage(Pattern(10000));
  const SeekCase kBefore[] = {
      {-1, 0, 0}, {-1011, 1, 0}, {-10001, 2, 0}, {INT64_MIN, 0, 0}, {INT64_MIN, 1, 0}};
  for (const auto& C : kBefore) {
    SCOPED_TRACE(testing::Message() << "Seek(" << C.Offset << ", " << C.Origin << ")");
    auto S = Open();
    ASSERT_EQ(S.Seek(1010, TCDBufferedStream::soBeginning), 1010);
    EXPECT_THROW(S.Seek(C.Offset, C.Origin), EInOutError);
  }
}

TEST_P(BufferedStreamTest, SeekingAmongBufferedBytesReadsNothingMore) {
  WriteImage(Pattern(200'000));
  auto S = Open();
  Bytes Hundred(100);
  ASSERT_EQ(ReadInto(S, Hundred), 100);
  const uint64_t AfterFirstRead = S.BytesReadFromFile();

  EXPECT_EQ(S.Seek(50, TCDBufferedStream::soBeginning), 50);
  EXPECT_EQ(S.Seek(0, TCDBufferedStream::soCurrent), 50);
  EXPECT_EQ(S.Seek(-20, TCDBufferedStream::soCurrent), 30);
  Bytes Twenty(20);
  ASSERT_EQ(ReadInto(S, Twenty), 20);
  EXPECT_TRUE(std::equal(Twenty.begin(), Twenty.end(), Content.begin() + 30));
  EXPECT_EQ(S.Seek(0, TCDBufferedStream::soBeginning), 0);
  ASSERT_EQ(ReadInto(S, Hundred), 100);
  EXPECT_TRUE(std::equal(Hundred.begin(), Hundred.end(), Content.begin()));

  EXPECT_EQ(S.BytesReadFromFile(), AfterFirstRead);
}

// Any mix of seeks and reads must deliver exactly what a plain array would:
// the buffer bookkeeping (in-buffer moves, refills of varying size, refused
// seeks) must never show through.
TEST_P(BufferedStreamTest, RandomSeeksAndReadsMatchTheFile) {
  constexpr int64_t kSize = 5'000'003;
  WriteImage(Pattern(kSize, 12345));
  auto S = Open();
  std::mt19937_64 Rng(20240601);
  auto Uniform = [&](int64_t Lo, int64_t Hi) {
    return std::uniform_int_distribution<int64_t>(Lo, Hi)(Rng);
  };
  int64_t Pos = 0;
  Bytes Got;
  Got.reserve(3'000'000);  // data() is never null, even for reads of 0 bytes
  for (int Step = 0; Step < 3000; ++Step) {
    SCOPED_TRACE(testing::Message() << "step " << Step << " at " << Pos);
    if (Uniform(0, 2) == 0) {
      const uint16_t Origin = static_cast<uint16_t>(std::array<int, 4>{0, 1, 2, 9}[Uniform(0, 3)]);
      const int64_t Base = Origin == 0 ? 0 : Origin == 2 ? kSize : Pos;
      int64_t Target;
      switch (Uniform(0, 3)) {
        case 0:  // near where it stands, mostly among buffered bytes
          Target = std::clamp<int64_t>(Pos + Uniform(-5000, 5000), 0, kSize + 3);
          break;
        case 1:  // anywhere, sometimes just past the end
          Target = Uniform(0, kSize + 2);
          break;
        case 2:  // far behind or ahead
          Target = std::clamp<int64_t>(Pos + Uniform(-3'000'000, 3'000'000), 0, kSize);
          break;
        default:
          Target = kSize - Uniform(0, 3);
          break;
      }
      const int64_t Expected = Target > kSize ? Pos : Target;
      ASSERT_EQ(S.Seek(Target - Base, Origin), Expected);
      Pos = Expected;
    } else {
      // Mostly sector-sized reads, now and then one that spans refills.
      const int64_t Pick = Uniform(0, 99);
      const int64_t Count = Pick < 70   ? Uniform(0, 2352)
                            : Pick < 95 ? Uniform(0, 200'000)
                                        : Uniform(0, 3'000'000);
      Got.resize(static_cast<size_t>(Count));
      std::memset(Got.data(), 0xEE, Got.size());
      const int64_t Want = std::min(Count, kSize - Pos);
      ASSERT_EQ(ReadInto(S, Got), Want);
      ASSERT_EQ(std::memcmp(Got.data(), Content.data() + Pos, static_cast<size_t>(Want)), 0);
      if (Want < Count) {
        const Bytes Guard(static_cast<size_t>(Count - Want), 0xEE);
        ASSERT_EQ(std::memcmp(Got.data() + Want, Guard.data(), Guard.size()), 0);
      }
      Pos += Want;
    }
    ASSERT_EQ(S.GetPosition(), Pos);
  }
}

// What only a file does: grow while open, and have its size looked up by name.
class BufferedFileTest : public ::testing::Test {
 protected:
  void WriteImage(const Bytes& Content) { isotest::writeFile(Path, Content); }
  TCDBufferedStream Open() { return TCDBufferedStream(Path, TCDBufferedStream::fmOpenExisting); }

  TempDir Dir;
  std::string Path = Dir.File("image.iso");
};

// A file that grows while open: the end met before is no end any more.
TEST_F(BufferedFileTest, ReadingOnAfterTheFileGrewDeliversTheNewBytes) {
  for (size_t Length : {size_t{100}, size_t{70000}}) {
    SCOPED_TRACE(Length);
    std::filesystem::remove(Path);
    WriteImage(Pattern(Length));
    auto S = Open();
    Bytes All(Length + 10);
    ASSERT_EQ(ReadInto(S, All), static_cast<int64_t>(Length));
    Bytes Nothing(10);
    ASSERT_EQ(ReadInto(S, Nothing), 0);

    const Bytes More = Pattern(5000, 4242);
    Append(Path, More);
    Bytes Next(6000, 0xEE);
    ASSERT_EQ(ReadInto(S, Next), 5000);
    EXPECT_TRUE(std::equal(More.begin(), More.end(), Next.begin()));
    EXPECT_EQ(S.GetPosition(), static_cast<int64_t>(Length + 5000));
  }
}

// ---------------------------------------------------------------------------
// Size
// ---------------------------------------------------------------------------

TEST_F(BufferedFileTest, SizeOfAnEmptyFileIsLookedUpAgainUntilItIsNotZero) {
  WriteImage({});
  auto S = Open();
  EXPECT_EQ(S.GetSize(), 0);
  EXPECT_EQ(S.GetSize(), 0);
  Append(Path, Pattern(10));
  EXPECT_EQ(S.GetSize(), 10);
  Append(Path, Pattern(5));
  EXPECT_EQ(S.GetSize(), 10) << "a size other than 0 is kept";
}

TEST_F(BufferedFileTest, SizeIsKeptAfterGrowthWhileSeekingSeesTheOpenFile) {
  WriteImage(Pattern(100));
  auto S = Open();
  const Bytes More = Pattern(200, 777);
  Append(Path, More);
  EXPECT_EQ(S.GetSize(), 100);
  // Seeking measures the open file as it is now.
  EXPECT_EQ(S.Seek(0, TCDBufferedStream::soEnd), 300);
  Bytes Nothing(4, 0xEE);
  EXPECT_EQ(ReadInto(S, Nothing), 0);
  EXPECT_EQ(S.Seek(250, TCDBufferedStream::soBeginning), 250);
  Bytes Tail(100, 0xEE);
  ASSERT_EQ(ReadInto(S, Tail), 50);
  EXPECT_TRUE(std::equal(More.begin() + 150, More.end(), Tail.begin()));
  EXPECT_EQ(S.GetSize(), 100);
}

}  // namespace
