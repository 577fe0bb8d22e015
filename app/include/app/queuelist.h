// The queue's view: one row per entry of a QueueModel, in its order. Rows
// move by dragging inside it (the model moves them before the row they are
// dropped on), Delete removes the selected rows, a failed row's state is in
// the failure colour with its whole reason in the tooltip, and each row
// offers what fits its state: a finished one its folder, a failed one its
// details (a button beside it, and its context menu).
#pragma once

#include <QList>
#include <QTreeView>

class QueueModel;

class QueueList : public QTreeView {
    Q_OBJECT

public:
    QueueList(QueueModel *queue, QWidget *parent);

    // The ids of the selected rows, in the queue's order.
    QList<quint64> selectedIds() const;

signals:
    // Delete, or "Remove" in the context menu: the selected rows.
    void removeRequested();
    void clearFinishedRequested();
    // The folder of a finished row's result; the details of a failed one.
    void openFolderRequested(const QString &folder);
    void detailsRequested(quint64 id);

protected:
    void dropEvent(QDropEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    void updateButtons(int from, int to);
    void updateButton(int row);
    void showContextMenu(const QPoint &where);
    // What a row's button or menu entry does for the entry `id`.
    void act(quint64 id);

    QueueModel *const m_queue;
};
