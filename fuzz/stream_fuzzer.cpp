// libFuzzer target for the stream handler alone: layout detection, then
// sector reads at arbitrary sectors over arbitrary bytes, in each of the six
// layouts (2048, 2336 or 2352 bytes a sector, from byte 0 or 307200).
//
// A layout needs an image of 32 KiB to some 340 KiB, which mutation seldom
// grows by chance, so an input describes its image instead: a size, byte
// runs laid over zeros, and optionally the standard identifier planted where
// one layout's detection looks for it. The rest of the input is a script of
// seeks and reads.
//
// The same script runs on two handlers over the same bytes: one that reads
// them in place, one through a source that only copies them out, which takes
// the stream's block cache (with a buffer size from the input, so that blocks
// of odd sizes are evicted and read again). Both must agree on everything,
// and both must deliver what a sector holds: the bytes at its offset, zeros
// past the end, never more than the caller's buffer takes.

#include <fuzzer/FuzzedDataProvider.h>
#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "iso9660/ISO9660ClassTypes.h"
#include "stream/ByteSource.h"
#include "stream/ISO9660StreamHandler.h"

namespace {

using isotree::TImageStreamHandler;

[[noreturn]] void Fail(const std::string& What) {
  std::fprintf(stderr, "stream_fuzzer: invariant violated: %s\n", What.c_str());
  std::fflush(stderr);
  std::abort();
}

void Check(bool Holds, const std::string& What) {
  if (!Holds) Fail(What);
}

// Serves the bytes only by copying them out, as a file does: the stream then
// reads through its own buffer instead of in place.
class TCopyingSource final : public isotree::TByteSource {
 public:
  explicit TCopyingSource(std::span<const uint8_t> From) : Memory(From) {}
  size_t ReadAt(int64_t Offset, std::span<uint8_t> Destination) override {
    return Memory.ReadAt(Offset, Destination);
  }
  int64_t Size() override { return Memory.Size(); }

 private:
  isotree::TMemorySource Memory;
};

// Reads through a cache of the size the input asks for from the first read
// on, detection included.
class TSmallCacheHandler final : public TImageStreamHandler {
 public:
  static inline int32_t Units = 1;
  TSmallCacheHandler() = default;
  void DetectImageFormat() override {
    FileStream()->SetBufferSize(Units);
    TImageStreamHandler::DetectImageFormat();
  }
};

struct TLayout {
  isotree::TImageFormat Format;
  isotree::TISOBookFormat Book;
  uint32_t SectorSize;
  int64_t Offset;
};
constexpr std::array<TLayout, 6> kLayouts{{
    {isotree::ifSectorData, isotree::ybfMode1, 2048, 0},
    {isotree::ifSectorData, isotree::ybfMode2, 2336, 0},
    {isotree::ifRaw, isotree::ybfMode1, 2352, 0},
    {isotree::ifSectorData, isotree::ybfMode1, 2048, isotree::kAlternateImageOffset},
    {isotree::ifSectorData, isotree::ybfMode2, 2336, isotree::kAlternateImageOffset},
    {isotree::ifRaw, isotree::ybfMode1, 2352, isotree::kAlternateImageOffset},
}};
// Room for every layout's descriptor sector and a few sectors behind it.
constexpr uint32_t kMaxImageSize = isotree::kAlternateImageOffset + 24 * 2352;

// Where detection looks for the standard identifier in a layout's sector 16.
int64_t IdentifierAt(const TLayout& L) {
  return L.Offset + 16 * int64_t{L.SectorSize} + (L.Format == isotree::ifRaw ? 17 : 1);
}

// The images of all inputs share one buffer: making and clearing up to
// 400 KiB for each input would cost more than the rest of the run. Only the
// bytes the last input wrote are cleared. An image ends where the buffer
// ends, so that a read past its end still meets the heap's red zone, and a
// few KiB before its start are marked out of bounds for AddressSanitizer.
// (Marking all the rest would cost as much as a fresh buffer: the sanitizer
// hands large stretches of its shadow back to the system and faults them in
// again.)
class TImageBuffer {
 public:
  std::span<const uint8_t> Make(FuzzedDataProvider& In) {
    for (const auto& [At, Length] : Written)
      std::fill_n(Bytes.begin() + static_cast<std::ptrdiff_t>(At), Length, uint8_t{0});
    Written.clear();
    const uint32_t Size = In.ConsumeIntegralInRange<uint32_t>(0, kMaxImageSize);
    const uint8_t Plant = In.ConsumeIntegral<uint8_t>();
    const size_t Start = Bytes.size() - Size;
    const std::span<uint8_t> Image = std::span(Bytes).subspan(Start);
    ASAN_UNPOISON_MEMORY_REGION(Bytes.data() + GuardStart, GuardLength);
    GuardStart = Start >= kGuard ? Start - kGuard : 0;
    GuardLength = Start - GuardStart;
    ASAN_POISON_MEMORY_REGION(Bytes.data() + GuardStart, GuardLength);
    const int Runs = In.ConsumeIntegralInRange(0, 6);
    for (int i = 0; i < Runs && In.remaining_bytes() > 0; ++i) {
      const uint32_t At = In.ConsumeIntegralInRange<uint32_t>(0, Size);
      const auto Run = In.ConsumeBytes<uint8_t>(In.ConsumeIntegralInRange<size_t>(0, 4096));
      Write(Start + At, std::span(Run).first(std::min<size_t>(Run.size(), Size - At)));
    }
    // Planted last, so that runs cannot hide it; the mode byte of a raw
    // sector header comes from the input too.
    if (Plant < 2 * kLayouts.size()) {
      const TLayout& L = kLayouts[Plant % kLayouts.size()];
      const int64_t At = IdentifierAt(L);
      if (At + 5 <= int64_t{Size}) {
        Write(Start + static_cast<size_t>(At), isotree::kStandardIdentifier);
        if (L.Format == isotree::ifRaw) {
          const uint8_t Mode = Plant < 6 ? 1 : 2;
          Write(Start + static_cast<size_t>(At - 2), std::span(&Mode, 1));
        }
      }
    }
    return Image;
  }

