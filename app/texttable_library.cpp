/*
 * Connects the template library with the application's folders and settings. Seeding copies
 * shipped templates into the per-user folder and then picks an active one if none is stored; the
 * dialog reads and changes the same setting through callbacks.
 */
#include "app/texttable_library.h"

#include <filesystem>
#include <vector>

#include <QDir>

#include "analyzer/texttable.h"
#include "analyzer/widgets/texttable_dialogs.h"
#include "app/app_settings.h"
#include "app/app_startup.h"
#include "base/text.h"
#include "report/branding.h"
#include "report/optional_step.h"
#include "report/template_sources.h"

namespace kvr::app {

namespace fs = std::filesystem;
namespace tt = kvr::analyzer::texttable;

namespace {

void store_active(const QString& path)
{
    AppSettings settings;
    settings.set(QStringLiteral("texttable/active"), path);
    settings.sync();
}

}  // namespace

void seed_texttable_library()
{
    const fs::path data = kvr::report::branding_dir();
    // Each shipped folder is offered twice, its resource subfolder first and then the folder
    // itself.
    std::vector<fs::path> resources;
    for (const QString& dir : shipped_dirs()) {
        resources.emplace_back(QDir(dir).filePath(QString::fromLatin1(kvr::report::RESOURCE_DIR_NAME)).toStdString());
        resources.emplace_back(dir.toStdString());
    }
    (void)tt::seed_default_library(data, resources,
                                   [](const std::string& text) { kvr::report::log_note({}, text); });
    // A stored choice is left alone, so seeding again does not override what the user picked.
    if (!AppSettings().get_string(QStringLiteral("texttable/active")).isEmpty())
        return;
    // rfind() from position 0 tests for a prefix: "ELECTRICAL Inspection Template 2" matches once
    // lowered, "My electrical inspection template" does not. The first match is stored as a full
    // path.
    for (const std::string& name : tt::list_library(data))
        if (kvr::base::lower(name).rfind("electrical inspection template", 0) == 0) {
            store_active(QString::fromStdString((tt::library_dir(data) / name).string()));
            return;
        }
}

void open_texttable_library(QWidget* parent)
{
    kvr::analyzer::TextTableLibraryAccess access;
    access.data_dir = kvr::report::branding_dir();
    // Reads the settings on each call, so the dialog sees a choice just made through set_active.
    access.active = [] { return AppSettings().get_string(QStringLiteral("texttable/active")); };
    access.set_active = store_active;
    kvr::analyzer::TextTableEditorDialog dialog(std::move(access), parent);
    dialog.exec();
}

}  // namespace kvr::app
