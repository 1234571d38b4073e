#include <algorithm>
#include <cstring>
#include <functional>

#include "codecs/Xz.h"
#include "filters/Filters.h"
#include "support/ByteView.h"

namespace isotree {

namespace {

constexpr size_t kPieceBytes = size_t{256} * 1024;
constexpr size_t kInputBuffer = size_t{256} * 1024;
// Blocks up to this size are decoded whole for a read anywhere in them
// without it costing much.
constexpr uint64_t kShortRunBytes = uint64_t{16} << 20;
// The longest magic looked at between streams.
constexpr size_t kMagicBytes = 6;
// Enough to see past pzstd's first, skippable frame.
constexpr size_t kDetectBytes = 16;
// A seekable zstd file's frame table: its footer and the skippable frame
// that holds it.
constexpr uint32_t kZstdSeekableMagic = 0x8F92EAB1;
constexpr uint32_t kZstdSeekTableFrame = 0x184D2A5E;
constexpr size_t kZstdSeekFooter = 9;
constexpr uint32_t kZstdFrameMagic = 0xFD2FB528;

bool StartsWith(std::span<const uint8_t> Bytes, std::initializer_list<uint8_t> Magic) {
  return Bytes.size() >= Magic.size() && std::equal(Magic.begin(), Magic.end(), Bytes.begin());
}

constexpr uint32_t kZstdSkippableMask = 0xFFFFFFF0u;
constexpr uint32_t kZstdSkippableMagic = 0x184D2A50u;
// Largest frame header: magic, descriptor, window, dictionary id, content size.
constexpr size_t kZstdFrameHeaderMax = 4 + 1 + 1 + 4 + 8;
constexpr size_t kZstdBlockHeader = 3;
constexpr size_t kZstdChecksum = 4;
// Bytes of the compressed file read at a time while skipping from one block
// header to the next: small, since blocks of text lie far apart.
constexpr size_t kZstdWalkWindow = 4096;

bool IsZstdFrameStart(std::span<const uint8_t> Head) {
  if (Head.size() < 4) return false;
  const uint32_t Magic = GetLE32(Head, 0);
  return Magic == kZstdFrameMagic || (Magic & kZstdSkippableMask) == kZstdSkippableMagic;
}

// Small reads at rising offsets of the compressed file, through a window so
// that the headers of tightly packed blocks cost one read between them.
class TWindowReader {
 public:
  explicit TWindowReader(const std::function<size_t(uint64_t, std::span<uint8_t>)>& ReadAt)
      : Read(ReadAt), Window(kZstdWalkWindow) {}
  // Up to Count bytes at Offset; fewer at the end of the file.
  std::span<const uint8_t> At(uint64_t Offset, size_t Count) {
    if (Offset < Start || Offset - Start + Count > Length) {
      Start = Offset;
      Length = Read(Offset, Window);
    }
    const size_t Skip = static_cast<size_t>(Offset - Start);
    if (Skip >= Length) return {};
    return std::span<const uint8_t>(Window).subspan(Skip, std::min(Count, Length - Skip));
  }

