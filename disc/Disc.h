#pragma once
// TDisc: the one place that works out what an image file holds and stacks
// the layers that read it: compressed file (filters) → how sectors are
// stored (containers) → the user data of the chosen track (TVolumeBytes) →
// every file system found on it, one TFileSystem per namespace.
//
// The classic TISOImage path does not go through here; it keeps its own
// stream handler and its byte-exact log lines.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "containers/Tracks.h"
#include "containers/Volume.h"
#include "entry/Entry.h"
#include "stream/ByteSource.h"

namespace isotree {

// Which tree a user asked for. Auto: UDF, then Rock Ridge, then Joliet, then
// the primary names.
enum class TNameChoice : uint8_t { Auto, Udf, RockRidge, Joliet, Iso };

struct TDiscOptions {
  TNameChoice Names = TNameChoice::Auto;
  // 1-based; 0 picks the first data track, else the first data track of the
  // last session, as a drive does.
  uint32_t Track = 0;
};

class TDisc {
 public:
  // Opens the named file ("-" is standard input). Problems go to Problems
  // when they are met: those of probing at once, and those the layers under
  // the file systems (decoding, the container, its sectors) meet for as long
  // as the disc lives, while it is walked and while its bytes are read.
  // Problems must outlive the disc. A file that cannot be opened or read,
  // or a track that is not there, raises an EIsoTreeError.
  static std::unique_ptr<TDisc> Open(const std::string& Path, const TDiscOptions& Options,
                                     TEntrySink& Problems);
  static std::unique_ptr<TDisc> Open(std::unique_ptr<TByteSource> Source,
                                     const TDiscOptions& Options, TEntrySink& Problems);
  virtual ~TDisc() = default;

  // The user data of the chosen track.
  virtual TVolumeBytes& Volume() = 0;
  // Every file system found, in the order Auto prefers them.
  virtual const std::vector<std::unique_ptr<TFileSystem>>& FileSystems() const = 0;
  // The one the options chose; null when the image holds none of that kind.
  virtual TFileSystem* Chosen() = 0;
  // How the file holds the volume, for reports: the container ("cue", "nrg",
  // "chd"; empty for a plain sector dump) and the compression around the
  // sectors ("gzip"; empty for none).
  virtual std::string_view Container() const { return {}; }
  virtual std::string_view Compression() const { return {}; }
  // The container's tracks in disc order, and the number of the one read;
  // none for an image that is one plain volume.
  virtual std::span<const TTrack> Tracks() const { return {}; }
  virtual uint32_t ChosenTrack() const { return 0; }
};

}  // namespace isotree