 private:
  static constexpr size_t kGuard = 4096;

  void Write(size_t At, std::span<const uint8_t> Run) {
    std::copy(Run.begin(), Run.end(), Bytes.begin() + static_cast<std::ptrdiff_t>(At));
    Written.emplace_back(At, Run.size());
  }

  std::vector<uint8_t> Bytes = std::vector<uint8_t>(kMaxImageSize);
  std::vector<std::pair<size_t, size_t>> Written;
  size_t GuardStart = 0;
  size_t GuardLength = 0;
};

// The handler's own answers, asked without leaving a trace in its error
// text; checked against the layout when there is one.
int64_t SectorOffset(TImageStreamHandler& H, const TLayout* L, int32_t Sector) {
  const std::string Kept = H.LastErrorString;
  const int64_t Offset = H.CalcSectorOffset(Sector);
  H.LastErrorString = Kept;
  if (L != nullptr) {
    Check(Offset == int64_t{Sector} * L->SectorSize + L->Offset, "sector offset off its layout");
  }
  return Offset;
}

int64_t UserDataOffset(TImageStreamHandler& H) {
  const std::string Kept = H.LastErrorString;
  const int64_t Offset = H.CalcUserDataOffset();
  H.LastErrorString = Kept;
  return Offset;
}

// The bytes a sector's user data should read as.
void ExpectedData(std::span<const uint8_t> Image, TImageStreamHandler& H, const TLayout* L,
                  int32_t Sector, std::span<uint8_t> Out) {
  std::fill(Out.begin(), Out.end(), uint8_t{0});
  if (Sector < 0) return;
  const int64_t Start = SectorOffset(H, L, Sector) + UserDataOffset(H);
  if (Start >= static_cast<int64_t>(Image.size())) return;
  const size_t n = std::min(Out.size(), Image.size() - static_cast<size_t>(Start));
  std::copy_n(Image.begin() + Start, n, Out.begin());
}

constexpr uint8_t kCanary = 0xA5;

struct THandlerUnderTest {
  std::unique_ptr<TImageStreamHandler> H;
  // The sector the next ReadSector_Data delivers, while it is known.
  std::optional<int32_t> Next;
  // The byte offset the stream stands on, while it is known to be in the file.
  std::optional<int64_t> At;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  FuzzedDataProvider In(Data, Size);
  static TImageBuffer Buffer;
  const std::span<const uint8_t> Image = Buffer.Make(In);
  const int64_t ImageSize = static_cast<int64_t>(Image.size());

