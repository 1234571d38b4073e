/*
 * Keeps up to 200 distinct notes and forwards each to the connected sink.
 */
#include "stream/Notes.h"

namespace isotree {

namespace {

constexpr size_t kMaxNotes = 200;

}  // namespace

void TNotes::Connect(TNoteSink* Sink) {
  // The same sink again is ignored, or it would receive the stored notes twice.
  if (Sink == Up) return;
  Up = Sink;
  if (Up)
    for (const TNote& N : Made)
      Up->Note(N);
}

void TNotes::Add(TNote Note) {
  if (Made.size() >= kMaxNotes) return;
  for (const TNote& N : Made)
    if (N.Code == Note.Code && N.Offset == Note.Offset && N.Place == Note.Place) return;
  Made.push_back(std::move(Note));
  if (Up) Up->Note(Made.back());
}

}  // namespace isotree
