#pragma once
// The Rock Ridge tree of an ISO 9660 volume: the primary hierarchy walked
// with each record's Rock Ridge entries applied (names, POSIX fields, links,
// times), relocated directories put back where their child links are, and
// zisofs files decoded when read.

#include <memory>
#include <optional>

#include "containers/Volume.h"
#include "entry/Entry.h"
#include "isofs/IsoFileSystem.h"
#include "isofs/RockRidge.h"

namespace isotree {

// What the root's "." record of the primary hierarchy says about system use
// entries (SP, ER identifiers), or nothing when its first sector cannot be
// read. Problems met on the way go to Problems.
std::optional<rr::TVolume> ProbeRockRidge(TVolumeBytes& Volume, const TIsoTreeRoot& Root,
                                          TEntrySink& Problems);

// The extension the primary walk takes to show Rock Ridge names.
std::unique_ptr<TRecordExtension> MakeRockRidgeExtension();

// The Rock Ridge tree, or null when the set has no primary hierarchy or it
// carries no Rock Ridge entries.
std::unique_ptr<TIsoFileSystem> MakeRockRidgeFileSystem(TVolumeBytes& Volume,
                                                        const TIsoVolumeSet& Set);

}  // namespace isotree
