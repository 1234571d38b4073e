// libFuzzer target: one record's system use field and the volume around it.
//
// An input is a skip length (1 byte), the field's length (2 bytes, little
// endian, at most 255 used), the field, and then the volume: whole 2048-byte
// blocks that continuation areas point into. The field is probed as the
// root's "." record and parsed as an ordinary record; the volume's bytes are
// then read as a zisofs stream, with the ZF entry the record carried if any.
//
// Besides the sanitizers' checks it aborts when a name or link target passes
// its bound, when more diagnostics come than entries could cause, when a
// diagnostic has no dotted code, or when the zisofs source hands out more
// than it says it holds or more than its pointer table can back.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "isofs/RockRidge.h"
#include "isofs/Susp.h"
#include "isofs/Zisofs.h"
#include "stream/ByteSource.h"

namespace {

[[noreturn]] void Fail(const std::string& What) {
  std::fprintf(stderr, "susp_fuzzer: invariant violated: %s\n", What.c_str());
  std::fflush(stderr);
  std::abort();
}

class TCount final : public isotree::TEntrySink {
 public:
  isotree::TStep Entry(const isotree::TEntry&) override { return isotree::TStep::Continue; }
  void Problem(const isotree::TDiagnostic& Problem) override {
    ++Problems;
    if (Problem.Code.find('.') == std::string_view::npos) Fail("diagnostic without a dotted code");
    if (Problem.Text.empty()) Fail("diagnostic without text");
  }
  size_t Problems = 0;
};

// Entries are at least 4 bytes: at most one problem per entry read, one per
// record for the chain, and one per unknown kind.
size_t MaxProblems(size_t FieldSize) {
  return (FieldSize + isotree::susp::kMaxContinuationBytes) / 4 + 8 +
         isotree::rr::kMaxReportedKinds;
}

constexpr size_t kHeader = 3;
constexpr size_t kMaxZisofsRead = 8 << 20;
constexpr size_t kReadPiece = 20000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < kHeader) return 0;
  const std::span<const uint8_t> Input(Data, Size);
  const uint8_t Skip = Input[0];
  const size_t FieldSize =
      std::min<size_t>({size_t{Input[1]} | (size_t{Input[2]} << 8), size_t{255}, Size - kHeader});
  const auto Field = Input.subspan(kHeader, FieldSize);
  const auto VolumeBytes = Input.subspan(kHeader + FieldSize);
  isotree::TMemorySource Volume(VolumeBytes);
  isotree::susp::TSourceContinuationReader Reader(Volume);

  TCount Problems;
  isotree::rr::TVolume Probed = isotree::rr::ProbeRoot(Field, {20, 0}, &Reader, Problems);
  if (Problems.Problems > MaxProblems(FieldSize)) Fail("too many problems probing the root");
  Probed.Skip = Skip;
  isotree::rr::TParser Parser(Probed, &Reader, Problems);
  isotree::rr::TRecord Record;
  for (int Pass = 0; Pass < 2; ++Pass) {
    const size_t Before = Problems.Problems;
    if (Pass == 0) {
      Parser.ParseRootDot(Field, {20, 0}, Record);
    } else {
      Parser.Parse(Field, {20, 0}, Record);
    }
    if (Problems.Problems - Before > MaxProblems(FieldSize)) Fail("too many problems per record");
    if (Record.Name.size() > isotree::rr::kMaxNameBytes) Fail("name past its bound");
    if (Record.LinkTarget.size() > isotree::rr::kMaxLinkBytes) Fail("link target past its bound");
    if (Record.HasName && (Record.Name.empty() || Record.Name.find('/') != std::string::npos))
      Fail("unusable name handed out");
  }

  std::unique_ptr<isotree::TByteSource> Stored =
      std::make_unique<isotree::TMemorySource>(VolumeBytes);
  auto Zisofs = isotree::TZisofsSource::Open(Stored, Record.Zisofs, Problems, {30, 0});
  if (!Zisofs && !Stored) Fail("stored bytes taken by a failed open");
  if (Zisofs) {
    const uint64_t Claimed = static_cast<uint64_t>(Zisofs->Size());
    const uint64_t Backed = (VolumeBytes.size() / 4) * uint64_t{Zisofs->BlockSize()};
    if (Claimed > Backed) Fail("zisofs size past what its pointer table can back");
    std::vector<uint8_t> Buffer(kReadPiece);
    uint64_t Total = 0;
    while (Total < kMaxZisofsRead) {
      const size_t Got = Zisofs->ReadAt(static_cast<int64_t>(Total), Buffer);
      if (Got > Buffer.size()) Fail("zisofs read past its buffer");
      Total += Got;
      if (Got < Buffer.size()) break;
    }
    if (Total > Claimed) Fail("zisofs handed out more than its size");
  }
  return 0;
}
