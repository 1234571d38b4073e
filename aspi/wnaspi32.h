#pragma once
// Start-up binding of the ASPI for Win32 drive interface library. Nothing
// calls into it; the values only record whether it was there.

#include "platform/Library.h"

namespace isotree::aspi {

extern bool ASPIAvailable;
extern TEntryPoint SendASPI32Command;
extern TEntryPoint GetASPI32SupportInfo;
extern TLibraryHandle ASPIModule;

// How often the binding and the release ran in this process (each at most once).
int BindCount();
int ReleaseCount();

}  // namespace isotree::aspi
