// Boot catalogs and partition tables that xorriso writes, made at test time,
// read here and compared with what xorriso itself reports of them
// (-report_el_torito, -report_system_area) and with isoinfo -d; the boot
// images copied out are compared with the files they were made from.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "isofs/Descriptors.h"
#include "isofs/ElTorito.h"
#include "partitions/Partitions.h"
#include "support/CollectProblems.h"
#include "support/PlainVolume.h"
#include "support/RunProgram.h"
#include "views/Info.h"

namespace {

using namespace isotree;
namespace fs = std::filesystem;

// Looks through the PATH folders in order and returns the first match, skipping empty parts such
// as the one in "/bin::/usr/bin". An unset PATH reads as empty, and a tool that is not found gives
// "", which SetUp turns into a skipped test.
std::string FindTool(const std::string& Name) {
  const char* Path = std::getenv("PATH");
  std::stringstream Dirs(Path ? Path : "");
  std::string Dir;
  while (std::getline(Dirs, Dir, ':'))
    if (!Dir.empty() && fs::exists(fs::path(Dir) / Name)) return (fs::path(Dir) / Name).string();
  return "";
}

// The stream is a temporary, so the file is flushed and closed when the statement ends, before
// xorriso or Python reads it. Zero bytes inside the string are written too.
void WriteBytes(const std::string& Path, const std::string& Bytes) {
  std::ofstream(Path, std::ios::binary) << Bytes;
}

// A file that cannot be opened reads as an empty string, so a missing copy shows up as a failed
// comparison with the expected bytes.
std::string ReadAll(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  return {std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>()};
}

// A FAT boot sector that records 128 sectors of 512 bytes, padded to 64 KiB.
std::string FatImage() {
  std::string B(64 * 1024, '\0');
  // Bytes per sector, little-endian at offset 11: 0x00, 0x02 is 0x0200, or 512.
  B[11] = 0x00;
  B[12] = 0x02;
  // The total sector count. 128 * 512 is 65536, exactly the length of the file, so a copy sized by
  // this boot sector must equal the whole of it.
  B[19] = static_cast<char>(128);
  B[510] = 0x55;
  B[511] = static_cast<char>(0xAA);
  // The pattern repeats every 253 bytes, which does not divide 512, so neighbouring sectors differ
  // and a copy taken from the wrong sector is noticed.
  for (size_t i = 512; i < B.size(); ++i)
    B[i] = static_cast<char>(i % 253);
  return B;
}

// A hard-disk image: an MBR with one partition of sectors 1 to 40.
std::string HardDiskImage() {
  std::string B(64 * 512, '\0');
  // The first partition entry starts at 446: type at +4, first sector at +8, sector count at +12.
  // Sectors 1 to 40 end at sector 41, short of the file's 64, so a copy sized by the table can be
  // told from one of the whole file.
  B[446 + 4] = 6;
  B[446 + 8] = 1;
  B[446 + 12] = 40;
  B[510] = 0x55;
  B[511] = static_cast<char>(0xAA);
  for (size_t i = 512; i < B.size(); ++i)
    B[i] = static_cast<char>(i % 241);
  return B;
}

// Splits at runs of blanks, so the column padding of a report leaves no empty words.
std::vector<std::string> Words(const std::string& Line) {
  std::stringstream In(Line);
  std::vector<std::string> Out;
  std::string W;
  while (In >> W)
    Out.push_back(W);
  return Out;
}

// The lines of a report whose label (before " : ") is Label, as words after it.
std::vector<std::vector<std::string>> Lines(const std::string& Report, const std::string& Label) {
  // Report order is kept, and the callers rely on it when they match line i with entry i.
  std::vector<std::vector<std::string>> Out;
  std::stringstream In(Report);
  std::string Line;
  while (std::getline(In, Line)) {
    // Only the first " : " divides the line, so a value may contain another. Labels are padded to
    // a common width, and the blanks left over are trimmed below so that the whole label can be
    // compared.
    const auto Colon = Line.find(" : ");
    if (Colon == std::string::npos) continue;
    std::string Name = Line.substr(0, Colon);
    while (!Name.empty() && Name.back() == ' ')
      Name.pop_back();
    if (Name == Label) Out.push_back(Words(Line.substr(Colon + 3)));
  }
  return Out;
}

// Each test gets a fresh fixture: SetUp writes the boot files into a folder of its own, Make has
// xorriso build an image from them, and Report asks xorriso what it sees in that image. The
// strings keep the boot files' bytes in memory for comparison with the copies extracted later.
class XorrisoImages : public testing::Test {
 protected:
  void SetUp() override {
    Xorriso = FindTool("xorriso");
    Isoinfo = FindTool("isoinfo");
    // Skipping here returns from SetUp, and GoogleTest then does not run the test's body, so the
    // tests may take both tools for granted.
    if (Xorriso.empty() || Isoinfo.empty()) GTEST_SKIP() << "xorriso and isoinfo are needed";
    fs::create_directories(Dir.File("src/boot"));
    // Twice the 2048 bytes that the first test asks to have loaded, so the length of the copy
    // shows whether the entry's sector count was obeyed.
    Bios = std::string(4096, '\0');
    for (size_t i = 0; i < Bios.size(); ++i)
      Bios[i] = static_cast<char>(i * 7);
    // Deliberately no multiple of 512: a load size of 12 sectors is 6144 bytes and reaches 144
    // bytes past the end of this file.
    Other = std::string(6000, 'o');
    Efi = FatImage();
    // 2880 sectors of 512 bytes, a 1.44 MB floppy. The size matters, since mkisofs emulation picks
    // the floppy type from it.
    Floppy = std::string(1474560, 'f');
    HardDisk = HardDiskImage();
    WriteBytes(Dir.File("src/boot/bios.img"), Bios);
    WriteBytes(Dir.File("src/boot/other.img"), Other);
    WriteBytes(Dir.File("src/boot/efi.img"), Efi);
    WriteBytes(Dir.File("src/boot/floppy.img"), Floppy);
    WriteBytes(Dir.File("src/boot/hd.img"), HardDisk);
    WriteBytes(Dir.File("src/readme.txt"), "hello\n");
  }

