// Loaded by the binding under test; deliberately exports no entry point of the interface.
extern "C" int StandInMarker() {
  return 1;
}
