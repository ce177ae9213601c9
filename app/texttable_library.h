#pragma once

#include <QString>

class QWidget;

// The application's side of the camera annotation-template library: where
// it lives (the per-user data folder), which template is active (the
// settings store) and the shipped defaults. GUI thread only.
namespace kvr::app {

// Copies the shipped default templates into the library once per
// installation and, while no template is active, makes the first library
// template named "Electrical Inspection Template…" (any case) the active
// one. Never fails: file-system errors leave things as they were.
void seed_texttable_library();

// Opens the library dialog, modal.
void open_texttable_library(QWidget* parent);

}  // namespace kvr::app
