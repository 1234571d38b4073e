/*
 * Sets up and tears down an image object and passes its log lines to the client's callback. The
 * constructor makes the tree, then CreateImage makes the default descriptors, which ReadVolume
 * later replaces one by one as it finds them.
 */
#include "image/ISOImage.h"

namespace isotree {

TISOImage::TISOImage() {
  ImageFlag = 1;
  Tree = std::make_unique<TImageTree>();
  // OnLog is still empty here, so the lines CreateImage logs are dropped.
  CreateImage();
}

TISOImage::~TISOImage() {
  Tree.reset();
  StreamHandler.reset();
  PrimaryDescriptor.reset();
  SupplementaryDescriptor.reset();
  BootRecordDescriptor.reset();
}

void TISOImage::Log(const std::string& Tag, const std::string& Message) {
  if (!OnLog) return;
  // Made in one piece: a hostile image can cause a line per record.
  std::string Line;
  // The 3 is the length of " : ", so the appends never reallocate.
  Line.reserve(Tag.size() + 3 + Message.size());
  Line.append(Tag).append(" : ").append(Message);
  // What the callback makes is its own, not the tree's being walked.
  const TArenaScope Storage(nullptr);
  OnLog(Line);
}

// Leaves Tree, StreamHandler and VolumeName as they are.
void TISOImage::CreateImage() {
  const std::string Tag = "CreateImage";
  Log(Tag, "ISO Header Created");
  ISOHeader.fill(0);
  Log(Tag, "Boot Record Volume Descriptor Created");
  BootRecordDescriptor.reset();
  BootRecordDescriptor = std::make_unique<TBootRecordVolumeDescriptor>();
  Log(Tag, "Primary Volume Descriptor Created");
  PrimaryDescriptor.reset();
  PrimaryDescriptor = std::make_unique<TPrimaryVolumeDescriptor>();
  Log(Tag, "Supplementary Volume Descriptor Created");
  SupplementaryDescriptor.reset();
  SupplementaryDescriptor = std::make_unique<TSupplementaryVolumeDescriptor>();
  Log(Tag, "Volume Descriptor Set Terminator Created");
  // Zeroed first, since the fields set below would be wiped otherwise.
  SetTerminator.fill(0);
  SetTerminator[vd::Type] = vdtSetTerminator;
  PutBytes(SetTerminator, vd::StandardIdentifier, kStandardIdentifier);
  SetTerminator[vd::Version] = 1;
}

}  // namespace isotree
