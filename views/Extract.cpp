#include "views/Extract.h"

#include <algorithm>
#include <array>

#include "views/Cat.h"
#include "views/Text.h"

namespace isotree {

namespace {

constexpr uint32_t kPermissionBits = 0777;
constexpr uint8_t kFirstPrintable = 0x20;
constexpr uint8_t kDelete = 0x7F;

// Device names that Windows opens wherever they appear, with any extension.
constexpr std::array<std::string_view, 22> kWindowsDevices = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};

bool SameLetters(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto Upper = [](char c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; };
           return Upper(x) == Upper(y);
         });
}

std::optional<TOutputTime> OutputTime(const std::optional<TTimestamp>& Time) {
  if (!Time) return std::nullopt;
  const auto Unix = ToUnixTime(*Time);
  if (!Unix) return std::nullopt;
  return TOutputTime{Unix->Seconds, Unix->Nanoseconds};
}

TOutputMeta MetaOf(const TEntry& Entry) {
  TOutputMeta Meta;
  Meta.Modify = OutputTime(Entry.Times.Modify);
  Meta.Access = OutputTime(Entry.Times.Access);
  if (Entry.Posix) Meta.Mode = Entry.Posix->Mode & kPermissionBits;
  return Meta;
}

bool AllZero(std::span<const uint8_t> Bytes) {
  return std::all_of(Bytes.begin(), Bytes.end(), [](uint8_t b) { return b == 0; });
}

}  // namespace

std::string_view RefusedNameReason(std::string_view Name, bool WindowsNames) {
  if (Name.empty()) return "empty name";
  if (Name == "." || Name == "..") return "a name that means a folder";
  for (const char Char : Name) {
    const auto c = static_cast<uint8_t>(Char);
    if (c == '/') return "a name with '/'";
    if (c == 0) return "a name with a NUL byte";
    if (c < kFirstPrintable || c == kDelete) return "a name with a control character";
    if (WindowsNames && std::string_view("\\:*?\"<>|").find(Char) != std::string_view::npos)
      return "a name with a character Windows does not allow";
  }
  if (!WindowsNames) return {};
  if (Name.back() == '.' || Name.back() == ' ') return "a name Windows would shorten";
  std::string_view Base = Name.substr(0, Name.find('.'));
  while (!Base.empty() && Base.back() == ' ')
    Base.remove_suffix(1);
  for (const std::string_view Device : kWindowsDevices)
    if (SameLetters(Base, Device)) return "a Windows device name";
  return {};
}

TExtractor::TExtractor(TFileSystem& Fs, TOutputTree& OutputTree, TEntrySink& ProblemSink,
                       const TExtractOptions& ExtractOptions)
    : FileSystem(Fs), Tree(OutputTree), Problems(ProblemSink), Options(ExtractOptions) {
  TOpenFolder Root;
  Root.Folder = &Tree.Root();
  Open.push_back(std::move(Root));
}

TExtractor::~TExtractor() = default;

void TExtractor::Skip(const TEntry& Entry, std::string_view Code, std::string_view Why) {
  ++Totals.Skipped;
  TDiagnostic Problem;
  Problem.Level = TSeverity::Error;
  Problem.Code = Code;
  Problem.Block = Entry.Extents.empty() ? 0 : Entry.Extents.front().Block;
  AppendShownText(Problem.Text, Entry.Path);
  Problem.Text.append(": not extracted: ");
  Problem.Text.append(Why);
  Problems.Problem(Problem);
}

void TExtractor::CloseFoldersAbove(size_t Depth) {
  while (Open.size() > std::max<size_t>(Depth, 1)) {
    TOpenFolder& Top = Open.back();
    if (Top.SetMeta) Tree.FinishFolder(*Top.Folder, Top.Meta);
    Open.pop_back();
  }
}

void TExtractor::Finish() {
  CloseFoldersAbove(1);
}

