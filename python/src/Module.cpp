// The extension module behind the isotree package: a view over TDisc and
// the views, like the console's modes. It reads no image bytes itself.
//
// The library is single-threaded per disc, and its walks push entries into a
// sink. Python wants to pull them, one at a time, and to use the disc (read a
// file, stat another) between two entries of a walk. So each walk runs on a
// thread of its own that fills batches of owned entries a few ahead of
// Python and parks inside the sink when they are not taken; whoever touches
// the disc's library objects (a walk while it fills a batch, a read, a stat)
// holds the disc's lock and has released the GIL.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <datetime.h>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "disc/Disc.h"
#include "platform/Errors.h"
#include "platform/OutputTree.h"
#include "views/Audit.h"
#include "views/Cat.h"
#include "views/Extract.h"
#include "views/Info.h"
#include "views/Json.h"
#include "views/Select.h"
#include "views/Text.h"

namespace py = pybind11;

namespace isotree::python {

namespace {

// Entries handed from a walk's thread to Python at a time. Each hand-over
// can wait for the scheduler to run the other thread, which on a busy
// machine costs more than making the entries: few and large batches.
constexpr size_t kBatch = 4096;

struct TProblemRecord {
  TSeverity Level = TSeverity::Warning;
  std::string Code;
  uint64_t Block = 0;
  uint32_t Offset = 0;
  std::string Text;
};

TProblemRecord Record(const TDiagnostic& Problem) {
  return {Problem.Level, std::string(Problem.Code), Problem.Block, Problem.Offset, Problem.Text};
}

// An entry with storage of its own, as Python keeps it.
struct TPyEntry {
  std::string Path;
  std::string Name;
  std::string Link;
  TKind Kind = TKind::File;
  uint64_t Size = 0;
  std::vector<TExtent> Extents;
  TTimes Times;
  std::optional<TPosix> Posix;
  uint32_t Flags = 0;
  uint32_t Depth = 0;
  uint64_t Node = 0;

  TPyEntry() = default;
  explicit TPyEntry(const TEntry& Entry)
      : Path(Entry.Path),
        Name(Entry.Name),
        Link(Entry.LinkTarget),
        Kind(Entry.Kind),
        Size(Entry.Size),
        Extents(Entry.Extents.begin(), Entry.Extents.end()),
        Times(Entry.Times),
        Posix(Entry.Posix),
        Flags(Entry.Flags),
        Depth(Entry.Depth),
        Node(Entry.Node) {}

  // A view for the file system's OpenData, valid while this lives.
  TEntry View() const {
    TEntry Entry;
    Entry.Path = Path;
    Entry.Name = Name;
    Entry.Kind = Kind;
    Entry.Size = Size;
    Entry.Extents = Extents;
    Entry.Times = Times;
    Entry.Posix = Posix;
    Entry.LinkTarget = Link;
    Entry.Flags = Flags;
    Entry.Depth = Depth;
    Entry.Node = Node;
    return Entry;
  }
};

// Problems met while the GIL was released, handed to Python afterwards.
class TProblemBag final : public TEntrySink {
 public:
  TStep Entry(const TEntry&) override { return TStep::Continue; }
  void Problem(const TDiagnostic& Problem) override { Kept.push_back(Record(Problem)); }
  std::vector<TProblemRecord> Kept;
};

py::str Text(std::string_view Bytes);

// The error kinds the Python package tells apart; the classes live in the
// package's namespace and are looked up when first needed.
enum class TErrorKind : uint8_t { NotAnImage, Unreadable, Damaged };

[[noreturn]] void Raise(TErrorKind Kind, const std::string& Message, int Errno,
                        const std::string& FileName) {
  const char* ClassName = Kind == TErrorKind::NotAnImage   ? "NotAnImageError"
                          : Kind == TErrorKind::Unreadable ? "UnreadableError"
                                                           : "DamagedError";
  py::object Class = py::module_::import("isotree._errors").attr(ClassName);
  py::object Error =
      Errno != 0 ? Class(Errno, Text(Message), Text(FileName)) : Class(Text(Message));
  if (Errno == 0) Error.attr("filename") = Text(FileName);
  PyErr_SetObject(Class.ptr(), Error.ptr());
  throw py::error_already_set();
}

[[noreturn]] void RaiseMissing(const std::string& Path, const char* Why) {
  py::object Error =
      py::module_::import("builtins").attr("FileNotFoundError")(ENOENT, Why, Text(Path));
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(Error.ptr())), Error.ptr());
  throw py::error_already_set();
}

