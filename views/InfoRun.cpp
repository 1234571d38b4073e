// The program's side of --info: the image opened through TDisc. Apart from
// the report itself so that the fuzz target takes the report alone.

#include <array>

#include "disc/Disc.h"
#include "views/Info.h"

namespace isotree {

namespace {

class TProblemList final : public TEntrySink {
 public:
  // Only problems whose code starts with Prefix, when one is given: the
  // extraction reads the catalog again and would repeat the report's.
  TProblemList(TField& List, std::string_view Prefix = {}) : List(List), Prefix(Prefix) {}
  TStep Entry(const TEntry&) override { return TStep::Continue; }
  void Problem(const TDiagnostic& Problem) override {
    if (Problem.Code.substr(0, Prefix.size()) != Prefix) return;
    auto& P = List.Element();
    static constexpr std::array<std::string_view, 3> kLevels = {"info", "warning", "error"};
    P.Text("level", kLevels.at(static_cast<size_t>(Problem.Level)));
    P.Text("code", Problem.Code);
    P.Number("block", Problem.Block);
    P.Number("offset", Problem.Offset);
    P.Text("text", Problem.Text);
  }

 private:
  TField& List;
  std::string_view Prefix;
};

}  // namespace

std::string RunInfo(const std::string& Image, bool Json, const std::string& BootFolder,
                    const TInfoOptions& Options) {
  TField OpenProblems;
  OpenProblems.Shape = TField::TShape::List;
  TProblemList Opening(OpenProblems);
  auto Disc = TDisc::Open(Image, TDiscOptions{}, Opening);
  auto Report = CollectInfo(Disc->Volume(), Options);
  auto& Problems = Report.Children.back();
  Problems.Children.insert(Problems.Children.begin(), OpenProblems.Children.begin(),
                           OpenProblems.Children.end());
  if (!BootFolder.empty()) {
    TField Extracted;
    Extracted.Name = "extracted_boot_images";
    Extracted.Shape = TField::TShape::List;
    TProblemList More(Problems, "eltorito.extract.");
    for (const auto& File : ExtractBootImages(Disc->Volume(), BootFolder, More)) {
      auto& F = Extracted.Element();
      F.Text("name", File.Name);
      F.Number("bytes", File.Bytes);
      F.Flag("written", File.Written);
      if (!File.Written) F.Text("error", File.Error);
    }
    Report.Children.insert(Report.Children.end() - 1, std::move(Extracted));
  }
  return Json ? InfoJson(Report) : InfoText(Report);
}

}  // namespace isotree
