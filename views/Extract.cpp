#include "views/Extract.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "views/Cat.h"
#include "views/Text.h"

namespace isotree {

namespace {

constexpr uint32_t kPermissionBits = 0777;
constexpr uint8_t kFirstPrintable = 0x20;
constexpr uint8_t kDelete = 0x7F;
// What may wait for the writers: enough to keep them busy between two
// large files, little enough to be no matter in memory.
constexpr size_t kMostWaitingWrites = 256;
constexpr size_t kMostWaitingBytes = size_t{32} << 20;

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

// A file read whole and waiting to be written, and what came of it.
struct TExtractor::TWrite {
  uint64_t Number = 0;
  TOutputFolder* Folder = nullptr;
  std::string Name;
  std::string Path;
  uint64_t Block = 0;
  uint64_t Size = 0;  // as the entry claims
  uint64_t Got = 0;
  std::vector<uint8_t> Data;
  TOutputMeta Meta;
  bool Replace = false;
  TOutputStatus Status;
  std::exception_ptr Error;
  bool Done = false;
};

class TExtractor::TWriters {
 public:
  TWriters(TOutputTree& OutputTree, unsigned Count) : Tree(OutputTree) {
    for (unsigned i = 0; i < Count; ++i)
      Threads.emplace_back([this] { Run(); });
  }
  // Writes not yet begun are dropped; those under way are finished.
  ~TWriters() {
    {
      const std::lock_guard Hold(Lock);
      Stopping = true;
    }
    Work.notify_all();
    for (std::thread& Thread : Threads)
      Thread.join();
  }
  TWriters(const TWriters&) = delete;
  TWriters& operator=(const TWriters&) = delete;

  void Hand(std::unique_ptr<TWrite> Write) {
    bool Wake = false;
    {
      const std::lock_guard Hold(Lock);
      Bytes += Write->Data.size();
      Queue.push_back(Write.get());
      Waiting.push_back(std::move(Write));
      Wake = Idle != 0;
    }
    // Told only when one sleeps: a call to the system per file costs more
    // than the lock.
    if (Wake) Work.notify_one();
  }

  bool Full() {
    const std::lock_guard Hold(Lock);
    return Waiting.size() >= kMostWaitingWrites || Bytes >= kMostWaitingBytes;
  }

  // The oldest write not yet reported, once done; with Wait, waits for it.
  TWrite* Next(bool Wait) {
    std::unique_lock Hold(Lock);
    if (Waiting.empty()) return nullptr;
    if (Wait && !Waiting.front()->Done) {
      Awaited = true;
      Finished.wait(Hold, [this] { return Waiting.front()->Done; });
      Awaited = false;
    }
    return Waiting.front()->Done ? Waiting.front().get() : nullptr;
  }

  void Pop() {
    const std::lock_guard Hold(Lock);
    Bytes -= Waiting.front()->Got;
    Waiting.pop_front();
  }

 private:
  void Run() {
    for (;;) {
      TWrite* Write = nullptr;
      {
        std::unique_lock Hold(Lock);
        ++Idle;
        Work.wait(Hold, [this] { return Stopping || !Queue.empty(); });
        --Idle;
        if (Stopping) return;
        Write = Queue.front();
        Queue.pop_front();
      }
      Perform(*Write);
      bool Tell = false;
      {
        const std::lock_guard Hold(Lock);
        Write->Done = true;
        Tell = Awaited;
      }
      if (Tell) Finished.notify_one();
    }
  }

  void Perform(TWrite& Write) {
    try {
      std::unique_ptr<TOutputFile> Output = Tree.BeginFile(*Write.Folder, Write.Meta);
      // Zeros are left as holes, taking no room.
      if (!AllZero(Write.Data)) Output->WriteAt(0, Write.Data);
      Output->SetSize(Write.Got);
      Write.Status =
          Tree.CommitFile(*Write.Folder, std::move(Output), Write.Name, Write.Replace, Write.Meta);
    } catch (...) {
      Write.Error = std::current_exception();
    }
    Write.Data = {};
  }

