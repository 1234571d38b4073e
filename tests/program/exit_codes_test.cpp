// What a user sees of damaged or odd images: each problem on standard error
// with its place, and an exit code that says whether the output is whole.
// Warnings leave 0; an error met while producing the output makes it 3; a
// run that cannot go on is 1 and writes nothing.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/IsoBuilder.h"
#include "support/RunProgram.h"

namespace {

namespace fs = std::filesystem;
using isotest::Bytes;
using isotest::TempDir;

// Binary mode keeps Windows from turning each 0x0A byte of the image into two bytes.
void Save(const std::string& Path, const Bytes& Data) {
  std::ofstream(Path, std::ios::binary)
      .write(reinterpret_cast<const char*>(Data.data()), static_cast<std::streamsize>(Data.size()));
}

// Other helpers lean on this layout: the 9000 bytes of A.TXT fill five 2048-byte sectors, which
// XaBin counts on, and D1 and D2 give Repointed two sibling folders to confuse.
isotest::BuiltImage TwoFolders() {
  isotest::ImageRecipe R;
  R.root = {isotest::Node::file("A.TXT;1", 9000),
            isotest::Node::dir("D1", {isotest::Node::file("B.TXT;1", 3000)}),
            isotest::Node::dir("D2", {isotest::Node::file("C.TXT;1", 3000)})};
  return isotest::buildImage(R);
}

// The primary record of Path made to point at the extent of the folder
// Target.
Bytes Repointed(const std::string& Path, const std::string& Target) {
  const isotest::BuiltImage Image = TwoFolders();
  Bytes Out = Image.bytes;
  const size_t At = Image.recordOffset(Path);
  const uint32_t Lba = Image.directory(Target).primary.lba;
  // The sector number is stored twice, low byte first at offsets 2 to 5 and high byte first at 6
  // to 9. For sector 0x1234 this puts 0x34 at offsets 2 and 9 and 0x12 at 3 and 8. The length
  // field from offset 10 on keeps its old value.
  for (int i = 0; i < 4; ++i) {
    Out[At + 2 + static_cast<size_t>(i)] = static_cast<uint8_t>(Lba >> (8 * i));
    Out[At + 9 - static_cast<size_t>(i)] = static_cast<uint8_t>(Lba >> (8 * i));
  }
  return Out;
}

uint32_t Crc32(const Bytes& Data) {
  uint32_t Crc = 0xFFFFFFFF;
  for (uint8_t B : Data) {
    Crc ^= B;
    // The inner subtraction makes a mask: all ones when the low bit is set, otherwise 0, so the
    // polynomial is applied only for a set bit. This is the checksum gzip uses, lowest bit first.
    for (int i = 0; i < 8; ++i)
      Crc = (Crc >> 1) ^ (0xEDB88320u & (0u - (Crc & 1)));
  }
  return ~Crc;
}

// One gzip member of stored deflate blocks with the CRC given, cut to Keep
// bytes when Keep is not 0.
Bytes StoredGzip(const Bytes& Plain, uint32_t Crc, size_t Keep = 0) {
  Bytes Out = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 0xFF};
  // A stored block gives its length in 16 bits, so 65535 bytes is the most one can hold.
  for (size_t At = 0; At < Plain.size(); At += 65535) {
    const size_t Count = std::min<size_t>(65535, Plain.size() - At);
    // The lowest bit marks the last block and the two above it, both 0, mean stored. The rest of
    // the byte is padding, as the length must start on a byte boundary.
    Out.push_back(At + Count >= Plain.size() ? 1 : 0);
    // The length is followed by its complement, each low byte first: a full block writes FF FF 00
    // 00.
    for (size_t V : {Count, ~Count}) {
      Out.push_back(static_cast<uint8_t>(V));
      Out.push_back(static_cast<uint8_t>(V >> 8));
    }
    Out.insert(Out.end(), Plain.begin() + static_cast<ptrdiff_t>(At),
               Plain.begin() + static_cast<ptrdiff_t>(At + Count));
  }
  // The trailer is the CRC, then the unpacked size, both low byte first.
  for (uint32_t V : {Crc, static_cast<uint32_t>(Plain.size())})
    for (int i = 0; i < 4; ++i)
      Out.push_back(static_cast<uint8_t>(V >> (8 * i)));
  if (Keep != 0) Out.resize(Keep);
  return Out;
}