// What an exception from the library means to a caller: reading the file
// failed (the system said why), or the image is not what it claims.
[[noreturn]] void RaiseFrom(const std::exception_ptr& Failure, const std::string& FileName) {
  try {
    std::rethrow_exception(Failure);
  } catch (const EInOutError& E) {
    Raise(TErrorKind::Unreadable, E.what(), E.ErrorCode(), FileName);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& E) {
    Raise(TErrorKind::Damaged, E.what(), 0, FileName);
  }
}

py::str Text(std::string_view Bytes) {
  // Paths from a hostile image are made valid UTF-8 by the readers; the
  // escape keeps a slip there from turning into an exception here.
  PyObject* Made =
      PyUnicode_DecodeUTF8(Bytes.data(), static_cast<Py_ssize_t>(Bytes.size()), "surrogateescape");
  if (Made == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(Made);
}

// One tzinfo per offset: a volume's dates share a handful.
py::object Zone(int16_t OffsetMinutes) {
  static std::map<int16_t, py::object>* Zones = new std::map<int16_t, py::object>();
  auto Found = Zones->find(OffsetMinutes);
  if (Found != Zones->end()) return Found->second;
  py::module_ DateTime = py::module_::import("datetime");
  py::object Delta = DateTime.attr("timedelta")(py::arg("minutes") = OffsetMinutes);
  py::object Made = DateTime.attr("timezone")(Delta);
  Zones->emplace(OffsetMinutes, Made);
  return Made;
}

// An aware datetime at the recorded offset, or None for a date that is none.
py::object DateTime(const std::optional<TTimestamp>& Time) {
  if (!Time || !ToUnixTime(*Time) || Time->Year < 1 || Time->Year > 9999 ||
      Time->OffsetMinutes <= -24 * 60 || Time->OffsetMinutes >= 24 * 60)
    return py::none();
  if (PyDateTimeAPI == nullptr) PyDateTime_IMPORT;
  py::object Tz = Zone(Time->OffsetMinutes);
  PyObject* Made = PyDateTimeAPI->DateTime_FromDateAndTime(
      Time->Year, Time->Month, Time->Day, Time->Hour, Time->Minute, Time->Second,
      static_cast<int>(Time->Nanosecond / 1000), Tz.ptr(), PyDateTimeAPI->DateTimeType);
  if (Made == nullptr) {
    // A leap second or the like: no datetime holds it.
    PyErr_Clear();
    return py::none();
  }
  return py::reinterpret_steal<py::object>(Made);
}

std::string_view FlagName(uint32_t Flag) {
  switch (Flag) {
    case efHidden:
      return "hidden";
    case efAssociated:
      return "associated";
    case efMultiExtent:
      return "multi_extent";
    case efRelocated:
      return "relocated";
    case efCompressed:
      return "compressed";
    case efEmbedded:
      return "embedded";
    case efTruncated:
      return "truncated";
    case efNameNotText:
      return "name_not_text";
    default:
      return {};
  }
}

std::optional<TNameChoice> NameChoice(const std::string& Names) {
  if (Names == "auto") return TNameChoice::Auto;
  if (Names == "udf") return TNameChoice::Udf;
  if (Names == "rockridge") return TNameChoice::RockRidge;
  if (Names == "joliet") return TNameChoice::Joliet;
  if (Names == "iso") return TNameChoice::Iso;
  return std::nullopt;
}

// The opened image, shared by the Python disc object and what it handed out
// (walks, open files), which may outlive the disc's close().
struct TState {
  std::mutex Lock;  // over Disc and everything it owns
  std::unique_ptr<TDisc> Disc;
  TFileSystem* FileSystem = nullptr;
  std::string FileName;
};

class TPyDisc;

// Delivers problems to the package's callback, in the order met.
void Deliver(const py::object& OnProblem, const std::vector<TProblemRecord>& Problems) {
  for (const TProblemRecord& P : Problems)
    OnProblem(LevelName(P.Level), Text(P.Code), P.Block, P.Offset, Text(P.Text));
}

// One walk, pulled by Python's iteration. The walk's thread runs ahead of
// Python by a few batches and parks when they are not taken.
class TWalker {
 public:
  TWalker(std::shared_ptr<TState> State, std::optional<std::string> Top, py::object OnProblem)
      : State(std::move(State)), Top(std::move(Top)), OnProblem(std::move(OnProblem)) {
    Producer = std::thread([this] { Run(); });
  }
  TWalker(const TWalker&) = delete;
  TWalker& operator=(const TWalker&) = delete;
  ~TWalker() { Close(); }

  // Ends the walk; the walk's thread leaves the file system's Walk first.
  void Close() {
    if (!Producer.joinable()) return;
    {
      std::lock_guard<std::mutex> Guard(Lock);
      Stop = true;
    }
    Wake.notify_all();
    // The thread waits for nothing that needs the GIL, so joining holds it
    // only as long as the walk takes to unwind.
    Producer.join();
    Ready = {};
    Position = 0;
    NextProblem = 0;
    Finished = true;
    Failure = nullptr;
    NotFound = false;
  }

  py::object Next() {
    for (;;) {
      // A problem goes out before the entry that came after it in the walk.
      if (NextProblem < Ready.Problems.size() && Ready.Problems[NextProblem].first <= Position) {
        const TProblemRecord Problem = std::move(Ready.Problems[NextProblem].second);
        ++NextProblem;
        Deliver(OnProblem, {Problem});
        continue;
      }
      if (Position < Ready.Entries.size())
        return py::cast(std::move(Ready.Entries[Position++]), py::return_value_policy::move);
      if (Finished) return Finish();
      Fetch();
    }
  }

 private:
  // Entries, and the problems met with the number of entries before each.
  struct TBatch {
    std::vector<TPyEntry> Entries;
    std::vector<std::pair<size_t, TProblemRecord>> Problems;
  };
  // Batches made and not yet taken, at most: how far a walk left early has
  // read ahead.
  static constexpr size_t kAhead = 4;

  class TSink final : public TEntrySink {
   public:
    explicit TSink(TWalker& Owner) : Owner(Owner) {}
    TStep Entry(const TEntry& Entry) override {
      if (Owner.Stopping) return TStep::Stop;
      Owner.Filling.Entries.emplace_back(Entry);
      if (Owner.Filling.Entries.size() < kBatch) return TStep::Continue;
      return Owner.Hand() ? TStep::Continue : TStep::Stop;
    }
    void Problem(const TDiagnostic& Problem) override {
      Owner.Filling.Problems.emplace_back(Owner.Filling.Entries.size(), Record(Problem));
    }

   private:
    TWalker& Owner;
  };

  void Run() {
    std::exception_ptr Failed;
    std::vector<std::string> Missing;
    DiscLock = std::unique_lock<std::mutex>(State->Lock);
    try {
      TSink Sink(*this);
      if (Top && *Top != "/") {
        TPathFilter Filter(Sink, {*Top}, false);
        State->FileSystem->Walk(Filter);
        Missing = Filter.Missing();
      } else {
        State->FileSystem->Walk(Sink);
      }
    } catch (...) {
      Failed = std::current_exception();
    }
    DiscLock.unlock();
    {
      std::lock_guard<std::mutex> Guard(Lock);
      Queue.push_back(std::move(Filling));
      Failure = Failed;
      NotFound = !Missing.empty() && !Stop;
      Ended = true;
    }
    Wake.notify_all();
  }

  // Queues the batch, parked while the queue is full; false to stop. The
  // disc is let go meanwhile, for Python's own calls on it.
  bool Hand() {
    DiscLock.unlock();
    {
      std::unique_lock<std::mutex> Guard(Lock);
      Wake.wait(Guard, [this] { return Queue.size() < kAhead || Stop; });
      Stopping = Stop;
      if (!Stopping) Queue.push_back(std::move(Filling));
    }
    Wake.notify_all();
    Filling = {};
    // The walk unwinds on the disc too when told to stop.
    DiscLock.lock();
    return !Stopping;
  }

  // Takes the next batch, waiting for it without the GIL.
  void Fetch() {
    {
      py::gil_scoped_release Released;
      {
        std::unique_lock<std::mutex> Guard(Lock);
        Wake.wait(Guard, [this] { return !Queue.empty() || Ended; });
        if (Queue.empty()) {
          Finished = true;
          Ready = {};
        } else {
          Ready = std::move(Queue.front());
          Queue.pop_front();
        }
      }
      Wake.notify_all();
    }
    Position = 0;
    NextProblem = 0;
  }

  py::object Finish() {
    if (Producer.joinable()) {
      py::gil_scoped_release Released;
      Producer.join();
    }
    if (Failure) {
      const std::exception_ptr Failed = Failure;
      Failure = nullptr;
      RaiseFrom(Failed, State->FileName);
    }
    if (NotFound) {
      NotFound = false;
      RaiseMissing(*Top, "not in the image");
    }
    throw py::stop_iteration();
  }

  std::shared_ptr<TState> State;
  std::optional<std::string> Top;
  py::object OnProblem;
  std::thread Producer;

  // The walk's thread's own.
  std::unique_lock<std::mutex> DiscLock;
  TBatch Filling;
  bool Stopping = false;

  // Shared, under Lock.
  std::mutex Lock;
  std::condition_variable Wake;
  std::deque<TBatch> Queue;
  bool Stop = false;   // Python wants no more
  bool Ended = false;  // the walk returned; its last batch is queued
  std::exception_ptr Failure;
  bool NotFound = false;

  // Python's own, under the GIL.
  TBatch Ready;
  size_t Position = 0;
  size_t NextProblem = 0;
  bool Finished = false;
};

// The raw reading side of a file object; the package wraps it in io's.
class TPyFile {
 public:
  TPyFile(std::shared_ptr<TState> State, TPyEntry Entry, py::object OnProblem)
      : State(std::move(State)), Entry(std::move(Entry)), OnProblem(std::move(OnProblem)) {}

  void Open() {
    TProblemBag Bag;
    std::exception_ptr Failed;
    {
      py::gil_scoped_release Released;
      std::lock_guard<std::mutex> Guard(State->Lock);
      try {
        const TEntry View = Entry.View();
        Source = State->FileSystem->OpenData(View, Bag);
      } catch (...) {
        Failed = std::current_exception();
      }
    }
    Deliver(OnProblem, Bag.Kept);
    if (Failed) RaiseFrom(Failed, State->FileName);
  }

  uint64_t Size() const { return Entry.Size; }

  // Reads into Into from Offset on; fewer bytes only at the end of what the
  // image holds.
  size_t ReadAt(uint64_t Offset, std::span<uint8_t> Into) {
    if (!Source || Offset >= Entry.Size) return 0;
    const auto Want = static_cast<size_t>(std::min<uint64_t>(Into.size(), Entry.Size - Offset));
    size_t Done = 0;
    TProblemBag Bag;
    std::exception_ptr Failed;
    {
      py::gil_scoped_release Released;
      std::lock_guard<std::mutex> Guard(State->Lock);
      try {
        while (Done < Want) {
          // In the chunks the views read in: the sources are made for those,
          // and one call for a whole large file is far slower.
          const size_t Piece = std::min(Want - Done, kDataChunk);
          const size_t Got =
              Source->ReadAt(static_cast<int64_t>(Offset + Done), Into.subspan(Done, Piece));
          if (Got == 0) break;
          Done += std::min(Got, Piece);
        }
      } catch (...) {
        Failed = std::current_exception();
      }
    }
    Deliver(OnProblem, Bag.Kept);
    if (Failed) RaiseFrom(Failed, State->FileName);
    return Done;
  }

  size_t ReadInto(uint64_t Offset, const py::buffer& Buffer) {
    py::buffer_info Info = Buffer.request(true);
    const auto Bytes = static_cast<size_t>(Info.size * Info.itemsize);
    return ReadAt(Offset, std::span<uint8_t>(static_cast<uint8_t*>(Info.ptr), Bytes));
  }

  // Up to Count bytes (all that is left when negative) as one bytes object,
  // read straight into it.
  py::bytes Read(uint64_t Offset, int64_t Count) {
    const uint64_t Left = Offset < Entry.Size ? Entry.Size - Offset : 0;
    const uint64_t Want = Count < 0 ? Left : std::min<uint64_t>(Left, static_cast<uint64_t>(Count));
    PyObject* Made = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(Want));
    if (Made == nullptr) throw py::error_already_set();
    auto Owned = py::reinterpret_steal<py::bytes>(Made);
    const size_t Got = ReadAt(
        Offset, std::span<uint8_t>(reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(Made)), Want));
    if (Got != Want) {
      PyObject* Shrunk = Owned.release().ptr();
      if (_PyBytes_Resize(&Shrunk, static_cast<Py_ssize_t>(Got)) != 0)
        throw py::error_already_set();
      return py::reinterpret_steal<py::bytes>(Shrunk);
    }
    return Owned;
  }

  void Close() { Source.reset(); }

 private:
  std::shared_ptr<TState> State;
  TPyEntry Entry;
  py::object OnProblem;
  std::unique_ptr<TByteSource> Source;
};

