#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "decode/camera_reader.h"

// The camera readers of the system, in the order their make tests run, and
// what the rest of the system asks of them as a whole: which reader takes a
// file, which files are photographs, which of them go into the report.
// Everything here may be called from any thread.
namespace kvr::decode {

// Every reader, in make-test order; the default reader (FLIR) comes last.
const std::vector<CameraReader>& camera_readers();
// The reader that takes files no make test claims.
const CameraReader& default_reader();
// The first reader whose make test holds, else the default reader.
const CameraReader& reader_for(const std::filesystem::path& path);

// Every photograph extension of every reader, lower-case with the dot, each
// once, in registry order (".jpg", ".jpeg", ".is2", ...).
std::vector<std::string> photo_extensions();
// The extensions whose photographs go into the report (the JPEGs).
std::vector<std::string> report_extensions();
// True when the file name ends in one of photo_extensions() (any case).
bool is_photo_name(const std::filesystem::path& path);
// True when the file name ends in one of report_extensions() (any case).
bool goes_in_report(const std::filesystem::path& path);
// Name patterns for a file dialog filter: "*.jpg *.jpeg *.is2 ...", each
// extension in lower and upper case (file dialogs match case-sensitively).
std::string photo_name_patterns();
// Photo extensions without the dot, for a message: "jpg, jpeg, is2, ...".
std::string photo_extension_list();

// Why a photograph the user picked is not built into the report, for the
// tray and the build log; nothing when it goes into the report.
std::optional<std::string> left_out_of_report(const std::filesystem::path& path);

}  // namespace kvr::decode
