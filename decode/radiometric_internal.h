#pragma once

#include <filesystem>
#include <string>
#include <nlohmann/json.hpp>

#include "decode/radiometric.h"

// Library-private parts of the FLIR reader, reached by tests and benchmarks.
namespace kvr::decode::radiometric_internal {

// Cache key of a file: absolute path, modification time in nanoseconds and
// size; (path, 0, 0) when the file cannot be examined.
std::string file_stamp(const std::filesystem::path& path);

// The finding record of a photograph from its tags and temperature matrix
// (the part of analyze that needs no ExifTool).
Finding finding_from(const TagMap& tags, const TempMatrix& m);

// Empties the tag and raw caches and the native reader's recent files (the
// program itself never does).
void clear_caches();

}  // namespace kvr::decode::radiometric_internal
