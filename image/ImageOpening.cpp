// Opening an image: the layout report and the volume descriptor set.

#include <algorithm>
#include <array>
#include <string>

#include "image/ISOImage.h"
#include "iso9660/CovertFuncs.h"
#include "platform/FileSystem.h"

namespace isotree {

bool TISOImage::OpenImage() {
  const std::string Tag = "OpenImage";
  if (!FileExists(FileName)) {
    Log(Tag, "file \"" + FileName + "\" not found");
    return false;
  }
  StreamHandler.reset();
  StreamHandler = TImageStreamHandler::Create(FileName);
  return ReadVolume();
}

bool TISOImage::OpenImage(std::unique_ptr<TByteSource> Source) {
  StreamHandler.reset();
  StreamHandler = TImageStreamHandler::Create(std::move(Source));
  return ReadVolume();
}

bool TISOImage::OpenImage(std::unique_ptr<TImageStreamHandler> Handler) {
  StreamHandler.reset();
  StreamHandler = std::move(Handler);
  return ReadVolume();
}

bool TISOImage::ReadVolume() {
  const std::string Tag = "OpenImage";
  Log(Tag, "file \"" + FileName + "\" opened...");
  StreamHandler->SeekSector(kFirstDescriptorSector, true);

  if (StreamHandler->ImageFormat == ifRaw) {
    Log(Tag, "image contains RAW data");
  } else if (StreamHandler->ImageFormat == ifSectorData) {
    Log(Tag, "image contains sector data");
  }
  if (StreamHandler->ISOBookFormat == ybfMode1) {
    Log(Tag, "image contains yellow book mode 1 data");
  } else if (StreamHandler->ISOBookFormat == ybfMode2) {
    Log(Tag, "image contains yellow book mode 2 data");
  }
  const uint32_t DataSize = StreamHandler->GetSectorDataSize();
  Log(Tag, "user data sector size is " + std::to_string(DataSize) + " bytes");
  Log(Tag, "image data offset in image file is " +
               std::to_string(static_cast<uint32_t>(StreamHandler->ImageOffset)) + " bytes");
  if (DataSize != kLogicalBlockSize) {
    Log(Tag, "sorry, but sector size other than 2048 bytes are not yet supported...");
    return false;
  }

  bool UsePrimary = true;
  bool SetComplete = true;
  std::array<uint8_t, vd::Size> Sector{};
  for (;;) {
    // A set without a terminator would otherwise be read on past the end of
    // the file, where no new sector ever comes.
    if (!StreamHandler->SectorInFile(StreamHandler->CurrentSector)) {
      Log(Tag, "no Volume Descriptor Set Terminator found before the end of the image file");
      SetComplete = false;
      break;
    }
    const int32_t SectorNumber = StreamHandler->CurrentSector;
    StreamHandler->ReadSector_Data(Sector);
    // The set ends where the sectors stop being descriptors: counting each by
    // its first byte alone would take the zeros after a damaged set for boot
    // records, one log line each, up to the end of the file.
    if (!std::equal(kStandardIdentifier.begin(), kStandardIdentifier.end(),
                    Sector.begin() + vd::StandardIdentifier)) {
      Log(Tag, "no Volume Descriptor Set Terminator found before sector " +
                   std::to_string(SectorNumber) + ", which holds no volume descriptor");
      SetComplete = false;
      break;
    }
    const uint8_t Type = Sector[vd::Type];
    if (Type == vdtBootRecord) {
      Log(Tag, "Boot Record Volume Descriptor found");
      BootRecordDescriptor.reset();
      BootRecordDescriptor = std::make_unique<TBootRecordVolumeDescriptor>(Sector);
    } else if (Type == vdtPrimary) {
      Log(Tag, "Primary Volume Descriptor found");
      PrimaryDescriptor.reset();
      PrimaryDescriptor = std::make_unique<TPrimaryVolumeDescriptor>(Sector);
      VolumeName = PrimaryDescriptor->GetIdentifier(1);
    } else if (Type == vdtSupplementary) {
      Log(Tag, "Supplementary Volume Descriptor found");
      SupplementaryDescriptor.reset();
      SupplementaryDescriptor = std::make_unique<TSupplementaryVolumeDescriptor>(Sector);
      VolumeName = StripNulChars(SupplementaryDescriptor->VolumeIdentifier());
      UsePrimary = false;
    } else if (Type == vdtSetTerminator) {
      break;
    }
  }
  // What the descriptors found so far lead to is still listed.
  ParseDirectory(UsePrimary);
  return SetComplete;
}

}  // namespace isotree
