// System use entries and Rock Ridge fields, parsed from byte arrays: the
// protocol's continuation areas with every way a chain can go wrong, and
// each Rock Ridge entry in its forms.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "isofs/RockRidge.h"
#include "isofs/Susp.h"
#include "support/SuspBuilder.h"

namespace {

namespace sb = isotest::susp;
using isotree::TDiagnostic;
using isotree::TEntry;
using isotree::TStep;
using isotree::susp::TPlace;
using Bytes = std::vector<uint8_t>;
using Codes = std::vector<std::string>;

// Builds system use fields byte by byte, runs them through WalkEntries, ProbeRoot or TParser, and
// compares the result and the problem codes with literal expectations. The sb helpers make the
// entries, FakeVolume serves the areas that CE entries lead to, and Collect gathers what is
// reported. The tests climb in layers: first the bare walk over entries, then the probe of the
// root's record, then the fields of one record. Parse joins a parser, a volume and a sink for the
// record tests. The flood tests chain many areas to reach the bounds on names, links and
// continuations.
constexpr uint64_t kFieldBlock = 20;
// With kFieldBlock, the place the tests give for the field itself, so a CE naming block 20, offset
// 100 leads back to the record and has to count as a loop.
constexpr uint32_t kFieldOffset = 100;

// Codes and Texts grow together, so one index gives the code and the text of the same problem.
class Collect final : public isotree::TEntrySink {
 public:
  TStep Entry(const TEntry&) override { return TStep::Continue; }
  void Problem(const TDiagnostic& Problem) override {
    Codes.emplace_back(Problem.Code);
    Texts.push_back(Problem.Text);
  }
  ::Codes Codes;
  std::vector<std::string> Texts;
};

// A volume of Blocks blocks in memory, zero but for the areas placed in it.
class FakeVolume final : public isotree::susp::TContinuationReader {
 public:
  // With the default of 64, blocks 0 to 63 exist and 64 is the first one outside. Chains that run
  // further need a larger Count.
  explicit FakeVolume(uint64_t Count = 64) : Count(Count) {}
  // Offset plus the size of Area must stay within kAreaBlockSize, since the copy goes straight
  // into the block.
  void Place(uint64_t Block, uint32_t Offset, const Bytes& Area) {
    auto& B = Blocks[Block];
    // Resizing to the size a block already has keeps its bytes, so several areas can be placed in
    // one block.
    B.resize(isotree::susp::kAreaBlockSize);
    std::copy(Area.begin(), Area.end(), B.begin() + Offset);
  }
  uint64_t VolumeBlocks() const override { return Count; }
  // The span points into the map. Map nodes do not move and a block keeps its size, so an earlier
  // span stays valid while other areas are read.
  std::optional<std::span<const uint8_t>> ReadArea(uint64_t Block, uint32_t Offset,
                                                   uint32_t Length) override {
    // Counted so that SuspWalk can hold the walker to its limit on areas.
    ++Reads;
    // A block that was never placed is created here and reads as zeros.
    auto& B = Blocks[Block];
    B.resize(isotree::susp::kAreaBlockSize);
    // The walker has to refuse an area that runs past its block before it comes here, because
    // subspan needs Offset plus Length to lie inside.
    return std::span<const uint8_t>(B).subspan(Offset, Length);
  }
  uint64_t Count;
  int Reads = 0;
  std::map<uint64_t, Bytes> Blocks;
};

class Signatures final : public isotree::susp::TEntryVisitor {
 public:
  void Entry(const isotree::susp::TEntryView& E) override {
    // The first letter is the high byte: "NM" is 0x4E4D, which gives 0x4E for N and then 0x4D for
    // M.
    Seen += static_cast<char>(E.Signature >> 8);
    Seen += static_cast<char>(E.Signature & 0xFF);
    // The space follows each signature, the last one too, so expected strings end in a space.
    Seen += ' ';
  }
  std::string Seen;
};

struct AreaAt {
  uint64_t Block;
  uint32_t Offset;
  Bytes Area;
};

// Seen leaves out CE, PD and ST even where Field holds them: the walker acts on those itself and
// passes on the others.
struct WalkCase {
  std::string Name;
  Bytes Field;
  std::vector<AreaAt> Areas;
  uint32_t Skip = 0;
  std::string Seen;  // signatures visited, in order
  Codes Problems;
};

// Lets GoogleTest print a failing case by its name instead of dumping the bytes of the struct.
std::ostream& operator<<(std::ostream& Out, const WalkCase& C) {
  return Out << C.Name;
}

// A CE chain that goes on through N distinct areas, each naming the next.
std::vector<AreaAt> Chain(size_t N, uint32_t Length) {
  std::vector<AreaAt> Areas;
  // The areas fill blocks 30 to 30 + N - 1. The last one names block 30 + N, where nothing is
  // placed, so a test has to meet its bound before that.
  for (size_t I = 0; I < N; ++I) {
    Bytes Area = sb::cat(
        {sb::nm("x", sb::kNameContinue), sb::ce(static_cast<uint32_t>(30 + I + 1), 0, Length)});
    // NM "x" takes 6 bytes and CE takes 28, so Length must be at least 34 or the CE is cut. With
    // 40, six zeros follow, which end the area quietly.
    Area.resize(Length);
    Areas.push_back({30 + I, 0, Area});
  }
  return Areas;
}

std::vector<WalkCase> WalkCases() {
  using isotree::susp::kMaxContinuationAreas;
  std::vector<WalkCase> Cases;
  Cases.push_back(
      {"PlainEntries", sb::cat({sb::px(0100644, 1, 0, 0), sb::nm("a")}), {}, 0, "PX NM ", {}});
  // The 14 bytes of 0x58 would be taken for entries if the walk did not start behind them.
  Cases.push_back({"SkipBytes", sb::cat({Bytes(14, 0x58), sb::nm("a")}), {}, 14, "NM ", {}});
  // A skip larger than the field leaves nothing to visit and is no problem in itself.
  Cases.push_back({"SkipBeyondField", sb::nm("a"), {}, 200, "", {}});
  // PD is stepped over in silence and ST ends the walk, so the second NM is not seen.
  Cases.push_back({"PaddingAndStop",
                   sb::cat({sb::pd(6), sb::nm("a"), sb::st(), sb::nm("b")}),
                   {},
                   0,
                   "NM ",
                   {}});
  Cases.push_back({"TrailingZeros", sb::cat({sb::nm("a"), Bytes(5, 0)}), {}, 0, "NM ", {}});
  // The entry claims 40 bytes where 5 are left. What came before it still counts.
  Cases.push_back({"EntryPastField",
                   sb::cat({sb::nm("a"), Bytes{'N', 'M', 40, 1, 0}}),
                   {},
                   0,
                   "NM ",
                   {"susp.entry.misfit"}});
  // A length of 2 cannot even cover the four header bytes, so there is no next entry to step to.
  Cases.push_back(
      {"EntryLengthBelowHeader", Bytes{'N', 'M', 2, 1, 0, 0}, {}, 0, "", {"susp.entry.misfit"}});
  // The CE comes first, yet its area is visited after the rest of the field: following it at once
  // would give "NM TF NM ".
  Cases.push_back({"ContinuationFollowed",
                   sb::cat({sb::ce(40, 500, 64), sb::nm("a", sb::kNameContinue)}),
                   {{40, 500, sb::cat({sb::nm("b"), sb::tf(0, {})})}},
                   0,
                   "NM NM TF ",
                   {}});
  // The second area is 12 bytes long and its NM takes 6, so the zeros behind it end the chain
  // without a problem.
  Cases.push_back(
      {"ContinuationChained",
       sb::ce(40, 0, 64),
       {{40, 0, sb::cat({sb::ce(41, 8, 12), sb::px(0, 1, 0, 0)})}, {41, 8, sb::nm("z")}},
       0,
       "PX NM ",
       {}});
  // The area names itself. It is visited once and the second visit is refused.
  Cases.push_back({"ContinuationLoop",
                   sb::ce(40, 0, 40),
                   {{40, 0, sb::cat({sb::nm("a"), sb::ce(40, 0, 40)})}},
                   0,
                   "NM ",
                   {"susp.ce.loop"}});
  // The length of 8 is not that of the field, so it is the block and offset that make this a loop.
  Cases.push_back({"ContinuationIntoTheRecordItself",
                   sb::cat({sb::nm("a"), sb::ce(kFieldBlock, kFieldOffset, 8)}),
                   {},
                   0,
                   "NM ",
                   {"susp.ce.loop"}});
  // 2000 + 100 is 2100, past the end of a block of 2048 bytes.
  Cases.push_back(
      {"ContinuationPastItsBlock", sb::ce(40, 2000, 100), {}, 0, "", {"susp.ce.misfit"}});
  // In 32 bits 0xFFFFFFF0 + 0x20 wraps to 0x10, which would seem to fit in the block. The check
  // has to hold without that wrap.
  Cases.push_back(
      {"ContinuationOffsetHuge", sb::ce(40, 0xFFFFFFF0u, 0x20), {}, 0, "", {"susp.ce.misfit"}});
  Cases.push_back({"ContinuationOutsideVolume", sb::ce(64, 0, 10), {}, 0, "", {"susp.ce.outside"}});
  Cases.push_back({"ContinuationEmpty", sb::ce(40, 0, 0), {}, 0, "", {}});
  // A CE carries block, offset and length, each in both byte orders, which takes 24 bytes. Here it
  // has 8.
  Cases.push_back(
      {"ContinuationTooShort", sb::entry("CE", Bytes(8, 0)), {}, 0, "", {"susp.ce.short"}});
  {
    // Blocks 30 to 63 give 34 areas inside the volume. The limit on areas must not be above that,
    // or the chain would end with susp.ce.outside instead.
    WalkCase Long{"ContinuationChainTooLong", sb::ce(30, 0, 40), Chain(40, 40), 0, "", {}};
    for (size_t I = 0; I < kMaxContinuationAreas; ++I)
      Long.Seen += "NM ";
    Long.Problems = {"susp.ce.chain"};
    Cases.push_back(Long);
  }
  {
    // Areas of a whole block each: the byte bound comes before the count.
    WalkCase Big{"ContinuationBytesTooMany", sb::ce(30, 0, 2048), Chain(40, 2048), 0, "", {}};
    // Each area that still fits under the byte bound adds one NM, and the first that does not is
    // left unvisited.
    for (size_t I = 0; I < isotree::susp::kMaxContinuationBytes / 2048; ++I)
      Big.Seen += "NM ";
    Big.Problems = {"susp.ce.bytes"};
    Cases.push_back(Big);
  }
  return Cases;
}

class SuspWalk : public testing::TestWithParam<WalkCase> {};

TEST_P(SuspWalk, VisitsWhatIsWellFormedAndReportsTheRest) {
  const WalkCase& C = GetParam();
  FakeVolume Volume;
  for (const auto& A : C.Areas)
    Volume.Place(A.Block, A.Offset, A.Area);
  Signatures Visitor;
  Collect Problems;
  isotree::susp::WalkEntries(C.Field, TPlace{kFieldBlock, kFieldOffset}, C.Skip, &Volume, Visitor,
                             Problems);
  EXPECT_EQ(Visitor.Seen, C.Seen);
  EXPECT_EQ(Problems.Codes, C.Problems);
  // Checked for each case, so a chain cannot cost more reads than the areas it is allowed, even
  // when it ends in a problem.
  EXPECT_LE(Volume.Reads, static_cast<int>(isotree::susp::kMaxContinuationAreas));
}

// The case names become test names, so they have to be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, SuspWalk, testing::ValuesIn(WalkCases()),
                         [](const auto& Info) { return Info.param.Name; });

