/*
 * Builds a field tree that describes an image and turns it into an outline for people or a JSON
 * object. CollectInfo runs the readers over one volume and gathers their fields under one root,
 * while a sink turns the problems they meet into elements of a separate list that is attached
 * last. InfoText and InfoJson then walk the finished tree recursively, choosing by each field's
 * shape, and read nothing from the image.
 */
#include "views/Info.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "isofs/Descriptors.h"
#include "isofs/ElTorito.h"
#include "isofs/IsoFileSystem.h"
#include "isofs/RockRidgeTree.h"
#include "partitions/Partitions.h"
#include "views/Text.h"

namespace isotree {

namespace {

// Keeps the problems for the end of the report; the codes are copied, since
// a diagnostic only lends them.
class TProblemList final : public TEntrySink {
 public:
  explicit TProblemList(TField& List) : List(List) {}
  TStep Entry(const TEntry&) override { return TStep::Continue; }
  void Problem(const TDiagnostic& Problem) override { AddProblem(List, Problem); }

 private:
  TField& List;
};

}  // namespace

// Block holds a sector, a byte position or a line number depending on Place, so it is written
// under a name that says which; with TPlace::None no position is written.
void AddProblem(TField& List, const TDiagnostic& Problem) {
  auto& P = List.Element();
  // Indexed by the number of the TSeverity value, so the order here must follow that enum; at()
  // throws for a value past the third.
  static constexpr std::array<std::string_view, 3> kLevels = {"info", "warning", "error"};
  P.Text("level", kLevels.at(static_cast<size_t>(Problem.Level)));
  P.Text("code", Problem.Code);
  switch (Problem.Place) {
    case TPlace::Sector:
      P.Number("block", Problem.Block);
      P.Number("offset", Problem.Offset);
      break;
    case TPlace::FileByte:
      P.Number("file_byte", Problem.Block);
      break;
    case TPlace::Line:
      P.Number("line", Problem.Block);
      break;
    case TPlace::None:
      break;
  }
  P.Text("text", Problem.Text);
}

namespace {

class TQuiet final : public TEntrySink {
 public:
  TStep Entry(const TEntry&) override { return TStep::Continue; }
  void Problem(const TDiagnostic&) override {}
};

// Where the first volume descriptor was found in the file, and the stored
// sector's size, worked out from the volume's own map of its bytes; nothing
// of either when the sectors are not stored plainly (compressed, say).
void AddLayoutFields(TVolumeBytes& Volume, TField& Report) {
  constexpr uint64_t kFirstDescriptor = 16;
  const uint64_t Sector = uint64_t{Volume.StartSector()} + kFirstDescriptor;
  // The file positions of two neighbouring sectors are looked up, and their distance is the stored
  // size: 37648 and 40000 would give 2352.
  const int64_t At = Volume.FileOffset(Sector * kUserDataSize);
  const int64_t Next = Volume.FileOffset((Sector + 1) * kUserDataSize);
  Report.Signed("descriptor_file_offset", At);
  // A negative position is still written above as it is, but the size is then left out. It is also
  // left out when Next is not past At, where the unsigned difference would be meaningless.
  if (At >= 0 && Next > At) Report.Number("stored_sector_bytes", static_cast<uint64_t>(Next - At));
}

// ER texts are meant to be plain ASCII; anything else still gives valid text.
std::string ExtensionText(std::string_view Bytes) {
  // Each byte becomes the code point of the same number, so 0xE9 turns into the two bytes C3 A9
  // and no input can give broken UTF-8.
  return Latin1ToUtf8(std::span(reinterpret_cast<const uint8_t*>(Bytes.data()), Bytes.size()));
}

// What the primary root's "." record declares: the sharing protocol and the
// extensions its ER entries name, continuation areas followed.
void AddRockRidge(TVolumeBytes& Volume, TField& Report, TEntrySink& Problems) {
  auto& Out = Report.Group("rock_ridge");
  // The descriptors' own problems are reported with the descriptors.
  TQuiet Quiet;
  const auto Set = ScanIsoDescriptors(Volume, Quiet);
  const auto Found = Set.Primary ? ProbeRockRidge(Volume, *Set.Primary, Problems) : std::nullopt;
  Out.Flag("present", Found && Found->RockRidge);
  Out.Flag("susp", Found && Found->Susp);
  if (Found && Found->Susp) Out.Number("skip_bytes", Found->Skip);
  // Made before the early return, so that the report has the list even when nothing was found.
  auto& List = Out.List("extensions");
  if (!Found) return;
  for (const auto& E : Found->Extensions) {
    auto& F = List.Element();
    F.Text("identifier", ExtensionText(E.Identifier));
    F.Text("descriptor", ExtensionText(E.Descriptor));
    F.Text("source", ExtensionText(E.Source));
    F.Number("version", E.Version);
  }
}

// A value of none of these kinds adds nothing. AppendJson takes strings and flags itself, since
// JSON writes them differently, and comes here for the rest.
void AppendValueText(std::string& Out, const TField& F) {
  if (const auto* Text = std::get_if<std::string>(&F.Value)) {
    AppendShownText(Out, *Text);
  } else if (const auto* Unsigned = std::get_if<uint64_t>(&F.Value)) {
    Out += std::to_string(*Unsigned);
  } else if (const auto* Signed = std::get_if<int64_t>(&F.Value)) {
    Out += std::to_string(*Signed);
  } else if (const auto* Flag = std::get_if<bool>(&F.Value)) {
    Out += *Flag ? "yes" : "no";
  }
}

void AppendText(std::string& Out, const TField& F, size_t Indent, bool Bullet);

void AppendChildrenText(std::string& Out, const TField& F, size_t Indent) {
  for (const auto& Child : F.Children)
    AppendText(Out, Child, Indent, F.Shape == TField::TShape::List);
}

// A YAML-like outline: "name: value", a group's members two blanks further
// in, a list's elements each opened by "- ".
void AppendText(std::string& Out, const TField& F, size_t Indent, bool Bullet) {
  const std::string Pad(Indent, ' ');
  if (Bullet) {
    if (F.Shape == TField::TShape::Value) {
      Out += Pad + "- ";
      AppendValueText(Out, F);
      Out += '\n';
      return;
    }
    // The element's first member shares the bullet's line.
    std::string Inner;
    // Members are laid out as full lines at Indent + 2, then the first line's blanks are cut and
    // replaced by the pad and "- ", which are just as wide. With Indent 2, four blanks and "name:
    // a" become two blanks and "- name: a", and the lines after it already stand under "name".
    AppendChildrenText(Inner, F, Indent + 2);
    // substr would throw on an empty string, so an element without members gets a bare dash.
    if (Inner.empty()) {
      Out += Pad + "-\n";
      return;
    }
    Out += Pad + "- " + Inner.substr(Indent + 2);
    return;
  }
  Out += Pad + F.Name + ":";
  if (F.Shape == TField::TShape::Value) {
    std::string Value;
    AppendValueText(Value, F);
    if (!Value.empty()) Out += " " + Value;
    Out += '\n';
    return;
  }
  if (F.Children.empty()) {
    Out += F.Shape == TField::TShape::List ? " none\n" : "\n";
    return;
  }
  Out += '\n';
  AppendChildrenText(Out, F, Indent + 2);
}

void AppendJsonString(std::string& Out, std::string_view Text) {
  Out += '"';
  for (char c : Text) {
    // Unsigned, since where char is signed a byte of 0x80 or more would be negative and be taken
    // for a control character. Such bytes are copied unchanged, so Text has to be valid UTF-8
    // already.
    const auto Byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      Out += '\\';
      Out += c;
    } else if (Byte < 0x20) {
      std::array<char, 8> Escape{};
      std::snprintf(Escape.data(), Escape.size(), "\\u%04x", Byte);
      Out += Escape.data();
    } else {
      Out += c;
    }
  }
  Out += '"';
}

void AppendJson(std::string& Out, const TField& F) {
  switch (F.Shape) {
    case TField::TShape::Value:
      if (const auto* Text = std::get_if<std::string>(&F.Value))
        AppendJsonString(Out, *Text);
      else if (const auto* Flag = std::get_if<bool>(&F.Value))
        Out += *Flag ? "true" : "false";
      else
        AppendValueText(Out, F);
      return;
    case TField::TShape::Group:
    case TField::TShape::List: {
      const bool Object = F.Shape == TField::TShape::Group;
      Out += Object ? '{' : '[';
      bool First = true;
      for (const auto& Child : F.Children) {
        if (!First) Out += ',';
        First = false;
        if (Object) {
          AppendJsonString(Out, Child.Name);
          Out += ':';
        }
        AppendJson(Out, Child);
      }
      Out += Object ? '}' : ']';
      return;
    }
  }
}

}  // namespace

