#pragma once
// The directories and files of an image as an owned tree. Each directory owns
// its subdirectories and files, kept in the order they were added.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "iso9660/ISO9660ClassTypes.h"
#include "platform/OwningList.h"
#include "support/EntryArena.h"
#include "support/PackedPointer.h"
#include "tree/EntryName.h"

namespace isotree {

class TImageTree;
class TFileEntry;

class TDirectoryEntry : public TArenaAllocated {
 public:
  // Lists the new entry at the end of Parent's subdirectories (if any) before
  // its name and record are set.
  TDirectoryEntry(TImageTree* Tree, TDirectoryEntry* Parent, uint8_t DataSource);
  virtual ~TDirectoryEntry();
  TDirectoryEntry(const TDirectoryEntry&) = delete;
  TDirectoryEntry& operator=(const TDirectoryEntry&) = delete;

  void AddDirectory(TDirectoryEntry* Entry);
  void AddFile(TFileEntry* Entry);

  int32_t DirectoryCount() const { return DirectoryList.Count(); }
  TDirectoryEntry* Directories(int32_t Index) const { return DirectoryList.Get(Index); }
  int32_t FileCount() const { return FileList.Count(); }
  // Calls Visit with each file (a const TFileEntry*), in index order.
  template <typename F>
  void ForEachFile(F&& Visit) const {
    FileList.ForEach([&Visit](const TFileEntry* File) { Visit(File); });
  }
  TFileEntry* Files(int32_t Index) const { return FileList.Get(Index); }

  TImageTree* Tree() const { return OwnerTree; }
  TDirectoryEntry* Parent() const { return ParentEntry; }
  uint8_t DataSource() const { return Source; }

  TDirectoryRecord DirectoryRecord{};
  TEntryName Name;
  std::string LastErrorString;

 private:
  friend class TFileEntry;
  TImageTree* OwnerTree;
  TDirectoryEntry* ParentEntry;
  // Destroyed in reverse order of declaration: files first, then directories.
  TObjectList<TDirectoryEntry> DirectoryList;
  TObjectList<TFileEntry> FileList;
  uint8_t Source = 0;
  // Set once a directory lists this entry. An entry is only ever listed by
  // the directory its Parent names, so together they answer "already listed
  // here?" without searching the list.
  bool Listed = false;
};

class TFileEntry : public TArenaAllocated {
 public:
  // Lists the new entry at the end of Directory's files; Directory must not be null.
  TFileEntry(TDirectoryEntry* Directory, uint8_t DataSource);
  virtual ~TFileEntry() = default;
  TFileEntry(const TFileEntry&) = delete;
  TFileEntry& operator=(const TFileEntry&) = delete;

  static int32_t CalcSectorCount(int32_t Size);

  TDirectoryEntry* Directory() const { return OwnerDirectory; }
  uint8_t DataSource() const { return Source; }
  // Counted when the entry is made, before a source file can be named: the
  // count of a file of no known size, one sector.
  int32_t SectorCount() const { return 1; }

  // Members in an order that leaves no padding, names and owner packed: a
  // file entry is made per file of the image.
  TDirectoryRecord DirectoryRecord{};

 private:
  uint8_t Source = 0;
  bool Listed = false;

 public:
  TEntryName Name;
  TEntryName SourceFileName;

 private:
  TPackedPointer<TDirectoryEntry> OwnerDirectory;
  friend class TDirectoryEntry;
};

class TImageTree {
 public:
  TImageTree();
  virtual ~TImageTree();
  TImageTree(const TImageTree&) = delete;
  TImageTree& operator=(const TImageTree&) = delete;

  TDirectoryEntry* RootDirectory() const { return Root.get(); }
  // Where this tree's entries, names and lists are kept: choose it with a
  // TArenaScope while adding entries, and they go with the tree. The tree
  // and its entries are used on one thread at a time.
  TEntryArena& Arena() { return EntryArena; }

 private:
  // Declared first, so that it goes last.
  TEntryArena EntryArena;
  std::unique_ptr<TDirectoryEntry> Root;
};

// Size of a file on the local disk: 0 for an empty name, a missing file, a
// directory or a name with wildcards; sizes of 2 GiB and more wrap to 32 bits.
int32_t FileSizeByName(const std::string& FileName);

}  // namespace isotree