  TOutputTree& Tree;
  std::mutex Lock;
  std::condition_variable Work;
  std::condition_variable Finished;
  std::deque<TWrite*> Queue;                    // not begun
  std::deque<std::unique_ptr<TWrite>> Waiting;  // not reported, in order
  size_t Bytes = 0;
  unsigned Idle = 0;     // writers asleep for want of work
  bool Awaited = false;  // the reader asleep for a write to finish
  bool Stopping = false;
  std::vector<std::thread> Threads;
};

TExtractor::TExtractor(TFileSystem& Fs, TOutputTree& OutputTree, TEntrySink& ProblemSink,
                       const TExtractOptions& ExtractOptions)
    : FileSystem(Fs), Tree(OutputTree), Problems(ProblemSink), Options(ExtractOptions) {
  TOpenFolder Root;
  Root.Folder = &Tree.Root();
  Open.push_back(std::move(Root));
  if (Options.Writers != 0) Writers = std::make_unique<TWriters>(Tree, Options.Writers);
}

TExtractor::~TExtractor() = default;

void TExtractor::Report(const TDiagnostic& Problem) {
  if (Handed == Reported || Reporting) {
    Problems.Problem(Problem);
    return;
  }
  // Kept until the files before it are reported, as if written in turn.
  Late.push_back({Handed, std::string(Problem.Code), Problem});
  Late.back().Problem.Code = Late.back().Code;
}

void TExtractor::Skip(const TEntry& Entry, std::string_view Code, std::string_view Why) {
  Skip(Entry.Path, Entry.Extents.empty() ? 0 : Entry.Extents.front().Block, Code, Why);
}

void TExtractor::Skip(std::string_view Path, uint64_t Block, std::string_view Code,
                      std::string_view Why) {
  ++Totals.Skipped;
  TDiagnostic Problem;
  Problem.Level = TSeverity::Error;
  Problem.Code = Code;
  Problem.Block = Block;
  // As recorded: whoever shows the problem escapes it, once.
  Problem.Text.append(Path);
  Problem.Text.append(": not extracted: ");
  Problem.Text.append(Why);
  Report(Problem);
}

void TExtractor::Collect(bool Wait) {
  if (!Writers) return;
  while (TWrite* Write = Writers->Next(Wait || Writers->Full())) {
    if (Write->Error) {
      const std::exception_ptr Error = Write->Error;
      Writers.reset();
      std::rethrow_exception(Error);
    }
    Reporting = true;
    Committed(Write->Path, Write->Block, Write->Size, Write->Got, Write->Status);
    Reporting = false;
    Reported = Write->Number;
    Writers->Pop();
    while (!Late.empty() && Late.front().After <= Reported) {
      Problems.Problem(Late.front().Problem);
      Late.pop_front();
    }
    FinishClosed();
  }
}

void TExtractor::FinishClosed() {
  while (!Closed.empty() && Closed.front().LastWrite <= Reported) {
    TOpenFolder& Front = Closed.front();
    if (Front.SetMeta) Tree.FinishFolder(*Front.Folder, Front.Meta);
    Closed.pop_front();
  }
}

void TExtractor::CloseFoldersAbove(size_t Depth) {
  while (Open.size() > std::max<size_t>(Depth, 1)) {
    TOpenFolder& Top = Open.back();
    // A folder's time changes with every name given in it.
    if (Top.LastWrite > Reported || !Closed.empty()) {
      Closed.push_back(std::move(Top));
    } else if (Top.SetMeta) {
      Tree.FinishFolder(*Top.Folder, Top.Meta);
    }
    Open.pop_back();
  }
}

void TExtractor::Finish() {
  Collect(true);
  CloseFoldersAbove(1);
  FinishClosed();
}

TStep TExtractor::Entry(const TEntry& Entry) {
  try {
    return Take(Entry);
  } catch (...) {
    // What came before is written and reported, as it would have been in
    // turn; a write that failed is what is raised, being the earlier.
    const std::exception_ptr Error = std::current_exception();
    Collect(true);
    std::rethrow_exception(Error);
  }
}

TStep TExtractor::Take(const TEntry& Entry) {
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
  Made.Made = !Existed;
  // A folder that was there before keeps its own times and mode.
  Made.SetMeta = !Existed || Options.Replace;
  Made.Meta = Meta;
  Open.push_back(std::move(Made));
  return TStep::Continue;
}

void TExtractor::File(const TEntry& Entry, TOpenFolder& Parent, const TOutputMeta& Meta) {
  // Looked at first so that a file that would not be named is not read. In
  // a folder this run made, only the image's own names can be there, and
  // those were looked at already; where names differ only in case, the
  // system may still find one there, so it is asked.
  const bool Fresh = Parent.Made && !TOutputTree::WindowsNames();
  if (!Options.Replace && !Fresh && Tree.Exists(*Parent.Folder, Entry.Name)) {
    Skip(Entry, "extract.exists", "a file of this name is already there (--force replaces it)");
    return;
  }
  if (Writers && Entry.Size <= kDataChunk) {
    auto Write = std::make_unique<TWrite>();
    Write->Data.reserve(static_cast<size_t>(Entry.Size));
    Write->Got =
        ReadEntryData(FileSystem, Entry, *this, [&Write](uint64_t, std::span<const uint8_t> Bytes) {
          Write->Data.insert(Write->Data.end(), Bytes.begin(), Bytes.end());
        });
    Write->Number = ++Handed;
    Write->Folder = Parent.Folder;
    Write->Name = Entry.Name;
    Write->Path = Entry.Path;
    Write->Block = Entry.Extents.empty() ? 0 : Entry.Extents.front().Block;
    Write->Size = Entry.Size;
    Write->Meta = Meta;
    Write->Replace = Options.Replace;
    Parent.LastWrite = Write->Number;
    Writers->Hand(std::move(Write));
    Collect(false);
    return;
  }
  // A large file is written here, in its turn, in chunks.
  Collect(true);
  std::unique_ptr<TOutputFile> Output = Tree.BeginFile(*Parent.Folder, Meta);
  const uint64_t Got = ReadEntryData(FileSystem, Entry, *this,
                                     [&Output](uint64_t Offset, std::span<const uint8_t> Bytes) {
                                       if (!AllZero(Bytes)) Output->WriteAt(Offset, Bytes);
                                     });
  Output->SetSize(Got);
  const TOutputStatus Status =
      Tree.CommitFile(*Parent.Folder, std::move(Output), Entry.Name, Options.Replace, Meta);
  Committed(Entry.Path, Entry.Extents.empty() ? 0 : Entry.Extents.front().Block, Entry.Size, Got,
            Status);
}

void TExtractor::Committed(std::string_view Path, uint64_t Block, uint64_t Size, uint64_t Got,
                           const TOutputStatus& Status) {
  if (Status.Result == TOutputResult::Exists) {
    Skip(Path, Block, "extract.exists",
         "a file of this name is already there (--force replaces it)");
    return;
  }
  if (!Status.Ok()) {
    Skip(Path, Block, "extract.system.refused", Status.Text);
    return;
  }
  ++Totals.Files;
  Totals.Bytes += Got;
  if (Got < Size) {
    Skip(Path, Block, "extract.data.short",
         "the image holds only part of the file; that part was written");
  }
}

}  // namespace isotree