TField CollectInfo(TVolumeBytes& Volume, const TInfoOptions& Options) {
  TField Report;
  Report.Name = "info";
  Report.Shape = TField::TShape::Group;
  // Kept outside Report while the readers run: the sink holds a reference to it, and adding
  // children to Report could move a list that already sat there.
  TField ProblemsList;
  ProblemsList.Name = "problems";
  ProblemsList.Shape = TField::TShape::List;
  TProblemList Problems(ProblemsList);

  Report.Text("layout", Volume.Layout());
  Report.Number("start_sector", Volume.StartSector());
  Report.Signed("volume_bytes", Volume.Size());
  AddLayoutFields(Volume, Report);

  const auto Set = ReadDescriptorSet(Volume, Problems);
  auto& Descriptors = Report.List("volume_descriptors");
  for (const auto& D : Set.Descriptors)
    Descriptors.Children.push_back(D.Fields);
  Report.Flag("descriptor_set_terminated", Set.Terminated);

  if (Set.BootCatalog) {
    const auto Catalog = ReadBootCatalog(Volume, *Set.BootCatalog, Problems);
    Report.Children.push_back(CatalogFields(Catalog, Volume, Problems));
  }
  Report.Children.push_back(SystemAreaFields(ReadSystemArea(Volume, Problems)));
  AddRockRidge(Volume, Report, Problems);
  // Added sections run while the sink's list is still in place; after the move below, their
  // problems would no longer reach the report.
  for (const auto& Section : Options.Sections)
    Section(Volume, Report, Problems);
  // RunInfo takes the last child for the problem list, so nothing may be added after it.
  Report.Children.push_back(std::move(ProblemsList));
  return Report;
}

std::string InfoText(const TField& Report) {
  std::string Out;
  for (const auto& Child : Report.Children)
    AppendText(Out, Child, 0, false);
  return Out;
}

std::string InfoJson(const TField& Report) {
  std::string Out;
  AppendJson(Out, Report);
  Out += '\n';
  return Out;
}

}  // namespace isotree