// Mode 2 sectors of 2352 bytes; the sectors of /A.TXT in form 2.
Bytes XaBin() {
  const isotest::BuiltImage Image = TwoFolders();
  const Bytes& Iso = Image.bytes;
  const size_t Record = Image.recordOffset("/A.TXT;1");
  // Reads the low-byte-first copy of the file's first sector number.
  const uint32_t First = static_cast<uint32_t>(Iso[Record + 2] | Iso[Record + 3] << 8 |
                                               Iso[Record + 4] << 16 | Iso[Record + 5] << 24);
  Bytes Bin;
  for (uint32_t i = 0; i * 2048 < Iso.size(); ++i) {
    const size_t Base = Bin.size();
    // Zero filling also supplies the first and last sync bytes, and leaves everything after the
    // copied 2048 bytes zero.
    Bin.resize(Base + 2352, 0);
    for (int k = 1; k < 11; ++k)
      Bin[Base + static_cast<size_t>(k)] = 0xFF;
    // Sector addresses count from two seconds before the data, at 75 sectors a second, so sector 0
    // is stamped 00:02:00.
    const uint32_t A = i + 150;
    // Two decimal digits, one per half byte: 59 becomes 0x59.
    auto Bcd = [](uint32_t V) { return static_cast<uint8_t>((V / 10) * 16 + V % 10); };
    Bin[Base + 12] = Bcd(A / 4500);
    Bin[Base + 13] = Bcd(A / 75 % 60);
    Bin[Base + 14] = Bcd(A % 75);
    Bin[Base + 15] = 2;
    // 0x20 marks form 2 and 0x08 plain data. Five sectors are marked because 9000 bytes need that
    // many; a new size for A.TXT in TwoFolders means changing this count.
    const uint8_t Submode = i >= First && i < First + 5 ? 0x20 : 0x08;
    // The four-byte subheader at offset 16 is repeated at 20, and the submode is the third byte of
    // each copy.
    Bin[Base + 18] = Bin[Base + 22] = Submode;
    std::copy_n(Iso.begin() + static_cast<ptrdiff_t>(i) * 2048, 2048,
                Bin.begin() + static_cast<ptrdiff_t>(Base + 24));
  }
  return Bin;
}

struct TExitCase {
  const char* Name;
  // Writes the image into the folder; the name to give the program.
  std::function<std::string(const TempDir&)> Write;
  std::vector<std::string> Args;  // IMAGE stands for the name written
  int ExitCode;
  // Matched as a substring; the cases stop before the byte or sector number, so a changed image
  // layout does not break them.
  const char* Says;  // on standard error
  // False leaves standard output unchecked rather than requiring some.
  bool NoOutput;     // nothing on standard output
};
// GoogleTest finds this by argument type and shows the case name in failures instead of raw bytes.
void PrintTo(const TExitCase& C, std::ostream* Out) {
  *Out << C.Name;
}

// An undamaged image, for cases where only the arguments are at fault.
std::string Plain(const TempDir& D) {
  Save(D.File("disc.iso"), TwoFolders().bytes);
  return "disc.iso";
}

