/*
 * Builds a small UDF volume in memory from a list of planned nodes. buildUdf works in two halves:
 * it first makes the tree and gives every entry, continuation and data run its block number, which
 * fixes the size of the volume, and then it allocates the zeroed image and writes the descriptors
 * into it. The numbers have to be complete before writing starts because descriptors refer to one
 * another. The small helpers fill single fields of a descriptor, and tag() comes last for each
 * one, since its checksums cover the finished bytes.
 */
#include "support/UdfBuilder.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <stdexcept>

#include "support/ByteView.h"

namespace isotest {

namespace {

using isotree::PutLE32;
using isotree::SubSpan;
using Bytes = std::span<std::uint8_t>;

// The fixed areas follow one another without a gap: six blocks from 257, six from 263, the
// integrity descriptor and its terminator at 269 and 270, the sparing table at 271, the partition
// from 272. Making one area longer means moving all that follow it.
constexpr std::uint32_t kAnchorBlock = 256;
constexpr std::uint32_t kMainVds = 257;
constexpr std::uint32_t kReserveVds = 263;
constexpr std::uint32_t kIntegrity = 269;
constexpr std::uint32_t kPartitionStart = 272;

// Little-endian, and only the low 16 bits of V are kept: 0x12345 is stored as 45 23.
void put16(Bytes B, std::size_t At, std::uint32_t V) {
  SubSpan(B, At, 2)[0] = static_cast<std::uint8_t>(V);
  B[At + 1] = static_cast<std::uint8_t>(V >> 8);
}
void put32(Bytes B, std::size_t At, std::uint32_t V) {
  PutLE32(B, At, V);
}
void put64(Bytes B, std::size_t At, std::uint64_t V) {
  put32(B, At, static_cast<std::uint32_t>(V));
  put32(B, At + 4, static_cast<std::uint32_t>(V >> 32));
}
void putText(Bytes B, std::size_t At, const std::string& S) {
  auto Target = SubSpan(B, At, S.size());
  std::copy(S.begin(), S.end(), Target.begin());
}

// CRC with polynomial 0x1021, start value 0 and the highest bit first; the single byte 01 gives
// 0x1021. Bits above the sixteenth pile up during the eight shifts without harm, because the test
// looks at bit 15 alone and the mask drops them after each byte.
std::uint16_t crc16(std::span<const std::uint8_t> Data) {
  std::uint32_t Crc = 0;
  for (std::uint8_t Byte : Data) {
    Crc ^= static_cast<std::uint32_t>(Byte) << 8;
    for (int Bit = 0; Bit < 8; ++Bit)
      Crc = (Crc & 0x8000) ? ((Crc << 1) ^ 0x1021) : (Crc << 1);
    Crc &= 0xFFFF;
  }
  return static_cast<std::uint16_t>(Crc);
}

// Writes the 16-byte descriptor tag at the start of B. Length is that of the whole descriptor with
// its tag, at least 16, so 512 stores a CRC length of 496. Everything after the tag must be final
// before the call, as a later change makes the CRC wrong.
void tag(Bytes B, std::uint16_t Id, std::uint16_t Version, std::uint32_t Location,
         std::size_t Length) {
  put16(B, 0, Id);
  put16(B, 2, Version);
  put16(B, 6, 1);
  put16(B, 10, static_cast<std::uint32_t>(Length - 16));
  put32(B, 12, Location);
  put16(B, 8, crc16(SubSpan(std::span<const std::uint8_t>(B), 16, Length - 16)));
  // The checksum adds up the tag's other 15 bytes, the CRC among them, so it can be taken only
  // after the CRC is stored.
  std::uint8_t Sum = 0;
  for (std::size_t i = 0; i < 16; ++i)
    if (i != 4) Sum = static_cast<std::uint8_t>(Sum + B[i]);
  B[4] = Sum;
}

// The name starts at byte 1 and the suffix at byte 24, which leaves room for 23 characters; "*UDF
// Metadata Partition" fills them exactly. A longer name would be partly overwritten by the suffix.
void regid(Bytes B, std::size_t At, const std::string& Id, std::uint16_t Suffix = 0) {
  putText(B, At + 1, Id);
  put16(B, At + 24, Suffix);
}

// OSTA compressed Unicode of UTF-8 Text: 8-bit where every character fits.
std::vector<std::uint8_t> osta(const std::string& Text) {
  std::vector<std::uint32_t> Codes;
  for (std::size_t i = 0; i < Text.size();) {
    std::uint8_t C = static_cast<std::uint8_t>(Text[i]);
    std::uint32_t Code;
    int More;
    if (C < 0x80) {
      Code = C;
      More = 0;
    } else if (C < 0xE0) {
      Code = C & 0x1F;
      More = 1;
    } else if (C < 0xF0) {
      Code = C & 0x0F;
      More = 2;
    } else {
      Code = C & 0x07;
      More = 3;
    }
    ++i;
    // The test against Text.size() ends a sequence that is cut short at the end of the text.
    // Otherwise the input is taken to be valid UTF-8 and is not checked.
    for (int k = 0; k < More && i < Text.size(); ++k, ++i)
      Code = (Code << 6) | (static_cast<std::uint8_t>(Text[i]) & 0x3F);
    Codes.push_back(Code);
  }
  // One character above 255 switches the whole text to 16 bits. "é" becomes 08 E9, while "€"
  // becomes 10 20 AC. An empty text counts as narrow and gives the single byte 08.
  const bool Narrow = std::all_of(Codes.begin(), Codes.end(), [](auto c) { return c < 256; });
  std::vector<std::uint8_t> Out{static_cast<std::uint8_t>(Narrow ? 8 : 16)};
  for (std::uint32_t Code : Codes) {
    if (Narrow) {
      Out.push_back(static_cast<std::uint8_t>(Code));
      continue;
    }
    // These units are big-endian, unlike the numeric fields of the descriptors.
    auto Unit = [&](std::uint32_t U) {
      Out.push_back(static_cast<std::uint8_t>(U >> 8));
      Out.push_back(static_cast<std::uint8_t>(U));
    };
    // Characters beyond 16 bits become a surrogate pair: U+1F600 leaves 0xF600 after the
    // subtraction and is written as D83D DE00.
    if (Code >= 0x10000) {
      Unit(0xD800 + ((Code - 0x10000) >> 10));
      Unit(0xDC00 + ((Code - 0x10000) & 0x3FF));
    } else {
      Unit(Code);
    }
  }
  return Out;
}

// Fills a field of fixed Size whose last byte holds the encoded length, compression byte included.
// "TEST" in 32 bytes is 08 54 45 53 54 with a 5 in byte 31. At most Size - 1 encoded bytes fit,
// here 30 narrow characters, and more throws. The gap between is not cleared, so the target must
// be zeroed already.
void dstring(Bytes B, std::size_t At, std::size_t Size, const std::string& Text) {
  auto Encoded = osta(Text);
  if (Encoded.size() > Size - 1) throw std::invalid_argument("dstring too long");
  std::copy(Encoded.begin(), Encoded.end(), SubSpan(B, At, Encoded.size()).begin());
  B[At + Size - 1] = static_cast<std::uint8_t>(Encoded.size());
}

void charspec(Bytes B, std::size_t At) {
  putText(B, At + 1, "OSTA Compressed Unicode");
}

void timestamp(Bytes B, std::size_t At) {
  // The top four bits hold the type and the low twelve the signed offset. Without the mask a
  // negative offset would overwrite the type; -60 gives 0x1FC4.
  put16(B, At, (1u << 12) | (kUdfStampOffsetMinutes & 0x0FFF));
  // The fixed moment is 2024-05-06 07:08:09.123456, with the fraction split over the last three
  // bytes.
  put16(B, At + 2, 2024);
  B[At + 4] = 5;
  B[At + 5] = 6;
  B[At + 6] = 7;
  B[At + 7] = 8;
  B[At + 8] = 9;
  B[At + 9] = 12;   // centiseconds
  B[At + 10] = 34;  // hundreds of microseconds
  B[At + 11] = 56;  // microseconds
}

// Working state of one entry, filled by the layout passes of buildUdf and read by its writing
// passes. Parents own their children through unique_ptr, so the plain Node pointers held in Parent
// and in the visiting order stay valid while Children grows.
struct Node {
  UdfNode Plan;
  std::string Name;
  Node* Parent = nullptr;
  std::vector<std::unique_ptr<Node>> Children;
  std::uint32_t EntryBlock = 0;  // metadata-space logical block
  std::uint32_t DataBlock = 0;   // data-space or metadata-space logical block
  std::uint32_t DataBlocks = 0;
  std::vector<std::uint8_t> Content;  // what the data extents hold
  std::uint64_t Size = 0;
  bool Embedded = false;
  std::vector<std::uint32_t> Continuations;  // metadata-space blocks
  std::uint64_t Unique = 0;
};

// Turns a link target into UDF path components: type 2 for the root, 3 for "..", 4 for "." and 5
// for a name, each with a four-byte header. "/usr/.." gives 02 00 00 00, then 05 04 00 00 08 75 73
// 72, then 03 00 00 00. Empty parts from doubled or trailing slashes are dropped. An encoded name
// must stay within 255 bytes, as its length is one byte.
std::vector<std::uint8_t> linkComponents(const std::string& Target) {
  std::vector<std::uint8_t> Out;
  std::size_t Start = 0;
  if (!Target.empty() && Target[0] == '/') {
    // The root component: type 2 and no name. Built in place, as GCC 12 at
    // -O3 takes an inserted list into an empty vector for an overflow.
    Out.resize(4);
    Out[0] = 2;
    Start = 1;
  }
  while (Start < Target.size()) {
    std::size_t End = Target.find('/', Start);
    if (End == std::string::npos) End = Target.size();
    std::string Part = Target.substr(Start, End - Start);
    if (Part == "..") {
      Out.insert(Out.end(), {3, 0, 0, 0});
    } else if (Part == ".") {
      Out.insert(Out.end(), {4, 0, 0, 0});
    } else if (!Part.empty()) {
      auto Name = osta(Part);
      Out.insert(Out.end(), {5, static_cast<std::uint8_t>(Name.size()), 0, 0});
      Out.insert(Out.end(), Name.begin(), Name.end());
    }
    Start = End + 1;
  }
  return Out;
}

}  // namespace

// Makes a descriptor's tag valid again after its bytes were changed in place. The length comes
// from the tag itself, so bytes 10 and 11 must already be right: F0 01 is 496, a descriptor of 512
// bytes. The tag's identifier, version and location stay as they are.
void sealUdfTag(std::vector<std::uint8_t>& Image, std::size_t Offset) {
  Bytes B(Image);
  auto Head = SubSpan(B, Offset, 16);
  const std::size_t Length = 16 + (Head[10] | (Head[11] << 8));
  auto Whole = SubSpan(B, Offset, Length);
  put16(Whole, 8, crc16(SubSpan(std::span<const std::uint8_t>(Whole), 16, Length - 16)));
  std::uint8_t Sum = 0;
  for (std::size_t i = 0; i < 16; ++i)
    if (i != 4) Sum = static_cast<std::uint8_t>(Sum + Whole[i]);
  Whole[4] = Sum;
}

UdfImage buildUdf(const std::vector<UdfNode>& Nodes, const UdfOptions& O) {
  const std::uint32_t BS = O.BlockSize;
  const bool Efe = O.Extended;
  const std::uint16_t TagVersion = O.Revision >= 0x0200 ? 3 : 2;
  // Where embedded data or allocation descriptors begin, after the fixed part of an extended or a
  // plain file entry.
  const std::size_t EntryBase = Efe ? 216 : 176;
  // Short descriptors name no partition; a file entry in the metadata
  // partition reaches data in the physical one through long ones.
  const UdfAd AdForm = (O.Metadata || O.Vat) && O.Ad == UdfAd::Short ? UdfAd::Long : O.Ad;
  const std::size_t AdSize = AdForm == UdfAd::Short ? 8 : AdForm == UdfAd::Long ? 16 : 20;
  // Partition reference for everything in metadata space. The metadata or virtual partition is the
  // second map, number 1, while file data is always addressed through number 0.
  const std::uint16_t MetaRef = O.Metadata || O.Vat ? 1 : 0;
  constexpr std::uint32_t kPacket = 32;
  constexpr std::uint32_t kSparingTable = kIntegrity + 2;

  // The tree.
  Node Root;
  Root.Plan.Type = UdfNode::Kind::Directory;
  // Looks a path up and creates what is missing on the way, as directories. Each recursion cuts
  // off the last part, "/a/b" to "/a" to "", and stops at the root, so every path must start with
  // a slash.
  std::function<Node*(const std::string&)> Find = [&](const std::string& Path) -> Node* {
    if (Path.empty() || Path == "/") return &Root;
    const std::size_t Cut = Path.rfind('/');
    Node* Parent = Find(Path.substr(0, Cut));
    const std::string Name = Path.substr(Cut + 1);
    for (auto& Child : Parent->Children)
      if (Child->Name == Name) return Child.get();
    auto Made = std::make_unique<Node>();
    Made->Name = Name;
    Made->Parent = Parent;
    Made->Plan.Type = UdfNode::Kind::Directory;
    Made->Plan.Path = Path;
    Parent->Children.push_back(std::move(Made));
    return Parent->Children.back().get();
  };
  for (const UdfNode& Plan : Nodes) {
    Node* N = Find(Plan.Path);
    // Only the plan is replaced, so a directory listed after its own files keeps its children.
    // When a path is listed twice, the later plan wins.
    N->Plan = Plan;
  }
  std::vector<Node*> Order;
  // Parents come before their children. The later passes all follow this order, which makes block
  // numbers and unique ids repeatable.
  std::function<void(Node*)> Visit = [&](Node* N) {
    Order.push_back(N);
    for (auto& C : N->Children)
      Visit(C.get());
  };
  Visit(&Root);

  // Metadata space: FSD, its terminator, file entries, then directory data
  // and continuation blocks.
  std::uint32_t Meta = 2;
  std::uint64_t Unique = 16;
  // Every entry needs its block before any directory content is built, because identifiers hold
  // the blocks of the children and of the parent. The root gets block 2 and unique id 0, and the
  // others count up from 16.
  for (Node* N : Order) {
    N->EntryBlock = Meta++;
    N->Unique = N == &Root ? 0 : Unique++;
  }
  // Builds a directory's content as a row of file identifiers. Their tags stay empty here, since a
  // tag names the block its identifier starts in and directory data has no block yet.
  auto Fids = [&](Node* N) {
    std::vector<std::uint8_t> Out;
    auto Add = [&](std::uint8_t Characteristics, const std::vector<std::uint8_t>& Name, Node* To) {
      const std::size_t Start = Out.size();
      // 38 fixed bytes and the name, rounded up to a multiple of four: a name of 5 encoded bytes
      // takes 43, so 44.
      const std::size_t Length = (38 + Name.size() + 3) & ~std::size_t{3};
      Out.resize(Start + Length);
      // The view is made after the resize, which may move the buffer.
      Bytes F(Out.data() + Start, Length);
      put16(F, 16, 1);
      F[18] = Characteristics;
      F[19] = static_cast<std::uint8_t>(Name.size());
      put32(F, 20, BS);
      put32(F, 24, To->EntryBlock);
      put16(F, 28, MetaRef);
      put32(F, 32, static_cast<std::uint32_t>(To->Unique));
      std::copy(Name.begin(), Name.end(), F.begin() + 38);
    };
    // The first identifier is the nameless link to the parent: 0x0A combines the directory bit 2
    // with the parent bit 8. The root names itself as its parent.
    Add(0x0A, {}, N->Parent ? N->Parent : N);
    for (auto& C : N->Children) {
      std::uint8_t Ch = C->Plan.Type == UdfNode::Kind::Directory ? 2 : 0;
      if (C->Plan.Hidden) Ch |= 1;
      Add(Ch, osta(C->Name), C.get());
    }
    return Out;
  };
  for (Node* N : Order) {
    if (N->Plan.Type == UdfNode::Kind::Directory) {
      N->Content = Fids(N);
    } else if (N->Plan.Type == UdfNode::Kind::Symlink) {
      N->Content = linkComponents(N->Plan.Data);
    } else {
      N->Content.assign(N->Plan.Data.begin(), N->Plan.Data.end());
    }
    N->Size = N->Content.size();
    // Content is embedded only if it fits behind the fixed part: with 2048-byte blocks a plain
    // entry has room for 1872 bytes.
    N->Embedded = O.EmbedSmall && EntryBase + N->Content.size() <= BS;
  }
  // The number of allocation descriptors of each node decides its
  // continuation blocks.
  auto Extents = [&](Node* N) -> std::vector<std::pair<std::uint64_t, std::uint64_t>> {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> Out;  // offset, length
    // The smaller of the two values is taken so that a SparseTail larger than the file cannot wrap
    // the unsigned subtraction.
    const std::uint64_t Recorded = N->Size - std::min<std::uint64_t>(N->Plan.SparseTail, N->Size);
    // With a size of 5000, a limit of 2048 and a sparse tail of 1000 this yields (0, 2048), (2048,
    // 1952) and then the tail (4000, 1000). MaxExtentBytes must be a nonzero multiple of the block
    // size, because block numbers are later derived by dividing the offset, and below 2^30,
    // because the length word keeps its top two bits for the extent type.
    for (std::uint64_t At = 0; At < Recorded; At += O.MaxExtentBytes)
      Out.emplace_back(At, std::min<std::uint64_t>(O.MaxExtentBytes, Recorded - At));
    if (Recorded < N->Size) Out.emplace_back(Recorded, N->Size - Recorded);
    return Out;
  };
  // One slot is held back for the descriptor that points to the next continuation. With 2048-byte
  // blocks and short descriptors, a plain entry holds 1872 / 8 - 1 = 233.
  const std::size_t PerEntry =
      std::min<std::size_t>(O.MaxAdsInEntry, (BS - EntryBase) / AdSize - 1);
  const std::size_t PerContinuation = (BS - 24) / AdSize - 1;
  for (Node* N : Order) {
    if (N->Embedded) continue;
    std::size_t Count = Extents(N).size();
    // Must reserve as many blocks as Fill uses later. With 300 descriptors, 2 per entry and 252
    // per continuation, 298 remain after the entry and 46 after the first continuation, so two
    // blocks are taken.
    if (Count > PerEntry) {
      Count -= PerEntry;
      while (true) {
        N->Continuations.push_back(Meta++);
        if (Count <= PerContinuation) break;
        Count -= PerContinuation;
      }
    }
  }
  // Directory data closes the metadata space, so only after this loop is Meta the final number of
  // its blocks.
  for (Node* N : Order) {
    if (N->Embedded || N->Plan.Type != UdfNode::Kind::Directory) continue;
    N->DataBlock = Meta;
    N->DataBlocks = static_cast<std::uint32_t>((N->Size + BS - 1) / BS);
    Meta += N->DataBlocks;
  }
  const std::uint32_t MetaBlocks = Meta;
  // Physical partition: with a metadata partition, the metadata file's entry
  // and its mirror's, then both copies of the metadata, then file data.
  std::uint32_t Physical = 0;
  std::uint32_t MetaAt = 0, MirrorAt = 0, MetaFileEntry = 0, MirrorFileEntry = 0;
  if (O.Metadata) {
    MetaFileEntry = Physical++;
    MirrorFileEntry = Physical++;
    MetaAt = Physical;
    Physical += MetaBlocks;
    MirrorAt = Physical;
    Physical += MetaBlocks;
  } else {
    // Without a metadata partition the metadata space is simply the start of the physical
    // partition, and file data follows it.
    Physical = MetaBlocks;
  }
  for (Node* N : Order) {
    if (N->Embedded || N->Plan.Type == UdfNode::Kind::Directory) continue;
    // A sparse tail gets no blocks, so only the recorded part counts here.
    const std::uint64_t Recorded = N->Size - std::min<std::uint64_t>(N->Plan.SparseTail, N->Size);
    N->DataBlock = Physical;
    N->DataBlocks = static_cast<std::uint32_t>((Recorded + BS - 1) / BS);
    Physical += N->DataBlocks;
  }
  // The first packet of 32 blocks is moved to the spare area at the end, so the partition must be
  // large enough to contain it whole.
  if (O.Sparable) Physical = std::max(Physical, kPacket + 8);
  // The one block added after the data is where the VAT's file entry goes. With Physical at 20 it
  // is logical block 20, volume block 292, the last one of an open disc.
  const std::uint32_t PartitionBlocks = Physical + 1;
  const std::uint32_t SpareAt = kPartitionStart + PartitionBlocks;
  // An open disc ends with its VAT; a closed one with an anchor.
  const std::uint32_t TotalBlocks =
      O.Vat ? kPartitionStart + PartitionBlocks : SpareAt + (O.Sparable ? kPacket : 0) + 1;

  UdfImage Image;
  Image.BlockSize = BS;
  Image.PartitionStart = kPartitionStart;
  // The zeros matter: many reserved or unused descriptor fields are never written. The views below
  // point into this buffer, so it must not change size from here on.
  Image.Bytes.assign(std::size_t{TotalBlocks} * BS, 0);
  Bytes All(Image.Bytes);
  auto Block = [&](std::uint64_t N) { return SubSpan(All, N * BS, BS); };
  // Where a metadata-space block lies on the volume.
  auto MetaVolume = [&](std::uint32_t B) {
    return kPartitionStart + (O.Metadata ? MetaAt : 0) + B;
  };
  auto MirrorVolume = [&](std::uint32_t B) { return kPartitionStart + MirrorAt + B; };

  // Recognition sequence.
  const std::uint32_t Step = std::max<std::uint32_t>(2048, BS);
  const char* Ids[] = {"BEA01", O.Revision >= 0x0200 ? "NSR03" : "NSR02", "TEA01"};
  for (int i = 0; i < 3; ++i) {
    auto D = SubSpan(All, 32768 + i * Step, 7);
    putText(D, 1, Ids[i]);
    D[6] = 1;
  }
  // Anchors.
  for (std::uint32_t At : {kAnchorBlock, O.Vat ? kAnchorBlock : TotalBlocks - 1}) {
    auto A = Block(At);
    put32(A, 16, 6 * BS);
    put32(A, 20, kMainVds);
    put32(A, 24, 6 * BS);
    put32(A, 28, kReserveVds);
    tag(A, 2, TagVersion, At, 512);
  }
  // Volume descriptor sequences.
  const std::uint16_t DomainSuffix = O.Revision;
  // Both sequences have the same content, but each descriptor's tag names its own block, so the
  // reserve is built anew and not copied.
  for (std::uint32_t Start : {kMainVds, kReserveVds}) {
    auto Pvd = Block(Start);
    put32(Pvd, 16, 1);
    dstring(Pvd, 24, 32, O.Label);
    put16(Pvd, 56, 1);
    put16(Pvd, 58, 1);
    put16(Pvd, 60, 2);
    put16(Pvd, 62, 2);
    put32(Pvd, 64, 1);
    put32(Pvd, 68, 1);
    dstring(Pvd, 72, 128, "0123456789ABCDEFUDFTEST");
    charspec(Pvd, 200);
    charspec(Pvd, 264);
    timestamp(Pvd, 376);
    regid(Pvd, 388, "*isotree tests");
    tag(Pvd, 1, TagVersion, Start, 512);

    auto Iuvd = Block(Start + 1);
    put32(Iuvd, 16, 2);
    regid(Iuvd, 20, "*UDF LV Info", DomainSuffix);
    charspec(Iuvd, 52);
    dstring(Iuvd, 116, 128, O.Label);
    regid(Iuvd, 352, "*isotree tests");
    tag(Iuvd, 4, TagVersion, Start + 1, 512);

    auto Pd = Block(Start + 2);
    put32(Pd, 16, 3);
    put16(Pd, 20, 1);
    put16(Pd, 22, 0);
    regid(Pd, 24, O.Revision >= 0x0200 ? "+NSR03" : "+NSR02");
    put32(Pd, 184, 1);
    put32(Pd, 188, kPartitionStart);
    put32(Pd, 192, PartitionBlocks);
    regid(Pd, 196, "*isotree tests");
    tag(Pd, 5, TagVersion, Start + 2, 512);

    auto Lvd = Block(Start + 3);
    put32(Lvd, 16, 4);
    charspec(Lvd, 20);
    dstring(Lvd, 84, 128, O.Label);
    put32(Lvd, 212, BS);
    regid(Lvd, 216, "*OSTA UDF Compliant", DomainSuffix);
    put32(Lvd, 248, BS);
    put32(Lvd, 252, 0);
    put16(Lvd, 256, MetaRef);
    std::size_t MapBytes = 6;
    // Map 0 is a plain type 1 map of six bytes for the physical partition, so a second map starts
    // at byte 446.
    Lvd[440] = 1;
    Lvd[441] = 6;
    put16(Lvd, 442, 1);
    put16(Lvd, 444, 0);
    if (O.Metadata) {
      auto M = SubSpan(Lvd, 446, 64);
      M[0] = 2;
      M[1] = 64;
      regid(M, 4, "*UDF Metadata Partition", O.Revision);
      put16(M, 36, 1);
      put16(M, 38, 0);
      put32(M, 40, MetaFileEntry);
      put32(M, 44, MirrorFileEntry);
      // All ones here say that there is no metadata bitmap file.
      put32(M, 48, 0xFFFFFFFF);
      put32(M, 52, 32);
      put16(M, 56, 1);
      MapBytes += 64;
    }
    if (O.Vat) {
      auto M = SubSpan(Lvd, 446, 64);
      M[0] = 2;
      M[1] = 64;
      regid(M, 4, "*UDF Virtual Partition", O.Revision);
      put16(M, 36, 1);
      put16(M, 38, 0);
      MapBytes += 64;
    }
    // A sparable partition takes the place of map 0 and does not add a map. The 64 bytes from 440
    // are cleared first, and MapBytes is set rather than increased.
    if (O.Sparable) {
      auto M = SubSpan(Lvd, 440, 64);
      std::fill(M.begin(), M.end(), 0);
      M[0] = 2;
      M[1] = 64;
      regid(M, 4, "*UDF Sparable Partition", O.Revision);
      put16(M, 36, 1);
      put16(M, 38, 0);
      put16(M, 40, kPacket);
      M[42] = 1;
      put32(M, 44, 64);
      put32(M, 48, kSparingTable);
      MapBytes = 64;
    }
    put32(Lvd, 264, static_cast<std::uint32_t>(MapBytes));
    put32(Lvd, 268, O.Metadata || O.Vat ? 2 : 1);
    regid(Lvd, 272, "*isotree tests");
    put32(Lvd, 432, 2 * BS);
    put32(Lvd, 436, kIntegrity);
    // The length covers the maps actually present: 446 bytes for a plain volume, 510 with a
    // metadata partition.
    tag(Lvd, 6, TagVersion, Start + 3, 440 + MapBytes);

    auto Usd = Block(Start + 4);
    put32(Usd, 16, 5);
    tag(Usd, 7, TagVersion, Start + 4, 24);
    tag(Block(Start + 5), 8, TagVersion, Start + 5, 512);
  }
  {
    auto Lvid = Block(kIntegrity);
    timestamp(Lvid, 16);
    put32(Lvid, 28, 1);
    // The next unused id: every node has its own by now.
    put64(Lvid, 40, Unique);
    put32(Lvid, 72, 1);
    put32(Lvid, 76, 46);
    put32(Lvid, 80, 0);
    put32(Lvid, 84, PartitionBlocks);
    regid(Lvid, 88, "*isotree tests");
    put32(Lvid, 120, static_cast<std::uint32_t>(Order.size()));
    put32(Lvid, 124, 0);
    put16(Lvid, 128, O.Revision);
    put16(Lvid, 130, O.Revision);
    put16(Lvid, 132, O.Revision);
    tag(Lvid, 9, TagVersion, kIntegrity, 88 + 46);
    tag(Block(kIntegrity + 1), 8, TagVersion, kIntegrity + 1, 512);
  }
  Image.LvdBlock = kMainVds + 3;

  // File set.
  auto Fsd = Block(MetaVolume(0));
  timestamp(Fsd, 16);
  put16(Fsd, 28, 3);
  put16(Fsd, 30, 3);
  put32(Fsd, 32, 1);
  put32(Fsd, 36, 1);
  charspec(Fsd, 48);
  dstring(Fsd, 112, 128, O.Label);
  charspec(Fsd, 240);
  dstring(Fsd, 304, 32, O.Label);
  put32(Fsd, 400, BS);
  put32(Fsd, 404, Root.EntryBlock);
  put16(Fsd, 408, MetaRef);
  regid(Fsd, 416, "*OSTA UDF Compliant", O.Revision);
  // Inside a partition, tags hold partition-relative block numbers, so this is 0 and not the
  // volume block that Image.FsdBlock reports.
  tag(Fsd, 256, TagVersion, 0, 512);
  tag(Block(MetaVolume(1)), 8, TagVersion, 1, 512);
  Image.FsdBlock = MetaVolume(0);

  // Writes a file entry with allocation descriptors Ads (each: length word,
  // block, partition) and continuations.
  struct Ad {
    std::uint32_t Length;
    std::uint32_t Block;
    std::uint16_t Partition;
  };
  auto WriteAd = [&](Bytes Into, std::size_t At, const Ad& A) {
    put32(Into, At, A.Length);
    if (AdForm == UdfAd::Short) {
      put32(Into, At + 4, A.Block);
    } else if (AdForm == UdfAd::Long) {
      put32(Into, At + 4, A.Block);
      put16(Into, At + 8, A.Partition);
    } else {
      // The extended form stores the recorded length apart from the length of the data, and it is
      // zero for extents that hold nothing on the volume.
      put32(Into, At + 4, (A.Length >> 30) == 0 ? (A.Length & 0x3FFFFFFF) : 0);
      put32(Into, At + 8, A.Length & 0x3FFFFFFF);
      put32(Into, At + 12, A.Block);
      put16(Into, At + 16, A.Partition);
    }
  };
  auto WriteEntry = [&](Bytes E, std::uint32_t Location, std::uint8_t FileType,
                        std::uint32_t Permissions, std::uint16_t Links, std::uint64_t Size,
                        std::uint64_t Unique, const std::vector<std::uint8_t>& Embedded,
                        const std::vector<Ad>& Ads, const std::vector<std::uint32_t>& Continue,
                        std::uint16_t AdPartition, std::uint32_t ParentBlock) {
    put16(E, 20, 4);
    put16(E, 24, 1);
    E[27] = FileType;
    put32(E, 28, ParentBlock);
    put16(E, 32, MetaRef);
    // An empty file has no extents and counts as embedded. Otherwise the number of the UdfAd value
    // goes straight into the flags, so those values must match the form numbers of the standard.
    const bool Inline = !Embedded.empty() || (Ads.empty() && Size == 0);
    const std::uint16_t Form = Inline ? 3 : static_cast<std::uint16_t>(AdForm);
    put16(E, 34, Form);
    put32(E, 36, O.Uid);
    put32(E, 40, O.Gid);
    put32(E, 44, Permissions);
    put16(E, 48, Links);
    put64(E, 56, Size);
    std::uint64_t BlocksRecorded = 0;
    // Sparse extents occupy no blocks and are left out; each recorded extent is rounded up to
    // whole blocks.
    for (const Ad& A : Ads)
      if ((A.Length >> 30) == 0) BlocksRecorded += ((A.Length & 0x3FFFFFFF) + BS - 1) / BS;
    if (Efe) {
      put64(E, 64, Size);
      put64(E, 72, BlocksRecorded);
      timestamp(E, 80);
      timestamp(E, 92);
      timestamp(E, 104);
      timestamp(E, 116);
      put32(E, 128, 1);
      regid(E, 168, "*isotree tests");
      put64(E, 200, Unique);
    } else {
      put64(E, 64, BlocksRecorded);
      timestamp(E, 72);
      timestamp(E, 84);
      timestamp(E, 96);
      put32(E, 108, 1);
      regid(E, 128, "*isotree tests");
      put64(E, 160, Unique);
    }
    std::size_t AdLength = 0;
    if (Form == 3) {
      std::copy(Embedded.begin(), Embedded.end(), SubSpan(E, EntryBase, Embedded.size()).begin());
      AdLength = Embedded.size();
    } else {
      // Descriptors in the entry, then in each continuation block.
      std::size_t Next = 0;
      // Writes descriptors from where the last call stopped, as Next is shared between calls, and
      // puts the pointer to the next block into the slot held back for it. For the 300 descriptors
      // above the calls write 2 and a pointer, 252 and a pointer, then 46. Returns the bytes used.
      auto Fill = [&](Bytes Into, std::size_t At, std::size_t Room, bool More, std::size_t Index) {
        std::size_t Used = 0;
        while (Next < Ads.size() && Used < Room) {
          WriteAd(Into, At + Used * AdSize, Ads[Next++]);
          ++Used;
        }
        if (Next < Ads.size() && More) {
          WriteAd(Into, At + Used * AdSize, {(3u << 30) | BS, Continue[Index], AdPartition});
          ++Used;
        }
        return Used * AdSize;
      };
      AdLength = Fill(E, EntryBase, PerEntry, !Continue.empty(), 0);
      for (std::size_t c = 0; c < Continue.size(); ++c) {
        auto Aed = Block(MetaVolume(Continue[c]));
        const std::size_t Length = Fill(Aed, 24, PerContinuation, c + 1 < Continue.size(), c + 1);
        // Each continuation names the block before it, and the first one names the file entry.
        put32(Aed, 16, c == 0 ? Location : Continue[c - 1]);
        put32(Aed, 20, static_cast<std::uint32_t>(Length));
        tag(Aed, 258, TagVersion, Continue[c], 24 + Length);
      }
    }
    // Both entry forms end their fixed part with these two lengths, so counting back from
    // EntryBase suits either: no extended attributes, then the bytes that follow.
    put32(E, EntryBase - 8, 0);
    put32(E, EntryBase - 4, static_cast<std::uint32_t>(AdLength));
    tag(E, Efe ? 266 : 261, TagVersion, Location, EntryBase + AdLength);
  };

  for (Node* N : Order) {
    std::vector<Ad> Ads;
    std::vector<std::uint8_t> Embedded;
    const bool Directory = N->Plan.Type == UdfNode::Kind::Directory;
    const std::uint16_t DataRef = Directory ? MetaRef : 0;
    if (N->Embedded) {
      Embedded = N->Content;
    } else {
      for (auto [Offset, Length] : Extents(N)) {
        // Only the tail reaches beyond the recorded part. In the example of 5000 bytes, 2048 +
        // 1952 ends exactly at 4000 and is recorded, while 4000 + 1000 is sparse.
        const bool Sparse =
            Offset + Length > N->Size - std::min<std::uint64_t>(N->Plan.SparseTail, N->Size);
        Ads.push_back({(Sparse ? (1u << 30) : 0u) | static_cast<std::uint32_t>(Length),
                       Sparse ? 0u : N->DataBlock + static_cast<std::uint32_t>(Offset / BS),
                       DataRef});
      }
      const std::uint32_t At =
          Directory ? MetaVolume(N->DataBlock) : kPartitionStart + N->DataBlock;
      const std::uint64_t Recorded = N->Size - std::min<std::uint64_t>(N->Plan.SparseTail, N->Size);
      std::copy(N->Content.begin(), N->Content.begin() + static_cast<std::ptrdiff_t>(Recorded),
                SubSpan(All, std::size_t{At} * BS, Recorded).begin());
      Image.Data[N == &Root ? "/" : N->Plan.Path] = At;
      // Directory data: every identifier's tag names the block it starts in.
      if (Directory) {
        // Now that the block is known, each identifier gets its tag in place. Its length is worked
        // out again from the name length in byte 19 and the implementation use length in bytes 36
        // and 37. One that starts at byte 2100 with 2048-byte blocks names DataBlock + 1, even
        // where it runs on into the next block.
        for (std::size_t Pos = 0; Pos < N->Content.size();) {
          auto F = SubSpan(All, std::size_t{At} * BS + Pos, 38);
          const std::size_t Length = (38 + F[19] + (F[36] | (F[37] << 8)) + 3) & ~std::size_t{3};
          tag(SubSpan(All, std::size_t{At} * BS + Pos, Length), 257, TagVersion,
              N->DataBlock + static_cast<std::uint32_t>(Pos / BS), Length);
          Pos += Length;
        }
      }
    }
    // Embedded identifiers lie in the entry's own block, so all of them name that one. They must
    // be tagged before WriteEntry copies them and takes the entry's CRC over them.
    if (Directory && N->Embedded) {
      for (std::size_t Pos = 0; Pos < Embedded.size();) {
        Bytes F(Embedded.data() + Pos, Embedded.size() - Pos);
        const std::size_t Length = (38 + F[19] + (F[36] | (F[37] << 8)) + 3) & ~std::size_t{3};
        tag(SubSpan(F, 0, Length), 257, TagVersion, N->EntryBlock, Length);
        Pos += Length;
      }
    }
    std::uint8_t Type = 5;
    // Each class has five bits, others from bit 0, group from bit 5 and owner from bit 10,
    // starting with execute, write and read. 0x0800 is bit 11, write for the owner.
    std::uint32_t Permissions =
        0x14A5;  // r-x for everyone, write for the owner... as read-only media give
    std::uint16_t Links = 1;
    if (Directory) {
      Type = 4;
      Permissions = 0x14A5 | 0x0800;  // owner may write too
      Links = 1;
      // Each subdirectory links back through its parent identifier, so a directory with two of
      // them counts 3.
      for (auto& C : N->Children)
        if (C->Plan.Type == UdfNode::Kind::Directory) ++Links;
    } else if (N->Plan.Type == UdfNode::Kind::Symlink) {
      Type = 12;
      Permissions = 0x1CE7 | 0x0800;
    } else {
      Permissions = 0x1084 | 0x0800;  // rw-r--r--
    }
    const std::uint32_t Location = N->EntryBlock;
    WriteEntry(Block(MetaVolume(Location)), Location, Type, Permissions, Links, N->Size, N->Unique,
               Embedded, Ads, N->Continuations, MetaRef, N->Parent ? N->Parent->EntryBlock : 0);
    const std::string Key = N == &Root ? "/" : N->Plan.Path;
    Image.Entry[Key] = MetaVolume(Location);
    if (!N->Continuations.empty()) Image.Continuation[Key] = MetaVolume(N->Continuations[0]);
  }
  if (O.Metadata) {
    // The metadata file and its mirror: the metadata space as one extent
    // each, in the physical partition.
    for (auto [EntryAt, DataAt, Type] :
         {std::tuple{MetaFileEntry, MetaAt, std::uint8_t{250}},
          std::tuple{MirrorFileEntry, MirrorAt, std::uint8_t{251}}}) {
      std::vector<Ad> Ads{{MetaBlocks * BS, DataAt, 0}};
      auto E = Block(kPartitionStart + EntryAt);
      // Metadata files use short descriptors whatever the files do.
      const std::size_t Base = EntryBase;
      WriteEntry(E, EntryAt, Type, 0, 1, std::uint64_t{MetaBlocks} * BS, 0, {}, {}, {}, 0, 0);
      // WriteEntry was given no descriptors, so the single short one is put in by hand, along with
      // its form, its length and the longer CRC length: 168 for a plain entry. The tag no longer
      // matches after this, and sealUdfTag has to come last.
      put16(E, 34, 0);
      put32(E, Base, MetaBlocks * BS);
      put32(E, Base + 4, DataAt);
      put32(E, Base - 4, 8);
      put16(E, 32, 0);
      put32(E, 28, 0);
      put16(E, 10, static_cast<std::uint32_t>(Base + 8 - 16));
      sealUdfTag(Image.Bytes, std::size_t{kPartitionStart + EntryAt} * BS);
    }
    // The mirror holds the same bytes.
    std::copy_n(
        Image.Bytes.begin() + static_cast<std::ptrdiff_t>(std::size_t{MetaVolume(0)} * BS),
        std::size_t{MetaBlocks} * BS,
        Image.Bytes.begin() + static_cast<std::ptrdiff_t>(std::size_t{MirrorVolume(0)} * BS));
    Image.MetadataStart = MetaVolume(0);
    Image.MirrorStart = MirrorVolume(0);
    Image.MetadataFileBlock = kPartitionStart + MetaFileEntry;
  } else {
    Image.MetadataStart = kPartitionStart;
  }
  if (O.Vat) {
    std::vector<std::uint8_t> Table(152 + 4 * std::size_t{MetaBlocks});
    Bytes T(Table);
    put16(T, 0, 152);
    dstring(T, 4, 128, O.Label);
    put32(T, 132, 0xFFFFFFFF);
    put32(T, 136, static_cast<std::uint32_t>(Order.size()));
    put16(T, 144, O.Revision);
    put16(T, 146, O.Revision);
    put16(T, 148, O.Revision);
    // Every virtual block maps to the physical block of the same number.
    for (std::uint32_t i = 0; i < MetaBlocks; ++i)
      put32(T, 152 + 4 * i, i);
    // The table has to fit into its file entry's block: with 2048-byte blocks and plain entries,
    // 2048 - 176 - 152 leaves room for 430 metadata blocks.
    if (EntryBase + Table.size() > BS)
      throw std::invalid_argument("VAT too large for the tests' writer");
    const std::uint32_t Logical = PartitionBlocks - 1;
    WriteEntry(Block(kPartitionStart + Logical), Logical, 248, 0, 1, Table.size(), 0, Table, {}, {},
               0, 0);
    Image.VatBlock = kPartitionStart + Logical;
    Image.VatEntries = std::size_t{Image.VatBlock} * BS + EntryBase + 152;
  }
  if (O.Sparable) {
    auto Table = Block(kSparingTable);
    regid(Table, 16, "*UDF Sparing Table", O.Revision);
    put16(Table, 48, 1);
    put32(Table, 56, 0);
    put32(Table, 60, SpareAt);
    tag(Table, 0, TagVersion, kSparingTable, 64);
    // The first packet moves to the spare area and its old place is filled with 0xEE, so a reader
    // that ignores the sparing table finds no file set. This must be the last write into the
    // partition. The block numbers in Image still name the old places; the live copy of a block
    // from this packet lies SpareAt - kPartitionStart blocks further on.
    auto Original = SubSpan(All, std::size_t{kPartitionStart} * BS, std::size_t{kPacket} * BS);
    std::copy(Original.begin(), Original.end(),
              SubSpan(All, std::size_t{SpareAt} * BS, Original.size()).begin());
    std::fill(Original.begin(), Original.end(), 0xEE);
    Image.SparingTableBlock = kSparingTable;
  }
  return Image;
}

}  // namespace isotest