// A null reader is a valid way to walk the field alone: the CE is passed over and not reported.
TEST(SuspWalk, WithoutAReaderContinuationsAreNotFollowed) {
  Signatures Visitor;
  Collect Problems;
  const Bytes Field = sb::cat({sb::nm("a"), sb::ce(1, 0, 10)});
  isotree::susp::WalkEntries(Field, {}, 0, nullptr, Visitor, Problems);
  EXPECT_EQ(Visitor.Seen, "NM ");
  EXPECT_TRUE(Problems.Codes.empty());
}

// ---------------------------------------------------------------------------
// The root's "." record
// ---------------------------------------------------------------------------

TEST(RockRidgeProbe, SpSkipAndExtensionsEvenInAContinuation) {
  FakeVolume Volume;
  Volume.Place(
      40, 0,
      sb::cat({sb::er("IEEE_P1282", "THE IEEE P1282 PROTOCOL", "PLEASE"), sb::er("AAIP_0200")}));
  // Both ER entries lie in block 40, so the extensions can be found only by following the CE. Its
  // length of 200 covers more than the two entries, and the zeros behind them are harmless.
  const Bytes Field = sb::cat({sb::sp(7), sb::px(040755, 2, 0, 0), sb::ce(40, 0, 200)});
  Collect Problems;
  const auto Volume1 = isotree::rr::ProbeRoot(Field, {kFieldBlock, 0}, &Volume, Problems);
  EXPECT_TRUE(Volume1.Susp);
  EXPECT_TRUE(Volume1.RockRidge);
  EXPECT_EQ(Volume1.Skip, 7);
  ASSERT_EQ(Volume1.Extensions.size(), 2u);
  EXPECT_EQ(Volume1.Extensions[0].Identifier, "IEEE_P1282");
  EXPECT_EQ(Volume1.Extensions[0].Descriptor, "THE IEEE P1282 PROTOCOL");
  EXPECT_EQ(Volume1.Extensions[0].Source, "PLEASE");
  EXPECT_EQ(Volume1.Extensions[1].Identifier, "AAIP_0200");
  EXPECT_TRUE(Problems.Codes.empty());
}