// Passes every entry on to a list of owned copies.
class TKeep final : public TEntrySink {
 public:
  explicit TKeep(TEntrySink& Problems) : Problems(Problems) {}
  TStep Entry(const TEntry& Entry) override {
    Kept.emplace_back(Entry);
    return TStep::Continue;
  }
  void Problem(const TDiagnostic& Problem) override { Problems.Problem(Problem); }
  std::vector<TPyEntry> Kept;

 private:
  TEntrySink& Problems;
};

class TPyDisc {
 public:
  TPyDisc(const std::string& Path, const std::string& Names, std::optional<uint32_t> Track,
          py::object OnProblem)
      : State(std::make_shared<TState>()), OnProblem(std::move(OnProblem)) {
    const auto Choice = NameChoice(Names);
    if (!Choice) throw py::value_error("names must be auto, udf, rockridge, joliet or iso");
    if (Track && (*Track < 1 || *Track > 99)) throw py::value_error("track must be 1 to 99");
    TDiscOptions Options;
    Options.Names = *Choice;
    Options.Track = Track.value_or(0);
    State->FileName = Path;
    TProblemBag Bag;
    std::exception_ptr Failed;
    {
      py::gil_scoped_release Released;
      try {
        State->Disc = TDisc::Open(Path, Options, Bag);
        State->FileSystem = State->Disc->Chosen();
      } catch (...) {
        Failed = std::current_exception();
      }
    }
    Deliver(this->OnProblem, Bag.Kept);
    if (Failed) RaiseFrom(Failed, Path);
    if (State->FileSystem == nullptr) {
      Raise(TErrorKind::NotAnImage,
            State->Disc->FileSystems().empty()
                ? "holds no file system that isotree reads"
                : "holds no file system with the names asked for (" + Names + ")",
            0, Path);
    }
    Info = State->FileSystem->Volume();
  }

