// Lists nothing: opens a missing image and checks the one log line it gives.
#include <image/ISOImage.h>

#include <cstdio>
#include <string>

int main() {
  isotree::TISOImage Image;
  std::string Logged;
  Image.OnLog = [&Logged](const std::string& Line) { Logged += Line; };
  Image.FileName = "no-such-image.iso";
  const bool Opened = Image.OpenImage();
  const bool Ok = !Opened && Logged == "OpenImage : file \"no-such-image.iso\" not found" &&
                  Image.Tree->RootDirectory()->FileCount() == 0;
  std::puts(Ok ? "consumer ok" : "consumer FAILED");
  return Ok ? 0 : 1;
}
