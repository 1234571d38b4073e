/*
 * Turns entries into JSON objects, written piece by piece into a TLineBuffer, and closes the
 * listing with a summary object. PutJsonEntry does the work for both TJsonListing::Entry, which
 * counts and ends the line, and AppendJsonEntry, which collects one object in a string. Text goes
 * through a bare pointer without a space check, relying on an earlier Reserve. Commit has to come
 * before the next Reserve, which may flush or replace the block and so makes the old pointer
 * stale. Finish reads the counts and warnings gathered by then, so it belongs after the last
 * entry.
 */
#include "views/Json.h"

#include <cstring>

#include "views/Text.h"

namespace isotree {

namespace {

struct TFlagName {
  uint32_t Flag;
  std::string_view Name;
};
// The order of the rows is the order in the output, and a bit without a row is not written. The
// names take their space from kFixedRoom.
constexpr TFlagName kFlagNames[] = {
    {efHidden, "hidden"},       {efAssociated, "associated"},     {efMultiExtent, "multi_extent"},
    {efRelocated, "relocated"}, {efCompressed, "compressed"},     {efEmbedded, "embedded"},
    {efTruncated, "truncated"}, {efNameNotText, "name_not_text"},
};

// Starts with a comma, so it cannot write an object's first member. The key goes out as it is,
// without escaping.
void AppendKey(std::string& Out, std::string_view Key) {
  Out.push_back(',');
  Out.push_back('"');
  Out.append(Key);
  Out.append("\":");
}

}  // namespace

void FormatJsonTime(std::string& Out, const TTimestamp& Time) {
  // The conversion only tests whether the fields make a date. The quotes are added here because
  // null has to stand bare, so the text kept in TJsonDates is a whole JSON value.
  if (ToUnixTime(Time)) {
    Out.push_back('"');
    AppendIso8601(Out, Time);
    Out.push_back('"');
  } else {
    Out.append("null");
  }
}

std::string_view NamespaceName(TNamespace Names) {
  switch (Names) {
    case TNamespace::Primary:
      return "iso";
    case TNamespace::Joliet:
      return "joliet";
    case TNamespace::RockRidge:
      return "rockridge";
    case TNamespace::Udf:
      break;
  }
  return "udf";
}

namespace {

// Room for the fixed keys, the type, the size, the flags and the braces.
constexpr size_t kFixedRoom = 256;
// Room for one extent's object: its keys, three numbers and the comma.
constexpr size_t kExtentRoom = 128;

// The type and the size's key, after the path.
std::string_view TypeKeys(TKind Kind) {
  switch (Kind) {
    case TKind::File:
      return ",\"type\":\"file\",\"size\":";
    case TKind::Directory:
      return ",\"type\":\"directory\",\"size\":";
    case TKind::Symlink:
      return ",\"type\":\"symlink\",\"size\":";
    case TKind::Other:
      break;
  }
  return ",\"type\":\"other\",\"size\":";
}

// Copies no terminator and returns the position just past the text, so calls chain. The caller
// must have reserved the space.
char* PutLiteral(char* At, std::string_view Text) {
  std::memcpy(At, Text.data(), Text.size());
  return At + Text.size();
}

// The name's bytes, where the name is not text.
void AppendNameHex(std::string& Rest, const TEntry& Entry) {
  AppendKey(Rest, "name_hex");
  Rest.push_back('"');
  // Without a raw name the bytes of Name are used, so the key still gets its string.
  if (Entry.RawName.empty()) {
    const auto* Bytes = reinterpret_cast<const uint8_t*>(Entry.Name.data());
    AppendHex(Rest, std::span<const uint8_t>(Bytes, Entry.Name.size()));
  } else {
    AppendHex(Rest, Entry.RawName);
  }
  Rest.push_back('"');
}

void AppendLink(std::string& Rest, const TEntry& Entry) {
  AppendKey(Rest, "link");
  // A target that is not text loses its bytes in "link"; they are kept here.
  if (!AppendJsonString(Rest, Entry.LinkTarget)) {
    AppendKey(Rest, "link_hex");
    Rest.push_back('"');
    const auto* Bytes = reinterpret_cast<const uint8_t*>(Entry.LinkTarget.data());
    AppendHex(Rest, std::span<const uint8_t>(Bytes, Entry.LinkTarget.size()));
    Rest.push_back('"');
  }
}

// Six keys of at most ten bytes, each with a number of at most twenty digits.
constexpr size_t kPosixRoom = size_t{6} * (10 + 20);

// Rock Ridge gives these for every entry of most images, so they are
// written in place rather than built apart and copied.
char* PutPosix(char* At, const TPosix& Posix) {
  At = PutLiteral(At, ",\"mode\":");
  At = PutUnsigned(At, Posix.Mode);
  // Left out where the image records none.
  if (Posix.Uid != kNoOwner) {
    At = PutLiteral(At, ",\"uid\":");
    At = PutUnsigned(At, Posix.Uid);
  }
  if (Posix.Gid != kNoOwner) {
    At = PutLiteral(At, ",\"gid\":");
    At = PutUnsigned(At, Posix.Gid);
  }
  At = PutLiteral(At, ",\"nlink\":");
  At = PutUnsigned(At, Posix.Links);
  // Presence counts, not the value: a serial of 0 is still written.
  if (Posix.Serial) {
    At = PutLiteral(At, ",\"serial\":");
    At = PutUnsigned(At, *Posix.Serial);
  }
  if (Posix.Device) {
    At = PutLiteral(At, ",\"device\":");
    At = PutUnsigned(At, *Posix.Device);
  }
  return At;
}

// Pairs a date in TTimes with the kept text of its kind, so one loop serves them all. Key carries
// its quotes and colon.
struct TNamedTime {
  std::string_view Key;
  const std::optional<TTimestamp> TTimes::*Time;
  TKeptDate TJsonDates::*Kept;
};
constexpr TNamedTime kOtherTimes[] = {
    {"\"access\":", &TTimes::Access, &TJsonDates::Access},
    {"\"change\":", &TTimes::Change, &TJsonDates::Change},
    {"\"create\":", &TTimes::Create, &TJsonDates::Create},
    {"\"backup\":", &TTimes::Backup, &TJsonDates::Backup},
    {"\"expire\":", &TTimes::Expire, &TJsonDates::Expire},
    {"\"effective\":", &TTimes::Effective, &TJsonDates::Effective}};

// The "times" object of the dates other than the modification's, written
// through Lines; each kind keeps its own text, so the views stay put.
void PutOtherTimes(TLineBuffer& Lines, const TTimes& Times, TJsonDates& Dates) {
  std::string_view Texts[std::size(kOtherTimes)];
  size_t Room = sizeof(",\"times\":}");
  for (size_t k = 0; k < std::size(kOtherTimes); ++k) {
    const std::optional<TTimestamp>& Time = Times.*kOtherTimes[k].Time;
    if (!Time) continue;
    Texts[k] = (Dates.*kOtherTimes[k].Kept).Text(*Time);
    Room += 1 + kOtherTimes[k].Key.size() + Texts[k].size();
  }
  char* At = Lines.Reserve(Room);
  At = PutLiteral(At, ",\"times\":");
  // The first date brings the opening brace and later ones a comma, one byte each, as counted in
  // Room. At least one date must therefore be set, which PutJsonEntry checks before the call.
  char Between = '{';
  for (size_t k = 0; k < std::size(kOtherTimes); ++k) {
    if (!(Times.*kOtherTimes[k].Time)) continue;
    *At++ = Between;
    Between = ',';
    At = PutLiteral(At, kOtherTimes[k].Key);
    At = PutLiteral(At, Texts[k]);
  }
  *At++ = '}';
  Lines.Commit(At);
}

// One entry's object, without the line end, written into Lines.
void PutJsonEntry(TLineBuffer& Lines, const TEntry& Entry, TJsonDates& Dates,
                  std::string& Scratch) {
  // The date first: its text is kept, and stays put while the line is built.
  const std::string_view Date =
      Entry.Times.Modify ? Dates.Modify.Text(*Entry.Times.Modify) : std::string_view("null");
  char* At = Lines.Reserve(kFixedRoom + kExtentRoom + Entry.Path.size() + Date.size());
  At = PutLiteral(At, "{\"path\":\"");
  bool PathIsText = true;
  if (char* End = PutPlainJson(At, Entry.Path)) {
    At = End;
    *At++ = '"';
  } else {
    Scratch.clear();
    PathIsText = AppendJsonString(Scratch, Entry.Path);
    // Its quotes: the opening one is already written.
    Lines.Commit(At - 1);
    // The first room counted the path at its plain length. Escapes make it longer, so room is
    // asked for again with the length it really has.
    At = Lines.Reserve(Scratch.size() + kFixedRoom + kExtentRoom + Date.size());
    At = PutLiteral(At, Scratch);
  }
  At = PutLiteral(At, TypeKeys(Entry.Kind));
  At = PutUnsigned(At, Entry.Size);
  At = PutLiteral(At, ",\"mtime\":");
  At = PutLiteral(At, Date);
  At = PutLiteral(At, ",\"extents\":[");
  bool First = true;
  for (const TExtent& Extent : Entry.Extents) {
    // The first extent has its room with the line's.
    if (!First) {
      Lines.Commit(At);
      // The fixed room is asked for again each time because the flags after the last extent are
      // written without a Reserve of their own.
      At = Lines.Reserve(kExtentRoom + kFixedRoom);
    }
    At = PutLiteral(At, First ? "{\"sector\":" : ",{\"sector\":");
    First = false;
    At = PutUnsigned(At, Extent.Block);
    At = PutLiteral(At, ",\"length\":");
    At = PutUnsigned(At, Extent.Length);
    At = PutLiteral(At, ",\"file_offset\":");
    // A negative offset is written as null; cast to unsigned, -1 would print as
    // 18446744073709551615.
    if (Extent.FileOffset < 0) {
      At = PutLiteral(At, "null}");
    } else {
      At = PutUnsigned(At, static_cast<uint64_t>(Extent.FileOffset));
      *At++ = '}';
    }
  }
  At = PutLiteral(At, "],\"flags\":[");
  First = true;
  for (const TFlagName& Flag : kFlagNames) {
    // With no flag set the array stays empty. With efHidden and efCompressed set it becomes
    // ["hidden","compressed"].
    if (Entry.Flags == 0) break;
    if ((Entry.Flags & Flag.Flag) == 0) continue;
    At = PutLiteral(At, First ? "\"" : ",\"");
    First = false;
    At = PutLiteral(At, Flag.Name);
    *At++ = '"';
  }
  *At++ = ']';
  // The name is the end of the path: a path that is text has a name that is.
  if ((Entry.Flags & efNameNotText) != 0 || (!PathIsText && !IsValidUtf8(Entry.Name))) {
    // A bad byte in a parent folder's name alone does not lead here: the entry's own name has to
    // fail, or carry the flag.
    Lines.Commit(At);
    Scratch.clear();
    AppendNameHex(Scratch, Entry);
    Lines.Append(Scratch);
    At = Lines.Reserve(kPosixRoom + 1);
  }
  if (Entry.Posix) {
    Lines.Commit(At);
    At = PutPosix(Lines.Reserve(kPosixRoom + 1), *Entry.Posix);
  }
  if (Entry.Kind == TKind::Symlink) {
    Lines.Commit(At);
    Scratch.clear();
    AppendLink(Scratch, Entry);
    Lines.Append(Scratch);
    At = Lines.Reserve(1);
  }
  const TTimes& T = Entry.Times;
  if (T.Access || T.Change || T.Create || T.Backup || T.Expire || T.Effective) {
    Lines.Commit(At);
    PutOtherTimes(Lines, T, Dates);
    At = Lines.Reserve(1);
  }
  *At++ = '}';
  Lines.Commit(At);
}

}  // namespace

void AppendJsonEntry(std::string& Out, const TEntry& Entry) {
  TJsonDates Dates;
  AppendJsonEntry(Out, Entry, Dates);
}

void AppendJsonEntry(std::string& Out, const TEntry& Entry, TJsonDates& Dates) {
  TStringOutput Text;
  TLineBuffer Lines(Text);
  std::string Scratch;
  PutJsonEntry(Lines, Entry, Dates, Scratch);
  // TLineBuffer does not flush when destroyed, so without this Text would lack what is still held.
  Lines.Flush();
  Out.append(Text.Text);
}

TStep TJsonListing::Entry(const TEntry& Entry) {
  // The kind's value is the index, and Finish names the four counts in the order file, directory,
  // symlink, other, so the enumerators have to keep the values 0 to 3 in that order. Only files
  // add to TotalBytes.
  ++Counts[static_cast<size_t>(Entry.Kind)];
  if (Entry.Kind == TKind::File) TotalBytes += Entry.Size;
  PutJsonEntry(Lines, Entry, Dates, Scratch);
  char* At = Lines.Reserve(1);
  *At++ = '\n';
  Lines.Commit(At);
  Lines.LineDone();
  return TStep::Continue;
}

void TJsonListing::Problem(const TDiagnostic& Problem) {
  // Passed on before the limit is looked at, so the limit bears on the summary only.
  Problems.Problem(Problem);
  if (Warnings.size() < kKeptWarnings) {
    // A kept problem has to last until Finish, so its code becomes a string of its own. With the
    // limit at 10000, problem 10001 is only counted.
    Warnings.push_back({Problem.Level, std::string(Problem.Code), Problem.Block, Problem.Offset,
                        Problem.Text, Problem.Place});
  } else {
    ++WarningsNotKept;
  }
}

void TJsonListing::Finish(const TJsonVolume& Volume) {
  std::string Out;
  Out.append("{\"summary\":{\"volume\":");
  AppendJsonString(Out, Volume.Label);
  AppendKey(Out, "format");
  AppendJsonString(Out, Volume.Format);
  AppendKey(Out, "names");
  AppendJsonString(Out, Volume.Names);
  AppendKey(Out, "layout");
  AppendJsonString(Out, Volume.Layout);
  AppendKey(Out, "block_size");
  AppendUnsigned(Out, Volume.BlockSize);
  AppendKey(Out, "blocks");
  AppendUnsigned(Out, Volume.Blocks);
  uint64_t Entries = 0;
  for (const uint64_t Count : Counts)
    Entries += Count;
  AppendKey(Out, "entries");
  AppendUnsigned(Out, Entries);
  const std::string_view CountNames[] = {"files", "directories", "symlinks", "other"};
  for (size_t i = 0; i < 4; ++i) {
    AppendKey(Out, CountNames[i]);
    AppendUnsigned(Out, Counts[i]);
  }
  AppendKey(Out, "total_bytes");
  AppendUnsigned(Out, TotalBytes);
  AppendKey(Out, "warnings");
  Out.push_back('[');
  bool First = true;
  for (const TKept& W : Warnings) {
    if (!First) Out.push_back(',');
    First = false;
    Out.append("{\"level\":\"");
    Out.append(LevelName(W.Level));
    Out.append("\",\"code\":");
    AppendJsonString(Out, W.Code);
    // Block is a sector only for TPlace::Sector. Otherwise sector and offset are written as 0, so
    // both keys are there for every warning, and a line or file byte follows under its own key:
    // Place Line with Block 12 gives "sector":0,"offset":0,"line":12.
    const bool InVolume = W.Place == TPlace::Sector;
    Out.append(",\"sector\":");
    AppendUnsigned(Out, InVolume ? W.Block : 0);
    Out.append(",\"offset\":");
    AppendUnsigned(Out, InVolume ? W.Offset : 0);
    if (W.Place == TPlace::FileByte || W.Place == TPlace::Line) {
      Out.append(W.Place == TPlace::Line ? ",\"line\":" : ",\"file_byte\":");
      AppendUnsigned(Out, W.Block);
    }
    Out.append(",\"text\":");
    AppendJsonString(Out, W.Text);
    Out.push_back('}');
  }
  Out.push_back(']');
  AppendKey(Out, "warnings_not_kept");
  AppendUnsigned(Out, WarningsNotKept);
  Out.append("}}\n");
  Lines.Append(Out);
  Lines.Flush();
}

}  // namespace isotree
