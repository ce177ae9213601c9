/*
 * Turns an exported JSON file into the branding one build uses. read_company_info only loads the
 * bytes and hands them to parse_company_info, which checks the document's shape first and throws
 * UserError when it is wrong, then copies the text fields and last tries the logo. A bad logo does
 * not throw: it leaves a reason in logo_problem and the text fields still stand.
 */
#include "report/company_info.h"

#include <fstream>
#include <sstream>

#include <QByteArray>
#include <QImage>
#include <QString>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "base/user_error.h"

namespace kvr::report {

namespace fs = std::filesystem;

namespace {

// A null gives "", a string its bare characters and anything else its JSON text, so a phone number
// written as 5551234 without quotes arrives as "5551234".
std::string text_of(const nlohmann::ordered_json& v)
{
    if (v.is_null())
        return {};
    return v.is_string() ? v.get<std::string>() : v.dump();
}

}  // namespace

CompanyInfo parse_company_info(const std::string& bytes, const std::string& name, const fs::path& logo_dir)
{
    const std::string what = "Use a file saved by Export\u2026 in the application's Company Info.";
    nlohmann::ordered_json doc;
    try {
        doc = nlohmann::ordered_json::parse(bytes);
    } catch (const nlohmann::json::exception& e) {
        throw UserError(name + " is not readable company info: it is not valid JSON (" + e.what() + ").\n" + what);
    }
    const auto type = doc.is_object() ? doc.find("_type") : doc.end();
    // The checks run left to right: `type` is dereferenced only after it is known to exist, and
    // read as text only after it is known to be a string, since get<std::string>() throws on other
    // kinds.
    if (!doc.is_object() || type == doc.end() || !type->is_string() || type->get<std::string>() != COMPANY_INFO_TYPE)
        throw UserError(name + " is not a company-info export (it has no \"_type\": \"" + COMPANY_INFO_TYPE +
                        "\").\n" + what);
    const auto info = doc.find("company_info");
    if (info == doc.end() || !info->is_object())
        throw UserError(name + " is a company-info export without its \"company_info\" object.\n" + what);

    CompanyInfo out;
    Branding& b = out.branding;
    const std::pair<const char*, std::string Branding::*> fields[] = {
        {"company_name", &Branding::company_name},       {"company_address", &Branding::company_address},
        {"company_email", &Branding::company_email},     {"company_phone", &Branding::company_phone},
        {"company_web", &Branding::company_web},         {"creator_name", &Branding::creator_name},
        {"creator_credentials", &Branding::creator_credentials}, {"creator_cert", &Branding::creator_cert},
        {"company_about", &Branding::company_about},
    };
    // A key the file lacks leaves the member at its default, while a key holding null sets it to
    // "".
    for (const auto& [key, member] : fields)
        if (const auto it = info->find(key); it != info->end())
            b.*member = base::trim(text_of(*it));

    if (const auto logo = doc.find("logo_png_b64"); logo != doc.end() && !logo->is_null()) {
        QImage img;
        if (logo->is_string()) {
            const std::string b64 = logo->get<std::string>();
            // With this option one character outside the base64 alphabet fails the whole decode
            // instead of being skipped. A failed decode leaves `img` null, the same outcome as a
            // logo value that is not a string.
            const auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromStdString(b64),
                                                                QByteArray::AbortOnBase64DecodingErrors);
            if (decoded)
                img.loadFromData(*decoded);
        }
        const fs::path target = logo_dir / "company_logo.png";
        if (img.isNull())
            out.logo_problem = "its logo is not a readable picture";
        else if (!img.save(QString::fromStdString(target.string()), "PNG"))
            out.logo_problem = "its logo could not be saved for this build";
        else
            out.logo = target;
    }
    return out;
}

CompanyInfo read_company_info(const fs::path& file, const fs::path& logo_dir)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw UserError("Can't read the company info file " + file.string() +
                        ".\nCheck the path, or export it again from the application's Company Info.");
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return parse_company_info(bytes.str(), file.filename().string(), logo_dir);
}

// A name made of blanks alone counts as missing.
bool company_info_missing(const Branding& branding) { return base::trim(branding.company_name).empty(); }

std::string company_info_note()
{
    return "Note: Company Info is not set, so the report names no company and no report author (cover letter, "
           "certificate, footer). Set it in the application (Company Info), or give kvr-report "
           "--company-info FILE.json with a file exported from there.";
}

}  // namespace kvr::report
