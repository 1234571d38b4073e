#pragma once
// Situations that each operating system makes in its own way, for the tests
// that need one of them.

#include <cstdint>
#include <string>
#include <vector>

namespace isotest {

// An entry at Path that exists and is no folder, yet cannot be opened for
// reading: a socket on POSIX systems, a file that another handle holds
// without sharing on Windows.
class UnopenableEntry {
 public:
  explicit UnopenableEntry(const std::string& Path);
  ~UnopenableEntry();
  UnopenableEntry(const UnopenableEntry&) = delete;
  UnopenableEntry& operator=(const UnopenableEntry&) = delete;

 private:
  intptr_t Native = -1;
};

// True when this process has Path open and only for reading.
bool HeldForReadingOnly(const std::string& Path);

// Makes reads of the file at Path that reach beyond its first 64 KiB fail in
// a program started with Environment() added to its own, as a disc with a bad
// area would: a preloaded library on POSIX systems, a byte-range lock held by
// this process on Windows.
class ReadFaultBeyond64KiB {
 public:
  explicit ReadFaultBeyond64KiB(const std::string& Path);
  ~ReadFaultBeyond64KiB();
  ReadFaultBeyond64KiB(const ReadFaultBeyond64KiB&) = delete;
  ReadFaultBeyond64KiB& operator=(const ReadFaultBeyond64KiB&) = delete;
  std::vector<std::string> Environment() const;
  // False when this system lets the reads through all the same.
  bool Effective() const { return Works; }

 private:
  intptr_t Native = -1;
  bool Works = true;
};

}  // namespace isotest