TEST(RockRidgeProbe, WhatDecidesRockRidge) {
  struct Case {
    const char* Name;
    Bytes Field;
    bool Susp, RockRidge;
    Codes Problems;
  };
  // SP makes the field SUSP. Without an ER Rock Ridge is then assumed, but once there is one its
  // identifier decides, so AAIP_0200 alone turns it off. An SP behind another entry still counts
  // and is reported, while one with the check bytes BE EE instead of BE EF is no SP at all.
  const Case Cases[] = {
      {"NoSystemUse", {}, false, false, {}},
      {"XaBytes", Bytes{0, 0, 0, 0, 0x8D, 0x55, 'X', 'A', 0, 0, 0, 0, 0, 0}, false, false, {}},
      {"SpOnlyAsOldWritersDid", sb::sp(), true, true, {}},
      {"SpAndOtherExtension", sb::cat({sb::sp(), sb::er("AAIP_0200")}), true, false, {}},
      {"Rrip1991A", sb::cat({sb::sp(), sb::er("RRIP_1991A")}), true, true, {}},
      {"Ieee1282", sb::cat({sb::sp(), sb::er("IEEE_1282")}), true, true, {}},
      {"OldWriterWithoutEr",
       sb::cat({sb::sp(), sb::rr(), sb::px(040755, 2, 0, 0)}),
       true,
       true,
       {}},
      {"SpNotFirst", sb::cat({sb::px(040755, 2, 0, 0), sb::sp()}), true, true, {"susp.sp.missing"}},
      {"SpWrongCheckBytes", sb::entry("SP", Bytes{0xBE, 0xEE, 0}), false, false, {}},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    Collect Problems;
    const auto V = isotree::rr::ProbeRoot(C.Field, {}, nullptr, Problems);
    EXPECT_EQ(V.Susp, C.Susp);
    EXPECT_EQ(V.RockRidge, C.RockRidge);
    EXPECT_EQ(Problems.Codes, C.Problems);
  }
}

