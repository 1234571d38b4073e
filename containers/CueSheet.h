#pragma once
// Cue sheets: the text that names the files of a disc image and where each
// track lies in them (FILE, TRACK, INDEX, PREGAP, POSTGAP, REM SESSION).
//
// A FILE is looked up only in the cue sheet's own folder, by the last part
// of its name, as emulators do with the Windows paths ripping tools leave:
// "C:\rips\game.bin" and "../game.bin" both mean game.bin beside the cue
// sheet, and nothing outside that folder is ever opened.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "containers/Tracks.h"

namespace isotree {

constexpr size_t kMaxCueSheetBytes = 1 << 20;
constexpr size_t kMaxCueLineBytes = 4096;
constexpr size_t kMaxCueFiles = kMaxTracks;

// The name of a FILE as it is looked up: the last path component, with any
// drive prefix gone; empty when nothing usable is left ("..", "").
std::string CueFileName(std::string_view Recorded);

// Opens a file named by the cue sheet (already reduced by CueFileName);
// null when there is none.
using TCueOpener = std::function<std::unique_ptr<TByteSource>(const std::string& Name)>;

// Throws EFormatError for what leaves no disc to read: no usable track, a
// named file missing, more than kMaxTracks tracks, a sheet past its bounds.
// Everything skipped on the way is in the result's Notes (Offset: the line).
std::unique_ptr<TStoredTracks> ParseCueSheet(std::string_view Text, const TCueOpener& Open);

// Reads the cue sheet at Path and opens its files beside it; a name not
// found as written is matched without regard to case, as on Windows.
std::unique_ptr<TStoredTracks> OpenCueSheet(const std::string& Path);

// Name (reduced by CueFileName) in the folder of the file at Path, matched
// without regard to case when not found as written; null when not there.
std::unique_ptr<TByteSource> OpenBeside(const std::string& Path, const std::string& Name);

// Whether Head (the start of a file) looks like a cue sheet.
bool LooksLikeCueSheet(std::string_view Head);

}  // namespace isotree
