#pragma once

#include <functional>
#include <utility>
#include <vector>

#include <QDialog>
#include <QPointer>
#include <QString>
#include <QWidget>

class QLabel;
class QLineEdit;
class QPushButton;
class QGroupBox;

// Built-in help: the searchable user guide, the FAQ, the About box and the
// guided tour that dims the main window and points at the real controls.
// GUI thread only.
namespace kvr::app {

// The help topics and FAQ entries, (title, body) in their fixed order.
const std::vector<std::pair<QString, QString>>& TOPICS();
const std::vector<std::pair<QString, QString>>& QA();

// True when an installed font draws colour emoji; without one, texts leave
// their emoji out rather than show empty boxes.
bool emoji_font_available();

class HelpDialog : public QDialog {
    Q_OBJECT
public:
    explicit HelpDialog(QWidget* parent = nullptr);
    // Shows exactly the cards whose title or body holds the trimmed,
    // lower-cased text; all of them when it is empty.
    void filter(const QString& text);
    QLineEdit* search_box() const { return m_search; }
    // Titles of the cards now shown, in order.
    QStringList visible_titles() const;

private:
    QLineEdit* m_search = nullptr;
    std::vector<QGroupBox*> m_cards;
};

class FaqDialog : public QDialog {
    Q_OBJECT
public:
    explicit FaqDialog(QWidget* parent = nullptr);
};

class AboutDialog : public QDialog {
    Q_OBJECT
public:
    // `check_updates` runs the manual update check (the main window's).
    AboutDialog(QWidget* parent, std::function<void()> check_updates);
};

// One step of the tour: its target is looked up when the step is shown.
struct TourStep {
    std::function<QWidget*(QWidget* host)> target;  // empty: no target
    QString title;
    QString text;
    QString picture;  // file name, empty for none
};
// The nine steps over the Import & Pair view.
std::vector<TourStep> tour_steps();

// A dimming layer over the host with a card per step; the target, when
// there is one and it is visible, is left clear and outlined. Deletes
// itself when the tour ends.
class TutorialOverlay : public QWidget {
    Q_OBJECT
public:
    TutorialOverlay(QWidget* host, std::vector<TourStep> steps);

    int index() const { return m_index; }
    QWidget* card() const { return m_card; }
    // The target's rectangle in the host's coordinates; null without one.
    QRect target_rect() const;
    void next();
    void back();
    void finish();

    // Where a card of `card` size goes in an overlay of `area` size, beside
    // `target` (null: centred), with margin m.
    static QPoint place(const QSize& area, const QSize& card, const QRect& target, int m = 16);

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void show_step();
    void place_card();

    QPointer<QWidget> m_host;
    QPointer<QWidget> m_target;
    std::vector<TourStep> m_steps;
    int m_index = 0;
    QWidget* m_card = nullptr;
    QLabel* m_step_label = nullptr;
    QLabel* m_title = nullptr;
    QLabel* m_text = nullptr;
    QLabel* m_picture = nullptr;
    QPushButton* m_back = nullptr;
    QPushButton* m_next = nullptr;
};

}  // namespace kvr::app
