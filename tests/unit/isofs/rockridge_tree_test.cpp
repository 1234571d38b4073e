// The Rock Ridge tree through TDisc: images built here with system use bytes
// on their records, one table of hostile ones (continuation loops and
// floods, relocation cycles, lying ZF entries) that must end with the
// well-formed part listed and the rest reported, and the corpus' images
// written by other tools.

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "disc/Disc.h"
#include "isofs/RockRidgeTree.h"
#include "isofs/Zisofs.h"
#include "stream/ByteSource.h"
#include "support/EntryCollector.h"
#include "support/IsoBuilder.h"
#include "support/SuspBuilder.h"

namespace {

namespace sb = isotest::susp;
using isotest::Bytes;
using isotest::EntryCollector;
using isotest::Node;
using isotree::TDisc;
using isotree::TKind;
using isotree::TNameChoice;
using isotree::TNamespace;
using Paths = std::vector<std::string>;

// The upper octal digits are the POSIX file type and the lower ones the permissions: 040000 marks
// a directory, 0100000 a regular file, with 0755 and 0644 below them.
constexpr uint32_t kDirMode = 040755;
constexpr uint32_t kFileMode = 0100644;

// These bytes go on the root's "." record, where a reader looks to learn whether the volume
// carries such entries at all. SP has to come first, and its Skip value applies to the other
// records of the volume, so a test passing a nonzero Skip must put that many bytes before their
// entries.
Bytes RootDot(uint8_t Skip = 0) {
  return sb::cat({sb::sp(Skip), sb::px(kDirMode, 3, 0, 0),
                  sb::er("RRIP_1991A", "THE ROCK RIDGE INTERCHANGE PROTOCOL", "SRC")});
}

// Iso is the identifier as recorded, version suffix included, so lookups in the builder use "Z.;1"
// while the walk shows a name without it. Length is the data length written in the record, which
// need not agree with what SystemUse claims.
Node File(std::string Iso, const Bytes& SystemUse, uint32_t Length = 0) {
  Node N = Node::file(std::move(Iso), Length);
  N.systemUse = SystemUse;
  return N;
}

Node Dir(std::string Iso, const Bytes& SystemUse, std::vector<Node> Children = {}) {
  Node N = Node::dir(std::move(Iso), std::move(Children));
  N.systemUse = SystemUse;
  return N;
}

// Only a primary descriptor is written, so the Rock Ridge and the ISO choice read the same
// directory records and differ just in whether the system use bytes count. Extra appends sectors
// that no record owns, for continuation areas.
isotest::ImageRecipe Recipe(std::vector<Node> Root, uint32_t Extra = 0) {
  isotest::ImageRecipe R;
  R.descriptors = {isotest::Descriptor::primary()};
  R.root = std::move(Root);
  R.rootSystemUse = RootDot();
  R.extraSectors = Extra;
  return R;
}

// The extra sectors lie at the end of the image.
uint32_t ExtraSector(const isotest::BuiltImage& Image, uint32_t Extra, uint32_t I) {
  // With 100 sectors in the image and 40 of them extra, I = 0 gives sector 60. With Extra = 0 the
  // result is one past the last sector, so a caller without extra sectors must not write there.
  return static_cast<uint32_t>(Image.bytes.size() / isotest::kSectorSize) - Extra + I;
}

// Writes over a finished image, so nothing the builder derived earlier, such as lengths or block
// numbers, follows the change.
void Put(isotest::BuiltImage& Image, uint32_t Sector, uint32_t Offset, const Bytes& B) {
  isotest::putBytes(Image.bytes, isotest::sectorOffset(Sector) + Offset, B);
}

// Disc is declared last and so destroyed first, while both collectors still exist. Keeping the
// whole struct on the heap also leaves the collectors at one address when the result is handed on.
struct Walked {
  EntryCollector Entries;
  EntryCollector Problems;  // of opening
  std::unique_ptr<TDisc> Disc;
  // Gives the codes in the order reported, repeats included, and from the walk alone: what opening
  // reported stays in Problems. Tests that compare the whole list or count a code rely on both.
  std::vector<std::string> Codes() const {
    std::vector<std::string> Out;
    for (const auto& P : Entries.problems)
      Out.push_back(P.code);
    return Out;
  }
};

// Opens the image from memory and walks the chosen tree, if there is one. The result is never
// null, but its Chosen() can be, as when Rock Ridge is asked for and the image has none.
std::unique_ptr<Walked> Walk(Bytes Image, TNameChoice Names = TNameChoice::RockRidge) {
  auto W = std::make_unique<Walked>();
  isotree::TDiscOptions Options;
  Options.Names = Names;
  W->Disc =
      TDisc::Open(std::make_unique<isotree::TMemorySource>(std::move(Image)), Options, W->Problems);
  // With no tree chosen, Entries stays empty, so a test should check Chosen() first to tell that
  // apart from a walk that listed nothing.
  if (W->Disc->Chosen()) W->Disc->Chosen()->Walk(W->Entries);
  return W;
}

// Reads by offset until a read comes back short. Limit ends the loop for a source that claims a
// huge size: the default is 64 MiB, or 1024 full buffers.
Bytes ReadAll(isotree::TByteSource& Source, size_t Limit = size_t{64} << 20) {
  Bytes Out;
  Bytes Buffer(65536);
  while (Out.size() < Limit) {
    const size_t Got = Source.ReadAt(static_cast<int64_t>(Out.size()), Buffer);
    Out.insert(Out.end(), Buffer.begin(), Buffer.begin() + static_cast<ptrdiff_t>(Got));
    // A short read counts as the end. 100000 bytes arrive as 65536 and then 34464, which stops the
    // loop; a length that is an exact multiple of the buffer takes one more read that returns
    // nothing.
    if (Got < Buffer.size()) break;
  }
  return Out;
}

// ---------------------------------------------------------------------------
// Well-formed images
// ---------------------------------------------------------------------------

TEST(RockRidgeTree, NamesModesLinksTimesAndTheChoiceOfTree) {
  // The seven-byte time form counts years from 1900, so 124 is 2024; then come month 3, day 4,
  // 05:06:07 and a zero offset from GMT.
  const Bytes Stamp{124, 3, 4, 5, 6, 7, 0};
  // The 17-byte form is sixteen digits and an offset byte. Its last two digits are hundredths of a
  // second, so "12" must come out as 120,000,000 nanoseconds.
  const Bytes Long = sb::cat({sb::text("2024030405060712"), Bytes{0}});
  // Each record covers a different path. TF flags 0x0E announce three short stamps (modify,
  // access, attribute change), and 0x81 one creation stamp in the long form. The directory's name
  // comes in two NM pieces that must be joined, the link's target in two components joined by a
  // slash. PLAIN.TXT has no entries and falls back to its ISO name without the version.
  auto R = Recipe({
      File("A_FILE_W.TXT;1",
           sb::cat({sb::nm("a file with spaces and MixedCase.txt"),
                    sb::px(kFileMode, 1, 1000, 100, 7), sb::tf(0x0E, {Stamp, Stamp, Stamp})}),
           5),
      Dir("SOME_LON",
          sb::cat({sb::nm("Some_Long_", sb::kNameContinue), sb::nm("Directory_Name"),
                   sb::px(kDirMode, 2, 0, 0), sb::tf(0x81, {Long})}),
          {File("LINK.;1",
                sb::cat({sb::nm("link"), sb::px(0120777, 1, 0, 0),
                         sb::sl({{0, ".."}, {0, "a file with spaces and MixedCase.txt"}})}))}),
      File("NODE.;1", sb::cat({sb::nm("tty0"), sb::px(020620, 1, 0, 5), sb::pn(0, 0x0400)})),
      File("PLAIN.TXT;1", {}, 3),
  });
  const auto Image = isotest::buildImage(R);
  auto W = Walk(Image.bytes);
  ASSERT_NE(W->Disc->Chosen(), nullptr);
  EXPECT_EQ(W->Disc->Chosen()->Volume().Namespace, TNamespace::RockRidge);
  EXPECT_EQ(W->Entries.paths(),
            (Paths{"/", "/a file with spaces and MixedCase.txt", "/Some_Long_Directory_Name",
                   "/Some_Long_Directory_Name/link", "/tty0", "/PLAIN.TXT"}));
  EXPECT_TRUE(W->Entries.problems.empty()) << W->Entries.problemText();

  // The root has no name record of its own, so its mode can only come from the "." record that
  // RootDot fills.
  const auto* Root = W->Entries.find("/");
  ASSERT_TRUE(Root->posix);
  EXPECT_EQ(Root->posix->Mode, kDirMode);
  const auto* A = W->Entries.find("/a file with spaces and MixedCase.txt");
  ASSERT_TRUE(A->posix);
  EXPECT_EQ(A->posix->Uid, 1000u);
  EXPECT_EQ(A->posix->Serial, 7u);
  EXPECT_EQ(A->times.Access->Year, 2024);
  EXPECT_EQ(A->times.Change->Second, 7);
  EXPECT_EQ(A->size, 5u);
  const auto* D = W->Entries.find("/Some_Long_Directory_Name");
  EXPECT_EQ(D->kind, TKind::Directory);
  EXPECT_EQ(D->times.Create->Nanosecond, 120'000'000u);
  const auto* Link = W->Entries.find("/Some_Long_Directory_Name/link");
  EXPECT_EQ(Link->kind, TKind::Symlink);
  EXPECT_EQ(Link->linkTarget, "../a file with spaces and MixedCase.txt");
  // This variable hides the builder's Node type for the rest of the test. Mode 020620 is a
  // character device, which is neither file, directory nor link and so is listed as Other.
  const auto* Node = W->Entries.find("/tty0");
  EXPECT_EQ(Node->kind, TKind::Other);
  EXPECT_EQ(Node->posix->Device, 0x0400u);

  // Auto prefers Rock Ridge; the ISO names stay what they were.
  EXPECT_EQ(Walk(Image.bytes, TNameChoice::Auto)->Disc->Chosen()->Volume().Namespace,
            TNamespace::RockRidge);
  // The same bytes read as plain ISO 9660: the link and the device show up under their short
  // names, and entry 1, the first after the root, must carry no POSIX fields although its record
  // holds a PX entry.
  auto Iso = Walk(Image.bytes, TNameChoice::Iso);
  EXPECT_EQ(Iso->Entries.paths(),
            (Paths{"/", "/A_FILE_W.TXT", "/SOME_LON", "/SOME_LON/LINK", "/NODE", "/PLAIN.TXT"}));
  EXPECT_FALSE(Iso->Entries.entries[1].posix);
}

// A name that is not UTF-8 is shown with U+FFFD and keeps its own bytes as
// the recorded name (not the ISO 9660 identifier), flagged; a file whose only
// record says more records follow still has its name, mode and owner.
TEST(RockRidgeTree, NameBytesAndALoneMultiExtentRecord) {
  // Bit 7 of the ISO 9660 file flags says that another record of the same file follows. Here none
  // does.
  constexpr uint8_t kMultiExtent = 0x80;
  auto R = Recipe({
      File("F1.;1", sb::cat({sb::nm("caf\xe9"), sb::px(kFileMode, 1, 7, 8)}), 3),
      File("F2.;1", sb::cat({sb::nm("lone part"), sb::px(0100600, 1, 1000, 100)}), 4)
          .withFlags(kMultiExtent),
  });
  auto W = Walk(isotest::buildImage(R).bytes);
  // 0xE9 would open a three-byte UTF-8 sequence, but the name ends there, so that single byte
  // becomes one U+FFFD, written here as EF BF BD.
  const auto* Cafe = W->Entries.find("/caf\xef\xbf\xbd");
  ASSERT_NE(Cafe, nullptr) << ::testing::PrintToString(W->Entries.paths());
  EXPECT_EQ(Cafe->rawName, (Bytes{'c', 'a', 'f', 0xE9}));
  EXPECT_NE(Cafe->flags & isotree::efNameNotText, 0u);
  const auto* Lone = W->Entries.find("/lone part");
  ASSERT_NE(Lone, nullptr) << ::testing::PrintToString(W->Entries.paths());
  ASSERT_TRUE(Lone->posix);
  EXPECT_EQ(Lone->posix->Mode, 0100600u);
  EXPECT_EQ(Lone->posix->Uid, 1000u);
  // The one section that is present still counts towards the size; the absent rest shows only as
  // the reported problem below.
  EXPECT_EQ(Lone->size, 4u);
  EXPECT_TRUE(W->Entries.hasProblem("iso.multiextent.unfinished")) << W->Entries.problemText();
}

TEST(RockRidgeTree, NoneWithoutSystemUseEntries) {
  auto R = Recipe({Node::file("A.TXT;1", 3)});
  // Without SP on the root's "." record there is no Rock Ridge tree. Asking for it by name then
  // chooses nothing, while Auto falls back to the primary tree.
  R.rootSystemUse.clear();
  auto W = Walk(isotest::buildImage(R).bytes);
  EXPECT_EQ(W->Disc->Chosen(), nullptr);
  EXPECT_EQ(
      Walk(isotest::buildImage(R).bytes, TNameChoice::Auto)->Disc->Chosen()->Volume().Namespace,
      TNamespace::Primary);
}

TEST(RockRidgeTree, SkipBytesBeforeEveryRecordsEntries) {
  // The filler must be as long as the skip given to RootDot below. With any other number, parsing
  // would start inside the filler or inside the NM entry, and the long name would be lost.
  const Bytes Xa(14, 0x58);
  auto R = Recipe({File("A.;1", sb::cat({Xa, sb::nm("after the skip")}))});
  R.rootSystemUse = RootDot(14);
  auto W = Walk(isotest::buildImage(R).bytes);
  EXPECT_EQ(W->Entries.paths(), (Paths{"/", "/after the skip"}));
}

// A relocated directory: /A/D is written as /RR_MOVED/D with RE, and /A
// holds a file record with CL pointing there.
isotest::BuiltImage Relocated(const Bytes& MovedExtra = {}, bool ExtraChild = false) {
  // MovedExtra is put after CL on the placeholder record at /A, not on the moved directory.
  // ExtraChild adds an ordinary file next to the moved directory, so that the move folder has
  // something of its own to show.
  std::vector<Node> Moved = {Dir("D", sb::cat({sb::nm("d"), sb::re(), sb::px(kDirMode, 2, 0, 0)}),
                                 {File("F.;1", sb::nm("deep file"), 4)})};
  if (ExtraChild) Moved.push_back(File("STRAY.;1", sb::nm("stray"), 1));
  // Moved is captured by reference but copied into each recipe, so both calls build from the same
  // nodes.
  auto Build = [&](uint32_t Target) {
    return isotest::buildImage(Recipe({
        Dir("A", sb::nm("a"), {File("D.;1", sb::cat({sb::nm("d"), sb::cl(Target), MovedExtra}))}),
        Dir("RR_MOVED", sb::nm("rr_moved"), Moved),
    }));
  };
  // CL needs the block of /RR_MOVED/D, which is known only after layout. The first build uses 0 as
  // the target and is kept just to look the block up; the second lands on the same layout because
  // the entry has the same length whatever its target.
  const auto First = Build(0);
  return Build(First.directory("/RR_MOVED/D").primary.lba);
}

TEST(RockRidgeTree, RelocatedDirectoryAtItsChildLinkAndTheMoveFolderHidden) {
  const auto Image = Relocated();
  auto W = Walk(Image.bytes);
  // The directory appears once, at its placeholder. The move folder is gone because its only child
  // carries RE and is therefore listed elsewhere.
  EXPECT_EQ(W->Entries.paths(), (Paths{"/", "/a", "/a/d", "/a/d/deep file"}));
  EXPECT_TRUE(W->Entries.problems.empty()) << W->Entries.problemText();
  const auto* D = W->Entries.find("/a/d");
  EXPECT_EQ(D->kind, TKind::Directory);
  EXPECT_NE(D->flags & isotree::efRelocated, 0u);
  // The placeholder record has length 0, so one sector here shows that the size was taken from the
  // directory it points to.
  EXPECT_EQ(D->size, isotest::kSectorSize);
  // A move folder that holds something else stays.
  auto Kept = Walk(Relocated({}, true).bytes);
  // The folder is now listed for the stray file's sake, but still without "d", which must not
  // appear a second time.
  EXPECT_EQ(Kept->Entries.paths(),
            (Paths{"/", "/a", "/a/d", "/a/d/deep file", "/rr_moved", "/rr_moved/stray"}));
}

// ---------------------------------------------------------------------------
// Hostile images
// ---------------------------------------------------------------------------

struct Hostile {
  std::string Name;
  // Run inside the test, so listing the cases builds no images.
  std::function<Bytes()> Make;
  // The complete list of paths in walk order, so an extra entry fails as surely as a missing one.
  // Codes is looser: other problems may be reported too.
  Paths Expected;
  std::vector<std::string> Codes;  // each reported at least once
};

// GoogleTest prints a parameter through this operator; without it a failure would show the raw
// bytes of the struct.
std::ostream& operator<<(std::ostream& Out, const Hostile& H) {
  return Out << H.Name;
}

// An image whose one file record has Field, with Extra sectors after it that
// Fill writes continuation areas into.
Bytes WithAreas(const std::function<Bytes(uint32_t First)>& Field, uint32_t Extra,
                const std::function<void(isotest::BuiltImage&, uint32_t First)>& Fill) {
  // The extra sectors' position depends on the finished image, so the image is built twice. Field
  // must return the same number of bytes for any First, or the second build could be laid out
  // differently and First would point to the wrong sector.
  const Bytes Probe = Field(0);
  auto R = Recipe({File("A.;1", Probe)}, Extra);
  auto Image = isotest::buildImage(R);
  const uint32_t First = ExtraSector(Image, Extra, 0);
  R.root[0].systemUse = Field(First);
  Image = isotest::buildImage(R);
  // Fill has to come after the second build, which replaces the image and would drop anything
  // written before.
  Fill(Image, First);
  return Image.bytes;
}

std::vector<Hostile> HostileCases() {
  std::vector<Hostile> Cases;
  // The area's NM takes 7 bytes and its CE 28, which fits the 40 claimed, and that CE points back
  // to the area itself. Reading it once gives "lo" + "op"; a second pass would append "op" again,
  // so the expected name also proves that the loop is cut after one round.
  Cases.push_back({"ContinuationLoop",
                   [] {
                     return WithAreas(
                         [](uint32_t S) {
                           return sb::cat({sb::nm("lo", 1), sb::ce(S, 0, 40)});
                         },
                         1,
                         [](isotest::BuiltImage& I, uint32_t S) {
                           Put(I, S, 0, sb::cat({sb::nm("op", 1), sb::ce(S, 0, 40)}));
                         });
                   },
                   {"/", "/loop"},
                   {"susp.ce.loop"}});
  // 2000 + 100 ends at byte 2100 of a 2048-byte block. The area is refused, and the name read
  // before the CE must survive.
  Cases.push_back({"ContinuationPastItsBlock",
                   [] {
                     return WithAreas(
                         [](uint32_t S) {
                           return sb::cat({sb::nm("kept"), sb::ce(S, 2000, 100)});
                         },
                         1, [](isotest::BuiltImage&, uint32_t) {});
                   },
                   {"/", "/kept"},
                   {"susp.ce.misfit"}});
  // Block 99999 lies far beyond this small image. There are no extra sectors, so both callbacks
  // leave the sector argument unused.
  Cases.push_back({"ContinuationOutsideTheImage",
                   [] {
                     return WithAreas(
                         [](uint32_t) {
                           return sb::cat({sb::nm("kept"), sb::ce(99999, 0, 100)});
                         },
                         0, [](isotest::BuiltImage&, uint32_t) {});
                   },
                   {"/", "/kept"},
                   {"susp.ce.outside"}});
  // Each area holds eight NM entries of 245 bytes and a CE of 28, or 1988 of its 2048 bytes, and
  // leads to the next sector. Forty areas would give 76,800 name bytes, so two limits must act:
  // one on the bytes read through continuations, one on the name, which is cut to exactly
  // kMaxNameBytes.
  Cases.push_back({"NameFloodThroughAChain",
                   [] {
                     return WithAreas(
                         [](uint32_t S) { return sb::ce(S, 0, 2048); }, 40,
                         [](isotest::BuiltImage& I, uint32_t S) {
                           for (uint32_t B = 0; B < 40; ++B) {
                             Bytes Area;
                             for (int K = 0; K < 8; ++K)
                               Area = sb::cat({Area, sb::nm(std::string(240, 'n'), 1)});
                             Put(I, S + B, 0, sb::cat({Area, sb::ce(S + B + 1, 0, 2048)}));
                           }
                         });
                   },
                   {"/", "/" + std::string(isotree::rr::kMaxNameBytes, 'n')},
                   {"susp.ce.bytes", "rr.nm.long"}});
  // The same chain with link targets: eight components of 200 bytes per area, 64,000 over all
  // forty. The entry must stay listed under its name, although its target exceeds the limit.
  Cases.push_back(
      {"LinkFloodThroughAChain",
       [] {
         return WithAreas(
             [](uint32_t S) {
               return sb::cat({sb::nm("l"), sb::px(0120777, 1, 0, 0), sb::ce(S, 0, 2048)});
             },
             40,
             [](isotest::BuiltImage& I, uint32_t S) {
               for (uint32_t B = 0; B < 40; ++B) {
                 Bytes Area;
                 for (int K = 0; K < 8; ++K)
                   Area = sb::cat({Area, sb::sl({{0, std::string(200, 's')}}, 1)});
                 Put(I, S + B, 0, sb::cat({Area, sb::ce(S + B + 1, 0, 2048)}));
               }
             });
       },
       {"/", "/l"},
       {"susp.ce.bytes", "rr.sl.long"}});
  // The child link leads back to the directory being walked. Following it would give /a/b/b/b
  // without end, so "b" is listed and not entered.
  Cases.push_back(
      {"ChildLinkToItsOwnParent",
       [] {
         auto Build = [](uint32_t Target) {
           return isotest::buildImage(Recipe(
               {Dir("A", sb::nm("a"), {File("B.;1", sb::cat({sb::nm("b"), sb::cl(Target)}))})}));
         };
         return Build(Build(0).directory("/A").primary.lba).bytes;
       },
       {"/", "/a", "/a/b"},
       {"iso.dir.loop"}});
  // The shortest cycle, with the root as target, checks that the root counts among the directories
  // already being walked.
  Cases.push_back({"ChildLinkToTheRoot",
                   [] {
                     auto Build = [](uint32_t Target) {
                       return isotest::buildImage(
                           Recipe({File("B.;1", sb::cat({sb::nm("b"), sb::cl(Target)}))}));
                     };
                     return Build(Build(0).directory("/").primary.lba).bytes;
                   },
                   {"/", "/b"},
                   {"iso.dir.loop"}});
  // No cycle here, but the same directory is reached twice from siblings. Following each link
  // could multiply the tree with every level, so the second visit is reported instead. The target
  // is empty, and its move folder is hidden because it holds nothing else.
  Cases.push_back(
      {"TwoChildLinksToOneDirectory",
       [] {
         auto Build = [](uint32_t Target) {
           return isotest::buildImage(Recipe({
               File("B.;1", sb::cat({sb::nm("b"), sb::cl(Target)})),
               File("C.;1", sb::cat({sb::nm("c"), sb::cl(Target)})),
               Dir("RR_MOVED", sb::nm("rr_moved"), {Dir("D", sb::cat({sb::nm("d"), sb::re()}))}),
           }));
         };
         return Build(Build(0).directory("/RR_MOVED/D").primary.lba).bytes;
       },
       {"/", "/b", "/c"},
       {"iso.dir.again"}});
  // The target is past the end of any layout this recipe gives, so one build is enough.
  Cases.push_back({"ChildLinkOutsideTheImage",
                   [] {
                     return isotest::buildImage(
                                Recipe({File("B.;1", sb::cat({sb::nm("b"), sb::cl(0x7FFFFFF0)}))}))
                         .bytes;
                   },
                   {"/", "/b"},
                   {"rr.cl.outside"}});
  // An NM name containing slashes could lead outside a destination folder. It is dropped as a
  // whole, and the ISO name takes its place.
  Cases.push_back(
      {"NameThatClimbsOut",
       [] { return isotest::buildImage(Recipe({File("A.;1", sb::nm("../../etc/passwd"))})).bytes; },
       {"/", "/A"},
       {"rr.nm.invalid"}});
  // The ZF entry claims 4,294,967,280 bytes for a file that stores 2048. The test body also reads
  // the file, so the claim is tried against OpenData as well.
  Cases.push_back(
      {"ZfClaimingFourGigabytes",
       [] {
         return isotest::buildImage(
                    Recipe({File("Z.;1", sb::cat({sb::nm("z"), sb::zf(0xFFFFFFF0u)}), 2048)}))
             .bytes;
       },
       {"/", "/z"},
       {"rr.zf.size"}});
  // Block size and header size have the same values that Zisofs() writes; only the algorithm
  // differs. The file must stay listed and readable rather than vanish.
  Cases.push_back(
      {"ZfOfAnotherAlgorithm",
       [] {
         return isotest::buildImage(
                    Recipe({File("Z.;1", sb::cat({sb::nm("z"), sb::zf(100, 15, 4, "xx")}), 100)}))
             .bytes;
       },
       {"/", "/z"},
       {"rr.zf.unsupported"}});
  // Two records carry the same unknown entry, yet the test body allows at most one report of it
  // per walk, which keeps a large disc from flooding the list.
  Cases.push_back({"UnknownEntriesNamedOnce",
                   [] {
                     const Bytes Al = sb::entry("AL", Bytes(12, 1));
                     return isotest::buildImage(Recipe({File("A.;1", sb::cat({Al, sb::nm("a")})),
                                                        File("B.;1", sb::cat({Al, sb::nm("b")}))}))
                         .bytes;
                   },
                   {"/", "/a", "/b"},
                   {"rr.entry.unknown"}});
  return Cases;
}

class RockRidgeHostile : public testing::TestWithParam<Hostile> {};

TEST_P(RockRidgeHostile, ListsWhatIsWellFormedAndReportsTheRest) {
  const Hostile& H = GetParam();
  auto W = Walk(H.Make());
  ASSERT_NE(W->Disc->Chosen(), nullptr);
  EXPECT_EQ(W->Entries.paths(), H.Expected) << W->Entries.problemText();
  for (const auto& Code : H.Codes)
    EXPECT_TRUE(W->Entries.hasProblem(Code)) << Code << "\n" << W->Entries.problemText();
  const auto Codes = W->Codes();
  // Checked in every case, not only the one made for it; a count of zero passes.
  EXPECT_LE(std::count(Codes.begin(), Codes.end(), "rr.entry.unknown"), 1);
  // Every file's bytes read to the end stay within what the image holds.
  for (const auto& E : W->Entries.entries) {
    if (E.kind != TKind::File) continue;
    // A collector of its own keeps problems met while reading apart from those of the walk.
    EntryCollector Problems;
    auto Data = W->Disc->Chosen()->OpenData(E.view(), Problems);
    EXPECT_LE(ReadAll(*Data).size(), W->Disc->Volume().Size() * 8192);
  }
}

// The case's Name becomes part of the test name, so it must be unique and made of letters and
// digits only.
INSTANTIATE_TEST_SUITE_P(Cases, RockRidgeHostile, testing::ValuesIn(HostileCases()),
                         [](const auto& Info) { return Info.param.Name; });

// ---------------------------------------------------------------------------
// zisofs files
// ---------------------------------------------------------------------------

Bytes Zisofs(const Bytes& Content) {
  // The result is a 16-byte header, a table of Blocks + 1 pointers and the packed blocks. 100000
  // bytes give 4 blocks, the last one 1696 bytes long, and 5 pointers, so the data starts at 16 +
  // 20 = 36. Empty content gives no blocks and a single pointer.
  constexpr size_t kBlock = 32768;
  const size_t Blocks = (Content.size() + kBlock - 1) / kBlock;
  Bytes S(isotree::kZisofsMagic.begin(), isotree::kZisofsMagic.end());
  S.resize(16 + (Blocks + 1) * 4);
  // Indexes S anew on each call, so it stays valid when S grows and its storage moves.
  auto Le32 = [&](size_t At, uint32_t V) {
    for (int I = 0; I < 4; ++I)
      S[At + I] = static_cast<uint8_t>(V >> (8 * I));
  };
  Le32(8, static_cast<uint32_t>(Content.size()));
  // The header size is stored in units of four bytes, 4 * 4 = 16, and the block size as a power of
  // two, 2^15 = 32768. Both must agree with the sizes used above.
  S[12] = 4;
  S[13] = 15;
  // The first pointer is the end of the table, 36 in the example, where the first block begins.
  Le32(16, static_cast<uint32_t>(S.size()));
  for (size_t I = 0; I < Blocks; ++I) {
    const size_t From = I * kBlock, Length = std::min(kBlock, Content.size() - From);
    // Packed goes in as the worst-case room and comes back from compress2 as the length used,
    // which is why only that part of Out is appended.
    uLongf Packed = compressBound(static_cast<uLong>(Length));
    Bytes Out(Packed);
    compress2(Out.data(), &Packed, Content.data() + From, static_cast<uLong>(Length), 9);
    S.insert(S.end(), Out.begin(), Out.begin() + static_cast<ptrdiff_t>(Packed));
    Le32(16 + (I + 1) * 4, static_cast<uint32_t>(S.size()));
  }
  return S;
}

TEST(RockRidgeTree, ZisofsFileListedWithItsSizeAndDecodedWhenRead) {
  Bytes Content(100000);
  // The pattern repeats every 23 bytes, which does not divide 32768. Each full block therefore
  // starts at a different point of it, and blocks decoded in the wrong order would not compare
  // equal.
  for (size_t I = 0; I < Content.size(); ++I)
    Content[I] = static_cast<uint8_t>((I * 7) % 23);
  const Bytes Stored = Zisofs(Content);
  auto R =
      Recipe({File("Z.;1", sb::cat({sb::nm("z"), sb::zf(static_cast<uint32_t>(Content.size()))}),
                   static_cast<uint32_t>(Stored.size()))});
  auto Image = isotest::buildImage(R);
  // The builder lays out the file by length only as far as this test cares; the packed bytes are
  // put over its extent afterwards. They fit because the record's length was set to Stored.size().
  const size_t Record = Image.recordOffset("/Z.;1");
  const uint32_t Extent = isotest::getLE32(Image.bytes, Record + isotest::dr::kExtent);
  Put(Image, Extent, 0, Stored);
  auto W = Walk(Image.bytes);
  const auto* Z = W->Entries.find("/z");
  ASSERT_NE(Z, nullptr);
  // The size listed is the unpacked one from the ZF entry, 100000, not the stored length in the
  // directory record.
  EXPECT_EQ(Z->size, Content.size());
  EXPECT_NE(Z->flags & isotree::efCompressed, 0u);
  EntryCollector Problems;
  auto Data = W->Disc->Chosen()->OpenData(Z->view(), Problems);
  EXPECT_EQ(Data->Size(), static_cast<int64_t>(Content.size()));
  EXPECT_EQ(ReadAll(*Data), Content);
  EXPECT_TRUE(Problems.problems.empty()) << Problems.problemText();
  // The ISO tree hands out the stored bytes.
  auto Iso = Walk(Image.bytes, TNameChoice::Iso);
  ASSERT_NE(Iso->Entries.find("/Z"), nullptr);
  auto Raw = Iso->Disc->Chosen()->OpenData(Iso->Entries.find("/Z")->view(), Problems);
  EXPECT_EQ(ReadAll(*Raw), Stored);
}

// ---------------------------------------------------------------------------
// The corpus: images by other writers
// ---------------------------------------------------------------------------

std::string CorpusPath(const std::string& Name) {
  // A file in the first directory wins. The second path is returned without a check, so a file
  // absent from both shows up only when it is opened.
  const std::string Packed = std::string(ISOTREE_CORPUS_DIR) + "/" + Name;
  if (std::ifstream(Packed).good()) return Packed;
  return std::string(ISOTREE_CORPUS_UNPACKED_DIR) + "/" + Name;
}

std::unique_ptr<Walked> WalkFile(const std::string& Name) {
  auto W = std::make_unique<Walked>();
  isotree::TDiscOptions Options;
  Options.Names = TNameChoice::RockRidge;
  W->Disc = TDisc::Open(CorpusPath(Name), Options, W->Problems);
  if (W->Disc->Chosen()) W->Disc->Chosen()->Walk(W->Entries);
  return W;
}

// Expected names only selected paths, unlike the full lists of the built images, while Codes must
// match the walk's reports completely.
struct CorpusCase {
  std::string Name;
  std::string File;
  // Path, then "->target" for a link, "/" for a directory, or the size.
  std::vector<std::pair<std::string, std::string>> Expected;
  std::vector<std::string> Codes;  // exactly these, in order
};

std::ostream& operator<<(std::ostream& Out, const CorpusCase& C) {
  return Out << C.Name;
}

std::vector<CorpusCase> CorpusCases() {
  const std::string A151 = std::string(151, 'a'), A152 = std::string(152, 'a'),
                    A153 = std::string(153, 'a');
  // An empty Codes list demands a walk without a single report. The rows with damaged entries
  // still expect paths: a bad continuation or ZF entry must not cost the rest of the tree.
  return {
      {"ContinuationAreas",
       "libarchive-test_read_format_iso_rockridge_ce.iso",
       {{"/" + A151, "4090"},
        {"/" + A152, "4090"},
        {"/" + A153, "4090"},
        {"/dir", "/"},
        {"/sym1", "->" + A151},
        {"/sym2", "->" + A152},
        {"/sym3", "->" + A153}},
       {}},
      {"ContinuationLoop",
       "libarchive-test_read_format_iso_rockridge_ce_loop.iso",
       {{"/dir", "/"}, {"/sym1", "->" + A151}},
       {"susp.ce.loop"}},
      {"NewWriterLinks",
       "libarchive-test_read_format_iso_rockridge_new.iso",
       {{"/file", "12345684"},
        {"/symlink2", "->/tmp/"},
        {"/symlink3", "->/tmp/../"},
        {"/symlink4", "->.././../tmp/"},
        {"/symlink5", "->./file"}},
       {}},
      {"OldWriterShortPosix",
       "libarchive-test_read_format_iso_rockridge.iso",
       {{"/file", "12345684"}, {"/symlink", "->file"}},
       {}},
      {"RelocatedDeepTree",
       "libarchive-test_read_format_iso_rockridge_rr_moved.iso",
       {{"/dir1/dir2/dir3/dir4/dir5/dir6/dir7/dir8", "/"},
        {"/dir1/dir2/dir3/dir4/dir5/dir6/dir7/dir8/dir9/dir10/deep", "12345684"}},
       {}},
      {"RelocatedByWin32Writer",
       "libcdio-deep-directory.iso",
       {{"/1/2/3/4/5/6/7/8/9/10/11/12/13/14/14.txt", "8"}},
       {}},
      {"Zisofs",
       "libarchive-test_read_format_iso_zisofs.iso",
       {{"/file", "12345684"}, {"/symlink4", "->.././../tmp"}},
       {}},
      {"ZisofsBlockSizeTwoBytes",
       "libarchive-test_read_format_iso_zisofs_overflow.iso",
       {{"/OVERFLOW.BIN", "2064"}},
       {"rr.zf.unsupported"}},
      {"ZfCutAtTheImageEnd",
       "libarchive-test_read_format_iso_rockridge_zf_overflow.iso",
       {{"/A", "/"}},
       {"rr.entry.short"}},
  };
}

class RockRidgeCorpus : public testing::TestWithParam<CorpusCase> {};

TEST_P(RockRidgeCorpus, ListsWhatItsWriterRecorded) {
  const CorpusCase& C = GetParam();
  auto W = WalkFile(C.File);
  ASSERT_NE(W->Disc->Chosen(), nullptr);
  for (const auto& [Path, What] : C.Expected) {
    const auto* E = W->Entries.find(Path);
    ASSERT_NE(E, nullptr) << Path;
    // A lone "/" has to be the whole string to mean a directory; a target such as "/tmp/" always
    // comes behind "->", which substr(2) removes. Whatever remains is a size, compared as decimal
    // text.
    if (What == "/") {
      EXPECT_EQ(E->kind, TKind::Directory) << Path;
    } else if (What.starts_with("->")) {
      EXPECT_EQ(E->kind, TKind::Symlink) << Path;
      EXPECT_EQ(E->linkTarget, What.substr(2)) << Path;
    } else {
      EXPECT_EQ(std::to_string(E->size), What) << Path;
    }
  }
  // Checks every entry, not just the expected ones, in both spellings: moved directories belong at
  // their original place, and no path may run through the folder that stores them.
  for (const auto& E : W->Entries.entries) {
    EXPECT_EQ(E.path.find("rr_moved"), std::string::npos) << E.path;
    EXPECT_EQ(E.path.find("RR_MOVED"), std::string::npos) << E.path;
  }
  EXPECT_EQ(W->Codes(), C.Codes) << W->Entries.problemText();
}

INSTANTIATE_TEST_SUITE_P(Cases, RockRidgeCorpus, testing::ValuesIn(CorpusCases()),
                         [](const auto& Info) { return Info.param.Name; });

TEST(RockRidgeCorpus, ZisofsFilesDecodeToTheirSize) {
  auto W = WalkFile("libarchive-test_read_format_iso_zisofs.iso");
  const auto* F = W->Entries.find("/file");
  ASSERT_NE(F, nullptr);
  EntryCollector Problems;
  auto Data = W->Disc->Chosen()->OpenData(F->view(), Problems);
  // 12345684 is well below ReadAll's 64 MiB limit, so the count reflects where the data ends and
  // not where reading was cut.
  EXPECT_EQ(ReadAll(*Data).size(), 12345684u);
  EXPECT_TRUE(Problems.problems.empty()) << Problems.problemText();
}

}  // namespace
