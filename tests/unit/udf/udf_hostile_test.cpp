// Damaged and hostile volumes: each case breaks one structure of a good
// image and checks that the break is reported with its code, that what is
// still well formed is listed, and that the walk ends.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "support/ByteView.h"
#include "support/UdfBuilder.h"
#include "unit/udf/UdfTestSupport.h"

namespace {

using isotest::UdfImage;
using isotest::UdfNode;
using isotest::UdfOptions;

// Stores V low byte first, the order of the volume's descriptors. at() throws if either byte lies
// outside the image, so a wrong offset fails the case instead of writing past the buffer.
void Put16(UdfImage& I, size_t At, uint16_t V) {
  I.Bytes.at(At) = static_cast<uint8_t>(V);
  I.Bytes.at(At + 1) = static_cast<uint8_t>(V >> 8);
}
void Put32(UdfImage& I, size_t At, uint32_t V) {
  isotree::PutLE32(I.Bytes, At, V);
}
uint32_t Get32(const UdfImage& I, size_t At) {
  return isotree::GetLE32(I.Bytes, At);
}
size_t BlockAt(const UdfImage& I, uint32_t Block) {
  return size_t{Block} * I.BlockSize;
}
size_t EntryOf(const UdfImage& I, const std::string& Path) {
  return BlockAt(I, I.Entry.at(Path));
}
// Turns a block counted from the start of the volume into one counted from the start of the
// partition, which is how tags and allocation descriptors inside the partition record it. The
// image's own maps, such as Entry, hold volume blocks, so an address written into a descriptor
// there goes through this first.
uint32_t Logical(const UdfImage& I, uint32_t VolumeBlock) {
  return VolumeBlock - I.PartitionStart;
}

// The byte offset of the identifier of Name in directory Directory.
size_t FidOf(const UdfImage& I, const std::string& Directory, const std::string& Name) {
  // The identifiers are walked as one unbroken run of bytes from the directory's first data block.
  size_t At = BlockAt(I, I.Data.at(Directory));
  for (int i = 0; i < 1000; ++i) {
    // The recorded length counts the compression byte in front of the name, hence the + 1 wherever
    // Name.size() is compared: "b" is recorded with length 2.
    const size_t NameLength = I.Bytes.at(At + 19);
    // The length of the implementation use field, which lies between the 38 fixed bytes and the
    // name and has to be stepped over to reach it.
    const size_t Use = I.Bytes.at(At + 36) | (I.Bytes.at(At + 37) << 8);
    if (NameLength == Name.size() + 1 &&
        std::equal(Name.begin(), Name.end(),
                   I.Bytes.begin() + static_cast<ptrdiff_t>(At + 38 + Use + 1)))
      return At;
    // Identifiers are padded to a multiple of four: for "b" with no implementation use, 38 + 2 + 0
    // + 3 = 43, rounded down to 40.
    At += (38 + NameLength + Use + 3) & ~size_t{3};
  }
  throw std::runtime_error("no identifier " + Name);
}

// Makes the tag at At agree with the bytes again. A case that edits a descriptor and seals it
// leaves only the edited field wrong; one that does not seal tests the tag check itself. It has to
// come after the last edit, and after the CRC length at offset 10 is set.
void Seal(UdfImage& I, size_t At) {
  isotest::sealUdfTag(I.Bytes, At);
}

// At 2048 bytes a block, /a needs three blocks, which the extent cases rely on. /d/e/f gives a
// directory within a directory, and /z comes last, so finding it shows that the walk went on past
// the damage.
std::vector<UdfNode> Tree() {
  return {{"/a", UdfNode::Kind::File, std::string(5000, 'a')},
          {"/b", UdfNode::Kind::File, "bbb"},
          {"/c", UdfNode::Kind::File, "the c file"},
          {"/d/e/f", UdfNode::Kind::File, "f"},
          {"/z", UdfNode::Kind::File, "last"}};
}

// One row of the table: the image is built with Options, Break edits its bytes, and the walk is
// then compared with the other fields. Empty Codes is a demand of its own: the walk must report
// nothing.
struct HostileCase {
  const char* Name;
  UdfOptions Options;
  std::function<void(UdfImage&)> Break;
  std::vector<std::string> Codes;   // each reported at least once
  std::vector<std::string> Listed;  // still listed
  std::function<void(const udftest::Collect&)> Check = nullptr;
};
void PrintTo(const HostileCase& C, std::ostream* Out) {
  *Out << C.Name;
}

// Lets a row of the table change a few options in place; with no Change the builder's defaults
// stand.
UdfOptions Opt(std::function<void(UdfOptions&)> Change = nullptr) {
  UdfOptions O;
  if (Change) Change(O);
  return O;
}

const std::vector<HostileCase>& Cases() {
  static const std::vector<HostileCase> All = {
      {"IndirectEntryPointingAtItself",
       Opt(),
       [](UdfImage& I) {
         // The block of /a's entry is wiped and rewritten as an indirect entry whose target is its
         // own block, so following it never reaches a file entry. /a is still listed, because its
         // name comes from the directory.
         const size_t At = EntryOf(I, "/a");
         std::fill_n(I.Bytes.begin() + static_cast<ptrdiff_t>(At), I.BlockSize, 0);
         Put16(I, At, 259);
         Put16(I, At + 2, 2);
         // The CRC length: the 52 bytes of the entry less the 16 of its tag, so 36.
         Put16(I, At + 10, 52 - 16);
         // The tag has to record the block it lies in, or the location would be a second fault
         // beside the one under test.
         Put32(I, At + 12, Logical(I, I.Entry.at("/a")));
         Put32(I, At + 36, I.BlockSize);
         Put32(I, At + 40, Logical(I, I.Entry.at("/a")));
         Seal(I, At);
       },
       {"udf.icb.loop", "udf.fid.icb"},
       {"/a", "/b", "/z"}},
      {"Strategy4096EntryFollowedByTheNextFilesEntry",
       Opt(),
       [](UdfImage& I) {
         // Under strategy 4096 the block after an entry may hold an indirect entry to a newer one.
         // Here it holds /b's ordinary entry, which must not be taken for /a's successor: /a keeps
         // its 5000 bytes and nothing is reported.
         Put16(I, EntryOf(I, "/a") + 20, 4096);
         Seal(I, EntryOf(I, "/a"));
       },
       {},
       {"/a", "/b"},
       [](const udftest::Collect& C) { EXPECT_EQ(C.Find("/a")->Data, std::string(5000, 'a')); }},
      {"Strategy4096IndirectEntryLeadsToTheNewerEntry",
       Opt(),
       [](UdfImage& I) {
         Put16(I, EntryOf(I, "/a") + 20, 4096);
         Seal(I, EntryOf(I, "/a"));
         const size_t At = EntryOf(I, "/b");  // the block after /a's entry
         std::fill_n(I.Bytes.begin() + static_cast<ptrdiff_t>(At), I.BlockSize, 0);
         Put16(I, At, 259);
         Put16(I, At + 2, 2);
         Put16(I, At + 10, 52 - 16);
         Put32(I, At + 12, Logical(I, I.Entry.at("/b")));
         Put32(I, At + 36, I.BlockSize);
         // The newer entry is /c's, so /a must now read as "the c file". /b's own entry was
         // overwritten to make room, which is why /b is not among the paths expected.
         Put32(I, At + 40, Logical(I, I.Entry.at("/c")));
         Seal(I, At);
       },
       {},
       {"/a", "/c"},
       [](const udftest::Collect& C) { EXPECT_EQ(C.Find("/a")->Data, "the c file"); }},
      {"AllocationExtentChainLoops",
       Opt([](UdfOptions& O) {
         // With extents of at most 2048 bytes, /a's 5000 bytes take three (2048, 2048 and 904),
         // more than the two descriptors allowed in the entry, so a continuation is sure to exist
         // for Break to edit.
         O.MaxAdsInEntry = 2;
         O.MaxExtentBytes = 2048;
       }),
       [](UdfImage& I) {
         const size_t At = BlockAt(I, I.Continuation.at("/a"));
         // Read before the field is changed below: the old length says where the next descriptor
         // goes, after the 24-byte header and the descriptors already there.
         const uint32_t Length = Get32(I, At + 20);
         // The top two bits of a descriptor's length are its type, and 3 means that more
         // descriptors follow at that place; the other 30 bits are the length. With 2048-byte
         // blocks this is 0xC0000800.
         Put32(I, At + 24 + Length, (3u << 30) | I.BlockSize);
         // The place named is this same extent, which closes the loop.
         Put32(I, At + 24 + Length + 4, Logical(I, I.Continuation.at("/a")));
         Put32(I, At + 20, Length + 8);
         // The CRC covers the 8 header bytes after the tag, the old descriptors and the 8 bytes of
         // the new one.
         Put16(I, At + 10, static_cast<uint16_t>(8 + Length + 8));
         Seal(I, At);
       },
       {"udf.ad.loop"},
       {"/a", "/b", "/z"}},
      {"IdentifierLongerThanItsDirectory",
       Opt(),
       [](UdfImage& I) { Put16(I, FidOf(I, "/", "b") + 36, 0xFFFF); },
       {"udf.fid.bad"},
       {"/a"},
       [](const udftest::Collect& C) { EXPECT_EQ(C.Find("/z"), nullptr); }},
      {"IdentifierWithBadCrc",
       Opt(),
       [](UdfImage& I) { I.Bytes.at(FidOf(I, "/", "b") + 38 + 1) = 'q'; },
       {"udf.fid.tag"},
       {"/a", "/q", "/z"}},
      {"NameInUnknownCompression",
       Opt(),
       [](UdfImage& I) {
         const size_t At = FidOf(I, "/", "b");
         // Byte 38 tells how the name is encoded, given an empty implementation use field. After
         // the seal the tag holds, so only the encoding is at fault, and the name is listed as
         // U+FFFD.
         I.Bytes.at(At + 38) = 7;
         Seal(I, At);
       },
       {"udf.name.text"},
       {"/a", "/\xEF\xBF\xBD", "/z"},
       [](const udftest::Collect& C) {
         EXPECT_NE(C.Find("/\xEF\xBF\xBD")->Flags & isotree::efNameNotText, 0u);
       }},
      {"HugeInformationLength",
       Opt(),
       [](UdfImage& I) {
         // The information length is 64 bits wide at offset 56, and this is its upper half: the
         // file now claims 2^62 + 5000 bytes.
         Put32(I, EntryOf(I, "/a") + 60, 0x40000000);
         Seal(I, EntryOf(I, "/a"));
       },
       {"udf.data.short"},
       {"/a", "/z"},
       [](const udftest::Collect& C) {
         EXPECT_NE(C.Find("/a")->Flags & isotree::efTruncated, 0u);
         // The claim must not cost the bytes that are there: the recorded 5000 are still
         // delivered.
         EXPECT_EQ(C.Find("/a")->Data, std::string(5000, 'a'));
       }},
      {"ExtentOutsideThePartition",
       Opt(),
       [](UdfImage& I) {
         // The descriptors start at 176, after the entry's fixed fields; the position of the first
         // one follows its 4-byte length.
         Put32(I, EntryOf(I, "/a") + 176 + 4, 0x7FFFFFF0);
         Seal(I, EntryOf(I, "/a"));
       },
       {"udf.data.unmapped", "udf.data.short"},
       {"/a", "/z"}},
      {"AllocationDescriptorsOverrunTheEntry",
       Opt(),
       [](UdfImage& I) {
         // The length of the descriptor area. Added to 176 in 32 bits it would wrap round to 160
         // and seem to fit in the block, so this also catches a bounds check made on a wrapped
         // sum.
         Put32(I, EntryOf(I, "/a") + 172, 0xFFFFFFF0);
         Seal(I, EntryOf(I, "/a"));
       },
       {"udf.fe.length", "udf.fid.icb"},
       {"/a", "/b"}},
      {"EntryRecordsAnotherLocation",
       Opt(),
       [](UdfImage& I) {
         // Only the location recorded in the tag is wrong, and the seal keeps checksum and CRC
         // right. That is reported, yet the entry is still used.
         Put32(I, EntryOf(I, "/b") + 12, 12345);
         Seal(I, EntryOf(I, "/b"));
       },
       {"udf.tag.location"},
       {"/b"},
       [](const udftest::Collect& C) { EXPECT_EQ(C.Find("/b")->Data, "bbb"); }},
      {"DirectoryIsItsOwnAncestor",
       Opt(),
       [](UdfImage& I) {
         const size_t At = FidOf(I, "/d", "e");
         // The block number inside the identifier's pointer to its file entry. /d/e now leads back
         // to the root, so it is listed but must not be entered again.
         Put32(I, At + 24, Logical(I, I.Entry.at("/")));
         Seal(I, At);
       },
       {"udf.dir.loop"},
       {"/d/e", "/z"}},
      {"SharedDirectoriesMultiplyTheTree",
       Opt(),
       [](UdfImage& I) {
         // Every s<n> is made to point at l<n+1>: two ways into each level.
         std::string Dir = "";
         // None of these links leads back up, so a check for loops finds nothing. Each of the 40
         // levels doubles the ways down, to some 2^40 paths, and only a limit on the work done
         // ends the walk.
         for (int n = 0; n < 40; ++n) {
           const std::string Parent = Dir.empty() ? "/" : Dir;
           // Has to come before Dir moves on: the first pass edits s0 in "/" to lead to /l1, the
           // second edits s1 in /l1 to lead to /l1/l2.
           const size_t At = FidOf(I, Parent, "s" + std::to_string(n));
           Dir += "/l" + std::to_string(n + 1);
           Put32(I, At + 24, Logical(I, I.Entry.at(Dir)));
           Seal(I, At);
         }
       },
       {"udf.walk.budget"},
       {"/s0", "/s0/s1/s2"}},
      {"MainSequenceDamaged",
       Opt(),
       [](UdfImage& I) { I.Bytes.at(BlockAt(I, I.LvdBlock)) = 0x55; },
       {"udf.vds.main"},
       {"/a", "/d/e/f", "/z"}},
      {"FirstAnchorGone",
       Opt(),
       [](UdfImage& I) {
         // No code is expected: the reader must find the volume through another anchor and say
         // nothing.
         std::fill_n(I.Bytes.begin() + static_cast<ptrdiff_t>(BlockAt(I, 256)), 512, 0);
       },
       {},
       {"/a", "/z"}},
      {"MetadataFileDamagedMirrorRead",
       Opt([](UdfOptions& O) {
         O.Revision = 0x0250;
         O.Metadata = true;
       }),
       [](UdfImage& I) { I.Bytes.at(BlockAt(I, I.MetadataFileBlock)) = 0x55; },
       {"udf.metadata.file"},
       {"/a", "/d/e/f", "/z"}},
      {"VatPointsAnywhere",
       Opt([](UdfOptions& O) {
         O.Revision = 0x0201;
         O.Vat = true;
       }),
       [](UdfImage& I) {
         // The virtual block of /a's entry: its place in the identity table.
         const uint32_t Virtual = Logical(I, I.Entry.at("/a"));
         // The table holds four bytes for each virtual block. This entry maps to a block far
         // outside the image and the next is marked unused, while the rest of the table still has
         // to work, as /c shows.
         Put32(I, I.VatEntries + 4 * Virtual, 0x7FFFFFF0);
         Put32(I, I.VatEntries + 4 * (Virtual + 1), 0xFFFFFFFF);
         Seal(I, BlockAt(I, I.VatBlock));
       },
       {"udf.fid.icb"},
       {"/a", "/b", "/z"},
       [](const udftest::Collect& C) { EXPECT_EQ(C.Find("/c")->Data, "the c file"); }},
      {"SparingTableGoneReadsThePartitionUnspared",
       Opt([](UdfOptions& O) {
         O.Revision = 0x0201;
         O.Sparable = true;
       }),
       [](UdfImage& I) { I.Bytes.at(BlockAt(I, I.SparingTableBlock) + 17) = 'X'; },
       {"udf.sparing.none"},
       {}},
      {"SparingEntryInsideAPacketIsReadUnspared",
       Opt([](UdfOptions& O) {
         O.Revision = 0x0201;
         O.Sparable = true;
       }),
       [](UdfImage& I) {
         // A second entry, for a block of /big past the spared first
         // packet that does not start a packet, pointing at where that
         // block already is.
         uint32_t Block = std::max<uint32_t>(Logical(I, I.Data.at("/big")), 33);
         // Packets are 32 blocks long, so a multiple of 32 starts one: 64 becomes 65, while 33
         // stays. The loop steps at most once.
         while (Block % 32 == 0)
           ++Block;
         const size_t Table = BlockAt(I, I.SparingTableBlock);
         // The count of entries. They start at offset 56 and take 8 bytes each, so the second is
         // at 64 and the table ends at 72.
         Put16(I, Table + 48, 2);
         Put32(I, Table + 64, Block);
         // The original block is counted from the partition's start, the replacement from the
         // volume's.
         Put32(I, Table + 68, Block + I.PartitionStart);
         Put16(I, Table + 10, static_cast<uint16_t>(72 - 16));
         Seal(I, Table);
         // The map's note of the table's size, in the logical volume.
         const size_t Lvd = BlockAt(I, I.LvdBlock);
         Put32(I, Lvd + 440 + 44, 72);
         Seal(I, Lvd);
       },
       {"udf.sparing.entry"},
       {"/a", "/b", "/c", "/z"},
       [](const udftest::Collect& C) {
         EXPECT_FALSE(C.Has("udf.data.unmapped"));
         EXPECT_EQ(C.Find("/a")->Data, std::string(5000, 'a'));
         EXPECT_EQ(C.Find("/b")->Data, "bbb");
         EXPECT_EQ(C.Find("/c")->Data, "the c file");
         EXPECT_EQ(C.Find("/z")->Data, "last");
         // At 80000 bytes /big covers 40 blocks, more than one packet, so a wrong remapping of the
         // blocks around the entry would show in its data.
         EXPECT_EQ(C.Find("/big")->Data, std::string(80000, 'g'));
       }},
  };
  return All;
}

// Picks the tree by the case's name, so renaming one of these cases in the table means renaming it
// here too; otherwise Break looks for paths that were never built and throws.
std::vector<UdfNode> TreeFor(const HostileCase& C) {
  if (std::string(C.Name) == "SparingEntryInsideAPacketIsReadUnspared") {
    auto Nodes = Tree();
    Nodes.push_back({"/big", UdfNode::Kind::File, std::string(80000, 'g')});
    return Nodes;
  }
  if (std::string(C.Name) != "SharedDirectoriesMultiplyTheTree") return Tree();
  std::vector<UdfNode> Chain;
  std::string Dir;
  for (int n = 0; n < 40; ++n) {
    Chain.push_back({Dir + "/s" + std::to_string(n), UdfNode::Kind::Directory, ""});
    Dir += "/l" + std::to_string(n + 1);
    Chain.push_back({Dir, UdfNode::Kind::Directory, ""});
  }
  return Chain;
}

class Hostile : public testing::TestWithParam<HostileCase> {};

TEST_P(Hostile, IsReportedAndTheRestListed) {
  const HostileCase& C = GetParam();
  auto Image = isotest::buildUdf(TreeFor(C), C.Options);
  C.Break(Image);
  auto W = udftest::WalkImage(std::move(Image.Bytes));
  for (const auto& Code : C.Codes)
    EXPECT_TRUE(W->Seen.Has(Code)) << Code << " not in " << testing::PrintToString(W->Seen.Codes);
  // Codes that are listed set only a minimum, as a break may cause further reports. An empty list
  // is exact.
  if (C.Codes.empty()) {
    EXPECT_TRUE(W->Seen.Codes.empty()) << testing::PrintToString(W->Seen.Codes);
  }
  for (const auto& Path : C.Listed)
    EXPECT_NE(W->Seen.Find(Path), nullptr) << Path;
  if (C.Check) C.Check(W->Seen);
}

INSTANTIATE_TEST_SUITE_P(Udf, Hostile, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<HostileCase>& I) { return I.param.Name; });

