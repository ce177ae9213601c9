#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// Word document to PDF. The chain first tries Microsoft Word automation,
// which this platform does not have (each attempt is recorded as
// unavailable), then LibreOffice headless as its last route. Every
// conversion works on a staged copy in its own temporary folder with its
// own LibreOffice profile, so a document or a LibreOffice the user has open
// never interferes.
namespace kvr::report {

using LogFn = std::function<void(const std::string&)>;

struct PdfConvertOptions {
    // The converter's whole run, start-up included; then its process group
    // is killed.
    std::chrono::milliseconds time_limit{std::chrono::seconds(150)};
    // LibreOffice's program; "soffice" looked up on PATH when empty.
    std::string soffice;
};

// Converts `docx` to "<out_dir>/<base name>.pdf" (an earlier file there is
// deleted first) and returns that path. Throws kvr::UserError listing every
// route tried when no PDF comes out. `converter` is accepted and not acted
// on. `log` (standard output when empty) is called on the caller's thread;
// any thread may call.
std::filesystem::path docx_to_pdf(const std::filesystem::path& docx,
                                  const std::filesystem::path& out_dir,
                                  const std::string& converter = "auto", const LogFn& log = {},
                                  const PdfConvertOptions& options = {});

// One LibreOffice conversion of `docx` to `target_pdf`. Returns "" on
// success, else the reason (no soffice, time-out, no PDF written). Never
// throws.
std::string _convert_with_libreoffice(const std::filesystem::path& docx,
                                      const std::filesystem::path& target_pdf, const LogFn& log,
                                      const PdfConvertOptions& options);

// The text of every page of a PDF (a page whose text cannot be extracted is
// ""); nothing when the file cannot be read as a PDF. Never throws.
[[nodiscard]] std::optional<std::vector<std::string>> read_pdf_pages(const std::filesystem::path& pdf);

}  // namespace kvr::report
