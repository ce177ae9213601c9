/*
 * Hands the user's settings to the thermal editor and opens, reuses or settles its windows. Open
 * windows are found through Qt's parent-child tree, so no pointer to them is kept here.
 * Preferences are installed before each new window is built.
 */
#include "app/analyzer_launch.h"

#include <QDir>
#include <QFileInfo>

#include "analyzer/widgets/analyzer_prefs.h"
#include "analyzer/widgets/thermal_analyzer.h"
#include "app/app_gui.h"
#include "app/app_settings.h"

namespace kvr::app {

void install_analyzer_prefs()
{
    analyzer::AnalyzerPrefs prefs;
    // Read from the store at each call, so a changed unit shows at the editor's next query. The
    // overlay values below are copied once, at install.
    prefs.temp_unit = [] { return AppSettings().units().temp; };
    const OverlayDefaults d = AppSettings().overlay_defaults();
    const auto shown = [&d](const char* name) { return d.shown(name); };
    prefs.overlay_show = analyzer::OverlayShow{shown("box"),   shown("spot"),  shown("max"),
                                               shown("min"),   shown("avg"),   shown("panel"),
                                               shown("scale"), shown("logo"),  true};
    prefs.overlay_scale = d.overlay_scale;
    prefs.active_template = [] { return AppSettings().get_string(QStringLiteral("texttable/active")); };
    analyzer::set_analyzer_prefs(std::move(prefs));
}

analyzer::ThermalAnalyzer* open_in_analyzer(QWidget* owner, const QString& photo, const QStringList& nav)
{
    analyzer::ThermalAnalyzer* window = nullptr;
    // A closed window is hidden at once but deleted later, so it can still be among the children;
    // the visibility test skips it.
    for (auto* w : owner->findChildren<analyzer::ThermalAnalyzer*>(QString(), Qt::FindDirectChildrenOnly))
        if (w->isVisible())
            window = w;
    if (window) {
        // It saves the open photo's edits itself, or stays on it.
        window->open_in_place(photo);
    } else {
        install_analyzer_prefs();
        window = new analyzer::ThermalAnalyzer(owner);
        window->setAttribute(Qt::WA_DeleteOnClose);
        window->open_path(photo);
        window->show();
        window->raise();
        window->activateWindow();
    }
    window->set_nav(nav);
    return window;
}

bool settle_analyzers(QWidget* root, const QString& question_tail)
{
    if (!root)
        return true;
    // Stops at the first refusal: windows before it have already settled, later ones are not
    // asked.
    for (auto* w : root->findChildren<analyzer::ThermalAnalyzer*>())
        if (w->isVisible() && !w->settle_unsaved(question_tail))
            return false;
    return true;
}

QStringList photo_arguments(const QStringList& arguments)
{
    QStringList photos;
    // mid(1) drops the program name. Run in /home/u, "kvr -x a.jpg gone.jpg" gives only
    // /home/u/a.jpg when gone.jpg does not exist.
    for (const QString& arg : arguments.mid(1)) {
        if (arg.startsWith(QLatin1Char('-')))
            continue;
        const QFileInfo fi(arg);
        if (fi.isFile())
            photos << QDir::cleanPath(fi.absoluteFilePath());
    }
    return photos;
}

}  // namespace kvr::app
