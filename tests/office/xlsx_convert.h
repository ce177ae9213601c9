#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kvr::test {

// Converts files with LibreOffice in one run (`soffice --headless
// --convert-to <format>`), using a private profile so that it runs beside
// other LibreOffice users. Returns the output paths in input order, or
// nothing when soffice is missing or failed; `why` then says which.
std::optional<std::vector<std::filesystem::path>> libreoffice_convert(const std::vector<std::filesystem::path>& inputs,
                                                                       const std::string& format,
                                                                       const std::filesystem::path& out_dir,
                                                                       std::string& why);

}  // namespace kvr::test