  std::array<THandlerUnderTest, 2> Both;
  Both[0].H = TImageStreamHandler::Create(std::make_unique<isotree::TMemorySource>(Image));
  // Blocks of odd sizes, down to a cache of one block of 999 bytes, and up
  // to the default cache of 32 blocks of 64 KiB. A block's memory is made
  // only when it is first read into, so a large cache costs no more than
  // the blocks a script reaches; small ones still come first, as they are
  // the ones that evict and read again.
  const uint8_t CacheKind = In.ConsumeIntegralInRange<uint8_t>(0, 15);
  TSmallCacheHandler::Units = CacheKind == 15  ? In.ConsumeIntegralInRange<int32_t>(132, 2048)
                              : CacheKind < 12 ? In.ConsumeIntegralInRange<int32_t>(1, 16)
                                               : In.ConsumeIntegralInRange<int32_t>(17, 131);
  Both[1].H =
      TImageStreamHandler::Create<TSmallCacheHandler>(std::make_unique<TCopyingSource>(Image));

  // Detection: the first layout whose identifier is in the file wins.
  const TLayout* Expected = nullptr;
  if (ImageSize > isotree::kSystemAreaSize) {
    for (const TLayout& L : kLayouts) {
      const int64_t At = IdentifierAt(L);
      if (At + 5 <= ImageSize &&
          std::equal(isotree::kStandardIdentifier.begin(), isotree::kStandardIdentifier.end(),
                     Image.begin() + At)) {
        Expected = &L;
        break;
      }
    }
  }
  for (auto& T : Both) {
    TImageStreamHandler& H = *T.H;
    if (Expected == nullptr) {
      Check(H.ImageFormat == isotree::ifAuto && H.ISOBookFormat == isotree::ybfAuto,
            "layout detected without an identifier");
    } else {
      Check(H.ImageFormat == Expected->Format && H.ImageOffset == Expected->Offset,
            "wrong layout detected");
      uint8_t Mode = 0;
      if (Expected->Format == isotree::ifRaw) {
        Mode = Image[static_cast<size_t>(IdentifierAt(*Expected) - 2)];
      }
      const auto Book = Expected->Format != isotree::ifRaw ? Expected->Book
                        : Mode == 1                        ? isotree::ybfMode1
                        : Mode == 2                        ? isotree::ybfMode2
                                                           : isotree::ybfAuto;
      Check(H.ISOBookFormat == Book, "wrong book format detected");
    }
    // Opening leaves the handler on sector 0.
    T.Next = 0;
    T.At = SectorOffset(H, Expected, 0);
  }
  const uint32_t DataSize = Both[0].H->GetSectorDataSize();