const TExitCase kExitCases[] = {
    {"gzip_crc_wrong_cat",
     [](const TempDir& D) {
       // One flipped bit in the stored CRC leaves the data intact, so only the check at the end
       // can fail.
       const Bytes Iso = TwoFolders().bytes;
       Save(D.File("disc.iso.gz"), StoredGzip(Iso, Crc32(Iso) ^ 1));
       return std::string("disc.iso.gz");
     },
     {"--cat", "IMAGE", "/A.TXT"},
     3,
     "isotree: error: gzip.corrupt at byte ",
     false},
    {"gzip_cut_short_long",
     [](const TempDir& D) {
       // Nine tenths of the plain size ends inside the stored data, so the trailer is lost as
       // well.
       const Bytes Iso = TwoFolders().bytes;
       Save(D.File("disc.iso.gz"), StoredGzip(Iso, Crc32(Iso), Iso.size() * 9 / 10));
       return std::string("disc.iso.gz");
     },
     {"--long", "IMAGE"},
     3,
     "isotree: error: gzip.truncated at byte ",
     false},
    {"track_5_of_one_long", Plain, {"--long", "--track", "5", "IMAGE"}, 1, "no track 5", true},
    {"track_5_of_one_cat",
     Plain,
     {"--cat", "--track", "5", "IMAGE", "/A.TXT"},
     1,
     "no track 5",
     true},
    {"folder_at_another_folders_extent_extract",
     [](const TempDir& D) {
       // D1 and D2 are siblings here, so the same folder is met twice without being its own
       // ancestor.
       Save(D.File("disc.iso"), Repointed("/D2", "/D1"));
       return std::string("disc.iso");
     },
     {"--extract", "out", "--names", "iso", "IMAGE"},
     3,
     "isotree: error: iso.dir.again at sector ",
     false},
    {"folder_loop_extract",
     [](const TempDir& D) {
       // D2 now leads back to the root that contains it, so following it would never end.
       Save(D.File("disc.iso"), Repointed("/D2", "/"));
       return std::string("disc.iso");
     },
     {"--extract", "out", "--names", "iso", "IMAGE"},
     3,
     "isotree: error: iso.dir.loop at sector ",
     false},
    {"xa_form2_cat",
     [](const TempDir& D) {
       Save(D.File("xa.bin"), XaBin());
       std::ofstream(D.File("xa.cue"))
           << "FILE xa.bin BINARY\nTRACK 01 MODE2/2352\nINDEX 01 00:00:00\n";
       return std::string("xa.cue");
     },
     {"--cat", "IMAGE", "/A.TXT"},
     3,
     "isotree: error: xa.form2 at byte ",
     false},
    {"cue_warning_keeps_0",
     [](const TempDir& D) {
       // INDEX 03 at frame 5 lies before INDEX 02 at frame 10, and it stands on the fifth line of
       // the sheet, the line the expected warning names.
       Save(D.File("d.bin"), TwoFolders().bytes);
       std::ofstream(D.File("disc.cue"))
           << "FILE d.bin BINARY\n  TRACK 01 MODE1/2048\n"
              "    INDEX 01 00:00:00\n    INDEX 02 00:00:10\n    INDEX 03 00:00:05\n";
       return std::string("disc.cue");
     },
     {"--long", "IMAGE"},
     0,
     "isotree: warning: cue.index.backwards at line 5: ",
     false},
};

class ExitCodes : public testing::TestWithParam<TExitCase> {};

TEST_P(ExitCodes, TellWhetherTheOutputIsWhole) {
  const TExitCase& C = GetParam();
  TempDir Dir;
  const std::string Image = C.Write(Dir);
  std::vector<std::string> Args = C.Args;
  // Only an argument that is exactly IMAGE is replaced, which is why the cases pass it as a
  // separate argument.
  std::replace(Args.begin(), Args.end(), std::string("IMAGE"), Image);
  const auto R = isotest::RunProgram(ISOTREE_EXE, Dir.Path(), "", Args);
  EXPECT_EQ(R.ExitCode, C.ExitCode) << R.Stderr;
  EXPECT_NE(R.Stderr.find(C.Says), std::string::npos) << R.Stderr;
  if (C.NoOutput) {
    EXPECT_EQ(R.Stdout, "");
  }
}

// The names become part of the test names, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Images, ExitCodes, testing::ValuesIn(kExitCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

}  // namespace