// ---------------------------------------------------------------------------
// One record's fields
// ---------------------------------------------------------------------------

struct Parsed {
  isotree::rr::TRecord Record;
  Codes Problems;
};

// Sets up the volume as a probe that found Rock Ridge would leave it. With no Volume given, CE
// entries are not followed.
Parsed Parse(const Bytes& Field, FakeVolume* Volume = nullptr, uint8_t Skip = 0) {
  isotree::rr::TVolume V;
  V.Susp = V.RockRidge = true;
  V.Skip = Skip;
  Collect Problems;
  isotree::rr::TParser Parser(V, Volume, Problems);
  Parsed Out;
  Parser.Parse(Field, {kFieldBlock, kFieldOffset}, Out.Record);
  // Copied after the parse, since the sink ends with this function.
  Out.Problems = Problems.Codes;
  return Out;
}

TEST(RockRidgeRecord, PosixInBothLengthsAndDeviceNumbers) {
  auto Old = Parse(sb::px(0100644, 3, 1000, 100));
  ASSERT_TRUE(Old.Record.Posix);
  EXPECT_EQ(Old.Record.Posix->Mode, 0100644u);
  EXPECT_EQ(Old.Record.Posix->Links, 3u);
  EXPECT_EQ(Old.Record.Posix->Uid, 1000u);
  EXPECT_EQ(Old.Record.Posix->Gid, 100u);
  EXPECT_FALSE(Old.Record.Posix->Serial);

  // PN gives the high half first: 1 and 0x0803 make the device number 0x100000803.
  auto New = Parse(sb::cat({sb::px(020660, 1, 0, 6, 4242), sb::pn(1, 0x0803)}));
  ASSERT_TRUE(New.Record.Posix);
  EXPECT_EQ(New.Record.Posix->Serial, 4242u);
  EXPECT_EQ(New.Record.Posix->Device, (uint64_t{1} << 32) | 0x0803);

  // The four numbers of a PX need 32 bytes and 20 are given. Posix stays empty rather than half
  // filled.
  auto Short = Parse(sb::entry("PX", Bytes(20, 0)));
  EXPECT_FALSE(Short.Record.Posix);
  EXPECT_EQ(Short.Problems, Codes{"rr.entry.short"});
}

