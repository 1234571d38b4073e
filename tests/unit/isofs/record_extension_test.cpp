// The seam for system-use extensions (Rock Ridge and the like): an extension
// sees every record's system-use bytes and the root's own "." record, and
// what it changes is what the walk hands out.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "containers/RawLayout.h"
#include "isofs/IsoFileSystem.h"
#include "stream/ByteSource.h"
#include "support/EntryCollector.h"
#include "support/IsoBuilder.h"

namespace {

using isotest::Bytes;
using isotest::EntryCollector;
using isotest::Node;

// Acts on names alone, since the builder writes no system-use bytes:
// renames one file, turns one into a link, leaves one out, and makes the
// file MOVED a directory whose records are those of /REAL.
class Extension final : public isotree::TRecordExtension {
 public:
  explicit Extension(uint32_t RealBlock) : Real(RealBlock) {}
  bool Begin(isotree::TVolumeBytes&, const isotree::TIsoRecord& RootSelf,
             isotree::TIsoEntryFields& Root, isotree::TEntrySink&) override {
    RootSeen = RootSelf.Identifier.size() == 1 && RootSelf.Identifier[0] == 0;
    Root.Posix = isotree::TPosix{040755, 0, 0, 2, {}, {}};
    return true;
  }
  void Apply(isotree::TVolumeBytes&, const isotree::TIsoRecord& Record,
             isotree::TIsoEntryFields& Fields, isotree::TEntrySink&) override {
    ++Records;
    const std::string Name(Record.Identifier.begin(), Record.Identifier.end());
    if (Name == "SHORT.TXT;1") Fields.Name = "a much longer name.txt";
    if (Name == "LINK;1") {
      Fields.Kind = isotree::TKind::Symlink;
      Fields.LinkTarget = "SHORT.TXT";
    }
    if (Name == "REAL") {
      Fields.Skip = true;
      Fields.Flags |= isotree::efHidden;
    }
    if (Name == "MOVED;1") {
      Fields.DirectoryAt = Real;
      Fields.Flags |= isotree::efRelocated;
    }
  }
  std::unique_ptr<isotree::TByteSource> OpenData(const isotree::TEntry&,
                                                 std::unique_ptr<isotree::TByteSource> Stored,
                                                 isotree::TEntrySink&) override {
    ++Opened;
    return Stored;
  }
  uint32_t Real;
  bool RootSeen = false;
  int Records = 0;
  int Opened = 0;
};

TEST(RecordExtension, ChangesWhatTheWalkHandsOut) {
  isotest::ImageRecipe R;
  R.root = {Node::file("SHORT.TXT;1", 5), Node::file("LINK;1", 0), Node::file("MOVED;1", 0),
            Node::dir("REAL", {Node::file("INSIDE.TXT;1", 3)})};
  R.descriptors = {isotest::Descriptor::primary()};
  const auto Built = isotest::buildImage(R);
  auto Volume = isotree::TRawVolume::Open(std::make_unique<isotree::TMemorySource>(Built.bytes));
  EntryCollector Walked;
  const auto Set = isotree::ScanIsoDescriptors(*Volume, Walked);
  auto Owned = std::make_unique<Extension>(Built.directory("/REAL").primary.lba);
  Extension& Ext = *Owned;
  isotree::TIsoFileSystem Fs(*Volume, *Set.Primary, isotree::TNamespace::RockRidge,
                             std::move(Owned));
  Fs.Walk(Walked);
  EXPECT_TRUE(Ext.RootSeen);
  EXPECT_EQ(Ext.Records, 5);
  EXPECT_EQ(Walked.paths(), (std::vector<std::string>{"/", "/a much longer name.txt", "/LINK",
                                                      "/MOVED", "/MOVED/INSIDE.TXT"}))
      << Walked.problemText();
  const auto* Moved = Walked.find("/MOVED");
  EXPECT_EQ(Moved->kind, isotree::TKind::Directory);
  EXPECT_EQ(Moved->flags, isotree::efRelocated);
  EXPECT_EQ(Walked.find("/LINK")->kind, isotree::TKind::Symlink);
  const auto* Renamed = Walked.find("/a much longer name.txt");
  // The name an extension gives is the one recorded for the entry: its bytes
  // are what a report of the raw name shows.
  EXPECT_EQ(std::string(Renamed->rawName.begin(), Renamed->rawName.end()),
            "a much longer name.txt");
  EXPECT_EQ(Fs.OpenData(Renamed->view(), Walked)->Size(), 5);
  EXPECT_EQ(Ext.Opened, 1);
  EXPECT_EQ(Fs.Volume().Namespace, isotree::TNamespace::RockRidge);
}

}  // namespace
