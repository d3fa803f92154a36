// The port box: an editable combo box whose items are port names, their list
// showing what is behind each port, read again each time it opens.
#pragma once

#include <QComboBox>
#include <QList>
#include <QString>

// A port the system has, and what is behind it (empty when it tells nothing).
struct PortEntry {
    QString name;
    QString description;
};

class PortBox : public QComboBox {
    Q_OBJECT

public:
    explicit PortBox(QWidget* parent = nullptr);

    // The ports present, in their order. The text in the edit field stays;
    // a port named there that is no longer present stays as a last item,
    // marked absent in the list.
    void setPorts(const QList<PortEntry>& ports);

    // An item as its list row shows it: "COM5 — USB-SERIAL CH340", the name
    // alone for a port the system tells nothing of, or the name marked absent.
    QString rowText(int index) const;

    void showPopup() override;

signals:
    // The list is about to open: the moment to read the ports again.
    void aboutToShowPopup();
};
