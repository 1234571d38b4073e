// Trees of different images built, walked and freed on several threads at
// once: each tree keeps its own storage, so nothing is shared between them.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "image/ISOImage.h"
#include "support/IsoBuilder.h"
#include "support/TreeDump.h"

namespace {

using isotest::Node;

// Enough files that every thread takes several storage blocks' worth of
// entries and names while the others do the same.
isotest::ImageRecipe Recipe(int Seed) {
  isotest::ImageRecipe R;
  R.fileData = isotest::FileData::Shared;
  for (int d = 0; d < 4; ++d) {
    std::vector<Node> Files;
    for (int f = 0; f < 1500 + 100 * Seed; ++f)
      Files.push_back(
          Node::file("F" + std::to_string(Seed) + "_" + std::to_string(f) + ".TXT;1", 1));
    R.root.push_back(Node::dir("D" + std::to_string(Seed) + std::to_string(d), std::move(Files)));
  }
  return R;
}

std::vector<std::string> DumpOf(const isotest::Bytes& Image) {
  isotree::TISOImage Reader;
  if (!Reader.OpenImage(std::make_unique<isotree::TMemorySource>(Image))) return {"<not opened>"};
  return isotest::Dump(Reader);
}

TEST(TreesOnThreads, EachThreadsTreesMatchTheOnesBuiltAlone) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 3;
  std::vector<isotest::Bytes> Images;
  std::vector<std::vector<std::string>> Alone;
  for (int t = 0; t < kThreads; ++t) {
    Images.push_back(isotest::buildImage(Recipe(t)).bytes);
    Alone.push_back(DumpOf(Images.back()));
    ASSERT_GT(Alone.back().size(), 6000u);
  }
  std::vector<std::vector<std::vector<std::string>>> Seen(kThreads);
  std::vector<std::thread> Threads;
  for (int t = 0; t < kThreads; ++t) {
    Threads.emplace_back([&, t] {
      // Several images alive on each thread at once, freed out of order.
      std::vector<std::unique_ptr<isotree::TISOImage>> Open;
      for (int r = 0; r < kRounds; ++r) {
        Open.push_back(std::make_unique<isotree::TISOImage>());
        Open.back()->OpenImage(std::make_unique<isotree::TMemorySource>(Images[t]));
      }
      for (const auto& Image : Open)
        Seen[t].push_back(isotest::Dump(*Image));
      Open.erase(Open.begin() + 1);
      Open.clear();
    });
  }
  for (auto& T : Threads)
    T.join();
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(Seen[t].size(), static_cast<size_t>(kRounds));
    for (int r = 0; r < kRounds; ++r)
      EXPECT_EQ(Seen[t][r], Alone[t]) << "thread " << t << ", round " << r;
  }
}

}  // namespace
