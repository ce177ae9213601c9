#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "report/branding.h"

// The company info a build uses: the stored branding profile, or for one
// build a company-info export file (the file the Company Info dialog's
// Export writes: "_type" "KVR company info", "company_info" with the nine
// text fields, and optionally "logo_png_b64"), without touching the store.
// The file is read as the dialog's Import reads it (company_info_file.h);
// a build takes only a true export.
namespace kvr::report {

// The "_type" of a company-info export.
inline constexpr const char* COMPANY_INFO_TYPE = "KVR company info";

struct CompanyInfo {
    Branding branding;
    // The report logo (also the watermark on the thermal pictures); absent
    // when the file carries none that can be read.
    std::optional<std::filesystem::path> logo;
    // Why a logo in the file was left out; "" when there was none or it was used.
    std::string logo_problem;
};

// Reads an export file. The logo, when the file carries one that decodes as
// a picture, is written as "company_logo.png" into `logo_dir`. Throws
// kvr::UserError with a message naming the file when it cannot be read, is
// not JSON, or is not a company-info export ("_type" missing or another
// type, "company_info" not an object). job_type is not part of the export
// and stays "".
CompanyInfo read_company_info(const std::filesystem::path& file, const std::filesystem::path& logo_dir);

// The same from the file's bytes; `name` is used in messages.
CompanyInfo parse_company_info(const std::string& bytes, const std::string& name,
                               const std::filesystem::path& logo_dir);

// True when the company info names no company: the report then has no
// company name, address or signer of its own.
bool company_info_missing(const Branding& branding);

// The log note a build writes when the company info is missing.
std::string company_info_note();

}  // namespace kvr::report
