#pragma once
// How the classic run gets at its image. A file whose sector layout the
// classic stream handler finds is opened exactly as TISOImage::OpenImage
// opens it. Only for a file it does not find does the run look further: a
// container or compressed image has its disc read by the same listing, and
// a UDF volume without an ISO 9660 one is named in one line instead of
// layout values that describe nothing.

#include "image/ISOImage.h"

namespace isotree {

// Opens Image.FileName and reads it into Image, logging through Image.OnLog
// as OpenImage does; the result is OpenImage's.
bool OpenClassicImage(TISOImage& Image);

}  // namespace isotree