  py::dict Volume() const {
    py::dict Out;
    Out["label"] = Text(Info.Label);
    Out["format"] = Text(Info.Format);
    Out["names"] = Text(NamespaceName(Info.Namespace));
    Out["block_size"] = Info.BlockSize;
    Out["blocks"] = Info.Blocks;
    Out["layout"] = Text(State->Disc->Volume().Layout());
    Out["container"] = Text(State->Disc->Container());
    Out["compression"] = Text(State->Disc->Compression());
    return Out;
  }

  py::list Tracks() const {
    py::list Out;
    for (const TTrack& Track : State->Disc->Tracks()) {
      py::dict T;
      T["number"] = Track.Number;
      T["session"] = Track.Session;
      T["mode"] = Text(SectorModeName(Track.Mode));
      T["first_sector"] = Track.Start;
      T["sectors"] = Track.Count;
      T["stored_sector_bytes"] = Track.SectorSize;
      T["read"] = Track.Number == State->Disc->ChosenTrack();
      Out.append(T);
    }
    return Out;
  }

  std::unique_ptr<TWalker> Walk(const std::string& Top) {
    auto Normal = NormalPath(Top);
    if (!Normal) RaiseMissing(Top, "not in the image");
    return std::make_unique<TWalker>(State, *Normal, OnProblem);
  }

