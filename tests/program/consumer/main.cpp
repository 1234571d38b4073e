// Uses the installed library the way another program would: opens a missing
// image file, then lists an image that is only in memory, once into the
// classic tree and once streamed entry by entry, reading a file's bytes.
#include <disc/Disc.h>
#include <entry/Entry.h>
#include <image/ISOImage.h>
#include <stream/ByteSource.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

void PutBoth32(std::vector<uint8_t>& Image, size_t At, uint32_t Value) {
  for (size_t i = 0; i < 4; ++i) {
    Image[At + i] = static_cast<uint8_t>(Value >> (8 * i));
    Image[At + 7 - i] = static_cast<uint8_t>(Value >> (8 * i));
  }
}

// Writes a directory record at At and returns where the next one goes.
size_t PutRecord(std::vector<uint8_t>& Image, size_t At, uint32_t Extent, uint32_t Length,
                 bool Directory, const std::string& Identifier) {
  const size_t RecordLength = (33 + Identifier.size() + 1) / 2 * 2;
  Image[At] = static_cast<uint8_t>(RecordLength);
  PutBoth32(Image, At + 2, Extent);
  PutBoth32(Image, At + 10, Length);
  Image[At + 25] = Directory ? 2 : 0;
  Image[At + 32] = static_cast<uint8_t>(Identifier.size());
  for (size_t i = 0; i < Identifier.size(); ++i)
    Image[At + 33 + i] = static_cast<uint8_t>(Identifier[i]);
  return At + RecordLength;
}

// Sectors 16 and 17 hold the primary descriptor and the set terminator,
// sector 18 the root directory with one file.
std::vector<uint8_t> SmallImage() {
  constexpr size_t kSector = 2048;
  std::vector<uint8_t> Image(20 * kSector, 0);
  for (size_t Sector : {16, 17}) {
    const size_t At = Sector * kSector;
    Image[At] = Sector == 16 ? 1 : 255;
    for (size_t i = 0; i < 5; ++i)
      Image[At + 1 + i] = static_cast<uint8_t>("CD001"[i]);
    Image[At + 6] = 1;
  }
  PutBoth32(Image, 16 * kSector + 80, 20);  // volume space size, in sectors
  // Logical block size, both byte orders in 16 bits each.
  Image[16 * kSector + 128] = Image[16 * kSector + 131] = kSector & 0xFF;
  Image[16 * kSector + 129] = Image[16 * kSector + 130] = kSector >> 8;
  const std::string Volume = "IN_MEMORY";
  for (size_t i = 0; i < 32; ++i)
    Image[16 * kSector + 40 + i] = i < Volume.size() ? static_cast<uint8_t>(Volume[i]) : ' ';
  PutRecord(Image, 16 * kSector + 156, 18, kSector, true, std::string(1, '\0'));
  size_t At = PutRecord(Image, 18 * kSector, 18, kSector, true, std::string(1, '\0'));
  At = PutRecord(Image, At, 18, kSector, true, std::string(1, '\1'));
  PutRecord(Image, At, 19, 5, false, "HELLO.TXT;1");
  for (size_t i = 0; i < 5; ++i)
    Image[19 * kSector + i] = static_cast<uint8_t>("hello"[i]);
  return Image;
}

// Keeps what a walk hands out that this program wants: entries are
// borrowed for the duration of the call, so what is kept is copied.
class TFindFile final : public isotree::TEntrySink {
 public:
  explicit TFindFile(std::string Wanted) : Path(std::move(Wanted)) {}
  isotree::TStep Entry(const isotree::TEntry& E) override {
    ++Entries;
    if (E.Path == Path) {
      Size = E.Size;
      Extents.assign(E.Extents.begin(), E.Extents.end());
    }
    return isotree::TStep::Continue;
  }
  void Problem(const isotree::TDiagnostic& P) override { Problems += std::string(P.Code) + " "; }

  std::string Path;
  size_t Entries = 0;
  uint64_t Size = 0;
  std::vector<isotree::TExtent> Extents;
  std::string Problems;
};

// The new walk: the disc works out the layout and the file systems, the
// chosen one streams its entries, and a file's bytes are read by range.
bool StreamedOk(const std::vector<uint8_t>& Bytes) {
  TFindFile Find("/HELLO.TXT");
  auto Disc = isotree::TDisc::Open(std::make_unique<isotree::TMemorySource>(
                                       std::span<const uint8_t>(Bytes.data(), Bytes.size())),
                                   isotree::TDiscOptions{}, Find);
  isotree::TFileSystem* Fs = Disc->Chosen();
  if (Fs == nullptr) return false;
  Fs->Walk(Find);
  isotree::TEntry File;
  File.Path = Find.Path;
  File.Size = Find.Size;
  File.Extents = Find.Extents;
  auto Data = Fs->OpenData(File, Find);
  std::vector<uint8_t> Got(static_cast<size_t>(Data->Size()));
  const bool Read = Data->ReadAt(0, Got) == Got.size();
  return Read && Find.Entries == 2 && std::string(Got.begin(), Got.end()) == "hello" &&
         Find.Extents.size() == 1 && Find.Extents[0].FileOffset == int64_t{19} * 2048 &&
         Fs->Volume().Label == "IN_MEMORY" && Find.Problems.empty();
}

}  // namespace

int main() {
  isotree::TISOImage Missing;
  std::string Logged;
  Missing.OnLog = [&Logged](const std::string& Line) { Logged += Line; };
  Missing.FileName = "no-such-image.iso";
  const bool MissingOk = !Missing.OpenImage() &&
                         Logged == "OpenImage : file \"no-such-image.iso\" not found" &&
                         Missing.Tree->RootDirectory()->FileCount() == 0;

  // The bytes stay the caller's: the source reads them in place.
  const std::vector<uint8_t> Bytes = SmallImage();
  isotree::TISOImage InMemory;
  InMemory.FileName = "small image";
  const bool Opened = InMemory.OpenImage(std::make_unique<isotree::TMemorySource>(
      std::span<const uint8_t>(Bytes.data(), Bytes.size())));
  const auto& Root = *InMemory.Tree->RootDirectory();
  // A name is read as a std::string_view (or copied out with str()); its
  // bytes stay in the tree's storage.
  const std::string_view Name =
      Root.FileCount() == 1 ? std::string_view(Root.Files(0)->Name) : std::string_view();
  const bool MemoryOk = Opened && InMemory.VolumeName.rfind("IN_MEMORY", 0) == 0 &&
                        Name == "HELLO.TXT;1" && Root.Files(0)->Name.str() == "HELLO.TXT;1";

  const bool Ok = MissingOk && MemoryOk && StreamedOk(Bytes);
  std::puts(Ok ? "consumer ok" : "consumer FAILED");
  return Ok ? 0 : 1;
}
