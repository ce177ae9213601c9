#include "app/company_import.h"

#include <nlohmann/json.hpp>

#include <QImage>

namespace kvr::app {

namespace {

const char* json_type_name(const nlohmann::json& v)
{
    if (v.is_number()) return "a number";
    if (v.is_boolean()) return "true or false";
    if (v.is_array()) return "a list";
    if (v.is_object()) return "a group of values";
    return "not text";
}

}  // namespace

QString read_error_text(const QString& why)
{
    return QStringLiteral("Could not read that file:\n") + why;
}

const std::vector<CompanyField>& FIELDS()
{
    static const std::vector<CompanyField> fields{
        {"company_name", "Company name", false},
        {"company_address", "Company address", true},
        {"company_email", "Company email", false},
        {"company_phone", "Company phone", false},
        {"company_web", "Company website", false},
        {"creator_name", "Report creator name", false},
        {"creator_credentials", "Report creator credentials", true},
        {"creator_cert", "Report creator certificate #", false},
        {"company_about", "Company description (optional)", true},
    };
    return fields;
}

const QStringList& JOB_TYPES()
{
    static const QStringList types{QStringLiteral("Insurance"),
                                   QStringLiteral("Preventative Maintenance"),
                                   QStringLiteral("Routine Inspection"),
                                   QStringLiteral("Annual Inspection")};
    return types;
}

std::optional<CompanyImport> parse_company_import(const QByteArray& bytes, QString* error)
{
    auto fail = [&](const QString& text) -> std::optional<CompanyImport> {
        if (error)
            *error = text;
        return std::nullopt;
    };
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(bytes.begin(), bytes.end());
    } catch (const std::exception& e) {
        return fail(read_error_text(QString::fromUtf8(e.what())));
    }
    const nlohmann::json* info = &doc;
    if (doc.is_object()) {
        auto it = doc.find("company_info");
        if (it != doc.end())
            info = &*it;
    }
    static const QString not_ours =
        QStringLiteral("That file doesn't look like exported company info.");
    if (!info->is_object())
        return fail(not_ours);

    CompanyImport out;
    bool any = false;
    for (const CompanyField& f : FIELDS()) {
        QString text;
        auto it = info->find(f.key);
        if (it != info->end()) {
            any = true;
            if (it->is_string())
                text = QString::fromStdString(it->get<std::string>());
            else if (!it->is_null())
                return fail(read_error_text(QStringLiteral("\"%1\" is %2, not text.")
                                                .arg(QString::fromLatin1(f.key),
                                                     QString::fromLatin1(json_type_name(*it)))));
        }
        out.fields.insert(QString::fromLatin1(f.key), text);
    }
    if (!any)
        return fail(not_ours);

    if (doc.is_object()) {
        auto logo = doc.find("logo_png_b64");
        if (logo != doc.end() && !logo->is_null()) {
            static const QString bad_logo =
                QStringLiteral("The logo in it is not an image that can be read.");
            if (!logo->is_string())
                return fail(read_error_text(bad_logo));
            const QByteArray b64 = QByteArray::fromStdString(logo->get<std::string>());
            auto decoded = QByteArray::fromBase64Encoding(
                b64, QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
            if (!decoded || decoded.decoded.isEmpty() ||
                QImage::fromData(decoded.decoded).isNull())
                return fail(read_error_text(bad_logo));
            out.logo_png = decoded.decoded;
        }
    }
    return out;
}

}  // namespace kvr::app
