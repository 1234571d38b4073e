#pragma once
// How a layer below the file systems (a decoder, a container, a sector
// layout) tells the caller about a problem it met and went past: it calls
// Note on its own TNotes, which hands the note at once to the sink that
// whoever stacked the layer connected (TDisc connects every layer it stacks
// to the caller's TEntrySink). Notes made before the sink is connected, while
// the layer was still being opened, are handed over when it is; after that
// every note goes up the moment it is made, whether at open, walk or read
// time. A layer never keeps notes for someone to copy later.
//
//   Note("gzip.corrupt", At, "...", TSeverity::Error);          // a byte of the file
//   Note({"cue.index.backwards", Line, "...", TSeverity::Warning, TPlace::Line});

#include <cstdint>
#include <string>
#include <vector>

namespace isotree {

enum class TSeverity : uint8_t { Info, Warning, Error };

// What a problem's number counts: a sector of the volume (with a byte in
// it), a byte of the image file as stored, a line of a text such as a cue
// sheet, or nothing at all.
enum class TPlace : uint8_t { Sector, FileByte, Line, None };

struct TNote {
  std::string Code;     // stable and dotted: "gzip.truncated"
  uint64_t Offset = 0;  // counted as Place says
  std::string Text;
  TSeverity Level = TSeverity::Warning;
  TPlace Place = TPlace::FileByte;
};

class TNoteSink {
 public:
  virtual ~TNoteSink() = default;
  virtual void Note(const TNote& Note) = 0;
};

class TNotes {
 public:
  // Hands every note made so far to Sink, then each new one as it comes. The
  // sink must outlive the layer, or be disconnected with nullptr first.
  void Connect(TNoteSink* Sink);
  // Repeats of a code at one place are dropped, and after a few hundred
  // notes the rest: the first ones say enough, however hostile the file.
  void Add(TNote Note);
  // What was made, for tests.
  const std::vector<TNote>& List() const { return Made; }

 private:
  TNoteSink* Up = nullptr;
  std::vector<TNote> Made;
};

}  // namespace isotree
