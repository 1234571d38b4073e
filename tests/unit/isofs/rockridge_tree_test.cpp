// The Rock Ridge tree of real images from the corpus: names, links, modes
// and times as their writers recorded them, relocated directories put back,
// zisofs files decoded, and the crafted images that loop or lie ending with
// what is well-formed listed and the rest reported.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "disc/Disc.h"
#include "isofs/RockRidgeTree.h"
#include "stream/ByteSource.h"
#include "support/EntryCollector.h"

namespace {

using isotest::EntryCollector;
using isotree::TDisc;
using isotree::TNameChoice;
using isotree::TNamespace;

std::string CorpusPath(const std::string& Name) {
  const std::string Packed = std::string(ISOTREE_CORPUS_DIR) + "/" + Name;
  if (std::ifstream(Packed).good()) return Packed;
  std::string Unpacked = std::string(ISOTREE_CORPUS_UNPACKED_DIR) + "/" + Name;
  return Unpacked;
}

struct Opened {
  EntryCollector Problems;
  std::unique_ptr<TDisc> Disc;
};

std::unique_ptr<Opened> Open(const std::string& Name, TNameChoice Names = TNameChoice::Auto) {
  auto O = std::make_unique<Opened>();
  isotree::TDiscOptions Options;
  Options.Names = Names;
  O->Disc = TDisc::Open(CorpusPath(Name), Options, O->Problems);
  return O;
}

std::string Dump(const EntryCollector& C) {
  std::string Out;
  for (const auto& E : C.entries) {
    char Mode[32] = "-";
    if (E.posix)
      std::snprintf(Mode, sizeof Mode, "%06o %u %u %u", E.posix->Mode, E.posix->Uid, E.posix->Gid,
                    E.posix->Links);
    Out += E.path + " [" + Mode + "] size=" + std::to_string(E.size) +
           " flags=" + std::to_string(E.flags);
    if (!E.linkTarget.empty()) Out += " -> " + E.linkTarget;
    Out += "\n";
  }
  Out += C.problemText();
  return Out;
}

TEST(Explore, Print) {
  for (const char* Name :
       {"libarchive-test_read_format_iso_rockridge_ce.iso",
        "libarchive-test_read_format_iso_rockridge_ce_loop.iso",
        "libarchive-test_read_format_iso_rockridge_rr_moved.iso",
        "libarchive-test_read_format_iso_zisofs.iso",
        "libarchive-test_read_format_iso_zisofs_overflow.iso",
        "libarchive-test_read_format_iso_rockridge_zf_overflow.iso",
        "libarchive-test_read_format_iso_rockridge_new.iso", "libcdio-deep-directory.iso"}) {
    auto O = Open(Name, TNameChoice::RockRidge);
    ASSERT_TRUE(O->Disc->Chosen()) << Name;
    EntryCollector C;
    O->Disc->Chosen()->Walk(C);
    std::printf("=== %s\n%s%s\n", Name, Dump(C).c_str(), O->Problems.problemText().c_str());
  }
}

}  // namespace
