#include "port_box.h"

#include <QAbstractItemView>
#include <QStyledItemDelegate>

namespace {

// Items a listing gave carry this role: what is behind the port, shown after
// its name. An item without it (a saved or typed port) is absent.
constexpr int kDescriptionRole = Qt::UserRole + 1;
const QString kSeparator = QStringLiteral(" — ");

class PortItemDelegate : public QStyledItemDelegate {
public:
    explicit PortItemDelegate(PortBox* box)
        : QStyledItemDelegate(box)
        , box(box)
    {
    }

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override
    {
        QStyledItemDelegate::initStyleOption(option, index);
        option->text = box->rowText(index.row());
    }

private:
    const PortBox* box;
};

}  // namespace

PortBox::PortBox(QWidget* parent)
    : QComboBox(parent)
{
    setItemDelegate(new PortItemDelegate(this));
}

void PortBox::setPorts(const QList<PortEntry>& ports)
{
    const QString chosen = currentText();
    clear();
    for (const PortEntry& port : ports) {
        addItem(port.name);
        setItemData(count() - 1, port.description, kDescriptionRole);
    }
    if (chosen.isEmpty()) {
        setCurrentIndex(-1);
        return;
    }
    if (findText(chosen, Qt::MatchExactly | Qt::MatchCaseSensitive) < 0) {
        addItem(chosen);
    }
    setCurrentIndex(findText(chosen, Qt::MatchExactly | Qt::MatchCaseSensitive));
}

QString PortBox::rowText(int index) const
{
    const QVariant description = itemData(index, kDescriptionRole);
    if (!description.isValid()) {
        return itemText(index) + kSeparator + tr("не подключён");
    }
    const QString text = description.toString();
    return text.isEmpty() ? itemText(index) : itemText(index) + kSeparator + text;
}

void PortBox::showPopup()
{
    emit aboutToShowPopup();
    // Wide enough for the longest row, which the box itself is not.
    view()->setMinimumWidth(view()->sizeHintForColumn(0) + view()->frameWidth() * 2);
    QComboBox::showPopup();
}
