/*
 * Shows a QueueModel as a flat list with drag reordering, a button in the rows that have ended and
 * a context menu. The model's signals drive updateButtons(), which fits the action column to the
 * row's state; a click goes through act(), which looks the entry up again by its id. Removing,
 * clearing, showing details and opening folders are asked for by signal and left to whoever is
 * connected. A drop is different: it goes straight to the model.
 */
#include "app/queuelist.h"

#include <algorithm>

#include <QCoreApplication>
#include <QDropEvent>
#include <QFileInfo>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QStyledItemDelegate>

#include "app/queuemodel.h"

namespace {

using Entry = QueueEntry::State;

// Shows the state text of a failed row in red. The colour is set after the base class has filled
// in the option, so that it has the last word.
class FailureColourDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

protected:
    void initStyleOption(QStyleOptionViewItem *option, const QModelIndex &index) const override
    {
        QStyledItemDelegate::initStyleOption(option, index);
        if (index.column() == QueueModel::StateColumn && index.data(QueueModel::FailedRole).toBool())
            option->palette.setColor(QPalette::Text, QColor(0xc0, 0x1c, 0x28));
    }
};

} // namespace

QueueList::QueueList(QueueModel *queue, QWidget *parent)
    : QTreeView(parent)
    , m_queue(queue)
{
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setDragEnabled(true);
    setAcceptDrops(true);
    setDragDropMode(QAbstractItemView::DragDrop);
    setDefaultDropAction(Qt::MoveAction);
    setDropIndicatorShown(true);
    setRootIsDecorated(false);
    setItemsExpandable(false);
    setUniformRowHeights(true);
    setItemDelegate(new FailureColourDelegate(this));
    // Has to come before the header calls below: the header has no sections to set a resize mode
    // on until a model is there.
    setModel(queue);
    header()->setStretchLastSection(false);
    header()->setSectionResizeMode(QueueModel::NameColumn, QHeaderView::Stretch);
    header()->setSectionResizeMode(QueueModel::ResultColumn, QHeaderView::Stretch);
    // A long reason is elided (the tooltip holds it whole) rather than
    // pushing "Show details" out of sight.
    header()->setSectionResizeMode(QueueModel::StateColumn, QHeaderView::Stretch);
    header()->setSectionResizeMode(QueueModel::ActionColumn, QHeaderView::ResizeToContents);
    setContextMenuPolicy(Qt::CustomContextMenu);
    connect(this, &QWidget::customContextMenuRequested, this, &QueueList::showContextMenu);
    // The buttons follow the rows' states; moved rows keep theirs.
    connect(queue, &QAbstractItemModel::dataChanged, this,
            [this](const QModelIndex &from, const QModelIndex &to) { updateButtons(from.row(), to.row()); });
    connect(queue, &QAbstractItemModel::rowsInserted, this,
            [this](const QModelIndex &, int from, int to) { updateButtons(from, to); });
    connect(queue, &QAbstractItemModel::modelReset, this, [this] { updateButtons(0, m_queue->size() - 1); });
}

QList<quint64> QueueList::selectedIds() const
{
    QModelIndexList rows = selectionModel()->selectedRows();
    // The selection comes in no useful order; sorting the indexes gives the ids from the top row
    // down.
    std::sort(rows.begin(), rows.end());
    QList<quint64> ids;
    for (const QModelIndex &index : rows)
        ids << index.data(QueueModel::IdRole).toULongLong();
    return ids;
}

void QueueList::dropEvent(QDropEvent *event)
{
    const QMimeData *data = event->mimeData();
    if (!data->hasFormat(QString::fromLatin1(QueueModel::kMimeType))) {
        event->ignore();
        return;
    }
    // Above the middle of a row: before it; below: after it.
    const QPoint where = event->position().toPoint();
    const QModelIndex index = indexAt(where);
    // Row -1, for a drop below the last row, makes the model append, and so does a row equal to
    // size(). With three rows, the lower half of row 2 gives 3.
    int row = -1;
    if (index.isValid()) {
        row = index.row();
        if (where.y() > visualRect(index).center().y())
            ++row;
    }
    // The model moves the rows itself: nothing for the drag to remove.
    event->setDropAction(Qt::CopyAction);
    event->accept();
    // The base class's dropEvent() is not called, so the dragging state has to be ended here and
    // the drop indicator painted over.
    setState(NoState);
    viewport()->update();
    m_queue->dropMimeData(data, Qt::MoveAction, row, 0, {});
}

