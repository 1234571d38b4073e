/*
 * Turns sector numbers into byte offsets over one buffered stream. Opening builds the stream,
 * probes it for the standard identifier to settle ImageFormat, ISOBookFormat and ImageOffset, then
 * moves to CurrentSector; the offset calculations rest on those three fields. ReadSector_Data
 * reads where the stream stands and steps on, so reads in order need no seek between them, while
 * StreamOffSector records that the stream could not follow CurrentSector. ReadSectorRun bypasses
 * that position. Problems with layout or buffer size are reported through LastErrorString, which
 * later successes do not clear.
 */
#include "stream/ISO9660StreamHandler.h"

#include <algorithm>
#include <array>
#include <typeinfo>
#include <vector>

#include "iso9660/ISO9660ClassTypes.h"
#include "platform/FileSystem.h"

namespace isotree {

TImageStreamHandler::~TImageStreamHandler() = default;

void TImageStreamHandler::OpenExisting(const std::string& FileName) {
  if (FileExists(FileName)) {
    Stream = std::make_unique<TCDBufferedStream>(FileName, TCDBufferedStream::fmOpenExisting);
    DetectImageFormat();
    // Probing leaves the stream somewhere inside the image, so a forced seek brings it back to the
    // start of CurrentSector.
    SeekSector(CurrentSector, true);
  } else {
    LastErrorString = "ISO Image file not found, Creating";
  }
}

void TImageStreamHandler::OpenSource(std::unique_ptr<TByteSource> Source) {
  Stream = std::make_unique<TCDBufferedStream>(std::move(Source));
  DetectImageFormat();
  SeekSector(CurrentSector, true);
}

void TImageStreamHandler::CreateNew(const std::string& FileName, TISOBookFormat BookFormat,
                                    TImageFormat Format) {
  if (BookFormat == ybfAuto) LastErrorString = "ISO Image book format has to be defined!";
  if (Format == ifAuto) LastErrorString = "Image format has to be defined!";
  ISOBookFormat = BookFormat;
  ImageFormat = Format;
  ImageOffset = 0;
  Stream = std::make_unique<TCDBufferedStream>(FileName, TCDBufferedStream::fmCreate);
  SeekSector(0, true);
}

// Reads Length bytes at Offset and compares those from IdentifierAt on with the standard
// identifier. The stream stays where the probe left it, so callers must seek again. Length may be
// at most 22, the size of the local array.
bool TImageStreamHandler::ProbeAt(int64_t Offset, size_t Length, size_t IdentifierAt,
                                  uint8_t* ModeByte) {
  std::array<uint8_t, 22> Bytes{};
  auto Probe = std::span<uint8_t>(Bytes).first(Length);
  // A probe matches only on bytes that are in the file at its own offset.
  if (Stream->Seek(Offset, TCDBufferedStream::soBeginning) != Offset) return false;
  if (Stream->Read(Probe) != static_cast<int64_t>(Length)) return false;
  if (!std::equal(kStandardIdentifier.begin(), kStandardIdentifier.end(),
                  Probe.begin() + static_cast<std::ptrdiff_t>(IdentifierAt))) {
    return false;
  }
  // Index 15 lies inside the bytes read only for the 22-byte raw probe, the one call that passes
  // ModeByte.
  if (ModeByte != nullptr) *ModeByte = Probe[15];
  return true;
}

void TImageStreamHandler::DetectImageFormat() {
  ISOBookFormat = ybfAuto;
  ImageFormat = ifAuto;
  ImageOffset = 0;
  if (Stream && Stream->GetSize() > kSystemAreaSize) {
    for (int64_t Offset : {int64_t{0}, kAlternateImageOffset}) {
      ImageOffset = Offset;
      uint8_t Mode = 0;
      // Sector 16 is looked up under each layout: byte 32768 with 2048-byte sectors, 37376 with
      // 2336 and 37632 with 2352. The identifier starts one byte into the user data, hence index
      // 1, or 17 behind a 16-byte raw header.
      if (ProbeAt(Offset + int64_t{16} * kMode1DataSize, 6, 1, nullptr)) {
        ImageFormat = ifSectorData;
        ISOBookFormat = ybfMode1;
      } else if (ProbeAt(Offset + int64_t{16} * kMode2DataSize, 6, 1, nullptr)) {
        ImageFormat = ifSectorData;
        ISOBookFormat = ybfMode2;
      } else if (ProbeAt(Offset + int64_t{16} * kRawSectorSize, 22, 17, &Mode)) {
        ImageFormat = ifRaw;
        if (Mode == 1) {
          ISOBookFormat = ybfMode1;
        } else if (Mode == 2) {
          ISOBookFormat = ybfMode2;
        } else {
          LastErrorString = "Unknown ISO Book mode!";
        }
      }
      // Leaving here keeps ImageOffset at the start that matched. A raw image with another mode
      // byte also ends the search, with ISOBookFormat still ybfAuto.
      if (ImageFormat != ifAuto) break;
    }
  }
  if (ImageFormat == ifAuto) LastErrorString = "Unkown Image Format!";
}

int64_t TImageStreamHandler::CalcSectorOffset(int32_t Sector) {
  switch (ImageFormat) {
    case ifRaw:
      // Widened before multiplying, since 32-bit arithmetic would wrap: 2097152 sectors of 2048
      // bytes already make 4 GiB. With an ImageOffset of 307200, raw sector 16 starts at 37632 +
      // 307200 = 344832.
      return int64_t{Sector} * kRawSectorSize + ImageOffset;
    case ifSectorData:
      switch (ISOBookFormat) {
        case ybfMode1:
          return int64_t{Sector} * kMode1DataSize + ImageOffset;
        case ybfMode2:
          return int64_t{Sector} * kMode2DataSize + ImageOffset;
        case ybfAuto:
          LastErrorString = "can not calculate sector with auto settings";
          return 0;
        default:
          LastErrorString = "TImageStreamHandler.CalcSectorOffset(): Implementation error!";
          return 0;
      }
    case ifAuto:
      LastErrorString = "can not calculate sector with auto settings";
      return 0;
    default:
      LastErrorString = "TImageStreamHandler.CalcSectorOffset(): Implementation error!";
      return 0;
  }
}

int32_t TImageStreamHandler::CalcUserDataOffset() {
  switch (ImageFormat) {
    case ifRaw:
      return kRawHeaderSize;
    case ifSectorData:
      return 0;
    case ifAuto:
      LastErrorString = "can not calculate sector offset with auto values!";
      return 0;
    default:
      LastErrorString = "TImageStreamHandler.CalcUserDataOffset(): Implementation error!";
      return 0;
  }
}

uint32_t TImageStreamHandler::GetSectorDataSize() {
  switch (ISOBookFormat) {
    case ybfMode1:
      return kMode1DataSize;
    case ybfMode2:
      return kMode2DataSize;
    default:
      LastErrorString = "can not figure out sector data size on auto type";
      return 0;
  }
}

void TImageStreamHandler::SeekSector(int32_t Sector, bool Force) {
  if (!Stream) return;
  const int64_t Offset = CalcSectorOffset(Sector);
  // A negative sector or offset (from a hostile sector number) lies outside
  // the file like one past its end: it never fits, and the stream stays.
  const bool Valid = Sector >= 0 && Offset >= 0;
  if ((Valid && Offset + 2048 <= Stream->GetSize()) || Force) {
    // An invalid target must skip Seek, which raises on a negative position. In a file of 6144
    // bytes with 2048-byte sectors, forced sector 3 lands exactly on the end and counts as
    // reached, while sector 4 at 8192 is refused and sets the flag.
    StreamOffSector = !Valid || Stream->Seek(Offset, TCDBufferedStream::soBeginning) != Offset;
    CurrentSector = Sector;
  }
}

int64_t TImageStreamHandler::ImageFileSize() {
  return Stream ? Stream->OpenFileSize() : 0;
}

bool TImageStreamHandler::SectorInFile(int32_t Sector) {
  if (!Stream || Sector < 0) return false;
  // Asking about a sector should not replace the last real error, so a message from the
  // calculations is undone.
  const std::string Kept = LastErrorString;
  const int64_t Start = CalcSectorOffset(Sector) + CalcUserDataOffset();
  LastErrorString = Kept;
  // The system is asked only about sectors past the size seen last.
  return Start >= 0 && (Start < Stream->KnownFileSize() || Start < Stream->OpenFileSize());
}

bool TImageStreamHandler::ReadSector_Data(std::span<uint8_t> Destination) {
  if (!Stream) return false;
  const uint32_t DataSize = GetSectorDataSize();
  if (Destination.size() < DataSize) {
    LastErrorString = "ReadSector_Data(): buffer overflow protection";
    return false;
  }
  // Where a forced SeekSector could not move the stream (the sector lay past
  // the end of the file), the bytes where the stream stands are not this
  // sector's: read the sector if the file has grown to hold it, else zeros.
  bool InFile = true;
  if (StreamOffSector) {
    const int64_t SectorStart = CurrentSector >= 0 ? CalcSectorOffset(CurrentSector) : -1;
    InFile = SectorStart >= 0 && SectorStart < Stream->OpenFileSize() &&
             Stream->Seek(SectorStart, TCDBufferedStream::soBeginning) == SectorStart;
    StreamOffSector = !InFile;
  }
  auto Data = Destination.first(DataSize);
  int64_t Got = 0;
  if (InFile) {
    // The user data may start past the end even when the sector's header does not.
    const int32_t UserDataOffset = CalcUserDataOffset();
    const int64_t DataStart = Stream->GetPosition() + UserDataOffset;
    // Seek returns the old position when the target lies past the end; the comparison then fails,
    // Got stays 0 and the whole sector is zeroed.
    if (Stream->Seek(UserDataOffset, TCDBufferedStream::soCurrent) == DataStart) {
      Got = Stream->Read(Data);
    }
  }
  // Whatever the file did not deliver reads as zeros, never as an earlier sector.
  std::fill(Data.begin() + Got, Data.end(), uint8_t{0});
  // Forced, so that CurrentSector advances even past the end. Adding as unsigned avoids signed
  // overflow: after 2147483647 comes -2147483648, which SeekSector treats as outside the file.
  SeekSector(static_cast<int32_t>(static_cast<uint32_t>(CurrentSector) + 1u), true);
  return true;
}

std::span<const uint8_t> TImageStreamHandler::ReadSectorRun(int32_t First, uint32_t Count,
                                                            TRunBuffer& Buffer) {
  if (!Stream || typeid(*this) != typeid(TImageStreamHandler)) return {};
  if (ImageFormat != ifSectorData || ISOBookFormat != ybfMode1 || First < 0) return {};
  const int64_t Start = int64_t{First} * kMode1DataSize + ImageOffset;
  const int64_t Known = Stream->KnownFileSize();
  if (Start >= Known) return {};
  // Rounds down to whole sectors: with 7000 known bytes, ImageOffset 0 and First 1, 4952 bytes
  // remain and give 2 sectors.
  const int64_t InFile = (Known - Start) / kMode1DataSize;
  const auto Sectors = static_cast<size_t>(std::min<int64_t>(Count, InFile));
  const auto Run = Stream->ReadRun(Start, Sectors * kMode1DataSize, Buffer);
  // A short read may end inside a sector; 5000 bytes are cut to 4096.
  return Run.first(Run.size() - Run.size() % kMode1DataSize);
}

bool TImageStreamHandler::ReadSector_Raw(std::span<uint8_t> Destination) {
  if (!Stream) return false;
  if (Destination.size() < kRawSectorSize) {
    LastErrorString = "ReadSector_Raw(): buffer overflow protection";
    return false;
  }
  Stream->Read(Destination.first(kRawSectorSize));
  return true;
}

}  // namespace isotree
