// Writes a UDF image of the file paths read from standard input, one a line
// (directories, ending in '/', are made from the paths), with the tests'
// writer: the same tree as an ISO 9660 benchmark image, for comparing the
// two listings. File i holds 1 + i % 64 bytes, kept in its file entry.
//
//   udf_bench_image OUT.img [REVISION, hex, 201 by default] < paths.txt
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "support/UdfBuilder.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: udf_bench_image OUT.img [REVISION] < paths.txt\n";
    return 2;
  }
  std::vector<isotest::UdfNode> Nodes;
  std::string Line;
  size_t Count = 0;
  while (std::getline(std::cin, Line)) {
    if (Line.empty() || Line.back() == '/') continue;
    isotest::UdfNode Node;
    Node.Path = Line;
    Node.Data.assign(1 + Count++ % 64, 'x');
    Nodes.push_back(std::move(Node));
  }
  isotest::UdfOptions Options;
  Options.Revision =
      static_cast<std::uint16_t>(argc > 2 ? std::stoi(argv[2], nullptr, 16) : 0x0201);
  Options.EmbedSmall = true;
  const auto Image = isotest::buildUdf(Nodes, Options);
  std::ofstream Out(argv[1], std::ios::binary);
  Out.write(reinterpret_cast<const char*>(Image.Bytes.data()),
            static_cast<std::streamsize>(Image.Bytes.size()));
  if (!Out) {
    std::cerr << "cannot write " << argv[1] << "\n";
    return 1;
  }
  std::cerr << Nodes.size() << " files, " << Image.Bytes.size() << " bytes\n";
  return 0;
}
