// The WebAssembly module's interface: a handful of C functions that the
// JavaScript side calls with a path in Emscripten's file system, where
// web/engine.js serves every read from the caller's own file (a Blob
// sliced in a worker, fs.readSync in Node). The image is opened through
// TDisc by name, so that a cue sheet finds its bin files beside it.
//
// Text goes back as a pointer and a length into a buffer that lives until
// the next call; bulk output (the listing, a file's bytes) is handed to
// isotree_web_emit as it is made, so no answer is ever held whole.

#include <emscripten/emscripten.h>

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "disc/Disc.h"
#include "views/Audit.h"
#include "views/Info.h"
#include "views/Json.h"
#include "views/Output.h"
#include "views/Select.h"

// Hands a block to the callback of the call in progress (web/engine.js).
// NOLINTNEXTLINE: the macro's own declarations
EM_JS(void, isotree_web_emit, (const char* Bytes, size_t Size),
      { Module["onIsotreeBlock"](Bytes, Size); });

namespace {

using namespace isotree;

std::string Answer;

const char* Give(std::string Text) {
  Answer = std::move(Text);
  return Answer.c_str();
}

class TEmitOutput final : public TOutput {
 public:
  void Write(std::string_view Bytes) override { isotree_web_emit(Bytes.data(), Bytes.size()); }
};

// Problems met while opening, kept to be given with the listing's summary.
class TProblemList final : public TEntrySink {
 public:
  TStep Entry(const TEntry&) override { return TStep::Continue; }
  void Problem(const TDiagnostic& Problem) override {
    Kept.push_back({Problem.Level, std::string(Problem.Code), Problem.Block, Problem.Offset,
                    Problem.Text, Problem.Place});
  }
  void ReplayTo(TEntrySink& Sink) const {
    for (const auto& P : Kept)
      Sink.Problem({P.Level, P.Code, P.Block, P.Offset, P.Text, P.Place});
  }

 private:
  struct TKept {
    TSeverity Level;
    std::string Code;
    uint64_t Block;
    uint32_t Offset;
    std::string Text;
    TPlace Place;
  };
  std::vector<TKept> Kept;
};

class TSilent final : public TEntrySink {
 public:
  TStep Entry(const TEntry&) override { return TStep::Continue; }
  void Problem(const TDiagnostic&) override {}
};

struct TOpenDisc {
  std::string Path;
  std::unique_ptr<TDisc> Disc;
  TProblemList Opening;
};

struct TOpenData {
  std::unique_ptr<TOwnedEntry> Entry;
  std::unique_ptr<TByteSource> Bytes;
};

std::map<int, std::unique_ptr<TOpenDisc>> Discs;
std::map<int, std::unique_ptr<TOpenData>> Datas;
int LastHandle = 0;

TOpenDisc* FindDisc(int Handle) {
  const auto Found = Discs.find(Handle);
  return Found == Discs.end() ? nullptr : Found->second.get();
}

// Never null: a disc without the file system asked for is not kept open.
TFileSystem& Chosen(TOpenDisc& D) {
  return *D.Disc->Chosen();
}

std::string Error(const std::exception& E) {
  return std::string("error:") + E.what();
}

}  // namespace