  std::vector<uint8_t> Got[2];
  std::vector<uint8_t> Want;
  for (int Step = 0; Step < 64 && In.remaining_bytes() > 0; ++Step) {
    const uint8_t Op = In.ConsumeIntegralInRange<uint8_t>(0, 4);
    int32_t Sector = 0;
    switch (In.ConsumeIntegralInRange(0, 3)) {
      case 0:
        Sector = In.ConsumeIntegralInRange<int32_t>(0, 40);
        break;
      case 1:
        Sector = In.ConsumeIntegralInRange<int32_t>(100, 200);
        break;
      default:
        Sector = In.ConsumeIntegral<int32_t>();
        break;
    }
    // Sometimes a buffer a byte short of what the read needs.
    const bool Short = In.ConsumeBool() && In.ConsumeBool();
    for (size_t k = 0; k < Both.size(); ++k) {
      THandlerUnderTest& T = Both[k];
      TImageStreamHandler& H = *T.H;
      const int32_t Before = H.CurrentSector;
      switch (Op) {
        case 0: {  // forced seek
          H.SeekSector(Sector, true);
          Check(H.CurrentSector == Sector, "forced seek did not take the sector");
          T.Next = Sector;
          const int64_t Offset = SectorOffset(H, Expected, Sector);
          T.At = Sector >= 0 && Offset >= 0 && Offset <= ImageSize ? std::optional(Offset)
                                                                   : std::nullopt;
          break;
        }
        case 1: {  // seek that moves only onto a sector that fits
          H.SeekSector(Sector, false);
          const int64_t Offset = SectorOffset(H, Expected, Sector);
          const bool Fits = Sector >= 0 && Offset >= 0 && Offset + 2048 <= ImageSize;
          Check(H.CurrentSector == (Fits ? Sector : Before), "seek moved where it must not");
          if (Fits) {
            T.Next = Sector;
            T.At = Offset;
          }
          break;
        }
        case 2: {  // sector data
          const size_t Need = DataSize;
          Got[k].assign(Need + 16 - (Short && Need > 0 ? 1 : 0), kCanary);
          const auto Room = std::span<uint8_t>(Got[k]).first(Short && Need > 0 ? Need - 1 : Need);
          const bool Ok = H.ReadSector_Data(Room);
          Check(Ok == !(Short && Need > 0), "ReadSector_Data result does not fit the buffer");
          Check(std::all_of(Got[k].begin() + static_cast<std::ptrdiff_t>(Room.size()), Got[k].end(),
                            [](uint8_t b) { return b == kCanary; }),
                "ReadSector_Data wrote past the user data");
          if (!Ok) {
            Check(H.CurrentSector == Before, "a refused read moved on");
            break;
          }
          Check(H.CurrentSector == static_cast<int32_t>(static_cast<uint32_t>(Before) + 1u),
                "ReadSector_Data did not step to the next sector");
          if (T.Next) {
            Want.resize(Need);
            ExpectedData(Image, H, Expected, *T.Next, Want);
            Check(std::equal(Want.begin(), Want.end(), Room.begin()),
                  "sector " + std::to_string(*T.Next) + " delivered other bytes than its own");
            T.Next = static_cast<int32_t>(static_cast<uint32_t>(*T.Next) + 1u);
          }
          // It ends with a forced seek to the next sector.
          const int64_t Offset = SectorOffset(H, Expected, H.CurrentSector);
          T.At = H.CurrentSector >= 0 && Offset >= 0 && Offset <= ImageSize ? std::optional(Offset)
                                                                            : std::nullopt;
          break;
        }
        case 3: {  // raw bytes where the stream stands
          const size_t Need = isotree::kRawSectorSize;
          Got[k].assign(Need + 16, kCanary);
          const auto Room = std::span<uint8_t>(Got[k]).first(Short ? Need - 1 : Need);
          const bool Ok = H.ReadSector_Raw(Room);
          Check(Ok == !Short, "ReadSector_Raw result does not fit the buffer");
          Check(H.CurrentSector == Before, "ReadSector_Raw moved the sector on");
          Check(std::all_of(Got[k].begin() + static_cast<std::ptrdiff_t>(Room.size()), Got[k].end(),
                            [](uint8_t b) { return b == kCanary; }),
                "ReadSector_Raw wrote past its buffer");
          if (Ok && T.At) {
            const size_t n = static_cast<size_t>(std::min<int64_t>(Need, ImageSize - *T.At));
            Check(std::equal(Image.begin() + *T.At, Image.begin() + *T.At + n, Room.begin()),
                  "raw read delivered other bytes than those at the stream's position");
            Check(std::all_of(Room.begin() + n, Room.end(), [](uint8_t b) { return b == kCanary; }),
                  "raw read delivered bytes past the end of the image");
            T.At = *T.At + n;
          }
          // The stream no longer stands on a sector's start.
          if (Ok) T.Next = std::nullopt;
          break;
        }
        default: {  // a question that must not move anything
          const std::string Kept = H.LastErrorString;
          const bool Inside = H.SectorInFile(Sector);
          Check(H.LastErrorString == Kept, "SectorInFile changed the error text");
          Check(H.CurrentSector == Before, "SectorInFile moved");
          const int64_t Start = SectorOffset(H, Expected, Sector) + UserDataOffset(H);
          Check(Inside == (Sector >= 0 && Start >= 0 && Start < ImageSize),
                "SectorInFile answers otherwise than the sector's offset");
          break;
        }
      }
    }
    // In place or through the cache, the two handlers never differ.
    Check(Both[0].H->CurrentSector == Both[1].H->CurrentSector, "handlers disagree on the sector");
    if (Op == 2 || Op == 3) Check(Got[0] == Got[1], "handlers delivered different bytes");
  }
  return 0;
}