// A descriptor whose checksum or CRC does not hold has bytes that are not
// what was written: an error on its block, whatever is read from it.
TEST(Hostile, FailedDescriptorChecksAreErrors) {
  // None of these breaks is sealed: the disagreement between tag and bytes is the fault. Offset 40
  // lies past the 16-byte tag and upsets the CRC, while offset 4 is the checksum byte itself.
  const std::pair<const char*, std::function<void(UdfImage&)>> Breaks[] = {
      {"udf.tag.crc", [](UdfImage& I) { I.Bytes.at(EntryOf(I, "/a") + 40) ^= 1; }},
      {"udf.tag.checksum", [](UdfImage& I) { I.Bytes.at(EntryOf(I, "/a") + 4) ^= 1; }},
      {"udf.fid.tag", [](UdfImage& I) { I.Bytes.at(FidOf(I, "/", "b") + 38 + 1) = 'q'; }},
  };
  for (const auto& [Code, Break] : Breaks) {
    SCOPED_TRACE(Code);
    auto Image = isotest::buildUdf(Tree());
    Break(Image);
    auto W = udftest::WalkImage(std::move(Image.Bytes));
    EXPECT_TRUE(W->Seen.HasError(Code)) << testing::PrintToString(W->Seen.Codes);
  }
}

