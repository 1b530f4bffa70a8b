/*
 * Implements the kit's library, extractor and compressor over the platform's archive code. The
 * library object loads the engine module only to check that it exports CreateObject and keeps it
 * loaded while it lives. Extraction and compression hand their work to seven_zip_archive's
 * ExtractArchive, CollectMachineItems and WriteArchiveToMachineFile. Each error those return is
 * rethrown as BitException with its code and message.
 */
#include "platform/bit7z.h"

#include <fmt/core.h>

#include "platform/module.h"
#include "platform/sealed_copy.h"
#include "platform/seven_zip_archive.h"
#include "platform/text.h"
#include "platform/win_error.h"

namespace bit7z {
namespace {

// What every 7-Zip engine library exports.
constexpr const char* kEngineExport = "CreateObject";

// Turns the platform's error into the kit's exception, keeping its code and message.
[[noreturn]] void Throw(const platform::seven_zip::ArchiveError& error) { throw BitException(error.code, error.message); }

}  // namespace

Bit7zLibrary::Bit7zLibrary(const std::wstring& library_path) : path_(library_path) {
  module_ = platform::LoadLibraryW(library_path.c_str());
  CheckEngine();
}

Bit7zLibrary::Bit7zLibrary(HANDLE sealed_copy, const std::wstring& library_path) : path_(library_path) {
  module_ = platform::LoadLibraryFromSealedCopy(sealed_copy, library_path.c_str());
  CheckEngine();
}

// Shared by both constructors. The missing-module message reports GetLastError's value as it was,
// but the exception falls back to ERROR_MOD_NOT_FOUND when that value is 0, so code() is never 0.
void Bit7zLibrary::CheckEngine() {
  const std::wstring& library_path = path_;
  if (module_ == nullptr) {
    DWORD e = platform::GetLastError();
    throw BitException(e != 0 ? e : ERROR_MOD_NOT_FOUND,
                       fmt::format("failed to load the 7-Zip library {} (error {})", platform::WideToUtf8(library_path), e));
  }
  if (platform::GetProcAddress(module_, kEngineExport) == nullptr) {
    // Freed here because a constructor that throws runs no destructor.
    platform::FreeLibrary(module_);
    module_ = nullptr;
    throw BitException(ERROR_PROC_NOT_FOUND, fmt::format("{} is not a 7-Zip library: it does not export {}",
                                                         platform::WideToUtf8(library_path), kEngineExport));
  }
}

Bit7zLibrary::~Bit7zLibrary() {
  if (module_ != nullptr) platform::FreeLibrary(module_);
}

BitExtractor::BitExtractor(const Bit7zLibrary& library, const BitInFormat& format)
    : library_(library), format_(format) {
  if (!(format_ == BitFormat::SevenZip)) throw BitException(ERROR_NOT_SUPPORTED, "unsupported archive format");
}

void BitExtractor::extract(const std::wstring& in_file, const std::wstring& out_dir) const {
  // The byte feed is passed only when a callback is set. Its completion flag is copied before any
  // throw, so archiveBytesComplete() answers even after a failed extract.
  platform::seven_zip::ArchiveBytes bytes{take_, false};
  auto error = platform::seven_zip::ExtractArchive(in_file, out_dir, take_ ? &bytes : nullptr);
  bytes_complete_ = bytes.complete;
  if (error) Throw(error);
}

void BitExtractor::setArchiveBytesCallback(std::function<void(const void* data, std::size_t size)> take) {
  take_ = std::move(take);
}

BitCompressor::BitCompressor(const Bit7zLibrary& library, const BitInOutFormat& format)
    : library_(library), format_(format) {
  if (!(format_ == BitFormat::SevenZip)) throw BitException(ERROR_NOT_SUPPORTED, "unsupported archive format");
}

void BitCompressor::setProgressCallback(std::function<bool(std::uint64_t processed_bytes)> progress) {
  progress_ = std::move(progress);
}

void BitCompressor::compress(const std::vector<std::wstring>& in_paths, const std::wstring& out_archive) const {
  std::vector<platform::seven_zip::PackItem> items;
  // A failure to collect the inputs throws before any archive file is written.
  if (auto error = platform::seven_zip::CollectMachineItems(in_paths, &items)) Throw(error);
  // The writer tells the callback what it has read and asks it again
  // between its coders' steps, so that a cancel also ends the compression
  // of what was read; it removes the partial archive.
  platform::seven_zip::PackSettings settings;
  settings.progress = progress_;
  if (auto error = platform::seven_zip::WriteArchiveToMachineFile(items, out_archive, settings)) Throw(error);
}

}  // namespace bit7z