TEST(RockRidgeRecord, Names) {
  struct Case {
    const char* Name;
    Bytes Field;
    // Empty means that the record must end without a name.
    std::optional<std::string> Expected;
    Codes Problems;
  };
  // The length of an entry is one byte, so an NM has room for 255 - 5 = 250 bytes of name. These
  // 300 need two entries, 200 bytes with the continue flag and then 100.
  const std::string Long(300, 'n');
  // The current and parent flags give no name and no problem. Text that could not be one component
  // of a path, such as "..", an empty name or one with a slash or a NUL, gives no name and
  // rr.nm.invalid.
  const Case Cases[] = {
      {"Plain",
       sb::nm("a file with spaces and MixedCase.txt"),
       "a file with spaces and MixedCase.txt",
       {}},
      {"ContinuedOverEntries",
       sb::cat({sb::nm("Some_Long_", sb::kNameContinue), sb::nm("Directory_Name")}),
       "Some_Long_Directory_Name",
       {}},
      {"CurrentFlag", sb::nm("", sb::kNameCurrent), std::nullopt, {}},
      {"ParentFlag", sb::nm("", sb::kNameParent), std::nullopt, {}},
      {"Slash", sb::nm("../../etc/passwd"), std::nullopt, {"rr.nm.invalid"}},
      {"DotDotText", sb::nm(".."), std::nullopt, {"rr.nm.invalid"}},
      {"Empty", sb::nm(""), std::nullopt, {"rr.nm.invalid"}},
      {"Nul", sb::nm(std::string_view("a\0b", 3)), std::nullopt, {"rr.nm.invalid"}},
      {"LongOver250",
       sb::cat({sb::nm(std::string_view(Long).substr(0, 200), 1),
                sb::nm(std::string_view(Long).substr(200))}),
       Long,
       {}},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    const auto P = Parse(C.Field);
    EXPECT_EQ(P.Record.HasName, C.Expected.has_value());
    if (C.Expected) {
      EXPECT_EQ(P.Record.Name, *C.Expected);
    }
    EXPECT_EQ(P.Problems, C.Problems);
  }
}