extern "C" {

// Names: 0 auto, then udf, rockridge, joliet, iso (TNameChoice). A handle
// above 0, or 0 with the reason in isotree_web_text.
EMSCRIPTEN_KEEPALIVE int isotree_web_open(const char* Path, int Names, int Track) {
  try {
    auto D = std::make_unique<TOpenDisc>();
    D->Path = Path;
    TDiscOptions Options;
    Options.Names = static_cast<TNameChoice>(Names);
    Options.Track = static_cast<uint32_t>(Track);
    D->Disc = TDisc::Open(D->Path, Options, D->Opening);
    // As the program says it, so that a page shows why there is no tree.
    if (D->Disc->Chosen() == nullptr) {
      Give(Options.Names == TNameChoice::Auto
               ? "the image holds no file system that isotree reads"
               : "the image holds no file system with the names asked for");
      return 0;
    }
    Discs[++LastHandle] = std::move(D);
    Give({});
    return LastHandle;
  } catch (const std::exception& E) {
    Give(E.what());
    return 0;
  }
}

EMSCRIPTEN_KEEPALIVE void isotree_web_close(int Handle) {
  Discs.erase(Handle);
}

EMSCRIPTEN_KEEPALIVE const char* isotree_web_text() {
  return Answer.c_str();
}

// What --json prints for the entries at or below Path, emitted in blocks of
// whole lines, the summary line last. "" on success, "error:..." otherwise.
EMSCRIPTEN_KEEPALIVE const char* isotree_web_walk(int Handle, const char* Path) {
  TOpenDisc* D = FindDisc(Handle);
  if (D == nullptr) return Give("error:no such disc");
  try {
    const auto Normal = NormalPath(Path);
    if (!Normal) return Give(std::string("error:") + Path + ": not a path in the image");
    TEmitOutput Out;
    TSilent Quiet;
    TJsonListing Json(Out, Quiet);
    D->Opening.ReplayTo(Json);
    TFileSystem& FileSystem = Chosen(*D);
    // Without a path the filter would pass everything on at a call per entry.
    TPathFilter Filter(Json, *Normal == "/" ? std::vector<std::string>{} : std::vector{*Normal},
                       false);
    FileSystem.Walk(*Normal == "/" ? static_cast<TEntrySink&>(Json) : Filter);
    const TVolumeInfo Info = FileSystem.Volume();
    TJsonVolume Volume;
    Volume.Label = Info.Label;
    Volume.Format = Info.Format;
    Volume.Names = NamespaceName(Info.Namespace);
    Volume.Layout = D->Disc->Volume().Layout();
    Volume.BlockSize = Info.BlockSize;
    Volume.Blocks = Info.Blocks;
    Json.Finish(Volume);
    const auto Missing = Filter.Missing();
    return Give(Missing.empty() ? "" : "error:" + Missing.front() + ": not in the image");
  } catch (const std::exception& E) {
    return Give(Error(E));
  }
}

// The report of --info --json, or of --audit --json (with its grade as the
// first character).
EMSCRIPTEN_KEEPALIVE const char* isotree_web_info(int Handle) {
  TOpenDisc* D = FindDisc(Handle);
  if (D == nullptr) return Give("error:no such disc");
  try {
    return Give(RunInfo(D->Path, true, "", {}).Output);
  } catch (const std::exception& E) {
    return Give(Error(E));
  }
}

EMSCRIPTEN_KEEPALIVE const char* isotree_web_audit(int Handle) {
  TOpenDisc* D = FindDisc(Handle);
  if (D == nullptr) return Give("error:no such disc");
  std::ostringstream Out;
  std::ostringstream Err;
  const int Code = RunAudit(D->Path, true, Out, Err);
  if (Code == kAuditFailed) return Give("error:" + Err.str());
  return Give(std::to_string(Code) + Out.str());
}

// Opens the file at Path for reading; a handle above 0 and its size in
// isotree_web_text, or 0 and the reason.
EMSCRIPTEN_KEEPALIVE int isotree_web_open_file(int Handle, const char* Path) {
  TOpenDisc* D = FindDisc(Handle);
  if (D == nullptr) {
    Give("no such disc");
    return 0;
  }
  try {
    const auto Normal = NormalPath(Path);
    if (!Normal) {
      Give(std::string(Path) + ": not a path in the image");
      return 0;
    }
    TFileSystem& FileSystem = Chosen(*D);
    TSilent Quiet;
    auto Found = FindEntry(FileSystem, *Normal, Quiet);
    if (!Found) {
      Give(*Normal + ": not in the image");
      return 0;
    }
    if (Found->Get().Kind != TKind::File) {
      Give(*Normal + ": not a file, but a " + std::string(KindName(Found->Get().Kind)));
      return 0;
    }
    auto Data = std::make_unique<TOpenData>();
    Data->Bytes = FileSystem.OpenData(Found->Get(), Quiet);
    Data->Entry = std::move(Found);
    Give(std::to_string(Data->Entry->Get().Size));
    Datas[++LastHandle] = std::move(Data);
    return LastHandle;
  } catch (const std::exception& E) {
    Give(E.what());
    return 0;
  }
}

// Up to Size bytes from Offset into Destination: how many, fewer only at the
// end of what the image holds; -1 on a read error (reason in
// isotree_web_text).
EMSCRIPTEN_KEEPALIVE int isotree_web_read(int Handle, double Offset, uint8_t* Destination,
                                          int Size) {
  const auto Found = Datas.find(Handle);
  if (Found == Datas.end()) {
    Give("no such file");
    return -1;
  }
  try {
    return static_cast<int>(Found->second->Bytes->ReadAt(
        static_cast<int64_t>(Offset), std::span<uint8_t>(Destination, static_cast<size_t>(Size))));
  } catch (const std::exception& E) {
    Give(E.what());
    return -1;
  }
}

EMSCRIPTEN_KEEPALIVE void isotree_web_close_file(int Handle) {
  Datas.erase(Handle);
}

}  // extern "C"