  // The entry at Path; FileNotFoundError when there is none.
  TPyEntry Stat(const std::string& Path) {
    auto Normal = NormalPath(Path);
    if (!Normal) RaiseMissing(Path, "not in the image");
    std::unique_ptr<TOwnedEntry> Found;
    Locked([&](TEntrySink& Problems) { Found = FindEntry(*State->FileSystem, *Normal, Problems); });
    if (!Found) RaiseMissing(Path, "not in the image");
    return TPyEntry(Found->Get());
  }

  std::vector<TPyEntry> List(const std::string& Path) {
    auto Normal = NormalPath(Path);
    if (!Normal) RaiseMissing(Path, "not in the image");
    TFolderFilter::TResult Result = TFolderFilter::TResult::Missing;
    std::vector<TPyEntry> Entries;
    Locked([&](TEntrySink& Problems) {
      TKeep Keep(Problems);
      TFolderFilter Filter(Keep, *Normal);
      State->FileSystem->Walk(Filter);
      Result = Filter.Result();
      Entries = std::move(Keep.Kept);
    });
    if (Result == TFolderFilter::TResult::Missing) RaiseMissing(Path, "not in the image");
    if (Result == TFolderFilter::TResult::NotAFolder) {
      py::object Error = py::module_::import("builtins")
                             .attr("NotADirectoryError")(ENOTDIR, "not a directory", Text(Path));
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(Error.ptr())), Error.ptr());
      throw py::error_already_set();
    }
    return Entries;
  }

  std::unique_ptr<TPyFile> Open(const std::string& Path) {
    TPyEntry Entry = Stat(Path);
    if (Entry.Kind == TKind::Directory) {
      py::object Error = py::module_::import("builtins")
                             .attr("IsADirectoryError")(EISDIR, "is a directory", Text(Path));
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(Error.ptr())), Error.ptr());
      throw py::error_already_set();
    }
    if (Entry.Kind != TKind::File) {
      throw py::value_error(Path + ": not a file, but a " + std::string(KindName(Entry.Kind)));
    }
    auto File = std::make_unique<TPyFile>(State, std::move(Entry), OnProblem);
    File->Open();
    return File;
  }

  py::dict Extract(const std::string& Folder, const std::vector<std::string>& Paths, bool Force) {
    std::vector<std::string> Normal;
    for (const std::string& Path : Paths) {
      auto N = NormalPath(Path);
      if (!N) RaiseMissing(Path, "not in the image");
      Normal.push_back(std::move(*N));
    }
    TExtractCounts Counts;
    std::vector<std::string> Missing;
    Locked([&](TEntrySink& Problems) {
      auto Tree = TOutputTree::Open(Folder);
      TExtractOptions Options;
      Options.Replace = Force;
      TExtractor Extractor(*State->FileSystem, *Tree, Problems, Options);
      TPathFilter Filter(Extractor, Normal, true);
      State->FileSystem->Walk(Filter);
      Extractor.Finish();
      Counts = Extractor.Counts();
      Missing = Filter.Missing();
    });
    if (!Missing.empty()) RaiseMissing(Missing.front(), "not in the image");
    py::dict Out;
    Out["files"] = Counts.Files;
    Out["folders"] = Counts.Folders;
    Out["links"] = Counts.Links;
    Out["bytes"] = Counts.Bytes;
    Out["skipped"] = Counts.Skipped;
    return Out;
  }

  // The report of --info --json, as its text.
  std::string InfoJson() {
    std::string Out;
    std::exception_ptr Failed;
    {
      py::gil_scoped_release Released;
      try {
        Out = RunInfo(State->FileName, true, {}, {}).Output;
      } catch (...) {
        Failed = std::current_exception();
      }
    }
    if (Failed) RaiseFrom(Failed, State->FileName);
    return Out;
  }

  // The report of --audit --json, as its text; the grade is in it.
  std::string AuditJson() {
    std::ostringstream Out;
    std::ostringstream Err;
    int Code = 0;
    {
      py::gil_scoped_release Released;
      Code = RunAudit(State->FileName, true, Out, Err);
    }
    if (Code == kAuditFailed) Raise(TErrorKind::Unreadable, Err.str(), 0, State->FileName);
    return Out.str();
  }

 private:
  // Runs Work on the disc without the GIL, then hands Python the problems
  // met, and the exception, if any.
  template <typename TWork>
  void Locked(TWork&& Work) {
    TProblemBag Bag;
    std::exception_ptr Failed;
    {
      py::gil_scoped_release Released;
      std::lock_guard<std::mutex> Guard(State->Lock);
      try {
        Work(Bag);
      } catch (...) {
        Failed = std::current_exception();
      }
    }
    Deliver(OnProblem, Bag.Kept);
    if (Failed) RaiseFrom(Failed, State->FileName);
  }

  std::shared_ptr<TState> State;
  py::object OnProblem;
  TVolumeInfo Info;
};