TStep TExtractor::Entry(const TEntry& Entry) {
  if (Entry.Depth == 0) return TStep::Continue;  // the user's folder itself
  CloseFoldersAbove(Entry.Depth);
  // The parent was left out (and reported); a reader that went on into it
  // anyway gets nothing written.
  if (Open.size() != Entry.Depth) return TStep::SkipChildren;
  TOpenFolder& Parent = Open.back();

  const std::string_view Refused = RefusedNameReason(Entry.Name, Options.WindowsNames);
  if (!Refused.empty()) {
    Skip(Entry, "extract.name.refused", Refused);
    return TStep::SkipChildren;
  }
  if (!Parent.Names.emplace(Entry.Name).second) {
    if (Entry.Kind == TKind::Directory) {
      Skip(Entry, "extract.folder.twice", "a folder of this name was already written");
    } else {
      Skip(Entry, "extract.name.twice", "an entry of this name was already written");
    }
    return TStep::SkipChildren;
  }

  const TOutputMeta Meta = MetaOf(Entry);
  TStep Step = TStep::Continue;
  switch (Entry.Kind) {
    case TKind::Directory:
      Step = Folder(Entry, Parent, Meta);
      break;
    case TKind::File:
      File(Entry, Parent, Meta);
      break;
    case TKind::Symlink: {
      const TOutputStatus Status =
          Tree.MakeLink(*Parent.Folder, Entry.Name, Entry.LinkTarget, Options.Replace, Meta);
      if (Status.Result == TOutputResult::Exists) {
        Skip(Entry, "extract.exists",
             "something of this name is already there (--force replaces it)");
      } else if (!Status.Ok()) {
        Skip(Entry, "extract.system.refused", Status.Text);
      } else {
        ++Totals.Links;
      }
      break;
    }
    case TKind::Other:
      Skip(Entry, "extract.kind.other", "devices, pipes and sockets are not made");
      break;
  }
  if (OnProgress) OnProgress(Totals);
  return Step;
}

TStep TExtractor::Folder(const TEntry& Entry, TOpenFolder& Parent, const TOutputMeta& Meta) {
  TOpenFolder Made;
  bool Existed = false;
  const TOutputStatus Status =
      Tree.MakeFolder(*Parent.Folder, Entry.Name, Options.Replace, Made.Owned, Existed);
  if (Status.Result == TOutputResult::Exists) {
    Skip(Entry, "extract.exists",
         "something that is not a folder has this name (--force replaces it)");
    return TStep::SkipChildren;
  }
  if (!Status.Ok()) {
    Skip(Entry, "extract.system.refused", Status.Text);
    return TStep::SkipChildren;
  }
  ++Totals.Folders;
  Made.Folder = Made.Owned.get();
  // A folder that was there before keeps its own times and mode.
  Made.SetMeta = !Existed || Options.Replace;
  Made.Meta = Meta;
  Open.push_back(std::move(Made));
  return TStep::Continue;
}

void TExtractor::File(const TEntry& Entry, TOpenFolder& Parent, const TOutputMeta& Meta) {
  // Looked at first so that a file that would not be named is not read.
  if (!Options.Replace && Tree.Exists(*Parent.Folder, Entry.Name)) {
    Skip(Entry, "extract.exists", "a file of this name is already there (--force replaces it)");
    return;
  }
  std::unique_ptr<TOutputFile> Output = Tree.BeginFile(*Parent.Folder);
  const uint64_t Got = ReadEntryData(FileSystem, Entry, Problems,
                                     [&Output](uint64_t Offset, std::span<const uint8_t> Bytes) {
                                       // Zeros are left as holes, taking no room.
                                       if (!AllZero(Bytes)) Output->WriteAt(Offset, Bytes);
                                     });
  Output->SetSize(Got);
  const TOutputStatus Status =
      Tree.CommitFile(*Parent.Folder, std::move(Output), Entry.Name, Options.Replace, Meta);
  if (Status.Result == TOutputResult::Exists) {
    Skip(Entry, "extract.exists", "a file of this name is already there (--force replaces it)");
    return;
  }
  if (!Status.Ok()) {
    Skip(Entry, "extract.system.refused", Status.Text);
    return;
  }
  ++Totals.Files;
  Totals.Bytes += Got;
  if (Got < Entry.Size) {
    Skip(Entry, "extract.data.short",
         "the image holds only part of the file; that part was written");
  }
}

}  // namespace isotree
