#pragma once
// A folder that files taken out of an image are written into. Everything
// below it is reached through handles of folders already opened inside it,
// one name at a time, never through a path put together from names: a name
// holding separators, or a link met on the way, cannot lead outside it.
//
// Failures that concern one name (it exists, the system refuses the name)
// come back as a TOutputStatus, so that the caller reports them and goes on;
// failures that stop any further writing (a full disk, a folder that may not
// be written) raise EInOutError.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace isotree {

enum class TOutputResult : uint8_t {
  Done,
  Exists,   // something of that name is there and was left alone
  Refused,  // the system does not take the name or the kind of entry
};

struct TOutputStatus {
  TOutputResult Result = TOutputResult::Done;
  std::string Text;  // the system's wording when not Done
  bool Ok() const { return Result == TOutputResult::Done; }
};

// Seconds since 1970-01-01 00:00 UTC.
struct TOutputTime {
  int64_t Seconds = 0;
  uint32_t Nanoseconds = 0;
};

// What is set on an entry once its content is in place.
struct TOutputMeta {
  std::optional<TOutputTime> Modify;
  std::optional<TOutputTime> Access;
  // Permission bits (0777 at most) where the image records them; the
  // system's defaults otherwise.
  std::optional<uint32_t> Mode;
};

class TOutputFolder {
 public:
  virtual ~TOutputFolder() = default;
};

// A file being written under a temporary name in its folder; removed when
// dropped before TOutputTree::CommitFile gave it its name.
class TOutputFile {
 public:
  virtual ~TOutputFile() = default;
  virtual void WriteAt(uint64_t Offset, std::span<const uint8_t> Bytes) = 0;
  // The file's final size; bytes never written read as zeros (and take no
  // room where the system keeps holes).
  virtual void SetSize(uint64_t Size) = 0;
};

class TOutputTree {
 public:
  virtual ~TOutputTree() = default;
  // The folder Path, made when missing. Raises EInOutError.
  static std::unique_ptr<TOutputTree> Open(const std::string& Path);
  // The system's rules on names are Windows' (reserved device names,
  // characters a name may not hold).
  static bool WindowsNames();

  virtual TOutputFolder& Root() = 0;
  // Makes the folder Name in Parent, or opens the folder already there
  // (Existed). Something else of that name is Exists, or replaced by the
  // folder when Replace.
  virtual TOutputStatus MakeFolder(TOutputFolder& Parent, std::string_view Name, bool Replace,
                                   std::unique_ptr<TOutputFolder>& Made, bool& Existed) = 0;
  // Whether anything (a link included, not followed) has that name.
  virtual bool Exists(TOutputFolder& Parent, std::string_view Name) = 0;
  // Meta is the one later given to CommitFile: where the system keeps modes,
  // the file is made with no more permissions than its mode will grant.
  // BeginFile and CommitFile may be called from several threads at once, on
  // different files.
  virtual std::unique_ptr<TOutputFile> BeginFile(TOutputFolder& Parent,
                                                 const TOutputMeta& Meta) = 0;
  // Sets Meta on File and gives it the name Name in Parent, replacing what
  // has that name only when Replace.
  virtual TOutputStatus CommitFile(TOutputFolder& Parent, std::unique_ptr<TOutputFile> File,
                                   std::string_view Name, bool Replace,
                                   const TOutputMeta& Meta) = 0;
  // A symbolic link holding Target as it is; nothing is looked up through it.
  virtual TOutputStatus MakeLink(TOutputFolder& Parent, std::string_view Name,
                                 std::string_view Target, bool Replace,
                                 const TOutputMeta& Meta) = 0;
  // Times and mode of a folder, set after everything in it was written.
  virtual void FinishFolder(TOutputFolder& Folder, const TOutputMeta& Meta) = 0;
};

}  // namespace isotree