// Bytes that are no volume at all, or only its first structures.
TEST(Hostile, NothingAndFragmentsAreNoVolume) {
  EXPECT_EQ(udftest::WalkImage({})->FileSystem, nullptr);
  EXPECT_EQ(udftest::WalkImage(std::vector<uint8_t>(600 * 2048, 0))->FileSystem, nullptr);
  auto Image = isotest::buildUdf(Tree());
  // The cuts fall 100 bytes into the volume recognition area at 32768, just after the anchor in
  // block 256, and five blocks further on.
  for (size_t Cut : {size_t{32768 + 100}, size_t{257 * 2048}, size_t{262 * 2048}}) {
    std::vector<uint8_t> Part(Image.Bytes.begin(),
                              Image.Bytes.begin() + static_cast<ptrdiff_t>(Cut));
    auto W = udftest::WalkImage(Part);
    EXPECT_EQ(W->FileSystem, nullptr) << Cut;
  }
  // The file set is there, the root's entry is not.
  std::vector<uint8_t> Part(Image.Bytes.begin(), Image.Bytes.begin() + 273 * 2048);
  auto W = udftest::WalkImage(Part);
  ASSERT_NE(W->FileSystem, nullptr);
  EXPECT_TRUE(W->Seen.Has("udf.root.missing"));
  // The root is listed even though its entry cannot be read, so a caller still gets a tree to hang
  // the problem on.
  ASSERT_EQ(W->Seen.Entries.size(), 1u);
  EXPECT_EQ(W->Seen.Entries[0].Path, "/");
}

}  // namespace