 private:
  const std::function<size_t(uint64_t, std::span<uint8_t>)>& Read;
  std::vector<uint8_t> Window;
  uint64_t Start = 0;
  size_t Length = 0;
};

struct TZstdFrame {
  uint64_t In = 0;
  uint64_t Out = 0;
  uint64_t Size = 0;
};

// Every frame of a zstd file by its headers alone: each data frame must
// state its content size, and its blocks are stepped over by their own
// headers, never decoded. Nothing when a frame leaves its size out or the
// file breaks off, so that the caller decodes from the start as before.
// End is where the frames stop (trailing bytes from there on).
std::optional<std::vector<TZstdFrame>> WalkZstdFrames(
    const std::function<size_t(uint64_t, std::span<uint8_t>)>& ReadAt, uint64_t FileSize,
    uint64_t& End) {
  TWindowReader Reader(ReadAt);
  std::vector<TZstdFrame> Frames;
  uint64_t In = 0;
  uint64_t Out = 0;
  while (In < FileSize) {
    const auto Head = Reader.At(In, kZstdFrameHeaderMax);
    if (!IsZstdFrameStart(Head)) break;
    const uint32_t Magic = GetLE32(Head, 0);
    if ((Magic & kZstdSkippableMask) == kZstdSkippableMagic) {
      if (Head.size() < 8) return std::nullopt;
      const uint64_t Next = In + 8 + GetLE32(Head, 4);
      if (Next > FileSize) return std::nullopt;
      In = Next;
      continue;
    }
    if (Head.size() < 5) return std::nullopt;
    const uint8_t Descriptor = Head[4];
    const unsigned SizeFlag = Descriptor >> 6;
    const bool SingleSegment = (Descriptor & 0x20) != 0;
    const bool HasChecksum = (Descriptor & 0x04) != 0;
    if (Descriptor & 0x08) return std::nullopt;  // reserved bit
    static constexpr size_t kDictionaryBytes[] = {0, 1, 2, 4};
    static constexpr size_t kSizeBytes[] = {0, 2, 4, 8};
    const size_t SizeBytes = SizeFlag == 0 && SingleSegment ? 1 : kSizeBytes[SizeFlag];
    if (SizeBytes == 0) return std::nullopt;
    const size_t SizeAt = 5 + (SingleSegment ? 0 : 1) + kDictionaryBytes[Descriptor & 3];
    if (Head.size() < SizeAt + SizeBytes) return std::nullopt;
    uint64_t Content = 0;
    for (size_t i = 0; i < SizeBytes; ++i)
      Content |= uint64_t{Head[SizeAt + i]} << (8 * i);
    if (SizeBytes == 2) Content += 256;
    uint64_t At = In + SizeAt + SizeBytes;
    for (bool Last = false; !Last;) {
      const auto Block = Reader.At(At, kZstdBlockHeader);
      if (Block.size() < kZstdBlockHeader) return std::nullopt;
      const uint32_t Header = Block[0] | (uint32_t{Block[1]} << 8) | (uint32_t{Block[2]} << 16);
      Last = (Header & 1) != 0;
      const uint32_t Type = (Header >> 1) & 3;
      const uint32_t Length = Header >> 3;
      if (Type == 3) return std::nullopt;
      // An RLE block stores its one byte, however many it stands for.
      At += kZstdBlockHeader + (Type == 1 ? 1 : Length);
      if (At > FileSize) return std::nullopt;
    }
    if (HasChecksum) At += kZstdChecksum;
    if (At > FileSize || Out + Content < Out) return std::nullopt;
    if (Content) Frames.push_back({In, Out, Content});
    Out += Content;
    In = At;
  }
  End = In;
  return Frames;
}

}  // namespace

std::optional<TCodec> DetectCodec(std::span<const uint8_t> Head) {
  if (StartsWith(Head, {0x1F, 0x8B})) return TCodec::Gzip;
  if (StartsWith(Head, {0xFD, '7', 'z', 'X', 'Z', 0x00})) return TCodec::Xz;
  if (StartsWith(Head, {0x28, 0xB5, 0x2F, 0xFD})) return TCodec::Zstd;
  // A skippable frame first, as pzstd writes one (its sizes), then a zstd
  // frame; lz4 has skippable frames of the same magic, so the frame after
  // it must be seen.
  if (Head.size() >= 8 && (GetLE32(Head, 0) & kZstdSkippableMask) == kZstdSkippableMagic) {
    const uint64_t Next = 8 + uint64_t{GetLE32(Head, 4)};
    if (Next + 4 <= Head.size() && GetLE32(Head, static_cast<size_t>(Next)) == kZstdFrameMagic)
      return TCodec::Zstd;
  }
  if (StartsWith(Head, {'B', 'Z', 'h'}) && Head.size() >= 4 && Head[3] >= '1' && Head[3] <= '9')
    return TCodec::Bzip2;
  return std::nullopt;
}

struct TDecodedSource::TPiece {
  uint64_t Start = 0;
  std::vector<uint8_t> Bytes;
  uint64_t LastUse = 0;
};

struct TDecodedSource::TCheckpoint {
  uint64_t In = 0;
  uint64_t Out = 0;
  // Null: a fresh decoder, at the start of a stream.
  std::unique_ptr<TStreamDecoder> State;
};

// A run that decodes on its own from In: an xz block or a zstd frame.
struct TDecodedSource::TBlockRun {
  uint64_t In = 0;
  uint64_t Out = 0;
  uint64_t Size = 0;
  uint32_t Check = 0;
};

TDecodedSource::TDecodedSource(std::unique_ptr<TByteSource> Compressed, TCodec Codec,
                               const TFilterLimits& TheLimits)
    : Inner(std::move(Compressed)), Kind(Codec), Limits(TheLimits) {
  Decoder = MakeStreamDecoder(Kind);
  if (!Decoder)
    throw EFormatError(std::string(CodecName(Kind)) + ".unavailable", 0,
                       "this build of isotree reads no " + std::string(CodecName(Kind)) +
                           " files: its library was left out");
  CompressedSize = static_cast<uint64_t>(std::max<int64_t>(Inner->Size(), 0));
  InBuffer.resize(kInputBuffer);
  Checkpoints.push_back({0, 0, nullptr});
  NextCheckpointAt = Limits.CheckpointSpacing;
  const auto ReadInner = [this](uint64_t Offset, std::span<uint8_t> Out) {
    return Inner->ReadAt(static_cast<int64_t>(Offset), Out);
  };
  if (Kind == TCodec::Xz) {
    try {
      for (const TXzBlock& B : XzBlocks(ReadInner, CompressedSize))
        Blocks.push_back({B.CompressedOffset, B.UncompressedOffset, B.UncompressedSize, B.Check});
      KnownSize = Blocks.empty() ? 0 : Blocks.back().Out + Blocks.back().Size;
    } catch (const EFormatError& E) {
      Note(E.Code(), E.Offset(),
           std::string(E.what()) + "; decoding from the start instead, as far as it goes");
    }
  } else if (Kind == TCodec::Zstd && CompressedSize >= kZstdSeekFooter + 8) {
    // The seek table, where one was written: every frame's place, so that a
    // read decodes only its own frame.
    std::vector<uint8_t> Footer(kZstdSeekFooter);
    if (ReadInner(CompressedSize - kZstdSeekFooter, Footer) == Footer.size() &&
        GetLE32(Footer, 5) == kZstdSeekableMagic && (Footer[4] & 0x7C) == 0) {
      const uint64_t Frames = GetLE32(Footer, 0);
      const uint64_t EntrySize = (Footer[4] & 0x80) ? 12 : 8;
      const uint64_t TableSize = Frames * EntrySize + kZstdSeekFooter;
      if (TableSize + 8 <= CompressedSize) {
        std::vector<uint8_t> Table(static_cast<size_t>(TableSize + 8));
        const uint64_t TableStart = CompressedSize - Table.size();
        bool Sound = ReadInner(TableStart, Table) == Table.size() &&
                     GetLE32(Table, 0) == kZstdSeekTableFrame && GetLE32(Table, 4) == TableSize;
        uint64_t In = 0;
        uint64_t Out = 0;
        for (uint64_t i = 0; Sound && i < Frames; ++i) {
          const uint32_t Packed = GetLE32(Table, static_cast<size_t>(8 + i * EntrySize));
          const uint32_t Unpacked = GetLE32(Table, static_cast<size_t>(12 + i * EntrySize));
          if (Unpacked) Blocks.push_back({In, Out, Unpacked, 0});
          In += Packed;
          Out += Unpacked;
          Sound = In <= TableStart;
        }
        if (Sound && In == TableStart) {
          KnownSize = Out;
        } else {
          Blocks.clear();
          Note("zstd.seek-table", TableStart,
               "zstd seek table does not match the frames; decoding from the start");
        }
      }
    }
  }
  if (Kind == TCodec::Zstd && !KnownSize) {
    // Without a seek table the frame headers still tell each frame's place
    // and size, so that neither the size nor a read near the end needs
    // everything before it decoded.
    uint64_t End = 0;
    if (auto Frames = WalkZstdFrames(ReadInner, CompressedSize, End)) {
      for (const TZstdFrame& F : *Frames)
        Blocks.push_back({F.In, F.Out, F.Size, 0});
      KnownSize = Blocks.empty() ? 0 : Blocks.back().Out + Blocks.back().Size;
      if (End < CompressedSize)
        Note(
            "zstd.trailing", End,
            std::to_string(CompressedSize - End) + " bytes after the last zstd stream are ignored");
    }
  }
  ShortRuns = KnownSize && std::all_of(Blocks.begin(), Blocks.end(),
                                       [](const TBlockRun& B) { return B.Size <= kShortRunBytes; });
  if (!Blocks.empty()) RestartAt(0);
}

TDecodedSource::~TDecodedSource() = default;

void TDecodedSource::Note(std::string Code, uint64_t Offset, std::string Text, TSeverity Level) {
  NoteRoad.Add({std::move(Code), Offset, std::move(Text), Level, TPlace::FileByte});
}

void TDecodedSource::ConnectNotes(TNoteSink* Sink) {
  NoteRoad.Connect(Sink);
  Inner->ConnectNotes(Sink);
}

const TDecodedSource::TPiece* TDecodedSource::Find(uint64_t Offset) {
  for (TPiece& P : Cache) {
    if (Offset >= P.Start && Offset - P.Start < P.Bytes.size()) {
      P.LastUse = ++UseClock;
      return &P;
    }
  }
  return nullptr;
}

void TDecodedSource::Remember(std::vector<uint8_t> Bytes, uint64_t Start) {
  size_t Held = Bytes.size();
  for (const TPiece& P : Cache)
    Held += P.Bytes.size();
  while (Held > Limits.CacheBytes && !Cache.empty()) {
    auto Oldest =
        std::min_element(Cache.begin(), Cache.end(),
                         [](const TPiece& A, const TPiece& B) { return A.LastUse < B.LastUse; });
    Held -= Oldest->Bytes.size();
    Cache.erase(Oldest);
  }
  Cache.push_back({Start, std::move(Bytes), ++UseClock});
}

void TDecodedSource::RestartAt(uint64_t Target) {
  ++RestartCount;
  Finished = false;
  if (!Blocks.empty()) {
    auto It = std::upper_bound(Blocks.begin(), Blocks.end(), Target,
                               [](uint64_t T, const TBlockRun& B) { return T < B.Out; });
    BlockIndex = It == Blocks.begin() ? 0 : static_cast<size_t>(It - Blocks.begin() - 1);
    const TBlockRun& B = Blocks[BlockIndex];
    InPos = B.In;
    OutPos = B.Out;
    Decoder = Kind == TCodec::Xz ? MakeXzBlockDecoder(B.Check) : MakeStreamDecoder(Kind);
    return;
  }
  auto It = std::upper_bound(Checkpoints.begin(), Checkpoints.end(), Target,
                             [](uint64_t T, const TCheckpoint& C) { return T < C.Out; });
  const TCheckpoint& C = *(It == Checkpoints.begin() ? It : It - 1);
  InPos = C.In;
  OutPos = C.Out;
  if (C.State) {
    auto Copy = C.State->Clone();
    if (Copy) {
      Decoder = std::move(Copy);
      return;
    }
    InPos = OutPos = 0;
  }
  Decoder->Reset();
}

void TDecodedSource::MaybeCheckpoint() {
  if (OutPos < NextCheckpointAt || !Blocks.empty()) return;
  NextCheckpointAt = OutPos + Limits.CheckpointSpacing;
  auto State = Decoder->Clone();
  if (!State) return;
  size_t Saved = 0;
  for (const TCheckpoint& C : Checkpoints)
    Saved += C.State ? 1 : 0;
  if (Saved >= Limits.MaxCheckpoints) {
    // Every other saved state goes, and the spacing doubles: the states
    // kept stay evenly spread over what was decoded.
    bool Drop = false;
    std::erase_if(Checkpoints, [&Drop](const TCheckpoint& C) {
      if (!C.State) return false;
      Drop = !Drop;
      return Drop;
    });
    Limits.CheckpointSpacing *= 2;
    NextCheckpointAt = OutPos + Limits.CheckpointSpacing;
  }
  auto At = std::upper_bound(Checkpoints.begin(), Checkpoints.end(), OutPos,
                             [](uint64_t T, const TCheckpoint& C) { return T < C.Out; });
  Checkpoints.insert(At, TCheckpoint{InPos, OutPos, std::move(State)});
}

// After the end of one stream (or block): whether another follows, and the
// decoder made ready for it.
bool TDecodedSource::NextStream() {
  if (!Blocks.empty()) {
    if (OutPos != Blocks[BlockIndex].Out + Blocks[BlockIndex].Size) {
      Note(std::string(CodecName(Kind)) + ".block.size", Blocks[BlockIndex].In,
           "a block decodes to another size than the index says", TSeverity::Error);
      return false;
    }
    if (++BlockIndex >= Blocks.size()) return false;
    RestartAt(Blocks[BlockIndex].Out);
    return true;
  }
  std::array<uint8_t, kMagicBytes> Head{};
  uint64_t At = InPos;
  size_t Got = Inner->ReadAt(static_cast<int64_t>(At), Head);
  // xz pads between streams with zero bytes.
  if (Kind == TCodec::Xz) {
    while (Got > 0 && std::all_of(Head.begin(), Head.begin() + static_cast<ptrdiff_t>(Got),
                                  [](uint8_t B) { return B == 0; })) {
      At += Got;
      Got = Inner->ReadAt(static_cast<int64_t>(At), Head);
    }
    while (Got > 0 && Head[0] == 0) {
      ++At;
      Got = Inner->ReadAt(static_cast<int64_t>(At), Head);
    }
  }
  if (Got == 0) return false;
  const std::span<const uint8_t> Seen(Head.data(), Got);
  const bool Another = Kind == TCodec::Zstd ? IsZstdFrameStart(Seen) : DetectCodec(Seen) == Kind;
  if (!Another) {
    Note(std::string(CodecName(Kind)) + ".trailing", At,
         std::to_string(CompressedSize - std::min(At, CompressedSize)) + " bytes after the last " +
             std::string(CodecName(Kind)) + " stream are ignored");
    return false;
  }
  InPos = At;
  Decoder->Reset();
  auto Place = std::upper_bound(Checkpoints.begin(), Checkpoints.end(), OutPos,
                                [](uint64_t T, const TCheckpoint& C) { return T < C.Out; });
  if (Place == Checkpoints.begin() || (Place - 1)->Out != OutPos)
    Checkpoints.insert(Place, TCheckpoint{InPos, OutPos, nullptr});
  return true;
}

bool TDecodedSource::DecodePiece() {
  std::vector<uint8_t> Piece(kPieceBytes);
  size_t Filled = 0;
  const uint64_t Start = OutPos;
  const std::string Name(CodecName(Kind));
  while (Filled < Piece.size() && !Finished) {
    if (InPos < InBufferStart || InPos - InBufferStart >= InBufferLength) {
      InBufferStart = InPos;
      InBufferLength = Inner->ReadAt(static_cast<int64_t>(InPos), InBuffer);
    }
    const size_t Skip = static_cast<size_t>(InPos - InBufferStart);
    const std::span<const uint8_t> In =
        InBufferLength > Skip
            ? std::span<const uint8_t>(InBuffer).subspan(Skip, InBufferLength - Skip)
            : std::span<const uint8_t>();
    TDecodeStep Step;
    try {
      Step = Decoder->Decode(In, std::span<uint8_t>(Piece).subspan(Filled), InPos);
    } catch (const EFormatError& E) {
      Note(E.Code(), E.Offset(),
           std::string(E.what()) + "; the data ends after " + std::to_string(OutPos) + " bytes",
           TSeverity::Error);
      Finished = true;
      KnownSize = std::min(KnownSize.value_or(OutPos), OutPos);
      break;
    }
    InPos += Step.Consumed;
    InputFed += Step.Consumed;
    Filled += Step.Produced;
    OutPos += Step.Produced;
    if (Step.End) {
      if (!NextStream()) {
        Finished = true;
        KnownSize = std::min(KnownSize.value_or(OutPos), OutPos);
      }
      continue;
    }
    if (Step.Consumed == 0 && Step.Produced == 0) {
      if (In.empty()) {
        Note(Name + ".truncated", InPos,
             "the " + Name + " file ends in the middle of its data; the data ends after " +
                 std::to_string(OutPos) + " bytes",
             TSeverity::Error);
      } else {
        Note(Name + ".stalled", InPos, "the " + Name + " decoder makes no progress here",
             TSeverity::Error);
      }
      Finished = true;
      KnownSize = std::min(KnownSize.value_or(OutPos), OutPos);
      break;
    }
    MaybeCheckpoint();
  }
  Piece.resize(Filled);
  if (Filled == 0) return false;
  Remember(std::move(Piece), Start);
  return true;
}

size_t TDecodedSource::ReadAt(int64_t Offset, std::span<uint8_t> Destination) {
  size_t Done = 0;
  uint64_t Pos = static_cast<uint64_t>(Offset);
  while (Done < Destination.size()) {
    if (const TPiece* P = Find(Pos)) {
      const size_t From = static_cast<size_t>(Pos - P->Start);
      const size_t Count = std::min(P->Bytes.size() - From, Destination.size() - Done);
      std::memcpy(Destination.data() + Done, P->Bytes.data() + From, Count);
      Done += Count;
      Pos += Count;
      continue;
    }
    if (KnownSize && Pos >= *KnownSize) break;
    bool Jump = Pos < OutPos;
    if (!Jump && !Blocks.empty()) {
      // A block that starts nearer the target than the decoder stands.
      auto It = std::upper_bound(Blocks.begin(), Blocks.end(), Pos,
                                 [](uint64_t T, const TBlockRun& B) { return T < B.Out; });
      Jump = It != Blocks.begin() && (It - 1)->Out > OutPos;
    }
    if (Jump) RestartAt(Pos);
    if (Finished) break;
    while (!Finished && OutPos <= Pos) {
      if (!DecodePiece()) break;
    }
    if (!Find(Pos)) break;
  }
  return Done;
}

int64_t TDecodedSource::Size() {
  while (!KnownSize) {
    if (Finished) {
      KnownSize = OutPos;
      break;
    }
    DecodePiece();
  }
  return static_cast<int64_t>(*KnownSize);
}

std::unique_ptr<TByteSource> OpenFiltered(std::unique_ptr<TByteSource> Source,
                                          const TFilterLimits& Limits) {
  std::array<uint8_t, kDetectBytes> Head{};
  const size_t Got = Source->ReadAt(0, Head);
  const auto Codec = DetectCodec(std::span<const uint8_t>(Head.data(), Got));
  if (!Codec) return Source;
  return std::make_unique<TDecodedSource>(std::move(Source), *Codec, Limits);
}

}  // namespace isotree
