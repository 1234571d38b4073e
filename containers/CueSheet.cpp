#include "containers/CueSheet.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <optional>
#include <vector>

#include "support/ByteView.h"

namespace isotree {

namespace {

// The sheet is text: a user finds a problem by its line.
TNote AtLine(std::string Code, uint64_t Line, std::string Text,
             TSeverity Level = TSeverity::Warning) {
  return {std::move(Code), Line, std::move(Text), Level, TPlace::Line};
}

struct TCueTrack {
  size_t File = 0;
  uint32_t Number = 0;
  uint32_t Session = 1;
  TSectorMode Mode = TSectorMode::Mode1;
  uint32_t SectorSize = 2048;
  std::optional<uint32_t> Index0;
  std::optional<uint32_t> Index1;
  uint32_t LastIndex = 0;  // the highest frame seen, for backwards checks
  uint32_t Pregap = 0;
  uint32_t Postgap = 0;
  size_t Line = 0;
  // Where INDEX 00 lies when it is at the end of the file before the one
  // that holds INDEX 01 (the layout some rippers write, gaps appended to the
  // track before).
  std::optional<size_t> GapFile;
};

struct TCueFile {
  std::unique_ptr<TByteSource> Source;
  bool Swap = false;
  bool Usable = true;  // WAVE and the like hold no sectors that can be read
  std::string Name;
  // A WAVE file's samples, in bytes: what a burner writes of it.
  std::optional<uint64_t> AudioBytes;
};

// Lead-out and lead-in between sessions, and the pregap of the first track
// after them: where a drive puts a later session's first sector. The first
// session's lead-out is the long one.
constexpr uint32_t kFirstSessionGapSectors = 6750 + 4500 + 150;
constexpr uint32_t kSessionGapSectors = 2250 + 4500 + 150;

// The length of a WAVE file's "data" chunk, or nothing when it is none.
std::optional<uint64_t> WaveDataBytes(TByteSource& File) {
  std::array<uint8_t, 12> Head{};
  if (File.ReadAt(0, Head) != Head.size()) return std::nullopt;
  if (std::string_view(reinterpret_cast<const char*>(Head.data()), 4) != "RIFF" ||
      std::string_view(reinterpret_cast<const char*>(Head.data()) + 8, 4) != "WAVE")
    return std::nullopt;
  const int64_t Size = File.Size();
  int64_t At = 12;
  // Chunks are few; the bound keeps a hostile file's chain short.
  for (int Chunk = 0; Chunk < 64 && At + 8 <= Size; ++Chunk) {
    std::array<uint8_t, 8> Header{};
    if (File.ReadAt(At, Header) != Header.size()) return std::nullopt;
    const uint32_t Length = GetLE32(Header, 4);
    if (std::string_view(reinterpret_cast<const char*>(Header.data()), 4) == "data") {
      // A length past the file's end (streamed writers leave it so) is cut.
      return std::min<uint64_t>(Length, static_cast<uint64_t>(Size - At - 8));
    }
    At += 8 + int64_t{Length} + (Length & 1);
  }
  return std::nullopt;
}

std::string Upper(std::string_view Text) {
  std::string Out(Text);
  for (char& C : Out)
    C = static_cast<char>(std::toupper(static_cast<unsigned char>(C)));
  return Out;
}

// Words of a line; a quoted word keeps its spaces.
std::vector<std::string> Words(std::string_view Line) {
  std::vector<std::string> Out;
  size_t i = 0;
  while (i < Line.size()) {
    while (i < Line.size() && (Line[i] == ' ' || Line[i] == '\t'))
      ++i;
    if (i >= Line.size()) break;
    if (Line[i] == '"') {
      const size_t Close = Line.find('"', i + 1);
      const size_t End = Close == std::string_view::npos ? Line.size() : Close;
      Out.emplace_back(Line.substr(i + 1, End - i - 1));
      i = End + 1;
    } else {
      size_t End = i;
      while (End < Line.size() && Line[End] != ' ' && Line[End] != '\t')
        ++End;
      Out.emplace_back(Line.substr(i, End - i));
      i = End;
    }
  }
  return Out;
}

std::optional<uint32_t> Number(std::string_view Text, uint32_t Max) {
  if (Text.empty() || Text.size() > 9) return std::nullopt;
  uint32_t Value = 0;
  for (char C : Text) {
    if (C < '0' || C > '9') return std::nullopt;
    Value = Value * 10 + static_cast<uint32_t>(C - '0');
  }
  if (Value > Max) return std::nullopt;
  return Value;
}

// mm:ss:ff in sectors.
std::optional<uint32_t> Time(std::string_view Text) {
  const size_t A = Text.find(':');
  const size_t B = A == std::string_view::npos ? A : Text.find(':', A + 1);
  if (B == std::string_view::npos) return std::nullopt;
  const auto M = Number(Text.substr(0, A), 9999);
  const auto S = Number(Text.substr(A + 1, B - A - 1), 59);
  const auto F = Number(Text.substr(B + 1), kSectorsPerSecond - 1);
  if (!M || !S || !F) return std::nullopt;
  return (*M * 60 + *S) * kSectorsPerSecond + *F;
}

struct TMode {
  const char* Name;
  TSectorMode Mode;
  uint32_t Size;
};
constexpr TMode kModes[] = {
    {"MODE1/2048", TSectorMode::Mode1, 2048}, {"MODE1/2352", TSectorMode::Mode1, 2352},
    {"MODE2/2336", TSectorMode::Mode2, 2336}, {"MODE2/2352", TSectorMode::Mode2, 2352},
    {"MODE2/2048", TSectorMode::Mode2, 2048}, {"AUDIO", TSectorMode::Audio, 2352},
    {"CDG", TSectorMode::Audio, 2448},
};

[[noreturn]] void Fail(std::string_view Code, size_t Line, const std::string& Text) {
  throw EFormatError(Code, Line, "cue sheet line " + std::to_string(Line) + ": " + Text);
}

}  // namespace

std::string CueFileName(std::string_view Recorded) {
  const size_t Cut = Recorded.find_last_of("/\\:");
  std::string Name(Cut == std::string_view::npos ? Recorded : Recorded.substr(Cut + 1));
  while (!Name.empty() && (Name.back() == ' ' || Name.back() == '.')) {
    // "name.bin." and "name " are the same file on Windows; ".." is no name.
    if (Name == "." || Name == "..") return {};
    Name.pop_back();
  }
  if (Name.empty() || Name == "." || Name == "..") return {};
  for (char C : Name)
    if (static_cast<unsigned char>(C) < 0x20) return {};
  return Name;
}

bool LooksLikeCueSheet(std::string_view Head) {
  const std::string Up = Upper(Head.substr(0, std::min<size_t>(Head.size(), 4096)));
  for (char C : Head.substr(0, std::min<size_t>(Head.size(), 4096)))
    if (C == 0) return false;
  return Up.find("FILE") != std::string::npos && Up.find("TRACK") != std::string::npos;
}

std::unique_ptr<TStoredTracks> ParseCueSheet(std::string_view Text, const TCueOpener& Open) {
  if (Text.size() > kMaxCueSheetBytes)
    Fail("cue.size", 0, "the cue sheet is over " + std::to_string(kMaxCueSheetBytes) + " bytes");
  auto Result = std::make_unique<TStoredTracks>("cue");
  std::vector<TCueFile> Files;
  std::vector<TCueTrack> Tracks;
  uint32_t Session = 1;
  size_t LineNumber = 0;
  size_t At = 0;
  if (Text.substr(0, 3) == "\xEF\xBB\xBF") At = 3;
  while (At < Text.size()) {
    size_t End = Text.find('\n', At);
    if (End == std::string_view::npos) End = Text.size();
    std::string_view Line = Text.substr(At, End - At);
    At = End + 1;
    ++LineNumber;
    if (!Line.empty() && Line.back() == '\r') Line.remove_suffix(1);
    if (Line.size() > kMaxCueLineBytes) {
      Result->Note(AtLine("cue.line.long", LineNumber,
                          "line " + std::to_string(LineNumber) + " is over " +
                              std::to_string(kMaxCueLineBytes) + " bytes; skipped"));
      continue;
    }
    const auto W = Words(Line);
    if (W.empty()) continue;
    const std::string Command = Upper(W[0]);
    if (Command == "FILE") {
      if (W.size() < 2) Fail("cue.file.syntax", LineNumber, "FILE without a name");
      if (Files.size() >= kMaxCueFiles)
        Fail("cue.file.count", LineNumber, "more than " + std::to_string(kMaxCueFiles) + " files");
      const std::string Type = W.size() > 2 ? Upper(W[2]) : "BINARY";
      TCueFile F;
      F.Name = W[1];
      if (Type == "WAVE") {
        // Its samples are the track's sectors on the disc, and tracks after
        // it start where they end; the file itself holds no data to read.
        F.Usable = false;
        const std::string Safe = CueFileName(W[1]);
        auto Wave = Safe.empty() ? nullptr : Open(Safe);
        if (Wave) F.AudioBytes = WaveDataBytes(*Wave);
        if (!F.AudioBytes)
          Result->Note(
              AtLine("cue.file.wave", LineNumber,
                     "FILE \"" + W[1] + "\" is WAVE, but " +
                         (Wave ? "it has no data chunk" : "it is not in the cue sheet's folder") +
                         "; it is counted as no sectors, so the tracks after it may "
                         "lie elsewhere",
                     TSeverity::Error));
      } else if (Type != "BINARY" && Type != "MOTOROLA") {
        F.Usable = false;
        Result->Note(
            AtLine("cue.file.type", LineNumber,
                   "FILE \"" + W[1] + "\" is " + Type + ", not sectors; its tracks are skipped"));
      } else {
        const std::string Safe = CueFileName(W[1]);
        if (Safe.empty()) Fail("cue.file.name", LineNumber, "FILE \"" + W[1] + "\" names no file");
        if (Safe != W[1])
          Result->Note(AtLine("cue.file.folder", LineNumber,
                              "FILE \"" + W[1] + "\" is looked up as \"" + Safe +
                                  "\" in the cue sheet's own folder"));
        F.Source = Open(Safe);
        if (!F.Source)
          Fail("cue.file.missing", LineNumber,
               "FILE \"" + Safe + "\" is not in the cue sheet's folder");
        F.Swap = Type == "MOTOROLA";
      }
      Files.push_back(std::move(F));
    } else if (Command == "TRACK") {
      if (Files.empty()) Fail("cue.track.file", LineNumber, "TRACK before any FILE");
      if (Tracks.size() >= kMaxTracks)
        Fail("cue.track.count", LineNumber,
             "more than " + std::to_string(kMaxTracks) + " tracks, the most a disc holds");
      const auto N = W.size() > 1 ? Number(W[1], kMaxTracks) : std::nullopt;
      if (!N || *N == 0) Fail("cue.track.number", LineNumber, "TRACK number is not 1 to 99");
      if (!Tracks.empty() && *N <= Tracks.back().Number)
        Fail("cue.track.order", LineNumber, "TRACK numbers do not increase");
      const std::string Mode = W.size() > 2 ? Upper(W[2]) : "";
      const TMode* M = std::find_if(std::begin(kModes), std::end(kModes),
                                    [&Mode](const TMode& Each) { return Mode == Each.Name; });
      if (M == std::end(kModes))
        Fail("cue.track.mode", LineNumber, "TRACK mode " + Mode + " unknown");
      TCueTrack T;
      T.File = Files.size() - 1;
      T.Number = *N;
      T.Session = Session;
      T.Mode = M->Mode;
      T.SectorSize = M->Size;
      T.Line = LineNumber;
      Tracks.push_back(T);
    } else if (Command == "INDEX") {
      if (Tracks.empty()) Fail("cue.index.track", LineNumber, "INDEX outside a TRACK");
      TCueTrack& T = Tracks.back();
      const auto N = W.size() > 1 ? Number(W[1], 99) : std::nullopt;
      const auto F = W.size() > 2 ? Time(W[2]) : std::nullopt;
      if (!N || !F) Fail("cue.index.syntax", LineNumber, "INDEX is not \"INDEX nn mm:ss:ff\"");
      if (T.File != Files.size() - 1) {
        // Gaps appended: the track's INDEX 00 at the end of the file before,
        // its INDEX 01 in this one.
        if (*N == 0 || T.Index1 || !T.Index0 || T.GapFile || T.File + 1 != Files.size() - 1)
          Fail("cue.index.track", LineNumber, "INDEX outside a TRACK of this FILE");
        T.GapFile = T.File;
        T.File = Files.size() - 1;
        T.LastIndex = 0;
      }
      // Earlier than the index before it, in this track or the last one of
      // the same file: the time is ignored.
      uint32_t Floor = T.LastIndex;
      if (Tracks.size() > 1 && Tracks[Tracks.size() - 2].File == T.File && !T.GapFile)
        Floor = std::max(Floor, Tracks[Tracks.size() - 2].LastIndex);
      if (*F < Floor) {
        Result->Note(AtLine("cue.index.backwards", LineNumber,
                            "INDEX " + W[1] + " " + W[2] + " of track " + std::to_string(T.Number) +
                                " lies before the index before it; ignored"));
        continue;
      }
      T.LastIndex = *F;
      if (*N == 0) T.Index0 = *F;
      if (*N == 1) T.Index1 = *F;
    } else if (Command == "PREGAP" || Command == "POSTGAP") {
      const auto F = W.size() > 1 ? Time(W[1]) : std::nullopt;
      if (Tracks.empty() || !F)
        Fail("cue.gap.syntax", LineNumber, Command + " needs a TRACK and a time");
      (Command == "PREGAP" ? Tracks.back().Pregap : Tracks.back().Postgap) = *F;
    } else if (Command == "REM") {
      if (W.size() > 2 && Upper(W[1]) == "SESSION") {
        const auto N = Number(W[2], kMaxTracks);
        if (N && *N >= Session) Session = *N;
      }
    }
  }

  std::vector<size_t> FileIndex(Files.size());
  for (size_t i = 0; i < Files.size(); ++i)
    if (Files[i].Usable) FileIndex[i] = Result->AddFile(std::move(Files[i].Source), true);

  std::erase_if(Tracks, [&Result](const TCueTrack& T) {
    if (T.Index1) return false;
    Result->Note(AtLine("cue.index.missing", T.Line,
                        "track " + std::to_string(T.Number) + " has no INDEX 01; skipped",
                        TSeverity::Error));
    return true;
  });
  // Sector numbers past what 99 minutes hold cannot be on a CD.
  constexpr uint64_t kMaxSectors = 100ull * 60 * kSectorsPerSecond;
  // The bytes of a file as a burner writes them: a WAVE file's samples,
  // a sector file's size.
  auto FileBytes = [&](size_t Index) -> uint64_t {
    const TCueFile& F = Files[Index];
    if (F.AudioBytes)
      return (*F.AudioBytes + kRawSectorBytes - 1) / kRawSectorBytes * kRawSectorBytes;
    if (!F.Usable) return 0;
    return static_cast<uint64_t>(std::max<int64_t>(0, Result->File(FileIndex[Index]).Size()));
  };
  // Sectors before the current file's first: earlier files, and gaps no
  // file stores.
  uint64_t FileBase = 0;
  uint64_t Gaps = 0;
  uint64_t Byte = 0;  // of the current track's first frame (INDEX 00 or 01) in its file
  uint32_t SessionBefore = Tracks.empty() ? 1 : Tracks.front().Session;
  for (size_t i = 0; i < Tracks.size(); ++i) {
    const TCueTrack& T = Tracks[i];
    const TCueFile& F = Files[T.File];
    const bool FirstOfFile = i == 0 || Tracks[i - 1].File != T.File;
    const bool LastOfFile = i + 1 == Tracks.size() || Tracks[i + 1].File != T.File;
    // The next track's gap at the end of this file ends this track.
    const bool GapAfter = i + 1 < Tracks.size() && Tracks[i + 1].GapFile == T.File;
    // A track whose INDEX 00 lies in the file before starts its own file at
    // INDEX 01.
    const uint32_t Begin = T.GapFile ? *T.Index1 : T.Index0.value_or(*T.Index1);
    if (T.Session > SessionBefore) {
      Gaps += SessionBefore == 1 ? kFirstSessionGapSectors : kSessionGapSectors;
      SessionBefore = T.Session;
    }
    if (FirstOfFile) {
      Byte = static_cast<uint64_t>(Begin) * T.SectorSize;
    } else {
      const TCueTrack& Before = Tracks[i - 1];
      const uint32_t BeforeBegin =
          Before.GapFile ? *Before.Index1 : Before.Index0.value_or(*Before.Index1);
      Byte += static_cast<uint64_t>(Begin - std::min(Begin, BeforeBegin)) * Before.SectorSize;
    }
    Gaps += T.Pregap;
    const uint64_t Start =
        Byte + static_cast<uint64_t>(*T.Index1 - std::min(*T.Index1, Begin)) * T.SectorSize;
    const uint64_t FileSize = FileBytes(T.File);
    uint64_t Count = 0;
    if (!LastOfFile || GapAfter) {
      const TCueTrack& Next = Tracks[i + 1];
      const uint32_t End = GapAfter ? *Next.Index0 : Next.Index0.value_or(*Next.Index1);
      Count = End - std::min(End, *T.Index1);
    } else if (FileSize > Start) {
      Count = (FileSize - Start) / T.SectorSize;
      if ((FileSize - Start) % T.SectorSize)
        Result->Note(AtLine("cue.file.partial", T.Line,
                            "\"" + F.Name + "\" ends inside a sector of track " +
                                std::to_string(T.Number) + "; the part is ignored"));
    }
    if ((F.Usable || F.AudioBytes) && Start + Count * T.SectorSize > FileSize) {
      Result->Note(AtLine("cue.track.beyond-file", T.Line,
                          "track " + std::to_string(T.Number) + " reaches past the end of \"" +
                              F.Name + "\"; cut where the file ends",
                          TSeverity::Error));
      Count = Start < FileSize ? (FileSize - Start) / T.SectorSize : 0;
    }
    const uint64_t Lba = FileBase + Gaps + *T.Index1;
    if (Lba + Count > kMaxSectors)
      Fail("cue.track.size", T.Line,
           "track " + std::to_string(T.Number) + " lies past any disc's end");
    TTrack Out;
    Out.Session = T.Session;
    Out.Number = T.Number;
    Out.Mode = T.Mode;
    Out.Start = static_cast<uint32_t>(Lba);
    Out.Count = static_cast<uint32_t>(Count);
    Out.SectorSize = T.SectorSize;
    Out.UserOffset = UserOffsetFor(T.Mode, T.SectorSize);
    Out.Pregap = *T.Index1 - std::min(*T.Index1, Begin);
    if (F.Usable) Result->AddTrack(Out, {FileIndex[T.File], Start, F.Swap});
    Gaps += T.Postgap;
    // The file's end: past its last track, or past the gap it holds of the
    // track in the next file.
    if (LastOfFile) FileBase += GapAfter ? FileSize / T.SectorSize : *T.Index1 + Count;
  }
  if (Result->Tracks().empty()) Fail("cue.empty", LineNumber, "no track to read");
  return Result;
}

std::unique_ptr<TByteSource> OpenBeside(const std::string& Path, const std::string& Name) {
  // Narrow names throughout, as the file layer opens them (the ANSI code
  // page on Windows).
  const std::filesystem::path Folder = std::filesystem::path(Path).parent_path();
  const std::string Safe = CueFileName(Name);
  if (Safe.empty()) return nullptr;
  std::error_code Error;
  std::filesystem::path Found = Folder / std::filesystem::path(Safe);
  if (!std::filesystem::is_regular_file(Found, Error)) {
    Found.clear();
    const std::string Wanted = Upper(Safe);
    for (const auto& Entry : std::filesystem::directory_iterator(
             Folder.empty() ? std::filesystem::path(".") : Folder, Error)) {
      if (Upper(Entry.path().filename().string()) == Wanted && Entry.is_regular_file(Error)) {
        Found = Entry.path();
        break;
      }
    }
    if (Found.empty()) return nullptr;
  }
  return std::make_unique<TFileSource>(Found.string(), TFileSource::TOpen::Existing);
}

std::unique_ptr<TStoredTracks> OpenCueSheet(const std::string& Path) {
  TFileSource Sheet(Path, TFileSource::TOpen::Existing);
  const int64_t Size = Sheet.Size();
  if (Size < 0 || static_cast<uint64_t>(Size) > kMaxCueSheetBytes)
    Fail("cue.size", 0, "the cue sheet is over " + std::to_string(kMaxCueSheetBytes) + " bytes");
  std::string Text(static_cast<size_t>(Size), '\0');
  Text.resize(
      Sheet.ReadAt(0, std::span<uint8_t>(reinterpret_cast<uint8_t*>(Text.data()), Text.size())));
  return ParseCueSheet(Text, [&Path](const std::string& Name) { return OpenBeside(Path, Name); });
}

}  // namespace isotree
