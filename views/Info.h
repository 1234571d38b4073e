#pragma once
// isotree --info: what an image holds besides its files, for people (text)
// or programs (one JSON object): the sector layout found, every volume
// descriptor, the El Torito boot catalog, the partition tables of the
// system area and the extensions the Rock Ridge root declares. Readers fill
// a field tree; this view only prints it. And --extract-boot: the catalog's
// boot images copied out as files.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "containers/Volume.h"
#include "entry/Entry.h"
#include "entry/Fields.h"

namespace isotree {

// A section that another reader adds to the report, called after the
// built-in ones.
using TInfoSection =
    std::function<void(TVolumeBytes& Volume, TField& Report, TEntrySink& Problems)>;

struct TInfoOptions {
  std::vector<TInfoSection> Sections;
};

// The whole report as fields, with the problems met at its end.
TField CollectInfo(TVolumeBytes& Volume, const TInfoOptions& Options);

// Names of groups as headings, values as "name: value", lists numbered.
std::string InfoText(const TField& Report);

// One problem as an element of a report's list; its place under the name of
// what it counts (block and offset, file_byte or line).
void AddProblem(TField& List, const TDiagnostic& Problem);
// One JSON object, ending in a line feed.
std::string InfoJson(const TField& Report);

struct TExtractedBoot {
  std::string Name;  // the file's name in the folder
  uint64_t Bytes = 0;
  bool Written = false;
  std::string Error;
};

// Every boot image of the catalog, each to a file of its own in Folder
// (made when missing): "boot-N-PLATFORM-EMULATION.img", N from 0 for the
// initial entry. Existing files are left alone and reported.
std::vector<TExtractedBoot> ExtractBootImages(TVolumeBytes& Volume, const std::string& Folder,
                                              TEntrySink& Problems);

// The whole of `isotree --info [--json] [--extract-boot DIR] IMAGE`: opens
// the image as the other views do, makes the report (with the boot images
// copied out, and what became of each, when BootFolder is not empty) and
// gives it as text or JSON. A file that cannot be opened or read raises
// EIsoTreeError, as TDisc::Open does.
struct TInfoResult {
  std::string Output;
  size_t BootImagesSkipped = 0;  // asked to be copied out, but not written
};
TInfoResult RunInfo(const std::string& Image, bool Json, const std::string& BootFolder,
                    const TInfoOptions& Options);

}  // namespace isotree