py::object PosixField(const TPyEntry& E, uint32_t TPosix::*Field) {
  if (!E.Posix) return py::none();
  return py::int_((*E.Posix).*Field);
}

}  // namespace

PYBIND11_MODULE(_isotree, Module) {
  Module.doc() = "The native part of isotree; use the isotree package instead.";

  py::class_<TPyEntry>(Module, "Entry",
                       "One entry of an image's tree, with its own copy of its fields.")
      .def_property_readonly(
          "path", [](const TPyEntry& E) { return Text(E.Path); },
          "The path from the root, '/'-separated, starting with '/'.")
      .def_property_readonly(
          "name", [](const TPyEntry& E) { return Text(E.Name); }, "The last part of the path.")
      .def_property_readonly(
          "type", [](const TPyEntry& E) { return Text(KindName(E.Kind)); },
          "'file', 'directory', 'symlink' or 'other'.")
      .def_readonly("size", &TPyEntry::Size, "The size in bytes.")
      .def_property_readonly(
          "mtime", [](const TPyEntry& E) { return DateTime(E.Times.Modify); },
          "When it was last changed: an aware datetime at the recorded offset, or None.")
      .def_property_readonly(
          "times",
          [](const TPyEntry& E) {
            py::dict Out;
            const std::pair<const char*, const std::optional<TTimestamp>*> Named[] = {
                {"modify", &E.Times.Modify},      {"access", &E.Times.Access},
                {"change", &E.Times.Change},      {"create", &E.Times.Create},
                {"backup", &E.Times.Backup},      {"expire", &E.Times.Expire},
                {"effective", &E.Times.Effective}};
            for (const auto& [Name, Time] : Named)
              if (*Time) Out[Name] = DateTime(*Time);
            return Out;
          },
          "Every date recorded, by name ('modify', 'access', 'create'...).")
      .def_property_readonly(
          "mode", [](const TPyEntry& E) { return PosixField(E, &TPosix::Mode); },
          "st_mode as Rock Ridge or UDF record it, or None.")
      .def_property_readonly(
          "uid", [](const TPyEntry& E) { return PosixField(E, &TPosix::Uid); }, "Or None.")
      .def_property_readonly(
          "gid", [](const TPyEntry& E) { return PosixField(E, &TPosix::Gid); }, "Or None.")
      .def_property_readonly(
          "nlink", [](const TPyEntry& E) { return PosixField(E, &TPosix::Links); }, "Or None.")
      .def_property_readonly(
          "link",
          [](const TPyEntry& E) -> py::object {
            if (E.Kind != TKind::Symlink) return py::none();
            return Text(E.Link);
          },
          "A symlink's target, or None.")
      .def_property_readonly(
          "extents",
          [](const TPyEntry& E) {
            py::list Out;
            for (const TExtent& X : E.Extents) {
              py::object Offset =
                  X.FileOffset < 0 ? py::object(py::none()) : py::object(py::int_(X.FileOffset));
              Out.append(py::make_tuple(X.Block, X.Length, Offset));
            }
            return Out;
          },
          "The runs of bytes as (sector, length, file_offset) tuples; file_offset is None "
          "where the bytes are not stored plainly.")
      .def_property_readonly(
          "flags",
          [](const TPyEntry& E) {
            py::list Out;
            for (uint32_t Bit = 1; Bit != 0; Bit <<= 1u)
              if ((E.Flags & Bit) != 0 && !FlagName(Bit).empty()) Out.append(Text(FlagName(Bit)));
            return py::tuple(Out);
          },
          "Names of what is special about it: 'hidden', 'multi_extent', 'compressed'...")
      .def_readonly("depth", &TPyEntry::Depth, "0 for the root.")
      .def("is_dir", [](const TPyEntry& E) { return E.Kind == TKind::Directory; })
      .def("is_file", [](const TPyEntry& E) { return E.Kind == TKind::File; })
      .def("is_symlink", [](const TPyEntry& E) { return E.Kind == TKind::Symlink; })
      .def("__repr__", [](const TPyEntry& E) {
        return py::str("<isotree.Entry {!r} {} {}>")
            .format(Text(E.Path), Text(KindName(E.Kind)), E.Size);
      });

  py::class_<TWalker>(Module, "Walk")
      .def("__iter__", [](py::object Self) { return Self; })
      .def("__next__", &TWalker::Next)
      .def("close", &TWalker::Close, "Ends the walk early.");

  py::class_<TPyFile>(Module, "RawFile")
      .def_property_readonly("size", &TPyFile::Size)
      .def("read_at", &TPyFile::Read, py::arg("offset"), py::arg("count") = -1)
      .def("readinto_at", &TPyFile::ReadInto, py::arg("offset"), py::arg("buffer"))
      .def("close", &TPyFile::Close);

  py::class_<TPyDisc>(Module, "Disc")
      .def(py::init<const std::string&, const std::string&, std::optional<uint32_t>, py::object>(),
           py::arg("path"), py::arg("names"), py::arg("track"), py::arg("on_problem"))
      .def("volume", &TPyDisc::Volume)
      .def("tracks", &TPyDisc::Tracks)
      .def("walk", &TPyDisc::Walk, py::arg("top"))
      .def("stat", &TPyDisc::Stat, py::arg("path"))
      .def("list", &TPyDisc::List, py::arg("path"))
      .def("open", &TPyDisc::Open, py::arg("path"))
      .def("extract", &TPyDisc::Extract, py::arg("folder"), py::arg("paths"), py::arg("force"))
      .def("info_json", &TPyDisc::InfoJson)
      .def("audit_json", &TPyDisc::AuditJson);
}

}  // namespace isotree::python
