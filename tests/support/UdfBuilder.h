// In-memory UDF image writer for tests: a whole volume from a list of paths,
// in any revision from 1.02 to 2.60, with a plain or a metadata partition,
// short, long or extended allocation descriptors, data in the ICB or in
// extents, continuations and sparse extents. It reports where each file's
// structures landed so that a test can damage exactly one of them and seal
// the tag again.
//
// Only as trusted as its independent check: the interop tests read every
// kind of image it makes with 7-Zip too.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace isotest {

struct UdfNode {
  enum class Kind : std::uint8_t { File, Directory, Symlink };
  std::string Path;  // "/a/b"; parents are made where missing
  Kind Type = Kind::File;
  std::string Data;  // file bytes; a symlink's target ("/x/y", "../z")
  bool Hidden = false;
  // Bytes at the end of Data recorded as an unrecorded (sparse) extent.
  std::uint32_t SparseTail = 0;
};

enum class UdfAd : std::uint8_t { Short, Long, Extended };

struct UdfOptions {
  std::uint32_t BlockSize = 2048;
  std::uint16_t Revision = 0x0102;
  bool Metadata = false;  // a metadata partition with its mirror (2.50 and later)
  // A virtual partition: file entries and directories through a VAT (2.x
  // form, kept in the last block, which an unclosed disc has no anchor in).
  bool Vat = false;
  // A sparable partition whose first packet has been spared: its blocks
  // lie in a spare area after the partition, and the originals are garbage.
  bool Sparable = false;
  bool Extended = false;  // extended file entries
  UdfAd Ad = UdfAd::Short;
  bool EmbedSmall = false;                    // data that fits inside the file entry stays there
  std::uint32_t MaxExtentBytes = 0x3FFFF800;  // a file is split into extents of this size
  std::uint32_t MaxAdsInEntry = 1000;         // more go into allocation extent descriptors
  std::string Label = "UDFTEST";
  std::uint32_t Uid = 1000, Gid = 1000;
};

struct UdfImage {
  std::vector<std::uint8_t> Bytes;
  std::uint32_t BlockSize = 2048;
  std::uint32_t PartitionStart = 0;  // volume block of the physical partition's block 0
  std::uint32_t MetadataStart = 0;   // volume block of the metadata partition's block 0
  std::uint32_t MirrorStart = 0;
  std::uint32_t MetadataFileBlock = 0;  // volume block of the metadata file's entry
  std::uint32_t LvdBlock = 0;
  std::uint32_t VatBlock = 0;  // volume block of the VAT's file entry
  std::size_t VatEntries = 0;  // byte offset of the VAT's first entry
  std::uint32_t SparingTableBlock = 0;
  std::uint32_t FsdBlock = 0;
  std::map<std::string, std::uint32_t> Entry;  // path -> volume block of its file entry
  std::map<std::string, std::uint32_t> Data;   // path -> volume block of its data (or directory)
  std::map<std::string, std::uint32_t> Continuation;  // path -> its first allocation extent
};

UdfImage buildUdf(const std::vector<UdfNode>& Nodes, const UdfOptions& Options = {});

// Recomputes the tag checksum and CRC of the descriptor at byte Offset
// (its CRC length as recorded).
void sealUdfTag(std::vector<std::uint8_t>& Image, std::size_t Offset);

// The time every structure is stamped with: 2024-05-06 07:08:09.123456 at
// UTC+01:00.
inline constexpr int kUdfStampOffsetMinutes = 60;

}  // namespace isotest
