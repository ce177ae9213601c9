#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include <QDialog>
#include <QString>

#include "analyzer/texttable.h"
#include "gui/guarded_dialog.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QTableWidget;

// The camera annotation-template library and the editor of one template.
// GUI thread only. The dialogs know nothing of the settings store: the
// application hands in the data folder and how to read and set the active
// template.
namespace kvr::analyzer {

// Every question and message the two dialogs put to the user, so that tests
// can answer them without a modal box.
class TextTablePrompts {
public:
    virtual ~TextTablePrompts() = default;
    virtual void inform(QWidget* parent, const QString& title, const QString& text);
    virtual bool confirm(QWidget* parent, const QString& title, const QString& text);
    virtual std::optional<QString> ask_text(QWidget* parent, const QString& title, const QString& label,
                                            const QString& initial);
    // Empty when cancelled; `filter` receives the chosen filter.
    virtual QString open_file(QWidget* parent, const QString& title, const QString& filters);
    virtual QString save_file(QWidget* parent, const QString& title, const QString& proposed,
                              const QString& filters, QString* filter);
};

struct TextTableLibraryAccess {
    std::filesystem::path data_dir;
    std::function<QString()> active;                // full path of the active template
    std::function<void(const QString&)> set_active;  // stores and syncs
    std::shared_ptr<TextTablePrompts> prompts;       // Qt's boxes when empty
};

// Export steps shared by both dialogs: asks for a file and writes the fields
// in the format its name (or the chosen filter) says.
void export_texttable(QWidget* parent, TextTablePrompts& prompts, const QString& proposed,
                      const texttable::Fields& fields);

class TextTableFieldEditor : public kvr::gui::GuardedDialog {
    Q_OBJECT
public:
    // `commit` stores the result; the editor closes only when it returns
    // true, so a refused or failed save keeps every edit on screen.
    using Commit = std::function<bool(const QString& name, const texttable::Fields& fields)>;
    TextTableFieldEditor(const QString& name, texttable::Fields fields, Commit commit,
                         std::shared_ptr<TextTablePrompts> prompts, QWidget* parent = nullptr);

    QString name() const;
    texttable::Fields fields() const;

    // The commands behind the buttons, for tests and keyboard users alike.
    void add_field();
    void rename_field();
    void delete_field();
    void move_field(int by);
    void set_type(int index);
    void add_choice();
    void paste_choices(const QString& text);
    void remove_choices();
    void move_choice(int by);
    void sort_choices();
    void import_file();
    void export_file();
    bool save();
    void select_field(int row);

    QListWidget* field_list() const { return m_field_list; }
    QListWidget* choice_list() const { return m_choices; }
    QCheckBox* blank_box() const { return m_blank; }
    QComboBox* type_box() const { return m_type; }
    QLineEdit* name_edit() const { return m_name; }

private:
    void show_field();
    void rebuild_field();
    void refresh_field_rows();
    QVariant snapshot() const;

    texttable::Fields m_fields;
    int m_current = -1;
    bool m_showing = false;
    Commit m_commit;
    std::shared_ptr<TextTablePrompts> m_prompts;
    QLineEdit* m_name;
    QListWidget* m_field_list;
    QLabel* m_heading;
    QComboBox* m_type;
    QCheckBox* m_blank;
    QListWidget* m_choices;
};

class TextTableEditorDialog : public QDialog {
    Q_OBJECT
public:
    explicit TextTableEditorDialog(TextTableLibraryAccess access, QWidget* parent = nullptr);

    void refresh();
    // Selects the row of a template name (without ".json"); false when absent.
    bool select(const QString& name);
    QTableWidget* table() const { return m_table; }

    void new_template();
    void import_template();
    void edit_selected();
    void rename_selected();
    void duplicate_selected();
    void export_selected();
    void delete_selected();
    void set_active_selected();

    // Opens the editor; tests replace it to drive the editor themselves.
    std::function<void(TextTableFieldEditor&)> run_editor;

private:
    std::optional<std::filesystem::path> selected(const QString& command);
    // The template in `file` (with its switched-off choices when
    // `with_disabled`), or nothing after telling the user why it could not
    // be read (`title` names the command).
    std::optional<texttable::Fields> read_or_tell(const std::filesystem::path& file, const QString& title,
                                                  bool with_disabled = false);
    void open_editor(const QString& name, texttable::Fields fields, const std::filesystem::path& editing);
    bool store(const QString& name, const texttable::Fields& fields, const std::filesystem::path& editing);

    TextTableLibraryAccess m_access;
    QTableWidget* m_table;
};

}  // namespace kvr::analyzer
