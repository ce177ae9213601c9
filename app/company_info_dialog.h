#pragma once

#include <functional>
#include <optional>
#include <vector>

#include <QByteArray>
#include <QMap>
#include <QString>

#include <nlohmann/json_fwd.hpp>

#include "app/app_startup.h"
#include "app/company_import.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

// The thermographer's company details and images, edited over the branding
// store in the per-user data folder, and moved between computers as one
// JSON file. GUI thread only.
namespace kvr::app {

// A report build reads the branding store on its worker thread; while any
// holder lives the store must not be written. Held from the GUI thread.
class BrandingInUse {
public:
    BrandingInUse();
    ~BrandingInUse();
    BrandingInUse(const BrandingInUse&) = delete;
    BrandingInUse& operator=(const BrandingInUse&) = delete;
    static bool held();
};

class CompanyInfoDialog : public GuardedDialog {
    Q_OBJECT
public:
    // The file choosers; tests replace them. Each returns "" on cancel.
    struct Choosers {
        std::function<QString(QWidget*, const QString& title, const QString& filter)> open;
        std::function<QString(QWidget*, const QString& title, const QString& proposed,
                              const QString& filter)>
            save;
    };
    static Choosers& choosers();

    explicit CompanyInfoDialog(QWidget* parent = nullptr);

    // Collects the form into the store; true when written (then accepted).
    bool save();
    void upload_logo();
    void upload_overlay_logo();
    void upload_signature();
    void export_info();
    void import_info();

    // The export document for the form's current values.
    nlohmann::ordered_json export_document() const;
    // "<company name or Company> - QIR company info.json".
    QString proposed_export_name() const;

    QString field_text(const QString& key) const;
    void set_field_text(const QString& key, const QString& text);
    QString job_type() const;
    QString logo_status() const;
    QString overlay_status() const;
    QString signature_status() const;

private:
    enum class ImageKind { Logo, Overlay, Signature };
    void upload(ImageKind kind);
    void refresh_status();
    QVariant snapshot() const;

    QMap<QString, QLineEdit*> m_lines;
    QMap<QString, QPlainTextEdit*> m_texts;
    QComboBox* m_job_type = nullptr;
    QLabel* m_logo_status = nullptr;
    QLabel* m_overlay_status = nullptr;
    QLabel* m_signature_status = nullptr;
    QPushButton* m_save = nullptr;
};

// Opens the dialog modally (themed). While a report build runs it only says
// why it cannot open and returns false; otherwise true when saved.
bool open_company_info(QWidget* parent);

}  // namespace kvr::app
