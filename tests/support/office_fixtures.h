#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "office/zip_package.h"

// Office files for the office and report tests: the smallest Word packages
// that show a behaviour, their paragraph text read back, and conversions
// through the real LibreOffice.
namespace kvr::test {

// A .docx with `body` (the children of w:body, section properties added)
// and, when given, a header part holding `header` paragraphs.
office::ZipPackage make_docx(const std::string& body, const std::string& header = {});

// One paragraph holding runs of text; each string is one run, so a tag can
// be split over runs the way Word splits it.
std::string para(const std::vector<std::string>& runs);

// The text of every paragraph of a part, in order (w:br as "\n", w:tab as
// "\t"). Fails the test when the part is not well-formed XML.
std::vector<std::string> paragraph_texts(const std::string& xml);

// Every paragraph's text joined by "|", for compact expectations.
std::string joined_text(const std::string& xml);

// Converts files with LibreOffice in one run (`soffice --headless
// --convert-to <format>`), using a private profile so that it runs beside
// other LibreOffice users. Returns the output paths in input order, or
// nothing when soffice is missing or failed; `why` then says which.
std::optional<std::vector<std::filesystem::path>> libreoffice_convert(const std::vector<std::filesystem::path>& inputs,
                                                                       const std::string& format,
                                                                       const std::filesystem::path& out_dir,
                                                                       std::string& why);

}  // namespace kvr::test
