#include "gui/tick_box_delegate.h"
#include "gui/theme.h"
#include "gui/widget_test_support.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QTableWidget>

namespace kvr::gui {
namespace {

// Pixels of the text colour in a cell: the tick is drawn in it.
int ink_pixels(QTableWidget& grid, int row, const QColor& ink)
{
    return kvr::test::pixels_near(grid.viewport()->grab().toImage(),
                                  grid.visualItemRect(grid.item(row, 0)), ink, 60);
}

// A tick and an empty box must look different on selected rows too, where
// the style sheet paints text in the background colour.
TEST(TickBoxDelegate, TickedAndUntickedDifferOnSelectedAndPlainRows)
{
    for (const Palette* p : {&DARK, &LIGHT}) {
        SCOPED_TRACE(p == &DARK ? "dark" : "light");
        QTableWidget grid(4, 1);
        grid.setStyleSheet(build_style(*p));
        grid.setSelectionBehavior(QAbstractItemView::SelectRows);
        grid.setItemDelegateForColumn(0, new TickBoxDelegate(&grid));
        grid.resize(200, 200);
        for (int r = 0; r < 4; ++r) {
            auto* item = new QTableWidgetItem;
            item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
            item->setCheckState(r % 2 == 0 ? Qt::Checked : Qt::Unchecked);
            grid.setItem(r, 0, item);
        }
        grid.show();
        grid.selectRow(2);
        grid.selectionModel()->select(grid.model()->index(3, 0),
                                      QItemSelectionModel::Select | QItemSelectionModel::Rows);
        const QColor ink(p->text);
        struct Pair {
            const char* rows;
            int ticked, unticked;
        };
        for (const Pair& pair : {Pair{"plain", 0, 1}, Pair{"selected", 2, 3}}) {
            SCOPED_TRACE(pair.rows);
            // The box's outline is in both; the tick adds a stroke's worth.
            EXPECT_GT(ink_pixels(grid, pair.ticked, ink), ink_pixels(grid, pair.unticked, ink) + 8);
        }
    }
}

}  // namespace
}  // namespace kvr::gui
