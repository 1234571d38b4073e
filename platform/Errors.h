#pragma once
// The error types that the layers raise and let pass through unchanged.

#include <stdexcept>
#include <string>

namespace isotree {

// Base of every error this system raises; Kind() names it in the top-level report.
class EIsoTreeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  virtual const char* Kind() const noexcept = 0;
};

// A plain failure with a fixed message, e.g. "Could not open file.".
class EGeneralError : public EIsoTreeError {
 public:
  using EIsoTreeError::EIsoTreeError;
  const char* Kind() const noexcept override { return "EGeneralError"; }
};

// A failed operating-system file or console operation; carries the OS error code.
class EInOutError : public EIsoTreeError {
 public:
  EInOutError(const std::string& Operation, int ErrorCode);
  const char* Kind() const noexcept override { return "EInOutError"; }
  int ErrorCode() const noexcept { return Code; }

 private:
  int Code;
};

// An internal consistency check that failed; names the source module and line.
class EAssertionFailed : public EIsoTreeError {
 public:
  EAssertionFailed(const std::string& Message, const std::string& SourceName, int Line);
  const char* Kind() const noexcept override { return "EAssertionFailed"; }
  const std::string& AssertionMessage() const noexcept { return Text; }
  const std::string& SourceName() const noexcept { return Source; }
  int Line() const noexcept { return LineNumber; }

 private:
  std::string Text;
  std::string Source;
  int LineNumber;
};

// An index outside an owning list.
class EListError : public EIsoTreeError {
 public:
  EListError(long long Index, long long Count);
  const char* Kind() const noexcept override { return "EListError"; }
};

}  // namespace isotree