TEST(RockRidgeRecord, NameFloodThroughContinuationsIsCut) {
  // Every continuation area full of NM pieces: the name stops growing at its
  // bound and the chain at its own.
  FakeVolume Volume(4096);
  const Bytes Piece = sb::nm(std::string(240, 'q'), sb::kNameContinue);
  for (uint32_t B = 100; B < 200; ++B) {
    Bytes Area;
    // Eight pieces of 245 bytes make 1960, and the CE brings that to 1988. A ninth piece would
    // push the CE out of the 2048 bytes.
    for (int I = 0; I < 8; ++I)
      Area = sb::cat({Area, Piece});
    Area = sb::cat({Area, sb::ce(B + 1, 0, 2048)});
    Area.resize(2048);
    Volume.Place(B, 0, Area);
  }
  const auto P = Parse(sb::ce(100, 0, 2048), &Volume);
  EXPECT_EQ(P.Record.Name.size(), isotree::rr::kMaxNameBytes);
  // The name reaches its bound while areas are still being read, yet its problem comes last and
  // once: it is told after the walk has ended.
  EXPECT_EQ(P.Problems, (Codes{"susp.ce.bytes", "rr.nm.long"}));
}

TEST(RockRidgeRecord, LinkTargets) {
  struct Case {
    const char* Name;
    Bytes Field;
    std::string Expected;
  };
  // The component flags are 1 for continued in the next, 2 for ".", 4 for ".." and 8 for the root.
  // A slash goes between components, but not after the root or after a continued one. Between two
  // SL entries it is again the last component's flag that decides: "b" with flag 1 joins "c",
  // while "a" without it gives "a/d".
  const Case Cases[] = {
      {"Relative", sb::sl({{0, "target"}}), "target"},
      {"Absolute", sb::sl({{8, ""}, {0, "usr"}, {0, "lib"}}), "/usr/lib"},
      {"CurrentAndParent", sb::sl({{2, ""}, {4, ""}, {0, "x"}}), "./../x"},
      {"RootOnly", sb::sl({{8, ""}}), "/"},
      {"ComponentContinued", sb::sl({{1, "long"}, {0, "name"}, {0, "b"}}), "longname/b"},
      {"ContinuedOverEntries", sb::cat({sb::sl({{0, "a"}, {1, "b"}}, 1), sb::sl({{0, "c"}})}),
       "a/bc"},
      {"NextEntryNewComponent", sb::cat({sb::sl({{0, "a"}}, 1), sb::sl({{0, "d"}})}), "a/d"},
      {"SpacesInName", sb::sl({{0, "a file with spaces"}}), "a file with spaces"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    const auto P = Parse(C.Field);
    EXPECT_TRUE(P.Record.HasLink);
    EXPECT_EQ(P.Record.LinkTarget, C.Expected);
    EXPECT_TRUE(P.Problems.empty());
  }
}

TEST(RockRidgeRecord, LinkTargetAcrossAContinuationArea) {
  FakeVolume Volume;
  Volume.Place(40, 0, sb::sl({{0, "ple"}, {0, "tail"}}));
  // The component "exam" breaks off in the record and "ple" follows in the area, so the open
  // component has to be remembered across the CE.
  const auto P = Parse(sb::cat({sb::sl({{8, ""}, {1, "exam"}}, 1), sb::ce(40, 0, 30)}), &Volume);
  EXPECT_EQ(P.Record.LinkTarget, "/example/tail");
}

TEST(RockRidgeRecord, LinkFloodIsCut) {
  Bytes Field;
  // Each component is marked as continued, so the target grows by 200 bytes per piece with no
  // slash between.
  const Bytes Piece = sb::sl({{1, std::string(200, 's')}}, 1);
  FakeVolume Volume(4096);
  for (uint32_t B = 100; B < 140; ++B) {
    Bytes Area;
    for (int I = 0; I < 9; ++I)
      Area = sb::cat({Area, Piece});
    Area = sb::cat({Area, sb::ce(B + 1, 0, 2000)});
    Area.resize(2000);
    Volume.Place(B, 0, Area);
  }
  const auto P = Parse(sb::ce(100, 0, 2000), &Volume);
  EXPECT_EQ(P.Record.LinkTarget.size(), isotree::rr::kMaxLinkBytes);
  // Only the last code is checked, since the chain may run into a bound of its own before the link
  // is reported.
  EXPECT_EQ(P.Problems.back(), "rr.sl.long");
}

TEST(RockRidgeRecord, EveryStampKindInBothForms) {
  // The year counts from 1900 and the zone in quarter hours: 126 is 2026, and 4 is 60 minutes.
  const Bytes Short{126, 5, 17, 13, 30, 45, 4};  // 2026-05-17 13:30:45 +01:00
  // The last two digits are hundredths of a second, so 12 is 120,000,000 ns. 0xF8 is -8 quarter
  // hours, or -120 minutes.
  const Bytes Long = sb::cat({sb::text("2026051713304512"), Bytes{0xF8}});  // -02:00
  for (bool LongForm : {false, true}) {
    SCOPED_TRACE(LongForm ? "long" : "short");
    const Bytes& S = LongForm ? Long : Short;
    // The seven low bits ask for one stamp of each kind, and 0x80 selects the long form for them
    // all.
    const uint8_t Flags = static_cast<uint8_t>(0x7F | (LongForm ? 0x80 : 0));
    const auto P = Parse(sb::tf(Flags, {S, S, S, S, S, S, S}));
    EXPECT_TRUE(P.Problems.empty());
    const auto& T = P.Record.Times;
    for (const auto* Stamp :
         {&T.Create, &T.Modify, &T.Access, &T.Change, &T.Backup, &T.Expire, &T.Effective}) {
      ASSERT_TRUE(Stamp->has_value());
      EXPECT_EQ((*Stamp)->Year, 2026);
      EXPECT_EQ((*Stamp)->Month, 5);
      EXPECT_EQ((*Stamp)->Second, 45);
      EXPECT_EQ((*Stamp)->OffsetMinutes, LongForm ? -120 : 60);
      EXPECT_EQ((*Stamp)->Nanosecond, LongForm ? 120'000'000u : 0u);
    }
  }
  // Modify and access only: the stamps are taken in the flags' order.
  const Bytes Other{100, 1, 2, 3, 4, 5, 0};
  const auto P = Parse(sb::tf(0x06, {Short, Other}));
  EXPECT_FALSE(P.Record.Times.Create);
  EXPECT_EQ(P.Record.Times.Modify->Year, 2026);
  EXPECT_EQ(P.Record.Times.Access->Year, 2000);
  // Fewer bytes than the flags promise.
  const auto Cut = Parse(sb::tf(0x07, {Short, Other}));
  EXPECT_EQ(Cut.Problems, Codes{"rr.entry.short"});
  EXPECT_TRUE(Cut.Record.Times.Modify);
}

TEST(RockRidgeRecord, RelocationZisofsAndOldFlags) {
  const auto Child = Parse(sb::cat({sb::rr(), sb::cl(77)}));
  EXPECT_EQ(Child.Record.ChildLink, 77u);
  EXPECT_EQ(Child.Record.OldFlags, 0x81);
  const auto Moved = Parse(sb::cat({sb::re(), sb::pl(12)}));
  EXPECT_TRUE(Moved.Record.Relocated);
  EXPECT_EQ(Moved.Record.ParentLink, 12u);
  const auto Z = Parse(sb::zf(123456, 16));
  ASSERT_TRUE(Z.Record.Zisofs);
  EXPECT_EQ(Z.Record.Zisofs->Size, 123456u);
  EXPECT_EQ(Z.Record.Zisofs->Log2BlockSize, 16);
  EXPECT_EQ(Z.Record.Zisofs->HeaderSizeWords, 4);
  EXPECT_EQ(std::string(Z.Record.Zisofs->Algorithm.data(), 2), "pz");
  EXPECT_EQ(Z.Record.Zisofs->Version, 1);
  // zisofs2, past 4 GiB, under either signature.
  for (const char* Sig : {"ZF", "Z2"}) {
    // The size needs more than 32 bits: its low half alone would read as 7.
    const auto Z2 = Parse(sb::zf2((uint64_t{5} << 32) + 7, 20, Sig));
    ASSERT_TRUE(Z2.Record.Zisofs) << Sig;
    EXPECT_TRUE(Z2.Problems.empty()) << Sig;
    EXPECT_EQ(Z2.Record.Zisofs->Version, 2);
    EXPECT_EQ(Z2.Record.Zisofs->Size, (uint64_t{5} << 32) + 7);
    EXPECT_EQ(Z2.Record.Zisofs->Log2BlockSize, 20);
    EXPECT_EQ(std::string(Z2.Record.Zisofs->Algorithm.data(), 2), "PZ");
  }
}

// One parser and one record serve both calls. AL occurs three times over the two fields and is
// reported once, so the memory of named kinds lasts longer than a single Parse.
TEST(RockRidgeRecord, UnknownKindsNamedOncePerWalkAndRecordReused) {
  isotree::rr::TVolume V;
  Collect Problems;
  isotree::rr::TParser Parser(V, nullptr, Problems);
  isotree::rr::TRecord Record;
  const Bytes Field = sb::cat({sb::entry("AL", Bytes(10, 1)), sb::nm("first"),
                               sb::entry("AL", Bytes(3, 1)), sb::entry("SF", Bytes(20, 0))});
  Parser.Parse(Field, {}, Record);
  EXPECT_EQ(Record.Name, "first");
  Parser.Parse(sb::cat({sb::entry("AL", Bytes(4, 1)), sb::px(0100600, 1, 0, 0)}), {}, Record);
  // The second field has no NM. The name "first" must not be left over from the call before.
  EXPECT_FALSE(Record.HasName);
  EXPECT_TRUE(Record.Posix);
  EXPECT_EQ(Problems.Codes, (Codes{"rr.entry.unknown", "rr.entry.unknown"}));
  EXPECT_NE(Problems.Texts[0].find("\"AL\""), std::string::npos);
  EXPECT_NE(Problems.Texts[1].find("\"SF\""), std::string::npos);
}

TEST(RockRidgeRecord, SkipBytesComeBeforeTheEntries) {
  const auto P = Parse(sb::cat({Bytes(14, 'X'), sb::nm("after")}), nullptr, 14);
  EXPECT_EQ(P.Record.Name, "after");
  EXPECT_TRUE(P.Problems.empty());
}

}  // namespace
