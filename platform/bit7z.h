// The 7z kit: the archive kit over the 7-Zip engine library, as the program
// uses it, done with libarchive (seven_zip_archive.h does the work).
//
//   bit7z::Bit7zLibrary library(L"C:\\...\\7za.dll");  // throws BitException
//   bit7z::BitExtractor extractor(library, bit7z::BitFormat::SevenZip);
//   extractor.extract(L"D:\\dl\\app.7z", L"D:\\data\\Component\\app");
//   bit7z::BitCompressor compressor(library, bit7z::BitFormat::SevenZip);
//   compressor.compress({L"C:\\x\\a.log", L"C:\\x\\logs"}, L"C:\\x\\out.7z");
//
// The library object loads the engine library from a Windows path through
// the layer's LoadLibraryW (or from a sealed copy of its bytes) and checks that it is the engine: a missing file
// fails with ERROR_MOD_NOT_FOUND, a file that is no loadable library with
// ERROR_BAD_EXE_FORMAT, a library without the engine's export "CreateObject"
// with ERROR_PROC_NOT_FOUND. The library stays loaded while the object lives;
// extractors and compressors refer to it and must not outlive it.
//
// Every failure throws BitException with a Win32 code and a message (codes in
// seven_zip_archive.h): the file calls' own codes (a full drive gives
// ERROR_DISK_FULL, a read-only one ERROR_WRITE_PROTECT, a missing archive
// ERROR_FILE_NOT_FOUND), ERROR_INVALID_DATA for a damaged, truncated or
// foreign archive, ERROR_BAD_PATHNAME for an entry whose name would leave the
// target folder ("..", an absolute name, a drive letter), ERROR_NOT_SUPPORTED
// for link and special-file entries and encrypted ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/win_types.h"

namespace bit7z {

class BitException : public std::runtime_error {
 public:
  BitException(DWORD code, const std::string& message) : std::runtime_error(message), code_(code) {}
  // The Win32 code of the failure, never 0.
  DWORD code() const noexcept { return code_; }

 private:
  DWORD code_;
};

class Bit7zLibrary {
 public:
  explicit Bit7zLibrary(const std::wstring& library_path);
  // Loads the engine library from a sealed copy of its bytes
  // (platform/sealed_copy.h); `library_path` is the path the module answers
  // for, never opened. ERROR_INVALID_HANDLE for a handle that is no sealed
  // copy; otherwise the errors as above.
  Bit7zLibrary(HANDLE sealed_copy, const std::wstring& library_path);
  ~Bit7zLibrary();
  Bit7zLibrary(const Bit7zLibrary&) = delete;
  Bit7zLibrary& operator=(const Bit7zLibrary&) = delete;

  const std::wstring& path() const { return path_; }

 private:
  void CheckEngine();

  std::wstring path_;
  HMODULE module_ = nullptr;
};

// An archive format; the kit knows one, 7z.
class BitInFormat {
 public:
  constexpr explicit BitInFormat(unsigned char id) : id_(id) {}
  constexpr unsigned char value() const { return id_; }
  constexpr bool operator==(const BitInFormat& other) const { return id_ == other.id_; }

 private:
  unsigned char id_;
};

// A format the kit can also write.
class BitInOutFormat : public BitInFormat {
 public:
  constexpr explicit BitInOutFormat(unsigned char id, const wchar_t* extension)
      : BitInFormat(id), extension_(extension) {}
  const wchar_t* extension() const { return extension_; }

 private:
  const wchar_t* extension_;
};

namespace BitFormat {
inline constexpr BitInOutFormat SevenZip(0x07, L".7z");
}  // namespace BitFormat

// Extracts archive files of its format.
class BitExtractor {
 public:
  BitExtractor(const Bit7zLibrary& library, const BitInFormat& format);

  // Extracts the archive at `in_file` into `out_dir` (made when missing),
  // entry by entry in one pass. Throws BitException.
  void extract(const std::wstring& in_file, const std::wstring& out_dir) const;

  // Hands the archive file's own bytes to `take` while extract() reads them
  // (to digest the archive without a pass of its own): in file order from
  // offset 0, each byte once, on a thread of the kit's; bytes the
  // extraction does not read are read for it, so that by the time extract()
  // returns or throws `take` has seen the whole file, unless the file could
  // not be opened or read (archiveBytesComplete() then says false).
  void setArchiveBytesCallback(std::function<void(const void* data, std::size_t size)> take);
  bool archiveBytesComplete() const { return bytes_complete_; }

 private:
  [[maybe_unused]] const Bit7zLibrary& library_;
  BitInFormat format_;
  std::function<void(const void*, std::size_t)> take_;
  mutable bool bytes_complete_ = false;
};

// Writes archives of its format (LZMA2, no password).
class BitCompressor {
 public:
  BitCompressor(const Bit7zLibrary& library, const BitInOutFormat& format);

  // Writes `out_archive` (replacing a file there) from files and folders: a
  // file goes to the archive's root under its own name, a folder under its
  // name with everything below it. A partly written archive is removed.
  // Throws BitException.
  void compress(const std::vector<std::wstring>& in_paths, const std::wstring& out_archive) const;
  // Told the bytes of the input read so far, each time compress() has read
  // a piece of it, and again each time one of its coders has packed a step
  // of a block (64 KiB), until the archive is written: on threads of
  // the kit's, one call at a time. Returning false cancels the compression
  // within a step, wherever it is: compress() then throws BitException with
  // ERROR_CANCELLED and removes the partly written archive.
  void setProgressCallback(std::function<bool(std::uint64_t processed_bytes)> progress);

 private:
  [[maybe_unused]] const Bit7zLibrary& library_;
  BitInOutFormat format_;
  std::function<bool(std::uint64_t)> progress_;
};

}  // namespace bit7z
