/*
 * Turns a CloneCD text description and its raw sector image into a track list. OpenCcd reads the
 * text, opens the image of the same name and passes both to ParseCcd, which first gathers the
 * sections into maps with lower-case names and then builds tracks from the numbered entries.
 * Faults of the file as a whole throw EFormatError, while a track that starts outside the image is
 * noted and skipped.
 */
#include "containers/Ccd.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <optional>
#include <vector>

namespace isotree {

namespace {

std::string Lower(std::string_view Text) {
  std::string Out(Text);
  for (char& C : Out)
    C = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
  return Out;
}

std::string Trim(std::string_view Text) {
  const size_t First = Text.find_first_not_of(" \t\r");
  if (First == std::string_view::npos) return {};
  const size_t Last = Text.find_last_not_of(" \t\r");
  return std::string(Text.substr(First, Last - First + 1));
}

// Decimal, negative, or 0x hexadecimal, as CloneCD writes them.
std::optional<int64_t> Value(const std::string& Text) {
  // Twelve characters at most keep V far from overflow: after 0x there is room for ten digits, or
  // 40 bits. 0xA2 yields 10 * 16 + 2 = 162.
  if (Text.empty() || Text.size() > 12) return std::nullopt;
  int64_t Sign = 1;
  size_t At = 0;
  if (Text[0] == '-') Sign = -1, At = 1;
  int Base = 10;
  if (Text.size() > At + 2 && Text[At] == '0' && (Text[At + 1] == 'x' || Text[At + 1] == 'X'))
    Base = 16, At += 2;
  int64_t V = 0;
  for (; At < Text.size(); ++At) {
    const char C = static_cast<char>(std::tolower(static_cast<unsigned char>(Text[At])));
    int Digit = C >= '0' && C <= '9' ? C - '0' : (C >= 'a' && C <= 'f' ? C - 'a' + 10 : 99);
    if (Digit >= Base) return std::nullopt;
    V = V * Base + Digit;
  }
  return Sign * V;
}

using TSection = std::map<std::string, std::string>;

}  // namespace

bool LooksLikeCcd(std::string_view Head) {
  return Lower(Head.substr(0, std::min<size_t>(Head.size(), 64))).find("[clonecd]") !=
         std::string::npos;
}

std::unique_ptr<TStoredTracks> ParseCcd(std::string_view Text, std::unique_ptr<TByteSource> Image,
                                        bool Plain) {
  if (Text.size() > kMaxCcdBytes) throw EFormatError("ccd.size", 0, "the .ccd file is too large");
  auto Result = std::make_unique<TStoredTracks>("ccd");
  std::map<std::string, TSection> Sections;
  std::string Current;
  size_t Line = 0;
  for (size_t At = 0; At < Text.size();) {
    size_t End = Text.find('\n', At);
    if (End == std::string_view::npos) End = Text.size();
    const std::string L = Trim(Text.substr(At, End - At));
    At = End + 1;
    ++Line;
    if (L.empty() || L[0] == ';') continue;
    if (L.front() == '[' && L.back() == ']') {
      Current = Lower(L.substr(1, L.size() - 2));
      // The cap counts distinct names, so a repeated section still passes at the limit and adds to
      // its earlier keys.
      if (Sections.size() >= kMaxCcdEntries + 8 && !Sections.count(Current))
        throw EFormatError("ccd.entries", Line,
                           "the .ccd file has more sections than a disc needs");
      // Creates the section even if no key follows, so that a bare [CloneCD] satisfies the check
      // after the loop.
      Sections[Current];
      continue;
    }
    const size_t Equals = L.find('=');
    if (Equals == std::string::npos || Current.empty()) continue;
    Sections[Current][Lower(Trim(L.substr(0, Equals)))] = Trim(L.substr(Equals + 1));
  }
  if (!Sections.count("clonecd")) throw EFormatError("ccd.header", 0, "no [CloneCD] section");
  // Track starts from the table of contents; the lead-out (point 0xA2) of
  // the last session ends the last track.
  std::map<uint32_t, std::pair<int64_t, uint32_t>> Starts;  // track -> (sector, session)
  std::map<uint32_t, int64_t> LeadOuts;                     // session -> sector
  std::map<uint32_t, bool> DataByControl;
  for (size_t i = 0; i < kMaxCcdEntries; ++i) {
    auto It = Sections.find("entry " + std::to_string(i));
    // Entries are expected to count up from 0 without a gap: with 0, 1 and 3 present, entry 3 is
    // not read.
    if (It == Sections.end()) break;
    TSection& E = It->second;
    const auto Point = Value(E["point"]);
    const auto Lba = Value(E["plba"]);
    const auto Session = Value(E["session"]);
    const auto Control = Value(E["control"]);
    // A missing key reads as an empty string and so as no value. Only Control may be absent; the
    // track then counts as audio unless its own section gives another mode.
    if (!Point || !Lba || !Session || *Session < 1 || *Session > 99) continue;
    if (*Point >= 1 && *Point <= 99) {
      Starts[static_cast<uint32_t>(*Point)] = {*Lba, static_cast<uint32_t>(*Session)};
      DataByControl[static_cast<uint32_t>(*Point)] = Control && (*Control & 4);
    } else if (*Point == 0xA2) {
      LeadOuts[static_cast<uint32_t>(*Session)] = *Lba;
    }
  }
  // Has to be taken before Image is moved away below. A partial sector at the end is not counted.
  const int64_t ImageSectors = std::max<int64_t>(0, Image->Size()) / kRawSectorBytes;
  const size_t File = Result->AddFile(std::move(Image), Plain);
  for (auto It = Starts.begin(); It != Starts.end(); ++It) {
    const auto [Number, Where] = *It;
    const auto [Lba, Session] = Where;
    if (Lba < 0 || Lba >= ImageSectors) {
      Result->Note({"ccd.track.range", 0,
                    "track " + std::to_string(Number) + " starts outside the .img; skipped",
                    TSeverity::Error, TPlace::None});
      continue;
    }
    int64_t End = ImageSectors;
    auto Next = std::next(It);
    // A track ends at the next one of its session, else at the session's lead-out, else with the
    // image. In one session, starts at 0 and 15000 with a lead-out of 20000 give counts of 15000
    // and 5000, if the image is that long.
    if (Next != Starts.end() && Next->second.second == Session)
      End = Next->second.first;
    else if (LeadOuts.count(Session))
      End = LeadOuts[Session];
    // Starts out of order could put End before Lba; clamping makes Count 0 instead of letting the
    // unsigned cast wrap.
    End = std::clamp<int64_t>(End, Lba, ImageSectors);
    TTrack T;
    T.Session = Session;
    T.Number = Number;
    const auto ModeValue = Value(Sections["track " + std::to_string(Number)]["mode"]);
    T.Mode = ModeValue ? (*ModeValue == 0   ? TSectorMode::Audio
                          : *ModeValue == 2 ? TSectorMode::Mode2
                                            : TSectorMode::Mode1)
                       : (DataByControl[Number] ? TSectorMode::Mode1 : TSectorMode::Audio);
    T.SectorSize = kRawSectorBytes;
    T.UserOffset = UserOffsetFor(T.Mode, kRawSectorBytes);
    T.Start = static_cast<uint32_t>(Lba);
    T.Count = static_cast<uint32_t>(End - Lba);
    Result->AddTrack(T, {File, static_cast<uint64_t>(Lba) * kRawSectorBytes, false});
  }
  if (Result->Tracks().empty())
    throw EFormatError("ccd.empty", 0, "the .ccd names no track inside the .img");
  return Result;
}

std::unique_ptr<TStoredTracks> OpenCcd(const std::string& Path) {
  TFileSource File(Path, TFileSource::TOpen::Existing);
  const int64_t Size = File.Size();
  if (Size < 0 || static_cast<uint64_t>(Size) > kMaxCcdBytes)
    throw EFormatError("ccd.size", 0, "the .ccd file is too large");
  std::string Text(static_cast<size_t>(Size), '\0');
  // Cuts the text to what was read, so a short read leaves no zero bytes at the end to be parsed.
  Text.resize(
      File.ReadAt(0, std::span<uint8_t>(reinterpret_cast<uint8_t*>(Text.data()), Text.size())));
  std::string Own = std::filesystem::path(Path).filename().string();
  const size_t Dot = Own.find_last_of('.');
  // Only the last extension is replaced: disc.v1.ccd looks for disc.v1.img, and a name without a
  // dot just gains .img.
  auto Image = OpenBeside(Path, (Dot == std::string::npos ? Own : Own.substr(0, Dot)) + ".img");
  if (!Image) throw EFormatError("ccd.file.missing", 0, "the .img beside the .ccd is missing");
  return ParseCcd(Text, std::move(Image), true);
}

}  // namespace isotree