  // The image is written beside src, not inside it, so an image made earlier in the same test is
  // not packed into the next. A failed run is recorded with EXPECT, because ASSERT cannot be used
  // in a function that returns a value; the test then carries on with the path.
  std::string Make(const std::string& Name, std::vector<std::string> Options) {
    const auto Image = Dir.File(Name);
    std::vector<std::string> Args = {"-as", "mkisofs", "-o", Image, "-J", "-R"};
    Args.insert(Args.end(), Options.begin(), Options.end());
    Args.push_back(Dir.File("src"));
    const auto Run = isotest::RunProgram(Xorriso, Dir.Path(), "", Args);
    EXPECT_EQ(Run.ExitCode, 0) << Run.Stderr;
    return Image;
  }

  // What is the report command, such as "-report_el_torito"; "plain" asks for the form with "label
  // : values" lines that Lines takes apart.
  std::string Report(const std::string& Image, const std::string& What) {
    const auto Run = isotest::RunProgram(Xorriso, Dir.Path(), "", {"-indev", Image, What, "plain"});
    EXPECT_EQ(Run.ExitCode, 0) << Run.Stderr;
    return Run.Stdout;
  }

  isotest::TempDir Dir;
  std::string Xorriso, Isoinfo;
  std::string Bios, Other, Efi, Floppy, HardDisk;
};

// There is no default case, so compilers that warn about unhandled enumerators point here when one
// is added. The "?" at the end serves values outside the enumeration.
std::string XorrisoEmulation(TEmulation E) {
  switch (E) {
    case TEmulation::None:
      return "none";
    case TEmulation::Floppy12:
      return "fd1.2";
    case TEmulation::Floppy144:
      return "fd1.4";
    case TEmulation::Floppy288:
      return "fd2.8";
    case TEmulation::HardDisk:
      return "hd";
  }
  return "?";
}

std::string XorrisoPlatform(uint8_t P) {
  return P == kPlatformX86       ? "BIOS"
         : P == kPlatformEfi     ? "UEFI"
         : P == kPlatformPowerPc ? "PPC"
         : P == kPlatformMac     ? "Mac"
                                 : "?";
}

// Every entry against xorriso's line for it: platform, bootable,
// emulation, load segment, system type, load size and block.
void ExpectCatalogAsXorriso(const std::string& Image, const std::string& XorrisoReport) {
  // The ASSERTs below leave only this helper, not the test that called it, so the caller's later
  // checks still run.
  auto Volume = isotest::PlainVolume::OfFile(Image);
  isotest::CollectProblems Problems;
  const auto Set = ReadDescriptorSet(*Volume, Problems);
  // Must hold before the catalog's block number is dereferenced below.
  ASSERT_TRUE(Set.BootCatalog);
  const auto CatalogLine = Lines(XorrisoReport, "El Torito catalog");
  ASSERT_EQ(CatalogLine.size(), 1u) << XorrisoReport;
  EXPECT_EQ(std::to_string(*Set.BootCatalog), CatalogLine[0].at(0));
  const auto Catalog = ReadBootCatalog(*Volume, *Set.BootCatalog, Problems);
  EXPECT_TRUE(Catalog.ChecksumOk && Catalog.KeyOk);
  const auto Images = Lines(XorrisoReport, "El Torito boot img");
  // Stops here on a mismatch, since the loop indexes both lists with the same i.
  ASSERT_EQ(Catalog.Entries.size(), Images.size()) << XorrisoReport;
  for (size_t i = 0; i < Images.size(); ++i) {
    const auto& E = Catalog.Entries[i];
    const auto& W = Images[i];
    // W[0] is the image's number and is not compared. For the first entry of the test with several
    // sections, W[1] is "BIOS", W[3] is "none" and W[6] is "4", its load size in 512-byte sectors.
    ASSERT_EQ(W.size(), 8u);
    char Segment[8];
    char System[8];
    // Zero-padded to the width xorriso prints, since the comparison is of text: a segment of 0x7c0
    // has to read "0x07c0".
    std::snprintf(Segment, sizeof Segment, "0x%04x", E.LoadSegment);
    std::snprintf(System, sizeof System, "0x%02x", E.SystemType);
    EXPECT_EQ(W[1], XorrisoPlatform(E.Platform)) << i;
    EXPECT_EQ(W[2], E.Bootable() ? "y" : "n") << i;
    EXPECT_EQ(W[3], XorrisoEmulation(E.Emulation())) << i;
    EXPECT_EQ(W[4], Segment) << i;
    EXPECT_EQ(W[5], System) << i;
    EXPECT_EQ(W[6], std::to_string(E.SectorCount)) << i;
    EXPECT_EQ(W[7], std::to_string(E.LoadRba)) << i;
    // LoadRba counts blocks of 2048 bytes. It is widened before the multiplication, because from
    // block 2097152 on the offset no longer fits in 32 bits.
    EXPECT_EQ(E.FileOffset, int64_t{E.LoadRba} * 2048) << i;
  }
  for (const auto& Hd : Lines(XorrisoReport, "El Torito hdsiz/512")) {
    // xorriso numbers images from 1 and the entries start at 0, so image 2 is Entries[1]. A number
    // out of range throws and fails the test.
    const auto& E = Catalog.Entries.at(std::stoul(Hd.at(0)) - 1);
    EXPECT_EQ(BootImageSpan(*Volume, E, Problems).Bytes, std::stoull(Hd.at(1)) * 512);
  }
  // The message is evaluated only when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(Problems.All.empty()) << Problems.All.front().Code;
}

// Each -eltorito-alt-boot ends one boot entry's options and starts the next, which gives three
// entries: BIOS, EFI, BIOS.
TEST_F(XorrisoImages, NoEmulationAndEfiEntriesInSeveralSections) {
  const auto Image =
      Make("eltorito.iso",
           {"-b", "boot/bios.img", "-no-emul-boot", "-boot-load-size", "4", "-eltorito-alt-boot",
            "-e", "boot/efi.img", "-no-emul-boot", "-eltorito-alt-boot", "-b", "boot/other.img",
            "-no-emul-boot", "-boot-load-size", "12"});
  ExpectCatalogAsXorriso(Image, Report(Image, "-report_el_torito"));

  // The copies: as many bytes as each entry loads, the EFI one as its FAT
  // boot sector says.
  auto Volume = isotest::PlainVolume::OfFile(Image);
  isotest::CollectProblems Problems;
  const auto Out = Dir.File("out");
  const auto Done = ExtractBootImages(*Volume, Out, Problems);
  ASSERT_EQ(Done.size(), 3u);
  // 4 sectors of 512 bytes are 2048, the first half of the 4096-byte file.
  EXPECT_EQ(ReadAll(Out + "/" + Done[0].Name), Bios.substr(0, 2048));
  EXPECT_EQ(ReadAll(Out + "/" + Done[1].Name), Efi);
  EXPECT_EQ(Done[1].Name, "boot-1-efi-none.img");
  // 12 sectors are 6144 bytes. The file has 6000, and the last 144 come from the zero padding of
  // its third 2048-byte block.
  EXPECT_EQ(ReadAll(Out + "/" + Done[2].Name), Other + std::string(6144 - Other.size(), '\0'));

  // The program's report as JSON, read back by Python's parser, and the
  // copies it makes into a folder of its own.
  const auto Python = FindTool("python3");
  // Without Python the test ends as passed, with the checks above already made; only the JSON part
  // is left out.
  if (Python.empty()) return;
  const auto Info = RunInfo(Image, true, Dir.File("again"), {});
  EXPECT_EQ(Info.BootImagesSkipped, 0u);
  WriteBytes(Dir.File("info.json"), Info.Output);
  // The script prints one line: the number of entries, their platform names, whether each copy was
  // written, the number of problems and the volume id. Output that is not valid JSON, or lacks one
  // of these keys, makes Python exit with an error.
  const auto Parsed = isotest::RunProgram(
      Python, Dir.Path(), "",
      {"-c",
       "import json,sys; r=json.load(open(sys.argv[1])); c=r['boot_catalog'];"
       "print(len(c['entries']), [e['platform_name'] for e in c['entries']],"
       " [e['written'] for e in r['extracted_boot_images']], len(r['problems']),"
       " r['volume_descriptors'][0]['volume_id'])",
       Dir.File("info.json")});
  EXPECT_EQ(Parsed.ExitCode, 0) << Parsed.Stderr;
  // Make passes no -V here, so ISOIMAGE is the volume id that xorriso fills in by itself.
  EXPECT_EQ(Parsed.Stdout, "3 ['x86', 'efi', 'x86'] [True, True, True] 0 ISOIMAGE\n");
  EXPECT_EQ(ReadAll(Dir.File("again/boot-1-efi-none.img")), Efi);
}

TEST_F(XorrisoImages, EfiEntryOfOneSectorIsCopiedAsItsFatSays) {
  const auto Image =
      Make("efi1.iso", {"-e", "boot/efi.img", "-no-emul-boot", "-boot-load-size", "1"});
  // This local hides the fixture's member of the same name: below it, Xorriso is the report text
  // and not the path of the program. Make and Report still use the member.
  const auto Xorriso = Report(Image, "-report_el_torito");
  ExpectCatalogAsXorriso(Image, Xorriso);
  auto Volume = isotest::PlainVolume::OfFile(Image);
  isotest::CollectProblems Problems;
  const auto Done = ExtractBootImages(*Volume, Dir.File("efi1"), Problems);
  ASSERT_EQ(Done.size(), 1u);
  // The catalog's one sector would give 512 bytes; the FAT boot sector gives 128 * 512 = 65536,
  // which is what the copy must hold.
  EXPECT_EQ(ReadAll(Dir.File("efi1/") + Done[0].Name), Efi.substr(0, 128 * 512));
}

TEST_F(XorrisoImages, FloppyAndHardDiskEmulation) {
  // Without -no-emul-boot the first file is taken as a floppy, and -hard-disk-boot applies to the
  // second entry alone.
  const auto Image = Make("emul.iso", {"-b", "boot/floppy.img", "-eltorito-alt-boot", "-b",
                                       "boot/hd.img", "-hard-disk-boot"});
  ExpectCatalogAsXorriso(Image, Report(Image, "-report_el_torito"));
  auto Volume = isotest::PlainVolume::OfFile(Image);
  isotest::CollectProblems Problems;
  const auto Done = ExtractBootImages(*Volume, Dir.File("emul"), Problems);
  ASSERT_EQ(Done.size(), 2u);
  EXPECT_EQ(ReadAll(Dir.File("emul/") + Done[0].Name), Floppy);
  // The partition starts at sector 1 and has 40 sectors, so the copy runs to the end of sector 40:
  // 41 * 512 = 20992 of the file's 32768 bytes.
  EXPECT_EQ(ReadAll(Dir.File("emul/") + Done[1].Name), HardDisk.substr(0, 41 * 512));
}

// Descriptor fields against isoinfo -d.
TEST_F(XorrisoImages, DescriptorsAsIsoinfo) {
  // The identifiers all differ, so two fields read from each other's place would not compare
  // equal.
  const auto Image =
      Make("ids.iso", {"-V", "MY VOLUME", "-publisher", "Someone", "-A", "An App", "-volset",
                       "The Set", "-sysid", "SYSX", "-b", "boot/bios.img", "-no-emul-boot"});
  const auto Run = isotest::RunProgram(Isoinfo, Dir.Path(), "", {"-d", "-i", Image});
  ASSERT_EQ(Run.ExitCode, 0);
  // isoinfo's "label: value" lines by label, split at the first ": ". Looking up a label it did
  // not print gives an empty string.
  std::map<std::string, std::string> Said;
  std::stringstream In(Run.Stdout);
  std::string Line;
  while (std::getline(In, Line)) {
    const auto Colon = Line.find(": ");
    if (Colon != std::string::npos) Said[Line.substr(0, Colon)] = Line.substr(Colon + 2);
  }
  auto Volume = isotest::PlainVolume::OfFile(Image);
  isotest::CollectProblems Problems;
  const auto Set = ReadDescriptorSet(*Volume, Problems);
  const auto& Primary = Set.Descriptors.at(0).Fields;
  // std::get throws if the field holds another type, so these two helpers also check that
  // identifiers are kept as text and sizes as uint64_t.
  auto Text = [&](std::string_view Name) {
    return std::get<std::string>(Primary.Find(Name)->Value);
  };
  auto Number = [&](std::string_view Name) {
    return std::to_string(std::get<uint64_t>(Primary.Find(Name)->Value));
  };
  EXPECT_EQ(Text("system_id"), Said["System id"]);
  EXPECT_EQ(Text("volume_id"), Said["Volume id"]);
  EXPECT_EQ(Text("volume_set_id"), Said["Volume set id"]);
  EXPECT_EQ(Text("publisher_id"), Said["Publisher id"]);
  EXPECT_EQ(Text("data_preparer_id"), Said["Data preparer id"]);
  EXPECT_EQ(Text("application_id"), Said["Application id"]);
  EXPECT_EQ(Number("volume_set_size"), Said["Volume set size is"]);
  EXPECT_EQ(Number("logical_block_size"), Said["Logical block size is"]);
  EXPECT_EQ(Number("volume_space_size"), Said["Volume size is"]);
  // isoinfo gives this, and the Joliet level below, within a sentence and not as a label and
  // value, so the whole output is searched.
  EXPECT_NE(Run.Stdout.find("boot catalog is in sector " + std::to_string(*Set.BootCatalog)),
            std::string::npos);
  const auto Joliet = std::find_if(Set.Descriptors.begin(), Set.Descriptors.end(),
                                   [](const auto& D) { return D.JolietLevel != 0; });
  // Make always passes -J, so a Joliet descriptor has to be there; the check also guards the
  // dereference below.
  ASSERT_NE(Joliet, Set.Descriptors.end());
  EXPECT_NE(
      Run.Stdout.find("Joliet with UCS level " + std::to_string(Joliet->JolietLevel) + " found"),
      std::string::npos)
      << Run.Stdout;
}

// MBR and GPT entries against -report_system_area.
void ExpectSystemAreaAsXorriso(const std::string& Image, const std::string& Xorriso) {
  // What must be present is decided by xorriso's report: a table it lists must be found here, and
  // one it does not list must be absent. The same helper therefore serves images with and without
  // partition tables.
  auto Volume = isotest::PlainVolume::OfFile(Image);
  isotest::CollectProblems Problems;
  const auto Area = ReadSystemArea(*Volume, Problems);
  EXPECT_TRUE(Problems.All.empty()) << Problems.All.front().Code;

  const auto Mbr = Lines(Xorriso, "MBR partition");
  ASSERT_EQ(Area.Mbr.has_value(), !Mbr.empty()) << Xorriso;
  if (Area.Mbr) {
    ASSERT_EQ(Area.Mbr->Entries.size(), Mbr.size()) << Xorriso;
    for (size_t i = 0; i < Mbr.size(); ++i) {
      const auto& E = Area.Mbr->Entries[i];
      char Status[8];
      char Type[8];
      std::snprintf(Status, sizeof Status, "0x%02x", E.Status);
      std::snprintf(Type, sizeof Type, "0x%02x", E.Type);
      // The entry's own Index is compared, not the loop's i, since used slots need not start at
      // the first. Index counts from 0 and xorriso from 1, so its partition 2 is Index 1.
      EXPECT_EQ(Mbr[i].at(0), std::to_string(E.Index + 1));
      EXPECT_EQ(Mbr[i].at(1), Status);
      EXPECT_EQ(Mbr[i].at(2), Type);
      EXPECT_EQ(Mbr[i].at(3), std::to_string(E.FirstLba));
      EXPECT_EQ(Mbr[i].at(4), std::to_string(E.Sectors));
    }
  }

  const auto Types = Lines(Xorriso, "GPT type GUID");
  const auto Ranges = Lines(Xorriso, "GPT start and size");
  const auto Names = Lines(Xorriso, "GPT partname local");
  if (Types.empty()) {
    EXPECT_TRUE(Area.Gpts.empty());
  } else {
    ASSERT_EQ(Area.Gpts.size(), 1u);
    const auto& G = Area.Gpts[0];
    EXPECT_TRUE(G.HeaderCrcOk);
    EXPECT_TRUE(G.EntriesCrcOk);
    const auto Disk = Lines(Xorriso, "GPT disk GUID");
    EXPECT_EQ(HexBytes(G.DiskGuid), Disk.at(0).at(0));
    ASSERT_EQ(G.Entries.size(), Types.size());
    for (size_t i = 0; i < Types.size(); ++i) {
      const auto& E = G.Entries[i];
      EXPECT_EQ(Types[i].at(0), std::to_string(E.Index + 1));
      EXPECT_EQ(Types[i].at(1), HexBytes(E.Type));
      EXPECT_EQ(Ranges[i].at(1), std::to_string(E.FirstLba));
      // LastLba is inclusive, hence the + 1: sectors 64 to 191 are 128 sectors.
      EXPECT_EQ(Ranges[i].at(2), std::to_string(E.LastLba - E.FirstLba + 1));
      // Lines splits values at blanks, so this suits partition names of a single word; the APM
      // names and types below are compared the same way.
      EXPECT_EQ(Names[i].at(1), E.Name);
    }
  }

  const auto ApmNames = Lines(Xorriso, "APM partition name");
  const auto ApmTypes = Lines(Xorriso, "APM partition type");
  const auto ApmRanges = Lines(Xorriso, "APM start and size");
  if (ApmNames.empty()) {
    EXPECT_FALSE(Area.Apm);
  } else {
    ASSERT_TRUE(Area.Apm);
    EXPECT_EQ(std::to_string(Area.Apm->BlockBytes), Lines(Xorriso, "APM block size").at(0).at(0));
    // xorriso leaves out the map's own entry.
    std::vector<TApmEntry> Listed;
    // The map's own entry is dropped before the counts are compared, or the two lists would differ
    // in length and be out of step.
    for (const auto& E : Area.Apm->Entries)
      if (E.Type != "Apple_partition_map") Listed.push_back(E);
    ASSERT_EQ(Listed.size(), ApmNames.size());
    for (size_t i = 0; i < Listed.size(); ++i) {
      EXPECT_EQ(ApmNames[i].at(1), Listed[i].Name);
      EXPECT_EQ(ApmTypes[i].at(1), Listed[i].Type);
      // Start and size are in the map's own blocks, whose size was compared above, so no
      // conversion is needed.
      EXPECT_EQ(ApmRanges[i].at(1), std::to_string(Listed[i].StartBlock));
      EXPECT_EQ(ApmRanges[i].at(2), std::to_string(Listed[i].Blocks));
    }
  }
}

TEST_F(XorrisoImages, AppendedPartitionAsGpt) {
  // The EFI file goes into the image twice: as a boot file within the tree, and as a partition
  // appended behind it that the GPT describes.
  const auto Image = Make("gpt.iso", {"-e", "boot/efi.img", "-no-emul-boot", "-append_partition",
                                      "2", "0xef", Dir.File("src/boot/efi.img"),
                                      "-appended_part_as_gpt", "-partition_offset", "16"});
  const auto Xorriso = Report(Image, "-report_system_area");
  ExpectSystemAreaAsXorriso(Image, Xorriso);
  auto Volume = isotest::PlainVolume::OfFile(Image);
  isotest::CollectProblems Problems;
  const auto Area = ReadSystemArea(*Volume, Problems);
  ASSERT_EQ(Area.Gpts.size(), 1u);
  // A GPT comes with a protective MBR, whose entry keeps tools that know only the MBR from taking
  // the disk as empty.
  EXPECT_TRUE(Area.Mbr && Area.Mbr->Protective);
  const auto Part = std::find_if(Area.Gpts[0].Entries.begin(), Area.Gpts[0].Entries.end(),
                                 [](const auto& E) { return GptTypeName(E.Type) == "efi_system"; });
  ASSERT_NE(Part, Area.Gpts[0].Entries.end());
  // GPT addresses count 512-byte sectors, not the 2048-byte blocks of the file system. The bytes
  // found there prove that the entry points at the appended file.
  EXPECT_EQ(ReadAll(Image).substr(Part->FirstLba * 512, Efi.size()), Efi);
}

TEST_F(XorrisoImages, AppendedPartitionInTheMbr) {
  // The same appended file without -appended_part_as_gpt, so that the partition is recorded in an
  // MBR entry with the given type, 0x0c.
  const auto Image = Make("mbr.iso", {"-append_partition", "2", "0x0c",
                                      Dir.File("src/boot/efi.img"), "-partition_offset", "16"});
  ExpectSystemAreaAsXorriso(Image, Report(Image, "-report_system_area"));
}

TEST_F(XorrisoImages, AppleMapAtBothBlockSizes) {
  // Size is a std::string and not a const char*, so that "apm" + Size joins text. It also gives
  // each pass an image file of its own.
  for (const std::string Size : {"2048", "512"}) {
    const auto Image = Make("apm" + Size + ".iso", {"-hfsplus", "-apm-block-size", Size});
    const auto Xorriso = Report(Image, "-report_system_area");
    ExpectSystemAreaAsXorriso(Image, Xorriso);
  }
}

// Nothing in the system area of a plain image.
TEST_F(XorrisoImages, PlainImageHasNoTables) {
  const auto Image = Make("plain.iso", {});
  ExpectSystemAreaAsXorriso(Image, Report(Image, "-report_system_area"));
  auto Volume = isotest::PlainVolume::OfFile(Image);
  isotest::CollectProblems Problems;
  // With neither -b nor -e there is no boot entry, so the descriptors must not lead to a catalog.
  EXPECT_FALSE(ReadDescriptorSet(*Volume, Problems).BootCatalog);
}

}  // namespace