void QueueList::keyPressEvent(QKeyEvent *event)
{
    if (event->matches(QKeySequence::Delete) || event->key() == Qt::Key_Backspace) {
        emit removeRequested();
        return;
    }
    QTreeView::keyPressEvent(event);
}

void QueueList::updateButtons(int from, int to)
{
    // The range is clamped at both ends; a reset to an empty queue asks for 0 to -1 and does
    // nothing.
    for (int row = std::max(from, 0); row <= to && row < m_queue->size(); ++row)
        updateButton(row);
}

void QueueList::updateButton(int row)
{
    const QueueEntry &e = m_queue->at(row);
    const QModelIndex cell = m_queue->index(row, QueueModel::ActionColumn);
    // A finished input offers its folder, a failed one its details.
    const QString name = e.state == Entry::Done     ? QStringLiteral("openFolderButton")
                         : e.state == Entry::Failed ? QStringLiteral("detailsButton")
                                                    : QString();
    // The object name tells which button the cell holds. A converting row reports a change with
    // each progress step and leaves here, and a button that still fits is not rebuilt under the
    // pointer.
    QWidget *shown = indexWidget(cell);
    if ((shown ? shown->objectName() : QString()) == name)
        return;
    // The view deletes the old button later, not at once, so this may run while that button's own
    // click is being handled.
    setIndexWidget(cell, nullptr);
    if (name.isEmpty())
        return;
    const QString link = e.state == Entry::Done ? QCoreApplication::translate("CVelmoraDlg", "打开文件夹")
                                                : QCoreApplication::translate("CVelmoraDlg", "显示详细信息");
    auto *button = new QPushButton(link, this);
    button->setObjectName(name);
    // In a dialog a push button would otherwise become the default one on focus and answer the
    // Enter key.
    button->setAutoDefault(false);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setMaximumHeight(fontMetrics().height() + 2);
    button->setStyleSheet(QStringLiteral("QPushButton { text-decoration: underline; color: palette(link); }"));
    // The id is captured, not the row: rows can move or go while the button exists.
    const quint64 id = e.id;
    connect(button, &QPushButton::clicked, this, [this, id] { act(id); });
    setIndexWidget(cell, button);
}

void QueueList::act(quint64 id)
{
    // The entry may have gone or changed its state since the button or menu was made, so both are
    // looked at afresh.
    const QueueEntry *e = m_queue->entry(id);
    if (!e)
        return;
    if (e->state == Entry::Failed)
        emit detailsRequested(id);
    else if (e->state == Entry::Done)
        emit openFolderRequested(QFileInfo(e->resultPath).absolutePath());
}

void QueueList::showContextMenu(const QPoint &where)
{
    const QModelIndex index = indexAt(where);
    if (!index.isValid())
        return;
    // A click outside the selection selects that row alone, so that removing acts on what was
    // clicked. A click inside keeps the whole selection.
    if (!selectionModel()->isRowSelected(index.row()))
        selectionModel()->select(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    const quint64 id = index.data(QueueModel::IdRole).toULongLong();
    // Read while the menu is being built and not after exec(): the queue can change while the menu
    // is open, which may leave this pointer stale. The actions carry the id for that reason.
    const QueueEntry *e = m_queue->entry(id);
    if (!e)
        return;
    QMenu menu(this);
    menu.setObjectName(QStringLiteral("queueMenu"));
    if (e->state == Entry::Done)
        menu.addAction(QCoreApplication::translate("CVelmoraDlg", "打开文件夹"), this, [this, id] { act(id); })
            ->setObjectName(QStringLiteral("openFolderAction"));
    if (e->state == Entry::Failed)
        menu.addAction(QCoreApplication::translate("CVelmoraDlg", "显示详细信息"), this, [this, id] { act(id); })
            ->setObjectName(QStringLiteral("detailsAction"));
    QAction *remove =
        menu.addAction(QCoreApplication::translate("CVelmoraDlg", "移除"), this, &QueueList::removeRequested);
    remove->setObjectName(QStringLiteral("removeAction"));
    // Shows the key in the menu; with the menu closed, keyPressEvent() handles it.
    remove->setShortcut(QKeySequence::Delete);
    // The input being converted stays (Stop ends it): alone, nothing goes.
    remove->setEnabled(e->state != Entry::Converting || selectedIds().size() > 1);
    menu.addSeparator();
    QAction *clear = menu.addAction(QCoreApplication::translate("CVelmoraDlg", "清除已完成"), this,
                                    &QueueList::clearFinishedRequested);
    clear->setObjectName(QStringLiteral("clearFinishedAction"));
    clear->setEnabled(m_queue->anyDone());
    menu.exec(viewport()->mapToGlobal(where));
}
